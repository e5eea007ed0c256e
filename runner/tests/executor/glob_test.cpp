// The glob compiler on file names.
#include "morva_runner/executor/search/glob.hpp"

#include <gtest/gtest.h>

namespace {

using morva_runner::executor::search::Glob;

TEST(Glob, MatchesWholeFileNames) {
  struct Case {
    std::string glob, name;
    bool match;
  };
  const std::vector<Case> cases = {
      {"*.rs", "main.rs", true},
      {"*.rs", "main.rs.bak", false},
      {"*.rs", ".rs", true},
      {"*.RS", "main.rs", false},
      {"main.rs", "main.rs", true},
      {"main.rs", "xmain.rs", false},
      {"*", ".hidden", true},
      {"?.txt", "a.txt", true},
      {"?.txt", "\xC3\xA9.txt", true},  // one character, two bytes
      {"?.txt", "ab.txt", false},
      {"[abc].c", "b.c", true},
      {"[abc].c", "d.c", false},
      {"[!abc].c", "d.c", true},
      {"[!abc].c", "a.c", false},
      {"[^abc].c", "a.c", false},
      {"[a-c]x", "cx", true},
      {"[a-c]x", "dx", false},
      {"[]]", "]", true},
      {"[-a]", "-", true},
      {"[a-]", "-", true},
      {"[\xC3\xA9]", "\xC3\xA9", true},
      {"{a,b}.txt", "b.txt", true},
      {"{a,b}.txt", "c.txt", false},
      {"{a,}.txt", "a.txt", true},
      {"{a,}.txt", ".txt", false},  // an empty alternative matches nothing
      {"x{}y", "xy", true},
      {"*.{c,h}", "x.h", true},
      {"a,b", "a,b", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\[x\\]", "[x]", true},
      {"**", "anything", true},
      {"**/*.rs", "lib.rs", true},
      {"**/lib.rs", "lib.rs", true},
      {"**/**/lib.rs", "lib.rs", true},
      {"**/**/**/*.rs", "lib.rs", true},
      {"**/**/lib.rs", "xlib.rs", false},
      {"**/*.rs", "lib.c", false},
      {"src/*.rs", "lib.rs", false},
      {"src/**", "lib.rs", false},
      {"a**b", "axxb", true},
      {"a*b", "a\nb", true},
      {"*.txt", "bad\xFF.txt", true},
      {"bad?.txt", "bad\xFF.txt", true},  // matched as its lossy text
      {"(a).+", "(a).+", true},
      {"(a).+", "a.+", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.glob + " vs " + c.name);
    auto g = Glob::compile(c.glob);
    // Compilation is asserted first, so a parse error shows its message instead of passing as a
    // wrong match.
    ASSERT_TRUE(g.has_value()) << g.error();
    // On a wrong answer the compiled regex is printed, to show what the glob was turned into.
    EXPECT_EQ(g->matches(c.name), c.match) << g->regex();
  }
}

// Every error names the glob as given; `[]` is unclosed because a `]` right after `[` is a member,
// not the end of the class.
TEST(Glob, ReportsSyntaxErrors) {
  struct Case {
    std::string glob, reason;
  };
  const std::vector<Case> cases = {
      {"[abc", "unclosed character class; missing ']'"},
      {"[]", "unclosed character class; missing ']'"},
      {"[!", "unclosed character class; missing ']'"},
      {"[z-a]", "invalid range; 'z' > 'a'"},
      {"{a,b", "unclosed alternate group; missing '}'"},
      {"a}", "unopened alternate group; missing '{'"},
      {"{a,{b,c}}", "nested alternate groups are not allowed"},
      {"abc\\", "dangling '\\'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.glob);
    auto g = Glob::compile(c.glob);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error(), "error parsing glob '" + c.glob + "': " + c.reason);
  }
}

}  // namespace
