// The literal prefilter: what every match must contain, and finding it.
#include "search/literals.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "search/line_regex.hpp"

namespace {

using morva_runner::executor::search::LineRegex;
using morva_runner::executor::search::LiteralFinder;
using morva_runner::executor::search::required_literals;
using Lits = std::vector<std::string>;

// The cases expect one literal per top-level alternative: the longest run that every match of it
// must contain, the first on ties. So "pre(a|b)post" gives "post" and "abcd{2}efg" gives "abc". A
// repeated or optional atom ends the run before it, so "abcd?e" keeps "abc". Runs under three
// bytes are dropped, and if any alternative has none the set is empty, as "foo|ba" shows.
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
      {"abc[[:]|xyz", {"abc", "xyz"}},  // the class ends at the first `]`
      {"[[:alpha:]]abc|xyz", {"abc", "xyz"}},
      {"\\Q(\\Eabc|xyz", {"abc", "xyz"}},  // `(` quoted opens no group
      {"\\Qa|b\\Exyz", {"xyz"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    // Vectors compare in order, so the literals must come out in the order of their alternatives.
    EXPECT_EQ(required_literals(c.pattern), c.want);
  }
}

// find returns the earliest start at or after pos of any literal: "pin" at 4, "needle" at 14,
// "haystack" at 21 and "pin" at 30, while "hay" at 0 and "stack" at 8 are not literals. The loop
// moves pos one past each hit without a reset.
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
  // reset comes before each new text; "xxpin" from 3 starts inside the literal, and "pi" is only a
  // prefix of one, so both find nothing.
  f.reset();
  EXPECT_EQ(f.find("xxpin", 0), 2u);
  EXPECT_EQ(f.find("xxpin", 3), std::string::npos);
  f.reset();
  EXPECT_EQ(f.find("pi", 0), std::string::npos);
}

// Many positions are compared at once: every offset and tail agrees with a
// plain find, and newlines are counted as a plain count does.
TEST(LiteralFinder, AgreesWithAPlainFindAtEveryOffset) {
  // A fixed seed repeats any failure. An alphabet of only a, b and newline makes near misses and
  // overlaps of the needles common, and the needle holding a line feed checks that finding crosses
  // line ends.
  std::mt19937 rng(11);
  const std::string alphabet = "ab\n";
  for (int n = 0; n < 3000; ++n) {
    std::string text(std::uniform_int_distribution<std::size_t>(0, 120)(rng), 'a');
    for (auto& c : text) c = alphabet[std::uniform_int_distribution<std::size_t>(0, 2)(rng)];
    const std::string needle = n % 2 ? "aab" : "ba\nab";
    LiteralFinder f({needle});
    for (std::size_t pos = 0; pos <= text.size(); ++pos) {
      f.reset();
      // The finder must return exactly what std::string::find returns, npos included, from every
      // start up to the end of the text.
      ASSERT_EQ(f.find(text, pos), text.find(needle, pos)) << text << " from " << pos;
    }
    EXPECT_EQ(morva_runner::executor::search::count_byte(text, '\n'),
              static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
  }
}

// Whatever line the engine matches, the prefilter keeps: random patterns
// over tokens that the literal scan must see through, against random lines
// over the same characters.
TEST(RequiredLiterals, NeverDropALineTheEngineMatches) {
  // Tokens mix quoting, bracket classes that look like POSIX names, escapes, groups, flags and
  // repetitions; joined at random, many patterns fail to compile and are skipped.
  const std::vector<std::string> tokens = {
      "abc", "xyz",    "ab",    "a",           "b",       "c",          "x",       "-",
      ":",   "\u00e9", "[[:]",  "[[:alpha:]]", "[a-c]",   "[^x]",       "[]a]",    "[a-]",
      "[:]", "[\\]]",  "[|(]",  "\\Q(\\E",     "\\Q|\\E", "\\Qab\\E",   "\\Q[\\E", "\\Q",
      "\\E", "\\\\",   "\\w",   "\\s",         "\\d",     "\\W",        "\\.",     "\\(",
      "\\|", "\\[",    "\\x41", "\\x{62}",     "\\pL",    "\\p{Greek}", "\\b",     "\\z",
      "\\A", "(",      ")",     "(?:",         "(?i)",    "(?s:",       "|",       "*",
      "+",   "?",      "??",    "{2}",         "{1,2}",   "{,2}",       "{x",      "^",
      "$",   ".",
  };
  const std::vector<std::string> pieces = {
      "abc", "xyz",    "ab",     "a",  "b", "c", "x", "y", "z",      "A",
      "B",   "(",      ")",      "|",  "[", "]", ":", "-", ".",      " ",
      "1",   "\u00e9", "\u03b1", "\\", "Q", "E", "{", "}", "abcabc", "xyzxyz",
  };
  std::mt19937 rng(20240611);
  auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
  };
  std::size_t compiled = 0, matched = 0, filtered = 0;
  for (int n = 0; n < 10000; ++n) {
    std::string pattern;
    const int count = std::uniform_int_distribution<int>(1, 8)(rng);
    for (int k = 0; k < count; ++k) pattern += pick(tokens);
    auto re = LineRegex::compile(pattern);
    if (!re) continue;
    ++compiled;
    // The finder is built from the literals LineRegex itself chose for this pattern.
    LiteralFinder finder(re->literals);
    for (int l = 0; l < 40; ++l) {
      std::string line;
      const int parts = std::uniform_int_distribution<int>(0, 10)(rng);
      for (int k = 0; k < parts; ++k) line += pick(pieces);
      if (!RE2::PartialMatch(line, *re->re)) continue;
      ++matched;
      // A finder with no literals filters nothing, so such lines count as matched but not as
      // filtered.
      if (finder.empty()) continue;
      ++filtered;
      finder.reset();
      // The invariant under test: every line the engine matches holds at least one of the
      // literals.
      ASSERT_NE(finder.find(line, 0), std::string::npos)
          << "pattern " << pattern << " matches line " << line << " but the prefilter drops it";
    }
  }
  // The generator must reach the prefilter often enough to mean something.
  EXPECT_GT(compiled, 3000u);
  EXPECT_GT(filtered, 1500u) << matched;
}

}  // namespace
