// Input an attacker or a broken peer could send: deep nesting, numbers out
// of range, bytes that are not UTF-8, surrogates, very long strings.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "morva_runner/protocol/json.hpp"
#include "reader_support.hpp"

namespace morva_runner::protocol {
namespace {

using testing::request_error;

std::string nested(int levels, char open, char close) {
  // e.g. nested(3, '[', ']') gives "[[[]]]".
  return std::string(levels, open) + std::string(levels, close);
}

std::string with_payload(std::string_view payload) {
  // Wraps the payload in a minimal request with type "x"; the request object is itself one level
  // of nesting.
  return std::string(R"({"type":"x","payload":)") + std::string(payload) + "}";
}

TEST(HostileInput, NestingStopsAt127LevelsCountingTheRequest) {
  struct Case {
    const char* label;
    std::string text;
    const char* message;
  };
  std::string objects_126;
  // 125 openings of {"a": followed by {} give 126 objects, closed by 125 braces.
  for (int i = 0; i < 125; ++i) objects_126 += R"({"a":)";
  objects_126 += "{}" + std::string(125, '}');
  // 126 levels inside the payload plus the request's own object is the deepest that is accepted,
  // and one more level is refused, in objects, arrays, unknown members and the array form alike.
  const Case cases[] = {
      {"126 arrays in the payload", with_payload(nested(126, '[', ']')), "(accepted)"},
      {"127 arrays in the payload", with_payload(nested(127, '[', ']')),
       "recursion limit exceeded"},
      {"126 objects in the payload", with_payload(objects_126), "(accepted)"},
      {"127 objects in the payload", with_payload(R"({"a":)" + objects_126 + "}"),
       "recursion limit exceeded"},
      {"in an unknown member", R"({"type":"x","other":)" + nested(127, '[', ']') + "}",
       "recursion limit exceeded"},
      {"in the array form", R"(["a","x",)" + nested(126, '[', ']') + "]", "(accepted)"},
      {"in the array form, one more", R"(["a","x",)" + nested(127, '[', ']') + "]",
       "recursion limit exceeded"},
      {"10000 open brackets", std::string(10000, '['), "invalid type: sequence, expected a string"},
      {"10000 open brackets as the payload", R"(["a","x",)" + std::string(10000, '['),
       "recursion limit exceeded"},
      {"10000 brackets in the payload", with_payload(nested(10000, '[', ']')),
       "recursion limit exceeded"},
      {"10000 brackets in an id", R"({"id":)" + nested(10000, '[', ']') + "}",
       "invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(request_error(c.text), c.message);
  }
}

TEST(HostileInput, NumbersBeyondADoubleAreRefusedWithoutThrowing) {
  struct Case {
    std::string payload;
    const char* message;
  };
  // 1.8e308 is above the largest double; 0.0000001e309 is 1e302 and fits; the zeros-then-1e500
  // case works out to 0.1; 1 with 400 zeros is 1e400, too big, while 1 with 300 zeros is 1e300,
  // which fits.
  const Case cases[] = {
      {"1e400", "number out of range"},
      {"-1e400", "number out of range"},
      {"1.8e308", "number out of range"},
      {"0.0000001e309", "(accepted)"},
      {"1e99999999999999999999999", "number out of range"},
      {"1e-99999999999999999999999", "(accepted)"},
      {"0." + std::string(500, '0') + "1e500", "(accepted)"},
      {"1" + std::string(400, '0'), "number out of range"},
      {"1" + std::string(300, '0'), "(accepted)"},
      {"[1," + std::string(20000, '9') + "]", "number out of range"},
  };
  for (const auto& c : cases) {
    // Only the first 40 characters go into the trace, since some payloads are thousands of digits
    // long.
    SCOPED_TRACE(c.payload.substr(0, 40));
    EXPECT_EQ(request_error(with_payload(c.payload)), c.message);
  }
  auto big = parse_request(with_payload("1" + std::string(300, '0')));
  ASSERT_TRUE(big);
  EXPECT_DOUBLE_EQ(big->payload.get<double>(), 1e300);
  auto tiny = parse_request(with_payload("0." + std::string(500, '0') + "1e500"));
  ASSERT_TRUE(tiny);
  // Shows that the exponent is applied to the full digit string rather than rounded to zero first.
  EXPECT_DOUBLE_EQ(tiny->payload.get<double>(), 0.1);
}

TEST(HostileInput, RefusesBytesThatAreNotUtf8AndLoneSurrogates) {
  struct Case {
    const char* label;
    std::string text;
    const char* message;
  };
  // Raw bytes must be valid UTF-8 anywhere inside a string, keys and unknown members included, and
  // escapes must pair their surrogates; a bad byte outside a string is a syntax error instead.
  const Case cases[] = {
      {"stray continuation byte", with_payload("\"a\x80\""), "invalid unicode code point"},
      {"invalid byte", with_payload("\"\xff\""), "invalid unicode code point"},
      {"overlong slash", with_payload("\"\xc0\xaf\""), "invalid unicode code point"},
      {"overlong three bytes", with_payload("\"\xe0\x80\xaf\""), "invalid unicode code point"},
      {"encoded surrogate", with_payload("\"\xed\xa0\x80\""), "invalid unicode code point"},
      {"beyond U+10FFFF", with_payload("\"\xf4\x90\x80\x80\""), "invalid unicode code point"},
      {"truncated at the end", "{\"type\":\"\xe2\x82", "invalid unicode code point"},
      {"truncated before the quote", with_payload("\"\xe2\x82\""), "invalid unicode code point"},
      {"in a key", "{\"\xff\":1,\"type\":\"x\"}", "invalid unicode code point"},
      {"in the type", "{\"type\":\"\xfe\"}", "invalid unicode code point"},
      {"in an unknown member", "{\"type\":\"x\",\"o\":\"\xff\"}", "invalid unicode code point"},
      {"outside a string", "{\"type\":\"x\",\"o\":\xff}", "expected value"},
      {"highest code point", with_payload("\"\xf4\x8f\xbf\xbf\""), "(accepted)"},
      {"lone leading surrogate", with_payload(R"("\ud800")"),
       "lone leading surrogate in hex escape"},
      {"leading surrogate and text", with_payload(R"("\ud800x")"),
       "lone leading surrogate in hex escape"},
      {"two leading surrogates", with_payload(R"("\ud800\ud800")"),
       "lone leading surrogate in hex escape"},
      {"leading surrogate and a letter", with_payload(R"("\uD800\u0041")"),
       "lone leading surrogate in hex escape"},
      {"lone trailing surrogate", with_payload(R"("\udc00")"),
       "lone trailing surrogate in hex escape"},
      {"surrogate at the end", R"({"type":"\ud83d\)", "EOF while parsing a string"},
      {"half a second escape", R"({"type":"\ud83d\ude0)", "EOF while parsing a string"},
      {"control character", with_payload("\"a\x01\""),
       "control character (\\u0000-\\u001F) found while parsing a string"},
      {"raw newline", with_payload("\"a\nb\""),
       "control character (\\u0000-\\u001F) found while parsing a string"},
      {"NUL byte outside", std::string("{\"type\":\"x\"}\0", 13), "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(request_error(c.text), c.message);
  }
}

TEST(HostileInput, ReadsATenMebibyteString) {
  // 10 << 20 is 10,485,760 bytes.
  std::string content(10 << 20, 'a');
  // A newline every 4096 bytes, written below as the escape \n, so the reader has to decode
  // escapes across the whole string.
  for (std::size_t i = 0; i < content.size(); i += 4096) content[i] = '\n';
  std::string text;
  // At most one byte per character is added by escaping, so twice the size is room enough.
  text.reserve(content.size() * 2);
  text += R"({"id":"big","type":"write_file","payload":{"path":"f","content":")";
  for (char c : content) text += c == '\n' ? std::string("\\n") : std::string(1, c);
  text += R"("}})";
  auto request = parse_request(text);
  ASSERT_TRUE(request) << request.error().substr(0, 200);
  auto file = from_json<FilePayload>(request->payload);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->content, content);

  // The same string is refused whole when one byte near its end is bad.
  text[text.size() - 10] = '\x01';
  EXPECT_EQ(request_error(text),
            "control character (\\u0000-\\u001F) found while parsing a string");
}

// Objects are read into a type that keeps insertion order; the reader must
// still give ascending keys, the last of repeated ones, and not look each
// key up among the others (a million keys fit a message).
TEST(HostileInput, AnObjectWithManyKeysReadsSortedWithTheLastOfRepeatedKeys) {
  // 200,000 keys are written in descending order, then k000007 twice more; the count stays
  // 200,000, iteration is ascending and k000007 holds "last".
  constexpr int kKeys = 200'000;
  std::string payload = "{";
  for (int i = kKeys - 1; i >= 0; --i) payload += fmt::format(R"("k{:06}":{},)", i, i);
  payload += R"("k000007":"again","k000007":"last"})";
  auto request = parse_request(with_payload(payload));
  ASSERT_TRUE(request) << request.error();
  ASSERT_EQ(request->payload.size(), std::size_t{kKeys});
  int i = 0;
  for (const auto& [key, value] : request->payload.items()) {
    ASSERT_EQ(key, fmt::format("k{:06}", i));
    ASSERT_EQ(value, i == 7 ? Json("last") : Json(i));
    ++i;
  }
}

TEST(HostileInput, DescribesTextsThatAreNotUtf8WithoutThrowing) {
  // The text holds a byte that is not UTF-8 and a double quote.
  Json text = std::string("a\xff\"b");
  // Describing the value must not throw: the bad byte is shown replaced and the quote escaped.
  EXPECT_EQ(from_json<ListFilesPayload>(text).error(),
            "invalid type: string \"a\xEF\xBF\xBD\\\"b\", expected struct ListFilesPayload");
}

}  // namespace
}  // namespace morva_runner::protocol
