// The system's opener: `xdg-open` from PATH with the URL as its one
// argument, not waited for, and reaped once it ends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <morva_shell/opener.hpp>
#include <string>
#include <thread>

namespace morva_shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test gets a fresh temporary directory and its own PATH; the original PATH is restored and
// the directory removed afterwards.
class SystemOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/morva-opener-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
    // An unset PATH is saved as empty, so TearDown restores an empty PATH rather than unsetting
    // it.
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  }
  void TearDown() override {
    setenv("PATH", old_path.c_str(), 1);
    fs::remove_all(dir);
  }
  fs::path dir;
  std::string old_path;
};

// Lists every child of every thread of this process and checks its state field. The process name
// in /proc/<pid>/stat may contain spaces or parentheses, so the state is found two characters
// after the last ')': in "1234 (xdg-open) Z", ')' is at index 14 and 'Z' at index 16.
bool has_zombie_child() {
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "children");
    pid_t pid;
    while (in >> pid) {
      // One line, read by getline: a stream's iterator throws if the
      // child is reaped mid-read.
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string s;
      std::getline(stat, s);
      auto close = s.rfind(')');
      if (close != std::string::npos && s.size() > close + 2 && s[close + 2] == 'Z') return true;
    }
  }
  return false;
}

TEST_F(SystemOpenerTest, StartsTheOpenerWithTheAddressAsItsOnlyArgument) {
  auto record = dir / "args.txt";
  // The fake opener writes "<argument count>|<first argument>" to a temporary file and then
  // renames it, so the record appears only once complete; the loop below waits up to 200 × 25 ms =
  // 5 s for it.
  std::ofstream(dir / "xdg-open") << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" > '"
                                  << record.string() << ".tmp'\nmv '" << record.string()
                                  << ".tmp' '" << record.string() << "'\n";
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  setenv("PATH", (dir.string() + ":/usr/bin:/bin").c_str(), 1);

  // The spaces, ';', '$(...)' and quotes would split the URL or create "nope" if it passed through
  // a shell, so "1|url" together with the missing file shows it arrived whole as one argument.
  const std::string url = "https://example.com/a b;$(touch nope)'\"";
  ASSERT_TRUE(open_with_system(url));
  for (int i = 0; i < 200 && !fs::exists(record); ++i) std::this_thread::sleep_for(25ms);
  std::ifstream in(record);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "1|" + url);
  EXPECT_FALSE(fs::exists("nope"));
  bool reaped = false;
  for (int i = 0; i < 200 && !(reaped = !has_zombie_child()); ++i)
    std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(reaped);
}

TEST_F(SystemOpenerTest, MissingOpenerGivesTheSystemsText) {
  // With only the empty directory on PATH the opener cannot be found, and the error carries the
  // system's text for that failure.
  setenv("PATH", dir.string().c_str(), 1);
  auto started = open_with_system("https://example.com/");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace morva_shell
