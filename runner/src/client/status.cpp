#include "morva_runner/client/status.hpp"

#include "morva_runner/client/client_error.hpp"

namespace morva_runner::client {

nlohmann::json to_json(const RunnerStatus& status) {
  using S = RunnerStatus;
  struct Visit {
    nlohmann::json operator()(const S::Disconnected&) const { return "Disconnected"; }
    nlohmann::json operator()(const S::Connecting&) const { return "Connecting"; }
    nlohmann::json operator()(const S::Connected& c) const {
      return {{"Connected", {{"runner_id", c.runner_id}}}};
    }
    nlohmann::json operator()(const S::Replaced&) const { return "Replaced"; }
    nlohmann::json operator()(const S::Error& e) const {
      return {{"Error", {{"message", e.message}}}};
    }
  };
  return std::visit(Visit{}, status.state);
}

std::string ClientError::text() const {
  switch (kind) {
    case Kind::connect:
      return "connection error: " + message;
    case Kind::read:
      return "read error: " + message;
    case Kind::replaced:
      return "replaced by new runner connection";
  }
  return message;
}

}  // namespace morva_runner::client
