#include <gtest/gtest.h>

#include <cerrno>

#include "morva_runner/util/base64.hpp"
#include "morva_runner/util/log.hpp"
#include "morva_runner/util/text.hpp"

using namespace morva_runner::util;

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case { std::string in, out; } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      // A truncated three-byte sequence is one maximal subpart.
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},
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
  EXPECT_EQ(valid_utf8_prefix("ab\xE2\x82"), 2u);
}

TEST(QuoteLiteral, EscapesLikeALiteral) {
  EXPECT_EQ(quote_literal("../x"), "\"../x\"");
  EXPECT_EQ(quote_literal("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quote_literal(std::string("\n\r\t\0", 4)), "\"\\n\\r\\t\\0\"");
  EXPECT_EQ(quote_literal("\x1b[\x7f"), "\"\\u{1b}[\\u{7f}\"");
  EXPECT_EQ(quote_literal("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
}

TEST(OsError, NamesDescriptionAndCode) {
  EXPECT_EQ(os_error(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error(EACCES), "Permission denied (os error 13)");
}

TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("\xFF\xFE"), "//4=");
}

TEST(Base64, DecodesOnlyCanonicalInput) {
  struct Case { std::string in; std::string out_or_error; bool ok; } cases[] = {
      {"", "", true},
      {"Zm9vYmFy", "foobar", true},
      {"Zg==", "f", true},
      {"Zm8=", "fo", true},
      {"Zg", "Invalid padding", false},
      {"Zm8", "Invalid padding", false},
      {"Zg=", "Invalid padding", false},
      {"Zm9vY", "Invalid input length: 5", false},
      {"Z", "Invalid input length: 1", false},
      {"Zm9v\n", "Invalid symbol 10, offset 4.", false},
      {"Zm9v\nZm9v", "Invalid symbol 10, offset 4.", false},
      {"Zm 9v", "Invalid symbol 32, offset 2.", false},
      {"Zh==", "Invalid last symbol 104, offset 1.", false},
      {"Zm9=", "Invalid last symbol 57, offset 2.", false},
      {"Z===", "Invalid symbol 61, offset 1.", false},
      {"Zg=a", "Invalid symbol 61, offset 2.", false},
      {"Zg==Zg==", "Invalid symbol 61, offset 2.", false},
      {"====", "Invalid symbol 61, offset 0.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto r = base64_decode(c.in);
    ASSERT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *r : r.error(), c.out_or_error);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(base64_decode(base64_encode(all)).value(), all);
}

TEST(LogFilter, LongestTargetPrefixWins) {
  using namespace morva_runner::log;
  set_filter("");
  EXPECT_TRUE(enabled(Level::error, "morva_runner::client"));
  EXPECT_FALSE(enabled(Level::warn, "morva_runner::client"));
  set_filter("warn,morva_runner::executor::pty=info,morva_desktop=off");
  EXPECT_TRUE(enabled(Level::info, "morva_runner::executor::pty"));
  EXPECT_TRUE(enabled(Level::info, "morva_runner::executor::pty::reader"));
  EXPECT_FALSE(enabled(Level::info, "morva_runner::executor::ptyx"));
  EXPECT_TRUE(enabled(Level::warn, "morva_runner::client"));
  EXPECT_FALSE(enabled(Level::error, "morva_desktop::runner"));
  set_filter("morva_runner");
  EXPECT_TRUE(enabled(Level::debug, "morva_runner::client"));
  // Once a filter names targets, the others are off.
  EXPECT_FALSE(enabled(Level::error, "other"));
  set_filter("");
}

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
      {" \xe2\x80", "\xe2\x80"},  // a truncated sequence stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim_whitespace(c.text), c.expected);
  }
}
