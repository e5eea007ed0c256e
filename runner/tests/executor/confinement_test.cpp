// Path confinement: resolve_path on its own, and every operation refusing
// the same outside paths before it touches anything.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <optional>
#include <thread>

#include "morva_runner/executor/executor.hpp"
#include "morva_runner/runtime/runtime.hpp"
#include "temp_tree.hpp"

namespace {

using morva_runner::executor::Executor;
using morva_test::TempTree;

class Confinement : public ::testing::Test {
 protected:
  Confinement() {
    t.file("work/in.txt", "inside\n");
    t.file("work/dir/file.txt", "x");
    t.link("work/link_in", "dir");
    t.file("outside/secret.txt", "secret needle\n");
    t.file("work-sibling/x.txt", "needle\n");
    t.link("work/link_out", "../outside");
    t.link("work/link_out_file", "../outside/secret.txt");
    t.link("work/dangling_in", "new_target.txt");
    t.link("work/dangling_out", "../outside/missing.txt");
    t.link("work/dangling_chain", "dangling_out");
    t.link("work/dangling_abs_out", (t.base() / "outside" / "new.txt").string());
    t.link("work/loop_a", "loop_b");
    t.link("work/loop_b", "loop_a");
    base = std::filesystem::canonical(t.base()).string();
    work = base + "/work";
  }
  TempTree t;
  std::string base, work;
};

struct ResolveCase {
  std::string path;
  std::optional<std::string> expected;  // nullopt: refused
};

// Each case runs resolve_path against a canonical working directory. Names that exist are kept as
// spelled, so "dir/../in.txt" stays unnormalised. A missing name before ".." is collapsed:
// "nodir/../in2.txt" becomes work + "/in2.txt". "nodir/../../x" collapses to "../x", which leaves
// the directory and is refused. Links are followed only to decide where a path leads.
TEST_F(Confinement, ResolvesInsideAndRefusesOutside) {
  // "link_in/new/deeper.txt" shows that a link to an inside directory with missing names below it
  // yields the link's target path, work/dir/new/deeper.txt. A link whose final target is outside
  // is refused even if the target is missing, chained or absolute. A link cycle is refused too.
  const std::vector<ResolveCase> cases = {
      {"", work + "/"},
      {".", work + "/."},
      {"in.txt", work + "/in.txt"},
      {"missing.txt", work + "/missing.txt"},
      {"dir/../in.txt", work + "/dir/../in.txt"},
      {"nodir/../in2.txt", work + "/in2.txt"},
      {"nodir/./deeper/../../new.txt", work + "/new.txt"},
      {"nodir/../../x", std::nullopt},
      {"../outside/secret.txt", std::nullopt},
      {"../work-sibling/x.txt", std::nullopt},
      {"../work-sibling", std::nullopt},
      {"..", std::nullopt},
      {work + "/in.txt", work + "/in.txt"},
      {work, work},
      {base + "/outside", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"/", std::nullopt},
      {"link_in/file.txt", work + "/link_in/file.txt"},
      {"link_in/new/deeper.txt", work + "/dir/new/deeper.txt"},  // normalised: ancestors missing
      {"link_out", std::nullopt},
      {"link_out/secret.txt", std::nullopt},
      {"link_out/a/b/c.txt", std::nullopt},
      {"link_out_file", std::nullopt},
      {"dangling_in", work + "/dangling_in"},
      {"dangling_out", std::nullopt},
      {"dangling_chain", std::nullopt},
      {"dangling_abs_out", std::nullopt},
      {"loop_a", std::nullopt},
      // A missing name or a file before "..": the names after it are
      // followed too, however they are spelled.
      {"ghost/../link_out/secret.txt", std::nullopt},
      {"ghost/../link_out", std::nullopt},
      {"ghost/../dangling_out", std::nullopt},
      {"in.txt/../link_out", std::nullopt},
      {"ghost/a/../../link_out/new/x.txt", std::nullopt},
      {"ghost/../dir/ghost2/../../link_out/secret.txt", std::nullopt},
      {work + "/ghost/../link_out_file", std::nullopt},
      {"ghost/../in.txt", work + "/in.txt"},
      {"in.txt/../dir/file.txt", work + "/dir/file.txt"},
      {"ghost/../link_in/file.txt", work + "/dir/file.txt"},
  };
  const Executor ex(work);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = ex.resolve_path(c.path);
    if (c.expected) {
      // The streamed message is built only when the assertion fails, so r.error() is read only
      // when r holds an error.
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->string(), *c.expected);
    } else {
      // Likewise *r is read only on failure, when r holds a path.
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error(), "path \"" + c.path + "\" is outside the working directory");
    }
  }
}

TEST_F(Confinement, ErrorQuotesThePathAsGiven) {
  const Executor ex(work);
  const auto r = ex.resolve_path("../a\"b\\c\nd\te\x01");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), R"(path "../a\"b\\c\nd\te\u{1}" is outside the working directory)");
}

// The executor is given a link to the working directory. Absolute paths spelled with the canonical
// name are still accepted, and ".." is judged from the real directory, not from the link's parent.
TEST_F(Confinement, WorkDirGivenThroughALinkIsMadeCanonical) {
  t.link("work_alias", "work");
  const Executor ex(t.at("work_alias"));
  EXPECT_TRUE(ex.resolve_path("in.txt").has_value());
  EXPECT_TRUE(ex.resolve_path(work + "/in.txt").has_value());
  EXPECT_FALSE(ex.resolve_path("../outside").has_value());
}

// Each outside path must give the same refusal from every operation. Afterwards the tree is
// checked to show that none of them created, followed or changed anything.
TEST_F(Confinement, EveryOperationRefusesBeforeActing) {
  const std::vector<std::string> outside = {"../outside/secret.txt",
                                            "link_out",
                                            "link_out/new/file.txt",
                                            "dangling_out",
                                            "../work-sibling",
                                            "nodir/../../outside",
                                            "ghost/../link_out/secret.txt",
                                            "ghost/../link_out",
                                            "ghost/../dangling_out",
                                            "in.txt/../link_out",
                                            "in.txt/../link_out/secret.txt",
                                            "ghost/a/../../link_out/secret.txt",
                                            "ghost/../dir/../link_out/missing.txt"};
  const Executor ex(work);
  // One worker is enough: block_on drives each exec coroutine to completion on this thread.
  morva_runner::runtime::Runtime rt(1);
  for (const auto& p : outside) {
    SCOPED_TRACE(p);
    const std::string want = "path \"" + p + "\" is outside the working directory";
    EXPECT_EQ(ex.list_files(p).error(), want);
    EXPECT_EQ(ex.read_file(p).error(), want);
    EXPECT_EQ(ex.read_file_bytes(p).error(), want);
    EXPECT_EQ(ex.write_file(p, "x").error(), want);
    EXPECT_EQ(ex.write_file_bytes(p, "not base64").error(), want);
    EXPECT_EQ(ex.find_files(p, "*").error(), want);
    // The pattern and the third argument are unbalanced brackets, yet the expected error is the
    // path refusal, so the path is checked before either is used.
    EXPECT_EQ(ex.search_in_files(p, "(", std::string("[")).error(), want);
    // The payload is command, working directory, time-out in seconds. A refused directory yields
    // exit code -1 with the refusal on stderr, and "touch ran" is never started.
    const auto r = rt.block_on(ex.exec({"touch ran", p, 5}));
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.stderr_text, want);
  }
  // Nothing was made by exec, by writes through link_out or dangling_out, or under a new directory
  // outside. The secret file is unchanged.
  EXPECT_FALSE(t.exists("work/ran"));
  EXPECT_FALSE(t.exists("outside/missing.txt"));
  EXPECT_FALSE(t.exists("outside/new"));
  EXPECT_EQ(t.read("outside/secret.txt"), "secret needle\n");
}

// Each of three spellings of the same inside link must work for every operation. Each spelling is
// one plain name, one via a missing name and "..", and one absolute.
TEST_F(Confinement, LinksPointingInsideKeepWorkingForEveryOperation) {
  const Executor ex(work);
  morva_runner::runtime::Runtime rt(1);
  // Returns the number of matches, or -1 when the search is refused, so a refusal cannot pass as
  // zero matches.
  auto matches = [&](const std::string& root, const std::string& pattern) {
    const auto r = ex.search_in_files(root, pattern, std::nullopt);
    return r ? static_cast<int>(r->size()) : -1;
  };
  for (const auto& dir :
       std::vector<std::string>{"link_in", "ghost/../link_in", work + "/link_in"}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(ex.read_file(dir + "/file.txt").value_or("refused"), "x");
    // "eA==" is the base64 of the single byte "x".
    EXPECT_EQ(ex.read_file_bytes(dir + "/file.txt").value_or("refused"), "eA==");
    // The write goes through the link and creates the missing "new" directory under work/dir.
    ASSERT_TRUE(ex.write_file(dir + "/new/made.txt", "made").has_value());
    EXPECT_EQ(t.read("work/dir/new/made.txt"), "made");
    const auto list = ex.list_files(dir);
    ASSERT_TRUE(list.has_value()) << list.error();
    // Two entries: file.txt and the "new" directory made just above.
    EXPECT_EQ(list->size(), 2u);
    // Found paths are joined to the root as the request spelled it, not to the link's target.
    EXPECT_EQ(ex.find_files(dir, "file.txt").value_or(std::vector<std::string>{}),
              std::vector<std::string>{dir + "/file.txt"});
    EXPECT_EQ(matches(dir, "made"), 1);
    const auto r = rt.block_on(ex.exec({"pwd -P", dir, 5}));
    // pwd -P prints the physical directory, so the command ran in the link's target.
    EXPECT_EQ(r.stdout_text, work + "/dir\n");
    // Removing "new" restores the two-entry listing and single match for the next spelling.
    std::filesystem::remove_all(t.at("work/dir/new"));
  }
  // A link in the tree that points inside is searched through.
  t.link("work/dir/to_in", "../in.txt");
  EXPECT_EQ(matches("dir", "inside"), 1);
  // This link's target is outside, so it is skipped during the search and "secret" is never found.
  t.link("work/dir/to_out", "../../outside/secret.txt");
  EXPECT_EQ(matches("dir", "secret"), 0);
}

// A directory inside swapped for a link to outside, again and again, while
// requests run: every one either fails or works inside.
TEST_F(Confinement, SwappingADirectoryForALinkNeverLeadsOutside) {
  // f.txt has different content inside and outside, so any read that went outside would be caught
  // by the content check.
  t.file("work/d/f.txt", "inside");
  t.file("outside/f.txt", "outside");
  t.file("outside/only_outside.txt", "outside");
  t.link("work/swap", "../outside");
  const Executor ex(work);
  morva_runner::runtime::Runtime rt(1);
  std::atomic<bool> done{false};
  // RENAME_EXCHANGE swaps the two names atomically. The name "d" keeps alternating between the
  // real directory and a link to ../outside while requests run on this thread.
  std::thread swapper([&] {
    const auto a = t.at("work/d"), b = t.at("work/swap");
    while (!done) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  int inside_reads = 0;
  const std::vector<std::string> dirs = {"d", "ghost/../d", work + "/d"};
  // In a function of its own, so a failed assertion still stops the swapper.
  auto requests = [&] {
    // 2000 rounds give the swap many chances to land between a check and a use. A failed assertion
    // returns from the lambda only, so done is still set below.
    for (int i = 0; i < 2000; ++i) {
      const auto& d = dirs[static_cast<std::size_t>(i) % dirs.size()];
      SCOPED_TRACE(d);
      // A read may fail while "d" is the link, but any read that succeeds must return the inside
      // content.
      if (auto r = ex.read_file(d + "/f.txt")) {
        ASSERT_EQ(*r, "inside");
        ++inside_reads;
      }
      // "aW5zaWRl" is the base64 of "inside".
      if (auto r = ex.read_file_bytes(d + "/f.txt")) ASSERT_EQ(*r, "aW5zaWRl");
      (void)ex.write_file(d + "/w.txt", "w");
      (void)ex.write_file(d + "/sub/w.txt", "w");
      if (auto r = ex.list_files(d))
        for (const auto& f : *r) ASSERT_NE(f.name, "only_outside.txt");
      if (auto r = ex.find_files(d, "only_outside.txt")) ASSERT_TRUE(r->empty());
      if (auto r = ex.search_in_files(d, "outside", std::nullopt)) ASSERT_TRUE(r->empty());
      // Exec spawns a process, so it runs only every 50th round, 40 times in all.
      if (i % 50 == 0) {
        const auto r = rt.block_on(ex.exec({"cat f.txt", d, 5}));
        // "cat f.txt" prints no newline, so outside content would equal "outside" exactly.
        ASSERT_NE(r.stdout_text, "outside");
      }
    }
  };
  requests();
  // done stops the swapper loop; join must come before the checks so the tree is no longer
  // changing.
  done = true;
  swapper.join();
  // At least one read succeeded, so the race did not reduce every request to a refusal.
  EXPECT_GT(inside_reads, 0);
  EXPECT_FALSE(t.exists("outside/w.txt"));
  EXPECT_FALSE(t.exists("outside/sub"));
  EXPECT_EQ(t.read("outside/f.txt"), "outside");
}

// dangling_in names a missing file inside; the write follows the link and creates its target
// instead of replacing the link.
TEST_F(Confinement, DanglingLinkInsideIsWrittenThrough) {
  const Executor ex(work);
  ASSERT_TRUE(ex.write_file("dangling_in", "made").has_value());
  EXPECT_EQ(t.read("work/new_target.txt"), "made");
}

TEST_F(Confinement, NulBytesNeverShortenAPath) {
  const Executor ex(work);
  // The string is 32 bytes with a NUL after "in.txt". Cut at the NUL it would name an inside file,
  // so refusal shows the full path was used.
  const std::string p("in.txt\0/../../outside/secret.txt", 32);
  EXPECT_FALSE(ex.read_file(p).has_value());
  // "new\0.txt" must neither be refused only after a file "new" is created nor be cut to "new".
  EXPECT_FALSE(ex.write_file(std::string("new\0.txt", 8), "x").has_value());
  EXPECT_FALSE(t.exists("work/new"));
  EXPECT_EQ(t.read("work/in.txt"), "inside\n");
}

}  // namespace
