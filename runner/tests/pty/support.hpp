// Helpers shared by the terminal tests: a scratch directory, reading a
// terminal to its end, and what this process has open or running.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "morva_runner/executor/pty/pty_system.hpp"

namespace pty_test {

namespace fs = std::filesystem;
using UniqueFdHolder = morva_runner::executor::pty::UniqueFd;

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "morva-pty-XXXXXX").string();
    path_ = fs::canonical(::mkdtemp(tmpl.data()));
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }
  [[nodiscard]] std::string str() const { return path_.string(); }

  // A file under the directory with the given text and mode.
  fs::path write(const std::string& name, const std::string& text, fs::perms mode) const {
    const auto p = path_ / name;
    std::ofstream(p) << text;
    fs::permissions(p, mode);
    return p;
  }
  fs::path script(const std::string& name, const std::string& body) const {
    return write(name, "#!/bin/sh\n" + body + "\n", fs::perms::owner_all);
  }

 private:
  fs::path path_;
};

// Terminal output with the terminal's CR LF turned back into LF.
inline std::string unix_lines(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
  return out;
}

// Everything the reader yields until the end of output.
inline std::string read_all(morva_runner::executor::pty::PtyReader& reader) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = reader.read(buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

inline std::size_t open_fd_count() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) (void)e, ++n;
  return n;
}

// Pids whose parent is this process (zombies included).
inline std::vector<pid_t> child_pids() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold blanks, so start after ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == self)
      out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

}  // namespace pty_test
