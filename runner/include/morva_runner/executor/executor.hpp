// The runner's executor of shell commands, file operations and searches.
// It holds the working directory (made canonical once, and kept open); every
// path a request names is checked against it and then opened below that
// descriptor without following any link, so a directory swapped for a link
// between the check and the use makes the operation fail, never escape.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morva_runner/protocol/records.hpp"
#include "morva_runner/runtime/task.hpp"

namespace morva_runner::executor::detail {
struct Root;
}  // namespace morva_runner::executor::detail

namespace morva_runner::executor::exec {

// An operation begun on a thread that must not wait: its result when the
// work turned out small, else the rest of it, for a thread that may block.
template <class T>
struct Staged {
  std::optional<std::expected<T, std::string>> done;
  std::move_only_function<std::expected<T, std::string>()> rest;  // when not done
};

template <class T>
std::expected<T, std::string> finish(Staged<T> s) {
  return s.done ? std::move(*s.done) : s.rest();
}

class Executor {
 public:
  explicit Executor(std::filesystem::path work_dir);

  [[nodiscard]] const std::filesystem::path& work_dir() const noexcept { return work_dir_; }

  // The path to work on (the joined candidate, or its normalised form when
  // its ancestors are missing), or "path \"..\" is outside the working directory".
  [[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_path(
      std::string_view path) const;

  // Runs `sh -c command`; every outcome, failures included, is an ExecResult.
  // The Executor must outlive the returned task. Pass a named payload, not a
  // braced temporary inside the co_await expression: g++ 12 destroys such a
  // temporary twice.
  [[nodiscard]] runtime::Task<protocol::ExecResult> exec(protocol::ExecPayload payload) const;

  [[nodiscard]] std::expected<std::vector<protocol::FileInfoResult>, std::string> list_files(
      std::string_view path) const;
  [[nodiscard]] std::expected<std::string, std::string> read_file(std::string_view path) const;
  // The file's bytes in standard Base64.
  [[nodiscard]] std::expected<std::string, std::string> read_file_bytes(
      std::string_view path) const;
  [[nodiscard]] std::expected<void, std::string> write_file(std::string_view path,
                                                            std::string_view content) const;
  // `data` is standard Base64; nothing is created when it does not decode.
  [[nodiscard]] std::expected<void, std::string> write_file_bytes(std::string_view path,
                                                                  std::string_view data) const;

  // The same begun with the open (non-blocking, so a FIFO or device never
  // holds it) and fstat: finished at once on a regular file of at most `cap`
  // bytes, or a directory of at most `cap` bytes and cap / 256 entries, and
  // a write of at most `cap` bytes to a regular file; anything else is left
  // to the rest. The Executor must outlive the rest.
  [[nodiscard]] Staged<std::vector<protocol::FileInfoResult>> list_files_staged(
      std::string_view path, std::size_t cap) const;
  [[nodiscard]] Staged<std::string> read_file_staged(std::string_view path, std::size_t cap) const;
  [[nodiscard]] Staged<std::string> read_file_bytes_staged(std::string_view path,
                                                           std::size_t cap) const;
  [[nodiscard]] Staged<void> write_file_staged(std::string_view path, std::string content,
                                               std::size_t cap) const;
  [[nodiscard]] Staged<void> write_file_bytes_staged(std::string_view path, std::string data,
                                                     std::size_t cap) const;

  // Files below `root` whose names match the glob; at most 1000, in walk order.
  [[nodiscard]] std::expected<std::vector<std::string>, std::string> find_files(
      std::string_view root, std::string_view pattern) const;
  // Lines matching the regular expression in files below `root` (optionally
  // only files whose names match `include`); at most 200, in walk order.
  [[nodiscard]] std::expected<std::vector<protocol::SearchMatchResult>, std::string>
  search_in_files(std::string_view root, std::string_view pattern,
                  const std::optional<std::string>& include) const;

  // The canonical working directory and its descriptor (used by the
  // executor's own operations).
  [[nodiscard]] const detail::Root& root() const noexcept { return *root_; }

 private:
  std::filesystem::path work_dir_;
  std::shared_ptr<const detail::Root> root_;
};

inline constexpr std::uint64_t default_timeout_seconds = 300;
inline constexpr std::size_t output_limit = 1'048'576;

// An answer must fit one message of the service; the rest of the response
// (id, type, keys) gets the last 64 KiB.
inline constexpr std::size_t message_limit = 64 * 1024 * 1024;
inline constexpr std::size_t answer_room = message_limit - 64 * 1024;
// Largest file read_file_bytes answers: Base64 turns 3 bytes into 4.
inline constexpr std::size_t read_bytes_limit = answer_room / 4 * 3;

// The first `limit` bytes as UTF-8 text: each maximal invalid subsequence,
// including a character cut at the limit, becomes U+FFFD. No marker added.
[[nodiscard]] std::string truncate_bytes(std::string_view bytes, std::size_t limit);

}  // namespace morva_runner::executor::exec

namespace morva_runner::executor {
using exec::Executor;
}  // namespace morva_runner::executor
