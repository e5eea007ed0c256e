// Reading one service message into a Request, in object or array form.
#include "morva_runner/protocol/error_text.hpp"
#include "morva_runner/protocol/json.hpp"
#include "text_reader.hpp"

namespace morva_runner::protocol {
namespace {

using detail::TextReader;

// kRecord names the whole message in type errors, while kText is the expected wording when id or
// type holds something other than a string.
constexpr std::string_view kRecord = "struct Request";
constexpr std::string_view kText = "a string";

using Step = TextReader::Step;

// Members may come in any order, and unknown keys have their values skipped at depth 1. Only type
// is required; when id or payload is absent, that field of request is left untouched.
bool read_object_form(TextReader& in, Request& request) {
  bool seen_id = false;
  bool seen_type = false;
  bool seen_payload = false;
  std::string key;
  Step step = in.open(1);
  for (; step == Step::item; step = in.next('}')) {
    const char* key_at = in.here();
    key.clear();
    if (!in.member_key(&key)) return false;
    // Only the three known keys get a flag, so an unknown key may repeat freely. A known key seen
    // twice fails, and the error is placed at the start of its second key.
    bool* seen = key == "id"        ? &seen_id
                 : key == "type"    ? &seen_type
                 : key == "payload" ? &seen_payload
                                    : nullptr;
    if (seen != nullptr) {
      if (*seen) return in.fail_at(key_at, detail::duplicate_field(key));
      *seen = true;
    }
    bool ok = seen == &seen_id        ? in.expect_string(request.id, kText)
              : seen == &seen_type    ? in.expect_string(request.type, kText)
              : seen == &seen_payload ? in.read_value(request.payload, 1)
                                      : in.skip_value(1);
    if (!ok) return false;
  }
  // A failed step has already recorded its error. Step::end means the closing brace was consumed.
  if (step == Step::failed) return false;
  if (!seen_type) return in.fail(detail::missing_field("type"));
  return true;
}

// Elements 0 and 2 may be left out; a fourth is refused.
bool read_array_form(TextReader& in, Request& request) {
  Step step = in.open(1);
  if (step == Step::item) {
    if (!in.expect_string(request.id, kText)) return false;
    step = in.next(']');
  }
  if (step == Step::failed) return false;
  // This is reached when the array closes before a type element exists, that is, after zero or one
  // element.
  if (step == Step::end) {
    return in.fail(detail::invalid_length(1, detail::record_with_elements("Request", 3)));
  }
  if (!in.expect_string(request.type, kText)) return false;
  step = in.next(']');
  if (step == Step::item) {
    if (!in.read_value(request.payload, 1)) return false;
    step = in.next(']');
  }
  if (step == Step::item) return in.fail("trailing characters");
  return step == Step::end;
}

bool read_request(TextReader& in, Request& request) {
  in.skip_whitespace();
  if (in.at_end()) return in.fail("EOF while parsing a value");
  // peek() is only reached once at_end() has been ruled out.
  switch (in.peek()) {
    case '{':
      if (!read_object_form(in, request)) return false;
      break;
    case '[':
      if (!read_array_form(in, request)) return false;
      break;
    default: {
      // Every other value is refused; a string is read first to describe it.
      const char* start = in.here();
      std::string text;
      // For a scalar that is not a string, expect_string records the invalid-type error itself. A
      // string passes and is then refused with its quoted text, for example "abc" gives invalid
      // type: string "abc", expected struct Request.
      if (!in.expect_string(text, kRecord)) return false;
      return in.fail_at(start, detail::invalid_type("string " + detail::json_quote(text), kRecord));
    }
  }
  in.skip_whitespace();
  // Only whitespace may follow the single top-level record.
  if (!in.at_end()) return in.fail("trailing characters");
  return true;
}

}  // namespace

std::expected<Request, std::string> parse_request(std::string_view text) {
  try {
    TextReader in(text);
    Request request;
    // The reader keeps only the first error, and error_text adds its line and column.
    if (!read_request(in, request)) return std::unexpected(in.error_text());
    return request;
  } catch (const std::exception& e) {
    // Only allocation can throw here.
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace morva_runner::protocol
