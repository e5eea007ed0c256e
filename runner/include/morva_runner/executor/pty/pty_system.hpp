// The pseudo-terminal facility: a terminal pair of a given size, a program
// spawned on its child side as the controlling terminal, and the handles a
// session needs (input side, output readers, size, the child process).
// Every descriptor is close-on-exec, so no child inherits another terminal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morva_runner/runtime/fd.hpp"

namespace morva_runner::executor::pty {

// Rows and columns in character cells; pixel sizes are always 0.
struct PtySize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  bool operator==(const PtySize&) const = default;
};

using runtime::UniqueFd;

// How a child ended.
struct ExitStatus {
  std::optional<int> code;    // set when it exited
  std::optional<int> signal;  // set when a signal ended it
  [[nodiscard]] bool success() const noexcept { return code == 0; }
};

// The output side of the terminal. A read blocks until bytes are there; the
// end of output (every child-side descriptor closed) reads as 0 bytes.
class PtyReader {
 public:
  explicit PtyReader(UniqueFd fd) : fd_(std::move(fd)) {}
  [[nodiscard]] std::expected<std::size_t, std::string> read(std::span<char> buf);
  // Whether a read would return at once (bytes or the end of output) before
  // `deadline`; false once the deadline has passed.
  [[nodiscard]] std::expected<bool, std::string> ready_before(
      std::chrono::steady_clock::time_point deadline);

 private:
  UniqueFd fd_;
};

// The input side: unbuffered, every byte goes straight to the terminal.
class PtyWriter {
 public:
  explicit PtyWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  [[nodiscard]] std::expected<void, std::string> write_all(std::string_view bytes);

 private:
  UniqueFd fd_;
};

// A child spawned on a terminal. Only this object reaps its pid (never
// waitpid(-1)); one that is dropped unwaited is reaped in the background.
// Not thread-safe: its owner serialises wait and kill.
class PtyChild {
 public:
  explicit PtyChild(pid_t pid) : pid_(pid) {}
  PtyChild(PtyChild&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)), status_(std::exchange(o.status_, std::nullopt)) {}
  PtyChild& operator=(PtyChild&& o) noexcept;
  ~PtyChild();

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  // Blocks until the child ends; a child already reaped gives its status again.
  [[nodiscard]] std::expected<ExitStatus, std::string> wait();
  // The status when the child has ended, reaping it; nullopt while it runs.
  [[nodiscard]] std::expected<std::optional<ExitStatus>, std::string> try_wait();
  // SIGHUP, then up to five looks 50 ms apart, then SIGKILL. A child already
  // reaped is not signalled.
  [[nodiscard]] std::expected<void, std::string> kill();

 private:
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

// What to run on the child side.
struct CommandSpec {
  std::string program;
  std::vector<std::string> args;
  std::string cwd;  // the user's home directory when this is not a directory
};

// The terminal itself; it hands out its input side once and readers of its
// output side as often as asked.
class MasterPty {
 public:
  explicit MasterPty(UniqueFd fd) : fd_(std::move(fd)) {}
  [[nodiscard]] std::expected<PtyWriter, std::string> take_writer();
  [[nodiscard]] std::expected<PtyReader, std::string> try_clone_reader() const;
  [[nodiscard]] std::expected<void, std::string> resize(PtySize size) const;
  [[nodiscard]] std::expected<PtySize, std::string> size() const;

 private:
  UniqueFd fd_;
  bool writer_taken_ = false;
};

// The child side; dropping it leaves the spawned child the only holder.
class SlavePty {
 public:
  explicit SlavePty(UniqueFd fd) : fd_(std::move(fd)) {}
  // The terminal becomes the child's controlling terminal and its standard
  // input, output and error. Errors: the resolution text (see
  // resolve_program) or the system's text for the step that failed.
  [[nodiscard]] std::expected<PtyChild, std::string> spawn(const CommandSpec& cmd) const;

 private:
  UniqueFd fd_;
};

struct PtyPair {
  MasterPty master;
  SlavePty slave;
};

[[nodiscard]] std::expected<PtyPair, std::string> open_pty(PtySize size);

// The file that running `program` in `cwd` would execute: an absolute path
// must be an executable file; another name is tried in `cwd`, then in each
// directory of PATH. Fails with "Unable to spawn {} because it doesn't exist
// on the filesystem and was not found in PATH".
[[nodiscard]] std::expected<std::string, std::string> resolve_program(std::string_view program,
                                                                      std::string_view cwd);

}  // namespace morva_runner::executor::pty
