// The five file operations on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "morva_runner/executor/executor.hpp"
#include "morva_runner/runtime/runtime.hpp"
#include "temp_tree.hpp"

namespace {

using morva_runner::executor::Executor;
using morva_runner::protocol::FileInfoResult;
using morva_test::TempTree;

using Files = morva_test::InTree;

// Keys the listing by path so checks do not depend on directory order. A repeated path keeps the
// last entry.
std::map<std::string, FileInfoResult> by_path(const std::vector<FileInfoResult>& list) {
  std::map<std::string, FileInfoResult> m;
  for (const auto& f : list) m[f.path] = f;
  return m;
}

// Five entries, hidden ones included. The prefix joins the request with one "/" unless it already
// ends in one, and keeps "./" or an absolute spelling as given. The link reports its own type and
// size, not its target's. The invalid name byte becomes U+FFFD.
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

// "." keeps its "./" prefix, while "" means the working directory and adds no prefix at all.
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

// Errors read "step: system text (os error N)". The UTF-8 cases place the invalid byte early,
// after a 17-byte ASCII run, and as a sequence cut at end of file. good.txt mixes two- and
// three-byte characters that must pass unchanged.
TEST_F(Files, ErrorsCarryTheStepAndTheSystemText) {
  t.file("f.txt", "x");
  t.dir("d");
  t.file("bad.txt", "ok\xC3(\n");
  t.file("late.txt", std::string(17, 'a') + "\xC3" + std::string(9, 'b'));
  t.file("cut.txt", std::string(16, 'a') + "\xE2\x82");
  t.file("good.txt", std::string(13, 'a') + "caf\xC3\xA9 \xE2\x82\xAC" + std::string(20, 'z'));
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
      {"invalid after a long ASCII run", ex.read_file("late.txt").error(),
       "read file: stream did not contain valid UTF-8"},
      {"cut at the end", ex.read_file("cut.txt").error(),
       "read file: stream did not contain valid UTF-8"},
      {"valid", ex.read_file("good.txt").value_or("refused"), t.read("good.txt")},
      {"parent is a file", ex.write_file("f.txt/x", "y").error(),
       "create directory: File exists (os error 17)"},
      {"write a directory", ex.write_file("d", "y").error(),
       "write file: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
  // read_file_bytes does no UTF-8 check, so the same file comes back as the base64 of its raw
  // bytes.
  auto bytes = ex.read_file_bytes("bad.txt");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, "b2vDKAo=");
}

// Each write truncates, so a shorter second write leaves no tail of the first. "x/../y.txt" with x
// missing lands at y.txt.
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

// "AP8Qeno=" encodes the five raw bytes, NUL and 0xFF included. Empty data still creates an empty
// file.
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
  // The data is decoded before any directory is made, so a failed decode leaves no "new" behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(ex.write_file_bytes("new/dir/f.bin", c.data).error(), c.want);
  }
  EXPECT_FALSE(t.exists("new"));
}

// A working directory that does not exist yet has no descriptor to open
// below: paths are then opened in full, still without following links.
TEST_F(Files, AWorkingDirectoryMadeLaterStillConfines) {
  // With "later" missing, the first write creates the working directory and its parents. Later
  // reads, listings and refusals of links and ".." still apply.
  const Executor later(work + "/later");
  ASSERT_TRUE(later.write_file("a/b.txt", "made").has_value());
  EXPECT_EQ(t.read("later/a/b.txt"), "made");
  EXPECT_EQ(later.read_file("a/b.txt").value_or("refused"), "made");
  EXPECT_EQ(later.list_files("a").value_or(std::vector<FileInfoResult>{}).size(), 1u);
  t.file("outside.txt", "outside");
  t.link("later/out", "../outside.txt");
  EXPECT_EQ(later.read_file("out").error(), "path \"out\" is outside the working directory");
  EXPECT_EQ(later.read_file("../outside.txt").error(),
            "path \"../outside.txt\" is outside the working directory");
}

// A FIFO without a writer or reader answers at once, whatever is asked of it.
TEST_F(Files, AFifoNeverWaitsForTheOtherEnd) {
  // No process opens the other end. Reads return empty at once. Write fails with ENXIO, the result
  // a non-blocking write-only open gets on a FIFO without a reader. A search skips it with zero
  // matches.
  ASSERT_EQ(::mkfifo(t.at("fifo").c_str(), 0644), 0);
  morva_runner::runtime::Runtime rt(1);
  auto search_count = [&](const std::string& root) {
    const auto r = ex.search_in_files(root, "x", std::nullopt);
    return r ? std::to_string(r->size()) : r.error();
  };
  struct Case {
    std::string what, got, want;
  };
  const std::vector<Case> cases = {
      {"read", ex.read_file("fifo").value_or("error"), ""},
      {"read bytes", ex.read_file_bytes("fifo").value_or("error"), ""},
      {"write", ex.write_file("fifo", "x").error(),
       "write file: No such device or address (os error 6)"},
      {"list", ex.list_files("fifo").error(), "list directory: Not a directory (os error 20)"},
      {"exec in it", rt.block_on(ex.exec({"true", "fifo", 5})).stderr_text,
       "Not a directory (os error 20)"},
      {"search it", search_count("fifo"), "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
}

// Answers too large for one message are refused before the file is read;
// sparse files make the sizes without using the disk.
TEST_F(Files, FilesTooLargeToSendAreRefusedWithTheLimit) {
  using morva_runner::executor::exec::answer_room;
  using morva_runner::executor::exec::read_bytes_limit;
  // truncate extends an empty file to the size without writing data blocks.
  auto sparse = [&](const std::string& name, off_t size) {
    t.file(name);
    ASSERT_EQ(::truncate(t.at(name).c_str(), size), 0);
  };
  sparse("5g", 5LL << 30);
  sparse("2g", 2LL << 30);
  sparse("bytes_max", static_cast<off_t>(read_bytes_limit));
  sparse("bytes_over", static_cast<off_t>(read_bytes_limit) + 1);
  sparse("text_over", static_cast<off_t>(answer_room) + 1);
  // 16 MiB of NUL is under the raw limit, but escaped six characters each it becomes 96 MiB, so
  // the text answer is refused by its encoded size.
  sparse("nuls", 16 << 20);  // each NUL is six characters in JSON
  const std::string refused = "read file: file is too large to send (limit 64 MiB)";
  struct Case {
    std::string what;
    std::expected<std::string, std::string> got;
  };
  const std::vector<Case> cases = {
      {"text 5 GiB", ex.read_file("5g")},        {"bytes 5 GiB", ex.read_file_bytes("5g")},
      {"bytes 2 GiB", ex.read_file_bytes("2g")}, {"bytes over", ex.read_file_bytes("bytes_over")},
      {"text over", ex.read_file("text_over")},  {"text escaped over", ex.read_file("nuls")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // "answered" never equals the refusal, so any case that succeeds fails this check.
    EXPECT_EQ(c.got ? "answered" : c.got.error(), refused);
  }
  // A file exactly at read_bytes_limit is accepted, and its base64 answer fits in answer_room.
  const auto max = ex.read_file_bytes("bytes_max");
  ASSERT_TRUE(max.has_value()) << max.error();
  EXPECT_LE(max->size(), answer_room);
  // The size limit is applied to the link's target, so reading through a link gives the same
  // refusal.
  t.link("to_5g", "5g");
  const auto through_link = ex.read_file_bytes("to_5g");
  ASSERT_FALSE(through_link.has_value());
  EXPECT_EQ(through_link.error(), refused);
}

}  // namespace
