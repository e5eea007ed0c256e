// Why one connection session ended badly: `connect` up to and including the
// greeting, `read` once established, `replaced` for close code 4002.
#pragma once

#include <string>

namespace morva_runner::client {

struct ClientError {
  enum class Kind { connect, read, replaced };
  Kind kind = Kind::connect;
  std::string message;

  static ClientError connect(std::string m) { return {Kind::connect, std::move(m)}; }
  static ClientError read(std::string m) { return {Kind::read, std::move(m)}; }
  static ClientError replaced() { return {Kind::replaced, {}}; }

  // "connection error: {}", "read error: {}", "replaced by new runner connection".
  [[nodiscard]] std::string text() const;

  bool operator==(const ClientError&) const = default;
};

}  // namespace morva_runner::client
