/*
 * Checks parse_request, which turns text into a Request of id, type and payload, accepting an
 * object or an array and keeping the payload as a Json value. Refused inputs go through
 * request_error, which checks that the message ends with its line and column and compares only the
 * part before it. One test compares the full positioned messages instead. The last tests pin down
 * how numbers and strings inside the payload are typed and decoded.
 */
#include <gtest/gtest.h>

#include "morva_runner/protocol/json.hpp"
#include "reader_support.hpp"

namespace morva_runner::protocol {
namespace {

using testing::request_error;

struct Accepted {
  const char* text;
  Request expected;
};

// An absent id reads as the empty string and an absent payload as null. Whitespace around and
// inside the text is skipped, and the array form may stop after the type.
TEST(ParseRequest, ReadsObjectAndArrayForms) {
  const Accepted cases[] = {
      {R"({"type":"ping"})", {"", "ping", nullptr}},
      {R"( {"id":"r1","type":"list_files","payload":{"path":"src"}} )",
       {"r1", "list_files", {{"path", "src"}}}},
      {R"(["r1","list_files",{"path":"src"}])", {"r1", "list_files", {{"path", "src"}}}},
      {R"(["r1","ping"])", {"r1", "ping", nullptr}},
      {R"(["r1","ping",null])", {"r1", "ping", nullptr}},
      {"\t{\r\n\"payload\" : [1] ,\n\"type\":\"x\"}\n", {"", "x", {1}}},
      // unknown members are checked, then dropped
      {R"({"type":"x","extra":{"a":[1,{"b":null}],"c":"\u00e9"},"more":[]})", {"", "x", nullptr}},
      // keys are compared after decoding escapes
      {R"({"typ\u0065":"x"})", {"", "x", nullptr}},
      {R"({"id":"","type":"","payload":null})", {"", "", nullptr}},
  };
  // ASSERT_TRUE returns from the whole test on the first refusal, so later rows only run once
  // earlier ones parse.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto request = parse_request(c.text);
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(*request, c.expected);
  }
}

struct Refused {
  const char* text;
  const char* message;
};

// A repeated id, type or payload is refused, yet a repeated unknown key is accepted, and keys
// match case-sensitively. The record is checked before any text after it, so {"id":"a"} x reports
// the missing type rather than trailing characters. An array with a fourth element reports
// trailing characters rather than a length.
TEST(ParseRequest, RefusesMessagesThatAreNotRequests) {
  const Refused cases[] = {
      {R"({"id":7,"type":"x"})", "invalid type: integer `7`, expected a string"},
      {R"({"id":null,"type":"x"})", "invalid type: null, expected a string"},
      {R"({"id":-1.5,"type":"x"})", "invalid type: floating point `-1.5`, expected a string"},
      {R"({"type":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"type":["x"]})", "invalid type: sequence, expected a string"},
      {R"({"type":{}})", "invalid type: map, expected a string"},
      {R"({"type":"a","type":"b"})", "duplicate field `type`"},
      {R"({"id":"a","id":"b","type":"x"})", "duplicate field `id`"},
      {R"({"type":"x","payload":1,"payload":1})", "duplicate field `payload`"},
      {R"({"type":"x","other":1,"other":2})", "(accepted)"},
      {R"({})", "missing field `type`"},
      {R"({"id":"a","payload":{}})", "missing field `type`"},
      {R"({"Type":"x"})", "missing field `type`"},
      {R"([])", "invalid length 1, expected struct Request with 3 elements"},
      {R"(["a"])", "invalid length 1, expected struct Request with 3 elements"},
      {R"([7,"x"])", "invalid type: integer `7`, expected a string"},
      {R"(["a","b",null,1])", "trailing characters"},
      {R"(["a","b",null,])", "trailing comma"},
      {"null", "invalid type: null, expected struct Request"},
      {"false", "invalid type: boolean `false`, expected struct Request"},
      {"5", "invalid type: integer `5`, expected struct Request"},
      {"-2.5e0", "invalid type: floating point `-2.5`, expected struct Request"},
      {R"("a\"b\n")", R"(invalid type: string "a\"b\n", expected struct Request)"},
      {"x", "expected value"},
      {"", "EOF while parsing a value"},
      {" \n\t ", "EOF while parsing a value"},
      {R"({"type":"x"} x)", "trailing characters"},
      {R"({"type":"x"}{})", "trailing characters"},
      {R"({"id":"a"} x)", "missing field `type`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(request_error(c.text), c.message);
  }
}

// Numbers follow JSON grammar strictly. A leading zero, a dot with no digits after it and an
// exponent without digits are invalid numbers, while .5 and +1 cannot begin a value at all. A raw
// tab inside a string counts as a control character and must be escaped.
TEST(ParseRequest, RefusesMalformedText) {
  const Refused cases[] = {
      {R"({"type":"x",})", "trailing comma"},
      {R"({"type" "x"})", "expected `:`"},
      {R"({"type":"x" "id":"a"})", "expected `,` or `}`"},
      {R"({1:2})", "key must be a string"},
      {R"({"type":"x")", "EOF while parsing an object"},
      {R"({"type":"x","payload":[1)", "EOF while parsing a list"},
      {R"({"type":"x","payload":[1 2]})", "expected `,` or `]`"},
      {R"({"type":"x","payload":[1,2,]})", "trailing comma"},
      {R"({"type":"x","payload":{"a":1,}})", "trailing comma"},
      {R"({"type":"x","payload":tru})", "expected ident"},
      {R"({"type":"x","payload":nul)", "EOF while parsing a value"},
      {R"({"type":"x","payload":"a)", "EOF while parsing a string"},
      {R"({"type":"x","payload":"\q"})", "invalid escape"},
      {R"({"type":"x","payload":"\u12g4"})", "invalid escape"},
      {"{\"type\":\"x\",\"payload\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string"},
      {R"({"type":"x","payload":01})", "invalid number"},
      {R"({"type":"x","payload":1.})", "invalid number"},
      {R"({"type":"x","payload":.5})", "expected value"},
      {R"({"type":"x","payload":-})", "invalid number"},
      {R"({"type":"x","payload":1e})", "invalid number"},
      {R"({"type":"x","payload":1e+})", "invalid number"},
      {R"({"type":"x","payload":+1})", "expected value"},
      // an unknown member is read for well-formedness too
      {R"({"type":"x","other":[1,}])", "expected value"},
      {R"({"type":"x","other":"\x"})", "invalid escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(request_error(c.text), c.message);
  }
}

TEST(ParseRequest, ErrorsEndWithTheirLineAndColumn) {
  const Refused cases[] = {
      {R"({"id":7,"type":"x"})", "invalid type: integer `7`, expected a string at line 1 column 7"},
      {"{\n  \"type\": \"a\",\n  \"type\": \"b\"\n}", "duplicate field `type` at line 3 column 3"},
      {R"({"type":"x")", "EOF while parsing an object at line 1 column 12"},
      {"\n\n", "EOF while parsing a value at line 3 column 1"},
      // columns count characters, not bytes
      {"{\"type\":\"\xC3\xA9\xE2\x82\xAC\" x}", "expected `,` or `}` at line 1 column 14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto request = parse_request(c.text);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error(), c.message);
  }
}

// How numbers, strings and objects inside the payload are held.
struct PayloadCase {
  const char* payload;
  Json expected;
  // Checked apart from the value, so a number read as signed, unsigned or floating point is told
  // apart even where the values compare equal.
  Json::value_t kind;
};

// Non-negative integers are unsigned and negative ones signed, with -0 signed. One past the u64
// maximum or below the i64 minimum becomes floating point, as does any number with a fraction or
// exponent, and 1e-400 underflows to 0. A surrogate pair decodes to one code point and the escaped
// zero stays a NUL byte. A repeated key inside the payload keeps its last value, unlike the
// refused duplicates at the top level.
TEST(ParseRequest, HoldsThePayloadAsADynamicValue) {
  const PayloadCase cases[] = {
      {"5", 5u, Json::value_t::number_unsigned},
      {"-5", -5, Json::value_t::number_integer},
      {"0", 0u, Json::value_t::number_unsigned},
      {"-0", 0, Json::value_t::number_integer},
      {"18446744073709551615", UINT64_MAX, Json::value_t::number_unsigned},
      {"-9223372036854775808", INT64_MIN, Json::value_t::number_integer},
      {"18446744073709551616", 18446744073709551616.0, Json::value_t::number_float},
      {"-9223372036854775809", -9223372036854775809.0, Json::value_t::number_float},
      {"80.0", 80.0, Json::value_t::number_float},
      {"8e1", 80.0, Json::value_t::number_float},
      {"8E+1", 80.0, Json::value_t::number_float},
      {"-2.5e-3", -0.0025, Json::value_t::number_float},
      {"1e-400", 0.0, Json::value_t::number_float},
      {"0.1", 0.1, Json::value_t::number_float},
      {"1.7976931348623157e308", 1.7976931348623157e308, Json::value_t::number_float},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t", Json::value_t::string},
      {R"("\u00e9\u20AC\ud83d\ude00")", "\u00e9\u20ac\U0001F600", Json::value_t::string},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\u00e9\u20ac\U0001F600", Json::value_t::string},
      {R"("\u0000")", std::string(1, '\0'), Json::value_t::string},
      {R"({"a":1,"b":[true,false,null],"a":2})",
       {{"a", 2u}, {"b", {true, false, nullptr}}},
       Json::value_t::object},
      {R"({"a":{"x":1},"a":[]})", {{"a", Json::array()}}, Json::value_t::object},
      {"[]", Json::array(), Json::value_t::array},
      {"{}", Json::object(), Json::value_t::object},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // Each case is wrapped as the payload of a minimal request, so payload parsing is reached
    // through parse_request.
    auto request = parse_request(std::string(R"({"type":"x","payload":)") + c.payload + "}");
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->payload, c.expected);
    EXPECT_EQ(request->payload.type(), c.kind);
  }
}

// -1e-400 underflows to negative zero, which compares equal to 0.0, so only signbit shows that the
// sign survived.
TEST(ParseRequest, KeepsTheSignOfAnUnderflowingNumber) {
  auto request = parse_request(R"({"type":"x","payload":-1e-400})");
  ASSERT_TRUE(request) << request.error();
  EXPECT_TRUE(std::signbit(request->payload.get<double>()));
}

}  // namespace
}  // namespace morva_runner::protocol
