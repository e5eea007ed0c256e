/*
 * Implements the test helpers. Child spawns a program with its standard input, output and error on
 * pipes, and two pump threads move the output into a queue of lines and the error into one string,
 * both under one mutex whose condition variable wakes readers and waiters. Peer runs the Python
 * WebSocket peer as a Child and reads its standard output as one JSON event per line. It keeps the
 * events a wait passed over in a pending queue, so later waits see them in order. TempDir makes
 * and removes a scratch directory, and TestCertificates fills one with a CA and a server
 * certificate by running openssl through the shell.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

// The current environment, copied so that the child inherits it and the `env` entries follow the
// inherited ones.
extern char** environ;

namespace morva_test {

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // Each pair is [read end, write end]. O_CLOEXEC keeps our ends out of the child, while the dup2
  // actions give the child copies on 0, 1 and 2, which do not carry the flag.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> envs;
  // Inherited entries come first and `env` entries after, so a name given in both appears twice in
  // envp.
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (const auto& e : env) envs.push_back(e);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // posix_spawn takes args[0] as a path and does not search PATH, so callers pass an absolute path
  // such as /usr/bin/python3.
  const int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child's ends were closed above in either case, so each pump reaches end of file only once
  // the child, and anything that inherited its streams, has closed them.
  if (rc != 0) throw std::runtime_error("spawn " + argv[0]);
  in_ = in[1];
  // One pump per stream: standard output is split into lines and standard error is appended raw.
  // Each thread owns its descriptor and closes it at end of file.
  out_thread_ = std::thread([this, fd = out[0]] { pump(fd, true); });
  err_thread_ = std::thread([this, fd = err[0]] { pump(fd, false); });
}

Child::~Child() {
  // A child that has not been reaped is killed and waited for. Standard input is then closed so
  // the pumps can reach end of file before the threads are joined.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (in_ >= 0) ::close(in_);
  out_thread_.join();
  err_thread_.join();
}

// Reads until end of file or an error other than EINTR, then marks its stream closed and wakes
// every waiter. Standard output is split at '\n', and an unterminated tail stays in out_partial_:
// chunks "ab\nc" then "d\n" give the lines "ab" and "cd".
void Child::pump(int fd, bool lines) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The lock is taken only after read returns, so a blocked read never holds it.
    std::lock_guard l(mutex_);
    // A tail without a final newline stays in out_partial_ and never becomes a line.
    if (n <= 0) {
      (lines ? out_closed_ : err_closed_) = true;
      cv_.notify_all();
      break;
    }
    if (lines) {
      out_partial_.append(buf, n);
      for (auto nl = out_partial_.find('\n'); nl != std::string::npos;
           nl = out_partial_.find('\n')) {
        lines_.push_back(out_partial_.substr(0, nl));
        out_partial_.erase(0, nl + 1);
      }
    } else {
      err_.append(buf, n);
    }
    cv_.notify_all();
  }
  ::close(fd);
}

void Child::write_line(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t off = 0;
  // write may accept only part of the text, so the loop continues from the offset. On an error or
  // a zero-length write it returns silently.
  while (off < text.size()) {
    const ssize_t n = ::write(in_, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += n;
  }
}

void Child::close_stdin() {
  if (in_ >= 0) ::close(in_);
  // Set to -1 so the destructor does not close the descriptor again.
  in_ = -1;
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  std::unique_lock l(mutex_);
  // Queued lines are still returned after the stream has closed. Nothing is returned only on a
  // timeout, or when the stream ended with no line left.
  if (!cv_.wait_for(l, timeout, [&] { return !lines_.empty() || out_closed_; })) return {};
  if (lines_.empty()) return {};
  auto line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

std::string Child::err() const {
  std::lock_guard l(mutex_);
  return err_;
}

bool Child::wait_err(const std::string& needle, std::chrono::milliseconds timeout, int count) {
  std::unique_lock l(mutex_);
  return cv_.wait_for(l, timeout, [&] {
    int found = 0;
    // The search resumes one past each match, so overlapping matches count: needle "aa" in "aaa"
    // counts 2. The predicate is checked again on every pump notify.
    for (auto at = err_.find(needle); at != std::string::npos; at = err_.find(needle, at + 1))
      ++found;
    return found >= count;
  });
}

void Child::signal(int sig) {
  // Once a status has been reaped, the pid may belong to another process, so no signal is sent.
  if (!status_) ::kill(pid_, sig);
}

// Polls waitpid with WNOHANG every 5 ms until the deadline and stores the raw status once the
// child is reaped. Later calls return the stored status at once.
std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      break;
    }
    if (std::chrono::steady_clock::now() >= end) return {};
    std::this_thread::sleep_for(5ms);
  }
  // The child has ended, but its last writes may still be in the pipes:
  // let the pumps drain them (a grandchild may hold them open, so briefly).
  std::unique_lock l(mutex_);
  cv_.wait_for(l, 2s, [&] { return out_closed_ && err_closed_; });
  return status_;
}

// The kernel reports VmRSS in kB, and stol skips the spaces before the number. The result is -1
// when no such line is read, for example once the process is gone.
long Child::rss_kib() const {
  std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
  std::string key;
  long value = -1;
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("VmRSS:")) value = std::stol(line.substr(6));
  return value;
}

// The peer's first event, within 20 s, must be "listening" and carry the port it bound, because
// `port` 0 lets it choose. Otherwise the constructor throws with the peer's standard error.
Peer::Peer(Options o) : tls_(o.tls) {
  std::vector<std::string> argv = {"/usr/bin/python3", MORVA_WS_PEER};
  if (o.tls) argv.insert(argv.end(), {"--cert", o.cert, "--key", o.key});
  if (o.port) argv.insert(argv.end(), {"--port", std::to_string(o.port)});
  if (o.reuse_port) argv.emplace_back("--reuse-port");
  if (o.no_greeting) argv.insert(argv.end(), {"--greeting", "none"});
  if (o.greeting) argv.insert(argv.end(), {"--greeting", o.greeting->dump()});
  child_ = std::make_unique<Child>(argv);
  auto ev = next_event(20s);
  if (!ev || (*ev)["event"] != "listening")
    throw std::runtime_error("peer did not start: " + child_->err());
  port_ = (*ev)["port"];
}

std::string Peer::url(const std::string& path) const {
  return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void Peer::command(const Json& cmd) {
  child_->write_line(cmd.dump());
}

// Events that wait_for put back are served first. Only lines that parse are added to history_. A
// line that is not JSON becomes a "garbage" event holding the raw text, so the test sees it.
std::optional<Json> Peer::next_event(std::chrono::milliseconds timeout) {
  if (!pending_.empty()) {
    auto e = std::move(pending_.front());
    pending_.pop_front();
    return e;
  }
  auto line = child_->read_line(timeout);
  if (!line) return {};
  try {
    auto e = Json::parse(*line);
    history_.push_back(e);
    return e;
  } catch (const std::exception&) {
    return Json{{"event", "garbage"}, {"text", *line}};
  }
}

std::optional<Json> Peer::wait_for(const std::function<bool(const Json&)>& pred,
                                   std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::deque<Json> skipped;
  std::optional<Json> found;
  for (;;) {
    // The time left is recomputed before each read, so the whole wait stays within `timeout`.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto e = next_event(left);
    if (!e) break;
    if (pred(*e)) {
      found = std::move(e);
      break;
    }
    // Non-matching events are kept, not dropped. Pushing them to the front in reverse keeps their
    // order ahead of events still pending: with pending a, b, c and b matching, a, c remain.
    skipped.push_back(std::move(*e));
  }
  // Events passed over stay available for the next wait, in order.
  for (auto it = skipped.rbegin(); it != skipped.rend(); ++it) pending_.push_front(*it);
  return found;
}

// The predicate accepts only "message" events whose text parses and has the wanted "type", or any
// type when `type` is empty. It stores the parsed message itself, which is what is returned.
std::optional<Json> Peer::next_message(const std::string& type, std::chrono::milliseconds timeout) {
  std::optional<Json> parsed;
  auto e = wait_for(
      [&](const Json& ev) {
        if (ev["event"] != "message") return false;
        auto m = Json::parse(ev["text"].get<std::string>());
        if (!type.empty() && m.value("type", "") != type) return false;
        parsed = std::move(m);
        return true;
      },
      timeout);
  return parsed;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/morva-client-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, and canonical turns the result into a resolved absolute
  // path.
  path_ = std::filesystem::canonical(::mkdtemp(tmpl)).string();
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing in the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
  std::ofstream(path_ + "/" + name, std::ios::binary) << content;
}

TestCertificates::TestCertificates(const TempDir& dir)
    : ca(dir.path() + "/ca.pem"), cert(dir.path() + "/cert.pem"), key(dir.path() + "/key.pem") {
  const std::string& d = dir.path();
  const std::string script =
      "set -e; cd '" + d +
      "'; "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj /CN=morva-test-ca -addext basicConstraints=critical,CA:TRUE "
      "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null; "
      "openssl req -newkey rsa:2048 -nodes -keyout key.pem -out cert.csr -subj /CN=127.0.0.1 "
      "2>/dev/null; "
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > ext; "
      "openssl x509 -req -in cert.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cert.pem "
      "-days 2 -extfile ext 2>/dev/null";
  if (std::system(script.c_str()) != 0) throw std::runtime_error("openssl failed");
}

}  // namespace morva_test
