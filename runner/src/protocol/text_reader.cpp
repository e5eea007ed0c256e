/*
 * Recursive-descent JSON reader over one byte range. value() dispatches on the first byte to
 * object, array, string, literal or number, and the Build flag chooses between filling a Json and
 * only checking the text. Every error goes through fail_at, which keeps just the first position
 * and message, so each level simply returns false and error_text later turns that position into a
 * line and column. open, next and member_key are the container steps used by object, array and
 * outside readers. Depth grows by one per container, and open refuses anything deeper than
 * kMaxDepth.
 */
#include "text_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "morva_runner/protocol/error_text.hpp"
#include "morva_runner/util/utf8.hpp"

namespace morva_runner::protocol::detail {
namespace {

// Bytes that stand for themselves inside a string.
constexpr std::array<bool, 256> kPlain = [] {
  // Only printable ASCII other than the quote and backslash is plain. Control bytes and bytes of
  // 0x80 and above take the slower paths in string().
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = true;
  table['"'] = false;
  table['\\'] = false;
  return table;
}();

bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// Whether a number the double parser found out of range is too large (rather
// than too small): its leading significant digit sits at 10^0 or above.
bool is_overflow(std::string_view text) {
  std::size_t i = text[0] == '-' ? 1 : 0;
  // exponent is the power of ten of the leading nonzero digit. It starts at -1 and rises once for
  // each integer digit from that digit on, so "123" gives 2. With no nonzero integer digit, each
  // zero after the point lowers it, so "0.001" gives -3.
  long long exponent = -1;
  bool seen_digit = false;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    if (text[i] != '0') seen_digit = true;
    if (seen_digit) ++exponent;
  }
  if (!seen_digit && i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] == '0'; ++i) --exponent;
  }
  // This skips the remaining digits up to any exponent marker. number() has already checked the
  // syntax, so a digit follows the marker and its sign.
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
  }
  if (i < text.size()) {
    ++i;
    bool negative = text[i] == '-';
    if (text[i] == '+' || text[i] == '-') ++i;
    long long e = 0;
    // The cap keeps the accumulated exponent from overflowing. For example, "1e400" gives 0 + 400,
    // which is overflow, while "1e-400" gives -400, which is underflow.
    for (; i < text.size(); ++i) e = std::min(e * 10 + (text[i] - '0'), 1'000'000'000LL);
    exponent += negative ? -e : e;
  }
  return exponent >= 0;
}

}  // namespace

// The first error wins. Later failures reported while unwinding keep the original position and
// message.
bool TextReader::fail_at(const char* where, std::string message) {
  if (error_at_ == nullptr) {
    error_at_ = where;
    message_ = std::move(message);
  }
  return false;
}

std::string TextReader::error_text() const {
  std::size_t line = 1;
  std::size_t column = 1;
  // Expects a recorded error, because the walk runs from the start of the text up to error_at_.
  // Bytes of the form 10xxxxxx are UTF-8 continuation bytes, so a two-byte "é" advances the column
  // once.
  for (const char* c = begin_; c != error_at_; ++c) {
    if (*c == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(*c) & 0xC0) != 0x80) {
      ++column;  // columns count characters, not bytes
    }
  }
  return fmt::format("{} at line {} column {}", message_, line, column);
}

bool TextReader::read_value(Json& out, int depth) {
  return value<true>(&out, depth);
}

bool TextReader::skip_value(int depth) {
  return value<false>(nullptr, depth);
}

bool TextReader::expect_string(std::string& out, std::string_view expected) {
  skip_whitespace();
  if (at_end()) return fail("EOF while parsing a value");
  const char* start = p_;
  switch (*p_) {
    case '"':
      return string(&out);
    case '[':
      return fail(invalid_type("sequence", expected));
    case '{':
      return fail(invalid_type("map", expected));
    default: {
      Json found;
      // Other scalars are parsed in full so the message can describe them, and the error is then
      // moved back to their start. Containers are named without being read.
      if (!value<true>(&found, 0)) return false;
      return fail_at(start, invalid_type(describe(found), expected));
    }
  }
}

template <bool Build>
bool TextReader::value(Json* out, int depth) {
  skip_whitespace();
  if (at_end()) return fail("EOF while parsing a value");
  switch (*p_) {
    case '{':
      // Each container sits one level deeper than the value slot that holds it. For example, the
      // top value at depth 0 opens at 1.
      return object<Build>(out, depth + 1);
    case '[':
      return array<Build>(out, depth + 1);
    case '"':
      if constexpr (Build) {
        *out = Json::value_t::string;
        // The Json is first made an empty string, so the decoded text is appended straight into
        // its storage.
        return string(&out->get_ref<Json::string_t&>());
      } else {
        return string(nullptr);
      }
    case 't':
      if (!literal("true")) return false;
      if constexpr (Build) *out = true;
      return true;
    case 'f':
      if (!literal("false")) return false;
      if constexpr (Build) *out = false;
      return true;
    case 'n':
      if (!literal("null")) return false;
      if constexpr (Build) *out = nullptr;
      return true;
    default:
      if (*p_ == '-' || is_digit(*p_)) return number(out);
      return fail("expected value");
  }
}

TextReader::Step TextReader::open(int depth) {
  // Must be called with p_ on '{' or '['; the closing byte is chosen from it. The depth check runs
  // before the bracket is consumed, so the error points at that bracket.
  char close = *p_ == '{' ? '}' : ']';
  if (depth > kMaxDepth) return failed("recursion limit exceeded");
  ++p_;
  skip_whitespace();
  if (at_end()) return failed(eof_in(close));
  if (*p_ == close) {
    ++p_;
    return Step::end;
  }
  return Step::item;
}

TextReader::Step TextReader::next(char close) {
  skip_whitespace();
  if (at_end()) return failed(eof_in(close));
  if (*p_ == close) {
    ++p_;
    return Step::end;
  }
  // After an item, only a comma or the matching close may follow.
  if (*p_ != ',') return failed(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
  ++p_;
  skip_whitespace();
  if (at_end()) return failed(eof_in(close));
  // After a comma another item is required, so "[1,]" fails with this error.
  if (*p_ == close) return failed("trailing comma");
  return Step::item;
}

bool TextReader::member_key(std::string* out) {
  // Whitespace before the key has already been skipped by open() or next(). A null out checks the
  // key and discards it.
  if (*p_ != '"') return fail("key must be a string");
  if (!string(out)) return false;
  skip_whitespace();
  if (at_end()) return fail(eof_in('}'));
  if (*p_ != ':') return fail("expected `:`");
  ++p_;
  return true;
}

const char* TextReader::eof_in(char close) noexcept {
  return close == '}' ? "EOF while parsing an object" : "EOF while parsing a list";
}

template <bool Build>
bool TextReader::object(Json* out, int depth) {
  // Members are gathered and sorted once: the object type looks keys up
  // linearly, so inserting them one by one would cost O(n²) on many keys.
  std::vector<std::pair<std::string, Json>> read;
  for (Step step = open(depth); step != Step::end; step = next('}')) {
    if (step == Step::failed) return false;
    if constexpr (Build) {
      // The slot is added before reading, so the key and value land in place.
      auto& [key, member] = read.emplace_back();
      if (!member_key(&key) || !value<true>(&member, depth)) return false;
    } else {
      if (!member_key(nullptr) || !value<false>(nullptr, depth)) return false;
    }
  }
  if constexpr (Build) {
    auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    // stable_sort keeps equal keys in text order, so the last of each run is the one written last.
    // For example, {"b":1,"a":2,"b":3} sorts to a:2, b:1, b:3, and only b:3 is kept. Input that is
    // already sorted skips the sort.
    if (!std::is_sorted(read.begin(), read.end(), by_key))
      std::stable_sort(read.begin(), read.end(), by_key);
    *out = Json::value_t::object;
    auto& members = out->get_ref<Json::object_t&>();
    members.reserve(read.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
      // A repeated key keeps the value written last.
      if (i + 1 < read.size() && read[i + 1].first == read[i].first) continue;
      members.emplace_back(std::move(read[i].first), std::move(read[i].second));
    }
  }
  return true;
}

template <bool Build>
bool TextReader::array(Json* out, int depth) {
  Json::array_t* elements = nullptr;
  if constexpr (Build) {
    *out = Json::value_t::array;
    // The pointer is taken once and stays valid, because out is not reassigned while elements are
    // added.
    elements = &out->get_ref<Json::array_t&>();
  }
  for (Step step = open(depth); step != Step::end; step = next(']')) {
    if (step == Step::failed) return false;
    Json* element = nullptr;
    if constexpr (Build) element = &elements->emplace_back();
    if (!value<Build>(element, depth)) return false;
  }
  return true;
}

bool TextReader::string(std::string* out) {
  // Precondition: p_ is on the opening quote.
  ++p_;  // the opening quote
  for (;;) {
    // Each pass appends one run of plain bytes and valid UTF-8 sequences in a single call. It then
    // handles the closing quote, an escape, or a stray control byte.
    const char* run = p_;
    while (p_ != end_) {
      auto c = static_cast<unsigned char>(*p_);
      if (kPlain[c]) {
        ++p_;
      } else if (c >= 0x80) {
        // A multi-byte sequence is checked as a whole. An invalid one fails at its first byte.
        const auto cp = util::decode_utf8(p_, end_);
        if (!cp.valid) return fail("invalid unicode code point");
        p_ += cp.length;
      } else {
        break;
      }
    }
    if (out != nullptr) out->append(run, p_);
    if (at_end()) return fail("EOF while parsing a string");
    if (*p_ == '"') {
      ++p_;
      return true;
    }
    // Since kPlain and the UTF-8 branch cover everything else, the only bytes that stop here are a
    // quote, a backslash or one below 0x20.
    if (*p_ != '\\')
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (!escape(out)) return false;
  }
}

bool TextReader::escape(std::string* out) {
  ++p_;  // the backslash
  if (at_end()) return fail("EOF while parsing a string");
  char decoded;
  switch (*p_) {
    case '"':
      decoded = '"';
      break;
    case '\\':
      decoded = '\\';
      break;
    case '/':
      decoded = '/';
      break;
    case 'b':
      decoded = '\b';
      break;
    case 'f':
      decoded = '\f';
      break;
    case 'n':
      decoded = '\n';
      break;
    case 'r':
      decoded = '\r';
      break;
    case 't':
      decoded = '\t';
      break;
    case 'u': {
      // start points at the backslash, so surrogate errors point at the whole escape.
      const char* start = p_ - 1;
      ++p_;
      unsigned code = 0;
      if (!hex4(code)) return false;
      if (code >= 0xDC00 && code <= 0xDFFF) {
        return fail_at(start, "lone trailing surrogate in hex escape");
      }
      if (code >= 0xD800 && code <= 0xDBFF) {
        if (at_end() || (p_[0] == '\\' && end_ - p_ < 2)) return fail("EOF while parsing a string");
        if (p_[0] != '\\' || p_[1] != 'u') {
          return fail_at(start, "lone leading surrogate in hex escape");
        }
        p_ += 2;
        unsigned low = 0;
        if (!hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF)
          return fail_at(start, "lone leading surrogate in hex escape");
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      }
      if (out != nullptr) util::append_utf8(*out, code);
      return true;
    }
    default:
      return fail("invalid escape");
  }
  ++p_;
  if (out != nullptr) *out += decoded;
  return true;
}

bool TextReader::hex4(unsigned& code) {
  // Four hex digits are added to code, which both callers pass in as 0, and p_ ends just past
  // them.
  for (int i = 0; i < 4; ++i, ++p_) {
    if (at_end()) return fail("EOF while parsing a string");
    char c = *p_;
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return fail("invalid escape");
    }
    code = code * 16 + digit;
  }
  return true;
}

bool TextReader::literal(std::string_view word) {
  // An error lands on the first byte that differs, so "tru" at the end of the text reports EOF.
  for (char c : word) {
    if (at_end()) return fail("EOF while parsing a value");
    if (*p_ != c) return fail("expected ident");
    ++p_;
  }
  return true;
}

// Whole numbers that fit 64 bits stay integers; the rest become doubles.
bool TextReader::number(Json* out) {
  const char* start = p_;
  bool negative = *p_ == '-';
  if (negative) ++p_;
  auto digit_required = [&] {
    if (at_end()) return fail("EOF while parsing a value");
    if (!is_digit(*p_)) return fail("invalid number");
    return true;
  };
  if (!digit_required()) return false;
  // magnitude gathers the integer digits. too_long is set once one more digit would pass 2^64-1,
  // so 18446744073709551615 fits and ...616 does not.
  std::uint64_t magnitude = 0;
  bool too_long = false;
  if (*p_ == '0') {
    ++p_;
    // A leading zero must stand alone: "0.5" is accepted but "01" is not.
    if (!at_end() && is_digit(*p_)) return fail("invalid number");
  } else {
    for (; !at_end() && is_digit(*p_); ++p_) {
      unsigned d = *p_ - '0';
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) too_long = true;
      magnitude = magnitude * 10 + d;
    }
  }
  bool whole = true;
  if (!at_end() && *p_ == '.') {
    ++p_;
    if (!digit_required()) return false;
    while (!at_end() && is_digit(*p_)) ++p_;
    whole = false;
  }
  if (!at_end() && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (!at_end() && (*p_ == '+' || *p_ == '-')) ++p_;
    if (!digit_required()) return false;
    while (!at_end() && is_digit(*p_)) ++p_;
    whole = false;
  }
  // When only skipping, the syntax check is all that is needed.
  if (out == nullptr) return true;
  if (whole && !too_long) {
    if (!negative) {
      *out = magnitude;
      return true;
    }
    // Negatives reach down to -2^63. 0 - magnitude wraps in unsigned arithmetic, so
    // "-9223372036854775808" becomes INT64_MIN, while "-9223372036854775809" falls through to
    // double.
    if (magnitude <= std::uint64_t{1} << 63) {
      *out = static_cast<std::int64_t>(0 - magnitude);
      return true;
    }
  }
  double parsed = 0;
  // The same span that was checked above is parsed as a double.
  auto result = std::from_chars(start, p_, parsed);
  if (result.ec == std::errc::result_out_of_range) {
    if (is_overflow(std::string_view(start, p_ - start)))
      return fail_at(start, "number out of range");
    // Underflow becomes a zero with the sign of the text, so "-1e-400" gives -0.0.
    parsed = negative ? -0.0 : 0.0;
  } else if (result.ec != std::errc() || result.ptr != p_) {
    return fail_at(start, "invalid number");
  }
  *out = parsed;
  return true;
}

}  // namespace morva_runner::protocol::detail
