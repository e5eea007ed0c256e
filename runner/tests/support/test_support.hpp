// Test helpers: child processes with piped standard streams, and the
// scripted WebSocket peer (ws_peer.py) driven through them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morva_test {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class Child {
 public:
  // Starts `argv` with its standard input and output piped to us and its
  // standard error collected; `env` entries ("K=V") are added.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Child();  // kills the child if still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  void write_line(const std::string& line);
  void close_stdin();
  // The next line of standard output, or nothing after `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  [[nodiscard]] std::string err() const;
  // True once standard error holds `needle` (at least `count` times).
  bool wait_err(const std::string& needle, std::chrono::milliseconds timeout, int count = 1);
  void signal(int sig);
  // The exit status (as waitpid reports it), or nothing after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Resident set size in KiB, from /proc.
  [[nodiscard]] long rss_kib() const;

 private:
  void pump(int fd, bool lines);
  pid_t pid_ = -1;
  int in_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::string out_partial_, err_;
  bool out_closed_ = false, err_closed_ = false;
  std::thread out_thread_, err_thread_;
};

// The scripted WebSocket server of ws_peer.py.
class Peer {
 public:
  struct Options {
    bool tls = false;
    std::string cert{}, key{};
    std::optional<Json> greeting{};  // a command; nullopt: the default greeting
    bool no_greeting = false;
    int port = 0;  // 0: any free port
    // Listens beside another peer of this option on the same port, so a
    // successor can be listening before its predecessor dies.
    bool reuse_port = false;
  };
  explicit Peer(Options options);
  Peer() : Peer(Options{}) {}

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url(const std::string& path = "/morva/ws/v1/runner") const;
  void command(const Json& cmd);
  void send(const Json& message) { command({{"op", "send"}, {"text", message.dump()}}); }
  // The next event matching `pred` (events before it are kept in history).
  // The default wait is long: a sanitized runner on a loaded machine can take
  // many seconds to start and connect. A test of absence names its own.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& pred,
                               std::chrono::milliseconds timeout = 30s);
  // The next message the runner sent (any type or of `type`), parsed.
  std::optional<Json> next_message(const std::string& type = "",
                                   std::chrono::milliseconds timeout = 30s);
  [[nodiscard]] const std::vector<Json>& history() const { return history_; }
  Child& process() { return *child_; }

 private:
  std::optional<Json> next_event(std::chrono::milliseconds timeout);
  bool tls_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
  std::deque<Json> pending_;
  std::vector<Json> history_;
};

// A fresh temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  [[nodiscard]] const std::string& path() const { return path_; }
  void write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// A CA and a server certificate for 127.0.0.1, made with the openssl tool.
struct TestCertificates {
  explicit TestCertificates(const TempDir& dir);
  std::string ca, cert, key;
};

}  // namespace morva_test
