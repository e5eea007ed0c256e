// The real web client in the host under a window manager, against a
// stand-in service run by the test: the stand-in's interface, the page read
// through the accessibility bus, and real input through X.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "page_reader.hpp"
#include "service_call.hpp"
#include "session.hpp"

namespace e2e {

using Match = std::function<bool(const Accessible&)>;
Match role_named(AtspiRole role, const std::string& name);
// Any accessible whose text or name holds `needle`.
Match showing(const std::string& needle);

class ClientSession {
 public:
  inline static const std::string password = "correct horse";

  explicit ClientSession(Session& s) : s_(s) {}

  // Starts the stand-in on `port` (0: a free one), keeping its state in
  // `state_file` when one is named; its address, or empty when it did not
  // start. Each start has a log of its own, standin.N.log.
  std::string start_standin(int port = 0, const std::filesystem::path& state_file = {});
  void kill_standin();
  [[nodiscard]] const std::string& service() const { return service_; }

  // Starts the host with the client addressed to the stand-in and `env`
  // added (replacing the session's entries of the same names), and waits
  // for the sign-in form (or the signed-in views, when an earlier start's
  // session lasted).
  bool start_host(const std::vector<std::string>& env = {});
  [[nodiscard]] pid_t host_pid() const { return host_ ? host_->pid() : -1; }
  // Ends the host as the system would at shutdown; its exit status, or
  // none when it did not end within 30 s.
  std::optional<int> stop_host();

  [[nodiscard]] std::vector<Accessible> page() const;
  [[nodiscard]] std::optional<Accessible> find(const Match& match) const;
  std::optional<Accessible> wait_for(const Match& match,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
  [[nodiscard]] int count(const Match& match) const;
  [[nodiscard]] std::string dump() const;

  void xdotool(std::vector<std::string> args);
  bool click(const Match& match);
  void type(const std::string& text);
  void key(const std::string& name);
  // Signs in through the form; true once the signed-in view shows.
  bool sign_in(const std::string& email);

  // A session token of `email`, straight from the stand-in.
  std::string user_token(const std::string& email);
  nlohmann::json runners(const std::string& token);

 private:
  Session& s_;
  std::optional<Child> wm_;
  std::optional<Child> standin_;
  std::optional<Child> host_;
  std::string service_;
  int standin_starts_ = 0;
};

}  // namespace e2e
