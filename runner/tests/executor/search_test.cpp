// find_files and search_in_files over real trees.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "morva_runner/executor/executor.hpp"
#include "morva_runner/util/text.hpp"
#include "search/line_regex.hpp"
#include "temp_tree.hpp"

namespace {

using morva_runner::executor::Executor;
using morva_runner::protocol::SearchMatchResult;
using morva_test::TempTree;

// The fixture supplies a fresh tree t, its canonical path work and an Executor ex rooted there.
// search and find record any error as a test failure and return an empty list so the test goes on.
// find sorts its result, while search keeps the executor's order, which later tests compare.
class Search : public morva_test::InTree {
 protected:
  std::vector<SearchMatchResult> search(std::string root, std::string pattern,
                                        std::optional<std::string> include = std::nullopt) {
    auto r = ex.search_in_files(root, pattern, include);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(std::vector<SearchMatchResult>{});
  }
  std::vector<std::string> find(std::string root, std::string pattern) {
    auto r = ex.find_files(root, pattern);
    EXPECT_TRUE(r.has_value()) << r.error();
    auto v = r.value_or(std::vector<std::string>{});
    std::sort(v.begin(), v.end());
    return v;
  }
};

using Lines = std::vector<std::pair<std::uint64_t, std::string>>;

// Keeps only the line number and trimmed content of each match, in order, dropping the file name.
Lines lines_of(const std::vector<SearchMatchResult>& m) {
  Lines out;
  for (const auto& x : m) out.emplace_back(x.line, x.content);
  return out;
}

TEST_F(Search, FindsFilesByNameInEveryKindOfPlace) {
  t.file("a.rs");
  t.file("src/b.rs");
  t.file("src/c.txt");
  t.file(".hidden/d.rs");
  t.file("src/.e.rs");
  t.dir("dir.rs");  // a directory is never a result
  t.file("outside/f.rs");
  t.link("link.rs", "outside/f.rs");
  t.link("linked_dir", "outside");  // not entered
  const std::vector<std::string> all = {".hidden/d.rs", "a.rs",      "link.rs",
                                        "outside/f.rs", "src/.e.rs", "src/b.rs"};
  EXPECT_EQ(find("", "*.rs"), all);
  EXPECT_EQ(find("", "**/*.rs"), all);
  EXPECT_EQ(find("", "src/*.rs"), std::vector<std::string>{});
  EXPECT_EQ(find("", "linked_dir"), std::vector<std::string>{"linked_dir"});
  // Results carry the root as written: "." gives "./" prefixes, a trailing slash is not doubled,
  // and an absolute root gives absolute paths.
  EXPECT_EQ(find(".", "b.rs"), std::vector<std::string>{"./src/b.rs"});
  EXPECT_EQ(find("src", "b.rs"), std::vector<std::string>{"src/b.rs"});
  EXPECT_EQ(find("src/", "b.rs"), std::vector<std::string>{"src/b.rs"});
  EXPECT_EQ(find(work + "/src", "b.rs"), std::vector<std::string>{work + "/src/b.rs"});
  // A missing root yields no results rather than an error.
  EXPECT_EQ(find("missing", "*"), std::vector<std::string>{});
  EXPECT_EQ(find("a.rs", "*.rs"),
            std::vector<std::string>{"a.rs/"});  // a file root is its own entry
}

// A root that is itself a link to a directory is entered, and results are named through the link,
// not its target.
TEST_F(Search, RootThatIsALinkIsFollowed) {
  t.file("real/x.txt", "needle\n");
  t.link("alias", "real");
  EXPECT_EQ(find("alias", "*.txt"), std::vector<std::string>{"alias/x.txt"});
  const auto m = search("alias", "needle");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].file, "alias/x.txt");
}

TEST_F(Search, DeepTreesAreWalkedCompletely) {
  // Deeper than the walker keeps directories open: the outer levels are
  // read ahead and their remaining entries reached by full path.
  std::string dir = "deep";
  std::vector<std::string> want;
  for (int i = 0; i < 45; ++i) {
    dir += "/d" + std::to_string(i);
    // "before.txt" sorts ahead of the subdirectory dN and "zafter.txt" after it, so each level has
    // files on both sides of the descent.
    t.file(dir + "/before.txt", "needle\n");
    t.file(dir + "/zafter.txt", "needle\n");
    want.push_back(dir + "/before.txt");
    want.push_back(dir + "/zafter.txt");
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(find("deep", "*.txt"), want);
  std::vector<std::string> searched;
  for (const auto& m : search("deep", "needle")) searched.push_back(m.file);
  std::sort(searched.begin(), searched.end());
  EXPECT_EQ(searched, want);
}

TEST_F(Search, PathLimitStopsAtAThousand) {
  for (int i = 0; i < 1010; ++i) t.file("many/f" + std::to_string(i) + ".txt");
  // All 1010 files match but results stop at 1000; "f1?.txt" matches only f10 to f19, so the cap
  // counts results, not entries visited.
  EXPECT_EQ(find("many", "*.txt").size(), 1000u);
  EXPECT_EQ(find("many", "f1?.txt").size(), 10u);
}

// Each file holds 250 hits, so the results stop at 200 inside the first file searched; the last
// line being the first plus 199 shows all 200 are consecutive lines of one file.
TEST_F(Search, MatchLimitStopsAtTwoHundredEvenInOneFile) {
  std::string body;
  for (int i = 0; i < 250; ++i) body += "hit " + std::to_string(i) + "\n";
  t.file("one/big.txt", body);
  t.file("one/other.txt", body);
  const auto m = search("one", "hit");
  ASSERT_EQ(m.size(), 200u);
  EXPECT_EQ(m.back().line, m.front().line + 199);
}

TEST_F(Search, LinesAreNumberedTrimmedAndCut) {
  const std::string long_ascii(600, 'x');
  // 499 ASCII bytes, then a 3-byte character straddling byte 500.
  const std::string straddle = std::string(499, 'y') + "\xE2\x82\xAC" + "tail";
  t.file("f.txt", "  first word  \r\nsecond\n\xFFinvalid word\nword at end\r\n" + long_ascii +
                      "\n" + straddle + "\n\t\xE3\x80\x80wide space word\xC2\xA0\nlast word");
  EXPECT_EQ(
      lines_of(search("", "word")),
      (Lines{{1, "first word"}, {4, "word at end"}, {7, "wide space word"}, {8, "last word"}}));
  // ^ and $ anchor at each line, and $ matches before the CR of a CRLF ending.
  EXPECT_EQ(lines_of(search("", "^word")), (Lines{{4, "word at end"}}));
  EXPECT_EQ(lines_of(search("", "end$")), (Lines{{4, "word at end"}}));
  EXPECT_EQ(lines_of(search("", "^second$")), (Lines{{2, "second"}}));
  const auto longm = search("", "^x+$");
  ASSERT_EQ(longm.size(), 1u);
  // Content is cut to 500 bytes and marked with "...".
  EXPECT_EQ(longm[0].content, std::string(500, 'x') + "...");
  const auto cut = search("", "tail");
  ASSERT_EQ(cut.size(), 1u);
  // The cut falls back to 499 bytes, so the three-byte character that would cross byte 500 is not
  // split.
  EXPECT_EQ(cut[0].content, std::string(499, 'y') + "...");
  EXPECT_EQ(cut[0].line, 6u);
}

TEST_F(Search, SizeLimitIsInclusive) {
  std::string exact(10'485'760, 'a');
  exact.replace(exact.size() - 8, 8, "\nneedle\n");
  t.file("exact.txt", exact);
  t.file("over.txt", exact + "x");
  const auto m = search("", "needle");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].file, "exact.txt");
  EXPECT_EQ(m[0].line, 2u);
}

// Sizes are those of what is opened: a link to a huge file is skipped
// without reading it, and a file with no line feed is read in bounded memory.
TEST_F(Search, SizeLimitLooksThroughLinksAndLongLinesAreBounded) {
  {
    std::ofstream(t.at("huge.txt")) << "needle\n";
    // truncate extends the file to 5 GiB without writing data; both it and the link to it must be
    // skipped by size.
    ASSERT_EQ(::truncate(t.at("huge.txt").c_str(), 5LL << 30), 0);  // sparse: no disk
  }
  t.link("to_huge", "huge.txt");
  std::string one_line(10'000'000, 'a');
  one_line += " needle";
  t.file("long.txt", one_line);
  const auto m = search("", "needle");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].file, "long.txt");
  EXPECT_EQ(m[0].line, 1u);
  // The line is over ten million bytes with the needle at its end, yet content is its first 500
  // bytes plus "...", 503 in all.
  EXPECT_EQ(m[0].content.size(), 503u);
}

// Links below the root are not followed, so elsewhere/file is never reached; names starting with a
// dot, files and directories alike, are searched.
TEST_F(Search, LinksBelowTheRootAreNotEnteredAndHiddenFilesAreSearched) {
  t.file("tree/.hidden", "needle 1\n");
  t.file("tree/.dir/file", "needle 2\n");
  t.file("elsewhere/file", "needle 3\n");
  t.link("tree/to_elsewhere", "../elsewhere");
  t.file("tree/plain", "needle 4\n");
  std::set<std::string> files;
  for (const auto& m : search("tree", "needle")) files.insert(m.file);
  EXPECT_EQ(files, (std::set<std::string>{"tree/.hidden", "tree/.dir/file", "tree/plain"}));
}

TEST_F(Search, SpecialFilesDoNotStallTheSearch) {
  t.file("s/a.txt", "needle\n");
  ASSERT_EQ(::mkfifo(t.at("s/fifo").c_str(), 0644), 0);
  t.link("s/zero", "/dev/zero");
  EXPECT_EQ(search("s", "needle").size(), 1u);
}

TEST_F(Search, IncludeGlobAndErrorOrder) {
  t.file("a.rs", "needle\n");
  t.file("b.txt", "needle\n");
  EXPECT_EQ(search("", "needle", "*.rs").size(), 1u);
  EXPECT_EQ(search("", "needle", "").size(), 2u);
  EXPECT_EQ(search("", "needle").size(), 2u);

  // With both the regex and the include glob invalid, the regex error is reported; the path check
  // below comes before both.
  const auto bad_both = ex.search_in_files("", "(", std::string("["));
  ASSERT_FALSE(bad_both.has_value());
  EXPECT_TRUE(bad_both.error().starts_with("invalid regex: regex parse error:"))
      << bad_both.error();
  EXPECT_EQ(ex.search_in_files("", "ok", std::string("[")).error(),
            "invalid include glob: error parsing glob '[': unclosed character class; missing ']'");
  EXPECT_EQ(ex.find_files("", "{a").error(),
            "invalid glob: error parsing glob '{a': unclosed alternate group; missing '}'");
  EXPECT_EQ(ex.search_in_files("../x", "(", std::string("[")).error(),
            "path \"../x\" is outside the working directory");
  // Three nested counted repetitions compile beyond the size limit and are refused as an invalid
  // regex.
  const auto big = ex.search_in_files("", "((a{1000}){1000}){1000}", std::nullopt);
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().starts_with("invalid regex: ")) << big.error();
}

// \d matches the Arabic-Indic digits, \w the accented letter and \s the ideographic space, not
// only their ASCII forms.
TEST_F(Search, ClassesAreUnicodeAware) {
  t.file("u.txt",
         "digits \xD9\xA3\xD9\xA4\nword caf\xC3\xA9\nsp\xE3\x80\x80"
         "ace\nascii 7\n");
  EXPECT_EQ(lines_of(search("", "\\d\\d")), (Lines{{1, "digits \xD9\xA3\xD9\xA4"}}));
  EXPECT_EQ(lines_of(search("", "caf\\w$")), (Lines{{2, "word caf\xC3\xA9"}}));
  EXPECT_EQ(lines_of(search("", "sp\\sace")), (Lines{{3,
                                                      "sp\xE3\x80\x80"
                                                      "ace"}}));
  EXPECT_EQ(search("", "[\\d]$").size(), 2u);
  EXPECT_EQ(lines_of(search("", "^\\S+ \\D$")), (Lines{}));
}

// Negated escapes inside brackets, and negated brackets around escapes, must keep their Unicode
// sense. "[^\W]" takes the ï and the Arabic-Indic digit as word characters, and the emoji counts
// as neither word nor space.
TEST_F(Search, NegatedClassesInsideBracketsAreUnicodeAware) {
  // One line per case; the lines the pattern must match.
  t.file("u.txt",
         "na\xC3\xAFve\n"        // 1: naïve, letters only
         "a-b\n"                 // 2
         "x\xE3\x80\x80y\n"      // 3: ideographic space
         "\xD9\xA3\n"            // 4: an Arabic-Indic digit
         "\xF0\x9F\x98\x80\n");  // 5: an emoji, neither word nor space
  struct Case {
    std::string pattern;
    std::vector<std::uint64_t> lines;
  };
  const std::vector<Case> cases = {
      {"[\\W]", {2, 3, 5}},  {"^[^\\W]+$", {1, 4}},      {"^[\\S]+$", {1, 2, 4, 5}},
      {"[^\\S]", {3}},       {"^[\\D]+$", {1, 2, 3, 5}}, {"^[\\W\\d]+$", {4, 5}},
      {"^[^\\W\\d]+$", {1}}, {"^[\\w\\W]$", {4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::vector<std::uint64_t> got;
    for (const auto& m : search("", c.pattern)) got.push_back(m.line);
    EXPECT_EQ(got, c.lines);
  }
}

// After a class escape a "-" cannot start a range, so it is a literal member. A bracket opened by
// "[[:" ends at the first "]" when no ":]" closes a POSIX name.
TEST_F(Search, ClassEscapesKeepTheirNeighboursInBrackets) {
  t.file("u.txt",
         "-\n"             // 1
         "a\n"             // 2
         "\xC3\xA9\n"      // 3: é, a word character
         "\xE2\x86\x92\n"  // 4: an arrow, U+2192, neither word nor space
         "\xE3\x80\x80\n"  // 5: ideographic space
         "[\xC3\xA9\n"     // 6
         ":a\n");          // 7
  struct Case {
    std::string pattern;
    std::vector<std::uint64_t> lines;
  };
  const std::vector<Case> cases = {
      {"^[\\w-a]$", {1, 2, 3}},          // "-" after a class escape is literal
      {"^[\\s-a]$", {1, 2, 5}},          //
      {"^[\\d-a]$", {1, 2}},             //
      {"^[\\w-\\x{FFFF}]$", {1, 2, 3}},  // not a range up to U+FFFF
      {"^[\\W-a]$", {1, 2, 4, 5}},       //
      {"^[[:]\\w$", {6, 7}},             // the class ends at its "]"
      {"^[[:alpha:]-]$", {1, 2}},        //
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::vector<std::uint64_t> got;
    for (const auto& m : search("", c.pattern)) got.push_back(m.line);
    EXPECT_EQ(got, c.lines);
  }
}

// Each invalid pattern must be quoted exactly as written, and the message must hold no (?m), \p{
// or \x{ text, none of which these patterns contain.
TEST_F(Search, InvalidPatternsAreShownAsGiven) {
  for (const std::string p :
       {"(", "a)", "[z-a]", "\\w(", "[a-\\W]", "x{2,1}", "\\q", "[a-\\w]", "[\\x01-\\s]"}) {
    SCOPED_TRACE(p);
    const auto r = ex.search_in_files("", p, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("invalid regex: regex parse error:\n    " + p + "\n"))
        << r.error();
    EXPECT_EQ(r.error().find("(?m)"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("\\p{"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("\\x{"), std::string::npos) << r.error();
  }
  // The message ends with the engine's own reason, here a missing ")".
  EXPECT_TRUE(ex.search_in_files("", "(", std::nullopt).error().ends_with("error: missing ): ("));
}

// Each widened class grows by kilobytes: a few kilobytes of them must be
// refused at the limit, not rewritten into gigabytes first.
TEST_F(Search, WidenedClassesStopAtTheSizeLimit) {
  std::string many_classes, one_class = "[";
  for (int i = 0; i < 2000; ++i) many_classes += "[\\W]", one_class += "\\W";
  one_class += "]";
  // Both 2000 bracketed \W classes and one bracket holding 2000 \W must fail with the engine's
  // size-limit message.
  for (const auto& p : {many_classes, one_class}) {
    const auto r = ex.search_in_files("", p, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "invalid regex: Compiled regex exceeds size limit of 10485760 bytes.");
  }
}

// Reference: each line matched on its own, the plainest way.
Lines reference(const std::string& content, const std::string& pattern) {
  RE2::Options o;
  o.set_log_errors(false);
  // Each line is matched as its own string, so besides ^ and $, \A and \z also mean line start and
  // end here, and the executor has to agree.
  RE2 re("(?m)" + morva_runner::executor::search::widen_classes(pattern), o);
  Lines out;
  std::size_t start = 0, no = 0;
  while (start < content.size()) {
    auto end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string_view line(content.data() + start, end - start);
    ++no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (morva_runner::util::is_valid_utf8(line) && RE2::PartialMatch(line, re)) {
      std::string_view trimmed = line;
      while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t'))
        trimmed.remove_prefix(1);
      while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t'))
        trimmed.remove_suffix(1);
      // Content is kept to 40 bytes, as got is in the test, so the executor's 500-byte cut never
      // enters the comparison.
      out.emplace_back(no, std::string(trimmed.substr(0, 40)));
    }
    start = end + 1;
  }
  return out;
}

TEST_F(Search, WholeBufferSearchAgreesWithLineByLine) {
  // Lines short enough that content is never cut; a body larger than the
  // read buffer so matches fall on both sides of a refill.
  std::string big;
  for (int i = 0; i < 40000; ++i)
    big += "line " + std::to_string(i) + (i % 7 ? " alpha\n" : " beta\r\n");
  big += "\xFF beta broken\nfoo\nbar\n  spaced foo  \nfoo\r\nend";
  const std::vector<std::string> contents = {
      big, "foo\nbar", "\n\n\nfoo\n", "foo", "", "\r\n\r\nfoo\r\n", "a\nfoo bar\nb\n",
  };
  const std::vector<std::string> patterns = {
      "foo",        "^foo$",         "bar$",          "^$",          "o\\s+b",
      "beta$",      "line 3999\\d",  "(alpha|beta)$", "\\Afoo",      "foo\\z",
      "x*",         "[^a]oo",        "line 1\\b",     "(?i)FOO",     "(?-m:^foo$)",
      "\\r",        "a.b",           "line 1+2",      "alpha$|^foo", "(line|spaced) foo?",
      "bet+a\\s*$", "\\bfoo\\b|end", "line 12{2}",    "ne 39{1,3}9",
  };
  for (std::size_t i = 0; i < contents.size(); ++i) {
    t.file("ref/f.txt", contents[i]);
    for (const auto& p : patterns) {
      SCOPED_TRACE("content " + std::to_string(i) + ", pattern " + p);
      auto got = lines_of(search("ref", p));
      for (auto& [no, text] : got) text = text.substr(0, 40);
      auto want = reference(contents[i], p);
      // The executor stops at 200 matches, so the reference is cut to the same count; "x*" matches
      // every line and reaches it.
      want.resize(std::min<std::size_t>(want.size(), 200));
      EXPECT_EQ(got, want);
    }
  }
}

// Files are read and matched on several cores, yet the answer is the single
// walk's: the same matches in the same order, cut at the same place, here
// often inside a file after others of every size were searched.
TEST_F(Search, AnswerDoesNotDependOnTheCoresSearching) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  // Single-core results come from pinning the process to one CPU, so at least two are needed for
  // the comparison to mean anything.
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "needs two cores";
  std::mt19937 rng(7);
  auto below = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  for (int d = 0; d < 24; ++d) {
    for (int f = 0; f < 30; ++f) {
      std::string body;
      // Mostly small files, some of several read buffers.
      const int lines = below(20) == 0 ? 15000 + below(10000) : below(60);
      // A quarter of the files mark every one to three lines and the rest every one to 4000, so
      // hits are dense in some files and sparse in others.
      const int every = 1 + below(below(4) == 0 ? 3 : 4000);
      for (int l = 0; l < lines; ++l) {
        body += "line " + std::to_string(l);
        if (l % every == 0) body += below(2) ? " needle" : " pin " + std::to_string(below(100));
        body += '\n';
      }
      // Every third file sits in a sub directory, and .txt and .log alternate so the include globs
      // split the files.
      t.file("tree/d" + std::to_string(d) + (f % 3 ? "/" : "/sub/") + std::to_string(f) +
                 (f % 2 ? ".txt" : ".log"),
             body);
    }
  }
  struct Case {
    std::string pattern;
    std::optional<std::string> include;
    std::size_t found;  // 200: the limit cuts the walk
  };
  const std::vector<Case> cases = {
      {"needle", std::nullopt, 200},  {"pin 4\\d", std::nullopt, 200}, {"pin 9\\d$", "*.txt", 200},
      {"needle|pin 1", "*.log", 200}, {"^line 7 ", std::nullopt, 47},  {"pin 99$", "*.txt", 172},
      {"zzz", std::nullopt, 0},
  };
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const auto parallel = search("tree", c.pattern, c.include);
    // The process is pinned for the single run and given all its CPUs back before the next case.
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const auto single = search("tree", c.pattern, c.include);
    ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(parallel, single);
    EXPECT_EQ(parallel.size(), c.found);
  }
  // Searches at once share the cores and still agree.
  std::vector<std::vector<SearchMatchResult>> single(cases.size()), together(cases.size());
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  for (std::size_t k = 0; k < cases.size(); ++k)
    single[k] = search("tree", cases[k].pattern, cases[k].include);
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  // Seven threads search through the same Executor at once, and each must get what its case gave
  // alone on one core.
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < cases.size(); ++k)
    threads.emplace_back([&, k] {
      together[k] = ex.search_in_files("tree", cases[k].pattern, cases[k].include)
                        .value_or(std::vector<SearchMatchResult>{});
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(together, single);
}

}  // namespace
