// The literal prefilter: what every match must contain, and finding it.
#include "search/literals.hpp"

#include <gtest/gtest.h>

namespace {

using morva_runner::executor::search::LiteralFinder;
using morva_runner::executor::search::required_literals;
using Lits = std::vector<std::string>;

TEST(RequiredLiterals, TakesOnlyWhatEveryMatchHolds) {
  struct Case {
    std::string pattern;
    Lits want;
  };
  const std::vector<Case> cases = {
      {"hello", {"hello"}},
      {"foo|barbaz", {"foo", "barbaz"}},
      {"abcd?e", {"abc"}},
      {"abcx*", {"abc"}},
      {"abcd{2}efg", {"abc"}},
      {"abc{2}de", {}},
      {"ab+cdef", {"cdef"}},
      {"xy+z", {}},  // "xyyz" holds no "xyz"
      {"wxy+z", {"wxy"}},
      {"foo\\.bar", {"foo.bar"}},
      {"\\x41BCDE", {"BCDE"}},
      {"\\p{Greek}abc", {"abc"}},
      {"\\pLabc", {"abc"}},
      {"\\d+apple\\w", {"apple"}},
      {"(optional)?value", {"value"}},
      {"pre(a|b)post", {"post"}},
      {"[abc]defg[h]", {"defg"}},
      {"[]abc]zzzz", {"zzzz"}},
      {"caf\xC3\xA9?x", {"caf"}},
      {"foo|ba", {}},     // one alternative too short
      {"(?i)hello", {}},  // case folded
      {"x(?i:hello)", {}},
      {"a.b.c", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(required_literals(c.pattern), c.want);
  }
}

TEST(LiteralFinder, FindsTheEarliestOfSeveral) {
  LiteralFinder f({"needle", "pin", "haystack"});
  const std::string text = "hay pin stack needle haystack pin";
  std::vector<std::size_t> hits;
  for (std::size_t pos = 0;;) {
    const auto at = f.find(text, pos);
    if (at == std::string::npos) break;
    hits.push_back(at);
    pos = at + 1;
  }
  EXPECT_EQ(hits, (std::vector<std::size_t>{4, 14, 21, 30}));
  f.reset();
  EXPECT_EQ(f.find("xxpin", 0), 2u);
  EXPECT_EQ(f.find("xxpin", 3), std::string::npos);
  f.reset();
  EXPECT_EQ(f.find("pi", 0), std::string::npos);
}

}  // namespace
