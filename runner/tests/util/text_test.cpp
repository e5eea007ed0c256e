/*
 * Checks the text helpers. quote_literal escapes quotes, backslashes and control bytes but keeps
 * UTF-8 unchanged, os_error gives the system message followed by its code, and base64 encodes with
 * padding and decodes only canonical input.
 */
#include "morva_runner/util/text.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "morva_runner/util/base64.hpp"

using namespace morva_runner::util;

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

// A length that leaves one spare character is a length error, and two or three spare characters
// report missing padding. A byte outside the alphabet is reported with its value and offset. A
// final symbol with non-zero unused bits is rejected, and '=' anywhere but the final padding is an
// invalid symbol.
TEST(Base64, DecodesOnlyCanonicalInput) {
  struct Case {
    std::string in;
    std::string out_or_error;
    bool ok;
  } cases[] = {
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
  // A round trip over every byte value from 0 to 255.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(base64_decode(base64_encode(all)).value(), all);
}
