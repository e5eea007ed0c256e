// Path confinement: resolve_path on its own, and every operation refusing
// the same outside paths before it touches anything.
#include <gtest/gtest.h>

#include <optional>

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

TEST_F(Confinement, ResolvesInsideAndRefusesOutside) {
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
  };
  const Executor ex(work);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = ex.resolve_path(c.path);
    if (c.expected) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->string(), *c.expected);
    } else {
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

TEST_F(Confinement, WorkDirGivenThroughALinkIsMadeCanonical) {
  t.link("work_alias", "work");
  const Executor ex(t.at("work_alias"));
  EXPECT_TRUE(ex.resolve_path("in.txt").has_value());
  EXPECT_TRUE(ex.resolve_path(work + "/in.txt").has_value());
  EXPECT_FALSE(ex.resolve_path("../outside").has_value());
}

TEST_F(Confinement, EveryOperationRefusesBeforeActing) {
  const std::vector<std::string> outside = {"../outside/secret.txt", "link_out",
                                            "link_out/new/file.txt", "dangling_out",
                                            "../work-sibling",       "nodir/../../outside"};
  const Executor ex(work);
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
    EXPECT_EQ(ex.search_in_files(p, "(", std::string("[")).error(), want);
    const auto r = rt.block_on(ex.exec({"touch ran", p, 5}));
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.stderr_text, want);
  }
  EXPECT_FALSE(t.exists("work/ran"));
  EXPECT_FALSE(t.exists("outside/missing.txt"));
  EXPECT_FALSE(t.exists("outside/new"));
  EXPECT_EQ(t.read("outside/secret.txt"), "secret needle\n");
}

TEST_F(Confinement, DanglingLinkInsideIsWrittenThrough) {
  const Executor ex(work);
  ASSERT_TRUE(ex.write_file("dangling_in", "made").has_value());
  EXPECT_EQ(t.read("work/new_target.txt"), "made");
}

TEST_F(Confinement, NulBytesNeverShortenAPath) {
  const Executor ex(work);
  const std::string p("in.txt\0/../../outside/secret.txt", 32);
  EXPECT_FALSE(ex.read_file(p).has_value());
  EXPECT_FALSE(ex.write_file(std::string("new\0.txt", 8), "x").has_value());
  EXPECT_FALSE(t.exists("work/new"));
  EXPECT_EQ(t.read("work/in.txt"), "inside\n");
}

}  // namespace
