// The runner's request path end to end: a minimal WebSocket server here,
// the runner (morva-runner-harness) as a child process, "read_file" of a
// 100-byte file as the request. Prints
//   ws_roundtrip/raw_tcp: R      (lock-step round trip against raw_tcp.c)
//   ws_pipelined_msgs_per_s: N   (256 requests in flight)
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

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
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

bool is_result(const std::string& text) {
  return text.find("\"read_file_result\"") != std::string::npos;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ws_bench HARNESS [ROUNDS] [PIPELINED] [WORKERS]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20000;
  const long pipelined = argc > 3 ? std::atol(argv[3]) : 200000;
  ::signal(SIGPIPE, SIG_IGN);

  const auto dir =
      std::filesystem::temp_directory_path() / ("morva-ws-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "small.txt") << std::string(100, 'b');

  const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) || ::listen(ls, 1) ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &alen))
    return 1;
  const std::string url = "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  const std::string home = "HOME=" + dir.string();
  std::vector<std::string> args = {argv[1], "--url",      url,         "--token",
                                   "bench", "--work-dir", dir.string()};
  if (argc > 4) args.insert(args.end(), {"--workers", argv[4]});
  std::vector<char*> av;
  for (auto& s : args) av.push_back(s.data());
  av.push_back(nullptr);
  std::vector<char*> env = {const_cast<char*>(home.c_str()), nullptr};
  pid_t pid;
  // The runner's console lines are not part of the figures.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = ::posix_spawn(&pid, argv[1], &quiet, nullptr, av.data(), env.data());
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) return 1;

  const int fd = ::accept(ls, nullptr, nullptr);
  ::close(ls);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Conn conn(fd);
  std::string text;
  if (!conn.handshake() || !conn.send_text(R"({"type":"connected","runner_id":"bench"})") ||
      !conn.next_text(text))
    return 1;  // "info"

  // Lock-step round trips.
  long id = 0;
  auto roundtrip = [&] {
    if (!conn.send_text(request(++id))) return false;
    do {
      if (!conn.next_text(text)) return false;
    } while (!is_result(text));
    return true;
  };
  for (int i = 0; i < rounds / 10; ++i) roundtrip();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i)
    if (!roundtrip()) return 1;
  const double ws_us = seconds_since(t0) * 1e6 / rounds;

  // 256 requests in flight.
  long sent = 0, answered = 0;
  t0 = std::chrono::steady_clock::now();
  while (answered < pipelined) {
    while (sent - answered < 256 && sent < pipelined) {
      if (!conn.send_text(request(++id))) return 1;
      ++sent;
    }
    if (!conn.next_text(text)) return 1;
    if (is_result(text)) ++answered;
  }
  const double rate = pipelined / seconds_since(t0);

  const double raw_us = raw_tcp_roundtrip_us(rounds);
  ::kill(pid, SIGTERM);
  int st;
  ::waitpid(pid, &st, 0);
  std::filesystem::remove_all(dir);

  std::printf("ws_roundtrip/raw_tcp: %.2f\n", ws_us / raw_us);
  std::printf("ws_pipelined_msgs_per_s: %.0f\n", rate);
  std::fprintf(stderr, "(ws round trip %.1f us, raw tcp %.1f us)\n", ws_us, raw_us);
  return 0;
}
