/*
 * Checks the UTF-8 helpers. decode_utf8 gives a code point and its length, or, for ill-formed
 * input, the lead byte and the length of the maximal invalid subpart. append_utf8 round-trips
 * through decode_utf8, and utf8_lossy puts one replacement character in place of each invalid
 * subpart. trim_whitespace strips only well-formed Unicode white space.
 */
#include "morva_runner/util/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace morva_runner::util;

TEST(DecodeUtf8, GivesTheCodePointOrTheMaximalInvalidSubpart) {
  struct Case {
    std::string bytes;
    bool valid;
    std::size_t length;
    char32_t value;  // the lead byte when invalid
  };
  // A second byte outside the range its lead allows (overlong, surrogate or above U+10FFFF) makes
  // length 1. A correct prefix that is cut short gives the prefix's length: F0 9F 98 followed by
  // 'x' gives 3.
  const std::vector<Case> cases = {
      {"a", true, 1, U'a'},
      {"\xC3\xA9x", true, 2, U'\u00E9'},
      {"\xE2\x82\xAC", true, 3, U'\u20AC'},
      {"\xF0\x9F\x98\x80", true, 4, U'\U0001F600'},
      {"\xF4\x8F\xBF\xBF", true, 4, U'\U0010FFFF'},
      {"\x80", false, 1, 0x80},
      {"\xC1\xBF", false, 1, 0xC1},          // overlong lead
      {"\xE0\x9F\x80", false, 1, 0xE0},      // overlong second byte
      {"\xED\xA0\x80", false, 1, 0xED},      // surrogate
      {"\xF4\x90\x80\x80", false, 1, 0xF4},  // beyond U+10FFFF
      {"\xE2\x82", false, 2, 0xE2},          // truncated at the end
      {"\xF0\x9F\x98x", false, 3, 0xF0},     // cut short by a plain byte
      {"\xF5\x80", false, 1, 0xF5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto cp = decode_utf8(c.bytes, 0);
    EXPECT_EQ(cp.valid, c.valid);
    EXPECT_EQ(cp.length, c.length);
    EXPECT_EQ(static_cast<std::uint32_t>(cp.value), static_cast<std::uint32_t>(c.value));
  }
}

// The code points sit on the boundaries of the one-, two-, three- and four-byte forms, U+0000 and
// U+10FFFF included.
TEST(AppendUtf8, EncodesWhatDecodeReads) {
  for (char32_t cp :
       {U'\0', U'\x7F', U'\x80', U'\u07FF', U'\u0800', U'\uFFFF', U'\U00010000', U'\U0010FFFF'}) {
    std::string text;
    append_utf8(text, cp);
    const auto back = decode_utf8(text, 0);
    EXPECT_TRUE(back.valid);
    EXPECT_EQ(back.length, text.size());
    EXPECT_EQ(static_cast<std::uint32_t>(back.value), static_cast<std::uint32_t>(cp));
  }
}

// JSON white space is only space, tab, newline and carriage return. The Unicode set adds vertical
// tab, form feed, U+0085 and the other space characters, but not zero-width or format characters
// or other control codes.
TEST(WhiteSpace, JsonAndUnicodeSetsDiffer) {
  for (char c : {' ', '\t', '\n', '\r'}) EXPECT_TRUE(is_json_space(c)) << int(c);
  for (char c : {'\v', '\f', '\0', 'a'}) EXPECT_FALSE(is_json_space(c)) << int(c);
  for (char32_t c : {U'\v', U'\f', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u200A', U'\u2028',
                     U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
    EXPECT_TRUE(is_unicode_space(c)) << std::uint32_t(c);
  for (char32_t c : {U'\u200B', U'\u180E', U'\uFEFF', U'\u2060', U'\x08', U'\x0E'})
    EXPECT_FALSE(is_unicode_space(c)) << std::uint32_t(c);
}

// EF BF BD is U+FFFD in UTF-8. is_valid_utf8 must be true exactly when nothing was replaced.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      // A truncated three-byte sequence is one maximal subpart.
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},
      // Surrogates and overlong forms: each byte on its own.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
  // valid_utf8_prefix stops before a truncated sequence, so "ab" followed by E2 82 gives 2.
  EXPECT_EQ(valid_utf8_prefix("ab\xE2\x82"), 2u);
  // Past the eight-byte steps over plain text, wherever the bad byte falls.
  for (std::size_t at = 0; at < 20; ++at) {
    // Positions 0 to 19 put the bad byte before, inside and after each eight-byte block, always
    // with plain text after it.
    std::string text(24, 'a');
    text[at] = '\xFF';
    SCOPED_TRACE(at);
    EXPECT_EQ(valid_utf8_prefix(text), at);
    EXPECT_EQ(utf8_lossy(text), text.substr(0, at) + "\xEF\xBF\xBD" + text.substr(at + 1));
  }
}

// Stripping stops at invalid bytes, truncated sequences and overlong encodings of a space, which
// all stay in place. A string of spaces only becomes empty.
TEST(TrimWhitespace, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u00a0\u2003x\u3000\u2029", "x"},
      {"\u0085x\u1680", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"   ", ""},
      {"", ""},
      {"\xff x \xff", "\xff x \xff"},
      {" \xe2\x80", "\xe2\x80"},                           // a truncated sequence stays
      {"\xc0\xa0x\xe0\x80\xa0", "\xc0\xa0x\xe0\x80\xa0"},  // overlong spaces are not spaces
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim_whitespace(c.text), c.expected);
  }
}
