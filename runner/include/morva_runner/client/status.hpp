// The runner's connection state as the host sees it, and its JSON form: a
// bare string for the variants without fields, else an object whose one key
// is the variant name.
#pragma once

#include <string>
#include <variant>

#include "morva_runner/protocol/records.hpp"

namespace morva_runner::client {

struct RunnerStatus {
  struct Disconnected {
    bool operator==(const Disconnected&) const = default;
  };
  struct Connecting {
    bool operator==(const Connecting&) const = default;
  };
  struct Connected {
    std::string runner_id;
    bool operator==(const Connected&) const = default;
  };
  struct Replaced {
    bool operator==(const Replaced&) const = default;
  };
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };

  std::variant<Disconnected, Connecting, Connected, Replaced, Error> state;

  bool operator==(const RunnerStatus&) const = default;
};

// "Disconnected", {"Connected":{"runner_id":…}}, {"Error":{"message":…}}, …
[[nodiscard]] protocol::Json to_json(const RunnerStatus& status);

}  // namespace morva_runner::client
