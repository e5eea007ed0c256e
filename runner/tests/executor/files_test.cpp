// The five file operations on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "morva_runner/executor/executor.hpp"
#include "temp_tree.hpp"

namespace {

using morva_runner::executor::Executor;
using morva_runner::protocol::FileInfoResult;
using morva_test::TempTree;

using Files = morva_test::InTree;

std::map<std::string, FileInfoResult> by_path(const std::vector<FileInfoResult>& list) {
  std::map<std::string, FileInfoResult> m;
  for (const auto& f : list) m[f.path] = f;
  return m;
}

TEST_F(Files, ListingJoinsTheRequestPathAndReportsOwnTypes) {
  t.file("sub/a.txt", "hello");
  t.file("sub/.hidden", "");
  t.dir("sub/inner");
  t.link("sub/to_inner", "inner");
  t.file("sub/bad\xff.txt", "");
  struct Case {
    std::string request;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"sub", "sub/"}, {"sub/", "sub/"}, {"./sub", "./sub/"}, {work + "/sub", work + "/sub/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto list = ex.list_files(c.request);
    ASSERT_TRUE(list.has_value()) << list.error();
    auto m = by_path(*list);
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(m[c.prefix + "a.txt"].name, "a.txt");
    EXPECT_EQ(m[c.prefix + "a.txt"].size, 5u);
    EXPECT_FALSE(m[c.prefix + "a.txt"].is_dir);
    EXPECT_TRUE(m.contains(c.prefix + ".hidden"));
    EXPECT_TRUE(m[c.prefix + "inner"].is_dir);
    EXPECT_FALSE(m[c.prefix + "to_inner"].is_dir);
    EXPECT_EQ(m[c.prefix + "to_inner"].size, 5u);  // the link's own length: "inner"
    EXPECT_EQ(m[c.prefix + "bad\xEF\xBF\xBD.txt"].name, "bad\xEF\xBF\xBD.txt");
  }
}

TEST_F(Files, ListingTheDotAndTheEmptyPath) {
  t.file("a.txt");
  auto dot = ex.list_files(".");
  ASSERT_TRUE(dot.has_value());
  ASSERT_EQ(dot->size(), 1u);
  EXPECT_EQ((*dot)[0].path, "./a.txt");
  auto empty = ex.list_files("");
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_EQ((*empty)[0].path, "a.txt");
}

TEST_F(Files, ErrorsCarryTheStepAndTheSystemText) {
  t.file("f.txt", "x");
  t.dir("d");
  t.file("bad.txt", "ok\xC3(\n");
  struct Case {
    std::string what, got, want;
  };
  const std::vector<Case> cases = {
      {"list a file", ex.list_files("f.txt").error(),
       "list directory: Not a directory (os error 20)"},
      {"list missing", ex.list_files("none").error(),
       "list directory: No such file or directory (os error 2)"},
      {"read missing", ex.read_file("none").error(),
       "read file: No such file or directory (os error 2)"},
      {"read a directory", ex.read_file("d").error(), "read file: Is a directory (os error 21)"},
      {"bytes of a directory", ex.read_file_bytes("d").error(),
       "read file: Is a directory (os error 21)"},
      {"invalid UTF-8", ex.read_file("bad.txt").error(),
       "read file: stream did not contain valid UTF-8"},
      {"parent is a file", ex.write_file("f.txt/x", "y").error(),
       "create directory: File exists (os error 17)"},
      {"write a directory", ex.write_file("d", "y").error(),
       "write file: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
  auto bytes = ex.read_file_bytes("bad.txt");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, "b2vDKAo=");
}

TEST_F(Files, WritesCreateMissingParentsAndTruncate) {
  ASSERT_TRUE(ex.write_file("a/b/c.txt", "first content").has_value());
  EXPECT_EQ(t.read("a/b/c.txt"), "first content");
  ASSERT_TRUE(ex.write_file("a/b/c.txt", "2nd").has_value());
  EXPECT_EQ(t.read("a/b/c.txt"), "2nd");
  ASSERT_TRUE(ex.write_file("a/b/c.txt", "").has_value());
  EXPECT_EQ(t.read("a/b/c.txt"), "");
  auto r = ex.read_file("a/b/c.txt");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "");
  ASSERT_TRUE(ex.write_file("x/../y.txt", "via dotdot").has_value());
  EXPECT_EQ(t.read("y.txt"), "via dotdot");
}

TEST_F(Files, BytesRoundTripAndBadBase64CreatesNothing) {
  const std::string raw("\x00\xff\x10zz", 5);
  ASSERT_TRUE(ex.write_file_bytes("bin/raw", "AP8Qeno=").has_value());
  EXPECT_EQ(t.read("bin/raw"), raw);
  EXPECT_EQ(*ex.read_file_bytes("bin/raw"), "AP8Qeno=");
  ASSERT_TRUE(ex.write_file_bytes("empty.bin", "").has_value());
  EXPECT_TRUE(t.exists("empty.bin"));
  EXPECT_EQ(t.read("empty.bin"), "");

  struct Case {
    std::string data, want;
  };
  const std::vector<Case> cases = {
      {"YQ", "base64 decode: Invalid padding"},
      {"YQ==\n", "base64 decode: Invalid symbol 10, offset 4."},
      {"YR==", "base64 decode: Invalid last symbol 82, offset 1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(ex.write_file_bytes("new/dir/f.bin", c.data).error(), c.want);
  }
  EXPECT_FALSE(t.exists("new"));
}

}  // namespace
