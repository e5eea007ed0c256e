#include "morva_runner/client/status.hpp"

#include "morva_runner/client/client_error.hpp"

namespace morva_runner::client {

protocol::Json to_json(const RunnerStatus& status) {
  using S = RunnerStatus;
  struct Visit {
    protocol::Json operator()(const S::Disconnected&) const { return "Disconnected"; }
    protocol::Json operator()(const S::Connecting&) const { return "Connecting"; }
    protocol::Json operator()(const S::Connected& c) const {
      return {{"Connected", {{"runner_id", c.runner_id}}}};
    }
    protocol::Json operator()(const S::Replaced&) const { return "Replaced"; }
    protocol::Json operator()(const S::Error& e) const {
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
