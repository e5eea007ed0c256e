// The runner's request path end to end: a minimal WebSocket server here,
// the runner (morva-runner-harness) as a child process, "read_file" of a
// 1 KiB file (or FILE_BYTES) as the request. The same server drives two Node `ws` clients:
// a fair peer that parses each request, reads the same file and answers
// byte for byte as the runner does (fair_peer.js), and one that only echoes
// (echo_peer.js), a floor like raw TCP. The sides are measured in turns,
// runner, fair peer, echo peer, raw TCP, over several rounds; each figure is
// the median of its rounds. Prints
//   ws_roundtrip/raw_tcp: R      (lock-step round trip against raw_tcp.c)
//   ws_pipelined/raw_tcp: R      (256 requests in flight, against raw TCP)
//   ws_roundtrip/node_fair: R    (the fair peer's round trip over the runner's)
//   ws_pipelined/node_fair: R    (the runner's rate over the fair peer's)
//   ws_pipelined/node_echo: R    (the same over the echo peer's)
//   ws_pipelined_msgs_per_s: N
//   ws_cpu_us_per_msg: U         (the runner's CPU per pipelined message)
//   ping_during_8_searches_ms: M (median pong delay while 8 searches run)
// and on standard error each round's figures, the CPU time of both peers
// and the runner's read and write system calls and context switches per
// message.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "raw_tcp.h"

namespace {

// Buffered reading and framing of one server-side WebSocket connection.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() { ::close(fd_); }

  bool handshake() {
    std::string req;
    while (req.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (!read_exact(&c, 1)) return false;
      req += c;
    }
    const std::string tag = "Sec-WebSocket-Key: ";
    const auto at = req.find(tag);
    if (at == std::string::npos) return false;
    const std::string key = req.substr(at + tag.size(), req.find("\r\n", at) - at - tag.size()) +
                            "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(key.data(), key.size(), digest, &n, EVP_sha1(), nullptr);
    unsigned char accept[64];
    EVP_EncodeBlock(accept, digest, static_cast<int>(n));
    const std::string resp =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        std::string(reinterpret_cast<char*>(accept)) + "\r\n\r\n";
    return write_all(resp);
  }

  bool send_text(std::string_view text) {
    std::string f;
    f += static_cast<char>(0x81);
    if (text.size() < 126) {
      f += static_cast<char>(text.size());
    } else {
      f += static_cast<char>(126);
      f += static_cast<char>(text.size() >> 8);
      f += static_cast<char>(text.size() & 0xFF);
    }
    f += text;
    return write_all(f);
  }

  // The next text message (client frames are masked); control frames skipped.
  bool next_text(std::string& out) {
    for (;;) {
      unsigned char h[2];
      if (!read_exact(h, 2)) return false;
      std::uint64_t len = h[1] & 0x7F;
      if (len == 126) {
        unsigned char e[2];
        if (!read_exact(e, 2)) return false;
        len = (e[0] << 8) | e[1];
      } else if (len == 127) {
        unsigned char e[8];
        if (!read_exact(e, 8)) return false;
        len = 0;
        for (unsigned char b : e) len = (len << 8) | b;
      }
      unsigned char mask[4] = {0, 0, 0, 0};
      if (h[1] & 0x80 && !read_exact(mask, 4)) return false;
      out.resize(len);
      if (!read_exact(out.data(), len)) return false;
      for (std::uint64_t i = 0; i < len; ++i) out[i] ^= mask[i % 4];
      if ((h[0] & 0x0F) == 0x1) return true;
      if ((h[0] & 0x0F) == 0x8) return false;
    }
  }

 private:
  bool read_exact(void* p, std::size_t n) {
    auto* dst = static_cast<char*>(p);
    while (n > 0) {
      if (pos_ == len_) {
        const ssize_t r = ::read(fd_, buf_, sizeof buf_);
        if (r <= 0) return false;
        pos_ = 0;
        len_ = static_cast<std::size_t>(r);
      }
      const std::size_t take = std::min(n, len_ - pos_);
      std::memcpy(dst, buf_ + pos_, take);
      pos_ += take;
      dst += take;
      n -= take;
    }
    return true;
  }
  bool write_all(std::string_view s) {
    while (!s.empty()) {
      const ssize_t w = ::write(fd_, s.data(), s.size());
      if (w <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
  }
  int fd_;
  char buf_[65536];
  std::size_t pos_ = 0, len_ = 0;
};

std::string request(long id) {
  return R"({"id":")" + std::to_string(id) +
         R"(","type":"read_file","payload":{"path":"small.txt"}})";
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// What a process has used so far, from /proc: CPU seconds, context switches
// of all its threads, read and write system calls.
struct Usage {
  double cpu_s = 0;
  long switches = 0;
  long syscalls = 0;
};

Usage usage_of(pid_t pid) {
  Usage u;
  const std::string base = "/proc/" + std::to_string(pid);
  {
    std::ifstream stat(base + "/stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the command name's closing parenthesis; utime and stime
    // are the 14th and 15th fields of the line.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
      if (i >= 14) ticks += std::stod(field);
    u.cpu_s = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  for (const auto& task : std::filesystem::directory_iterator(base + "/task")) {
    std::ifstream status(task.path() / "status");
    std::string key;
    long value;
    while (status >> key) {
      if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
        status >> value;
        u.switches += value;
      }
    }
  }
  std::ifstream io(base + "/io");
  std::string key;
  long value;
  while (io >> key >> value)
    if (key == "syscr:" || key == "syscw:") u.syscalls += value;
  return u;
}

// One peer process connected to our server: the runner or the echo peer.
class Peer {
 public:
  Peer(std::vector<std::string> args, const std::string& home, bool quiet) {
    ls_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (::bind(ls_, reinterpret_cast<sockaddr*>(&a), sizeof a) || ::listen(ls_, 1) ||
        ::getsockname(ls_, reinterpret_cast<sockaddr*>(&a), &alen))
      return;
    const std::string url = "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
    for (auto& arg : args)
      if (arg == "URL") arg = url;
    std::vector<char*> av;
    for (auto& s : args) av.push_back(s.data());
    av.push_back(nullptr);
    const std::string home_var = "HOME=" + home;
    const std::string path_var = std::string("PATH=") + (std::getenv("PATH") ?: "/usr/bin:/bin");
    std::vector<char*> env = {const_cast<char*>(home_var.c_str()),
                              const_cast<char*>(path_var.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The runner's console lines are not part of the figures.
    if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int spawned =
        ::posix_spawnp(&pid_, args[0].c_str(), &actions, nullptr, av.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return;
    const int fd = ::accept(ls_, nullptr, nullptr);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    conn_.emplace(fd);
    std::string first;
    ok_ = conn_->handshake() && conn_->send_text(R"({"type":"connected","runner_id":"bench"})") &&
          conn_->next_text(first);  // "info", or the echoed greeting
  }
  ~Peer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    conn_.reset();
    if (ls_ >= 0) ::close(ls_);
  }
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  Conn& conn() { return *conn_; }

 private:
  int ls_ = -1;
  pid_t pid_ = -1;
  std::optional<Conn> conn_;
  bool ok_ = false;
};

// Lock-step round trips in microseconds (after a tenth as warm-up), or -1.
template <class IsAnswer>
double lockstep_us(Conn& conn, int rounds, long& id, IsAnswer is_answer) {
  std::string text;
  auto roundtrip = [&] {
    if (!conn.send_text(request(++id))) return false;
    do {
      if (!conn.next_text(text)) return false;
    } while (!is_answer(text));
    return true;
  };
  for (int i = 0; i < rounds / 10; ++i)
    if (!roundtrip()) return -1;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i)
    if (!roundtrip()) return -1;
  return seconds_since(t0) * 1e6 / rounds;
}

// Messages a second with `window` requests in flight, or -1.
template <class IsAnswer>
double pipelined_rate(Conn& conn, long count, int window, long& id, IsAnswer is_answer) {
  std::string text;
  long sent = 0, answered = 0;
  const auto t0 = std::chrono::steady_clock::now();
  while (answered < count) {
    while (sent - answered < window && sent < count) {
      if (!conn.send_text(request(++id))) return -1;
      ++sent;
    }
    if (!conn.next_text(text)) return -1;
    if (is_answer(text)) ++answered;
  }
  return count / seconds_since(t0);
}

// Median delay of a pong, in milliseconds, while 8 searches over `root`
// are kept running.
double ping_during_searches_ms(Conn& conn, int pings) {
  const std::string search =
      R"({"id":"s","type":"search_in_files","payload":{"root":"tree","pattern":"zq[0-9]{3}xv"}})";
  for (int i = 0; i < 8; ++i)
    if (!conn.send_text(search)) return -1;
  std::vector<double> delays;
  std::string text;
  for (int i = 0; i < pings; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto t0 = std::chrono::steady_clock::now();
    if (!conn.send_text(R"({"type":"ping"})")) return -1;
    for (;;) {
      if (!conn.next_text(text)) return -1;
      if (text.find("\"pong\"") != std::string::npos) break;
      if (text.find("search_in_files_result") != std::string::npos && !conn.send_text(search))
        return -1;
    }
    delays.push_back(seconds_since(t0) * 1e3);
  }
  std::sort(delays.begin(), delays.end());
  return delays[delays.size() / 2];
}

// A tree large enough that one search takes a good part of a second.
void make_tree(const std::filesystem::path& root) {
  std::string content;
  for (int line = 0; line < 400; ++line)
    content += "the quick brown fox jumps over the lazy dog " + std::to_string(line) + "\n";
  for (int d = 0; d < 100; ++d) {
    const auto dir = root / ("d" + std::to_string(d));
    std::filesystem::create_directories(dir);
    for (int f = 0; f < 40; ++f) std::ofstream(dir / ("f" + std::to_string(f) + ".txt")) << content;
  }
}

void print_usage(const char* what, const Usage& before, const Usage& after, long messages) {
  std::fprintf(stderr,
               "(%s: %.1f us CPU, %.2f read/write syscalls, %.2f context switches"
               " per message)\n",
               what, (after.cpu_s - before.cpu_s) * 1e6 / messages,
               static_cast<double>(after.syscalls - before.syscalls) / messages,
               static_cast<double>(after.switches - before.switches) / messages);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// One side's figures of one round.
struct Side {
  double us = -1, rate = -1, cpu_us = -1;
};

template <class IsAnswer>
Side measure(Peer& peer, int rounds, long pipelined, int window, long& id, IsAnswer is_answer,
             const char* name) {
  Side side;
  const Usage u0 = usage_of(peer.pid());
  side.us = lockstep_us(peer.conn(), rounds, id, is_answer);
  const Usage u1 = usage_of(peer.pid());
  side.rate = pipelined_rate(peer.conn(), pipelined, window, id, is_answer);
  const Usage u2 = usage_of(peer.pid());
  side.cpu_us = (u2.cpu_s - u1.cpu_s) * 1e6 / static_cast<double>(pipelined);
  print_usage((std::string(name) + " lock-step").c_str(), u0, u1, rounds + rounds / 10);
  print_usage((std::string(name) + " pipelined").c_str(), u1, u2, pipelined);
  return side;
}

// The answer to the first request, the same for every peer.
std::string first_answer(Conn& conn, long& id) {
  std::string text;
  if (!conn.send_text(request(++id))) return {};
  do {
    if (!conn.next_text(text)) return {};
  } while (text.find("_result\"") == std::string::npos);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ws_bench HARNESS [ROUNDS] [PIPELINED] [TURNS] [FILE_BYTES]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20000;
  const long pipelined = argc > 3 ? std::atol(argv[3]) : 200000;
  const int turns = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  const long file_bytes = argc > 5 ? std::atol(argv[5]) : 1024;
  constexpr int kWindow = 256;
  ::signal(SIGPIPE, SIG_IGN);

  const auto dir =
      std::filesystem::temp_directory_path() / ("morva-ws-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "small.txt") << std::string(static_cast<std::size_t>(file_bytes), 'b');
  make_tree(dir / "tree");

  auto is_result = [](const std::string& t) {
    return t.find("\"read_file_result\"") != std::string::npos;
  };
  auto any = [](const std::string&) { return true; };

  Peer runner({argv[1], "--url", "URL", "--token", "bench", "--work-dir", dir.string()},
              dir.string(), true);
  if (!runner.ok()) return 1;
  Peer fair({"node", MORVA_WS_FAIR_PEER, "URL", dir.string()}, dir.string(), false);
  Peer echo({"node", MORVA_WS_ECHO_PEER, "URL"}, dir.string(), false);
  if (!fair.ok() || !echo.ok()) {
    std::fprintf(stderr, "(no Node ws peer: run npm ci in bench/ws)\n");
    return 1;
  }
  long runner_id = 0, fair_id = 0, echo_id = 0;
  const std::string ours = first_answer(runner.conn(), runner_id);
  const std::string theirs = first_answer(fair.conn(), fair_id);
  if (ours.empty() || ours != theirs) {
    std::fprintf(stderr, "the peers answer differently:\n  runner: %s\n  node:   %s\n",
                 ours.c_str(), theirs.c_str());
    return 1;
  }

  std::vector<double> rt_raw, pl_raw, rt_fair, pl_fair, pl_echo, rates, cpu;
  for (int turn = 0; turn < turns; ++turn) {
    const Side a = measure(runner, rounds, pipelined, kWindow, runner_id, is_result, "runner");
    const Side b = measure(fair, rounds, pipelined, kWindow, fair_id, is_result, "node fair");
    const Side e = measure(echo, rounds, pipelined, kWindow, echo_id, any, "node echo");
    const double raw_us = raw_tcp_roundtrip_us(rounds);
    const double raw_rate = raw_tcp_pipelined_msgs_per_s(pipelined, kWindow);
    if (a.us < 0 || a.rate < 0 || b.us < 0 || b.rate < 0 || e.rate < 0) return 1;
    std::fprintf(stderr,
                 "(turn %d: round trip runner %.1f us, node fair %.1f us, node echo %.1f us, raw "
                 "tcp %.1f us; pipelined runner %.0f/s, node fair %.0f/s, node echo %.0f/s, raw "
                 "tcp %.0f/s; CPU per pipelined message runner %.1f us, node fair %.1f us)\n",
                 turn + 1, a.us, b.us, e.us, raw_us, a.rate, b.rate, e.rate, raw_rate, a.cpu_us,
                 b.cpu_us);
    rt_raw.push_back(a.us / raw_us);
    pl_raw.push_back(a.rate / raw_rate);
    rt_fair.push_back(b.us / a.us);
    pl_fair.push_back(a.rate / b.rate);
    pl_echo.push_back(a.rate / e.rate);
    rates.push_back(a.rate);
    cpu.push_back(a.cpu_us);
  }
  const double ping_ms = ping_during_searches_ms(runner.conn(), 100);
  std::filesystem::remove_all(dir);

  std::printf("ws_roundtrip/raw_tcp: %.2f\n", median(rt_raw));
  std::printf("ws_pipelined/raw_tcp: %.2f\n", median(pl_raw));
  std::printf("ws_roundtrip/node_fair: %.2f\n", median(rt_fair));
  std::printf("ws_pipelined/node_fair: %.2f\n", median(pl_fair));
  std::printf("ws_pipelined/node_echo: %.2f\n", median(pl_echo));
  std::printf("ws_pipelined_msgs_per_s: %.0f\n", median(rates));
  std::printf("ws_cpu_us_per_msg: %.1f\n", median(cpu));
  std::printf("ping_during_8_searches_ms: %.2f\n", ping_ms);
  return 0;
}
