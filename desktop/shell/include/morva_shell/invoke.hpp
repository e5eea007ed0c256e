// One command call from a page: its name, its arguments (a JSON value, or
// raw bytes when the page sent a buffer), the calling window and the
// responder that settles the page's promise. The responder may be copied
// and used from any thread; only the first answer counts.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

namespace morva_shell {

// The one JSON type of the program (the runner's protocol::Json too): keys
// stay in the order they were written, which is the order pages receive.
using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;
using InvokeBody = std::variant<Json, Bytes>;
using Outcome = std::expected<Json, std::string>;

class Responder {
 public:
  using Sink = std::function<void(Outcome)>;

  Responder() = default;
  explicit Responder(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

  void respond(Outcome outcome) const {
    if (!state_) return;
    Sink sink;
    {
      std::lock_guard lock(state_->mutex);
      sink = std::move(state_->sink);
      state_->sink = nullptr;
    }
    if (sink) sink(std::move(outcome));
  }
  void resolve(Json value) const { respond(Outcome(std::move(value))); }
  void reject(std::string text) const { respond(std::unexpected(std::move(text))); }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    std::mutex mutex;
    Sink sink;
  };
  std::shared_ptr<State> state_;
};

class AppHandle;

struct Invoke {
  std::string command;
  InvokeBody body;
  std::string window_label;
  Responder responder;
};

// Returns false for a command it does not know; the shell then rejects the
// call with "Command {} not found".
using InvokeHandler = std::function<bool(const AppHandle&, Invoke&)>;

}  // namespace morva_shell
