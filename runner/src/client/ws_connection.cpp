// The only translation unit that sees Beast and the TLS layer.
#include "morva_runner/client/ws_connection.hpp"

#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <random>
#include <type_traits>
#include <vector>

namespace morva_runner::client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr std::size_t kMaxMessage = 64 * 1024 * 1024;

// An end of stream: TCP EOF, or TLS cut without close_notify.
bool is_end_of_stream(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated ||
         ec == beast::http::error::end_of_stream;
}

// Makes every write of the stream below whole and ordered: a write starts
// only once the one before it has been written completely. The session
// writes its data frames through this layer while Beast writes its control
// frames (pong, close) through it too, so neither can cut into the other.
template <class Next>
class WholeWrites {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit WholeWrites(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // Called before each write starts (on the stream's executor).
  void on_write(std::function<void()> hook) { on_write_ = std::move(hook); }

  // Called on the stream's executor when a read finds nothing left of what
  // the socket gave and goes to the socket.
  void on_drained(std::function<void()> hook) { on_drained_ = std::move(hook); }

  // Reads what the socket holds, up to kAhead bytes at once, and hands it on
  // in the pieces asked for, so that one system call brings every frame
  // that has arrived.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (at_ < have_) {
            const std::size_t n =
                asio::buffer_copy(b, asio::buffer(ahead_.data() + at_, have_ - at_));
            at_ += n;
            auto ex = asio::get_associated_executor(handler, next_.get_executor());
            asio::post(ex,
                       [h = std::move(handler), n]() mutable { std::move(h)(error_code{}, n); });
            return;
          }
          if (on_drained_) on_drained_();
          if (ahead_.empty()) ahead_.resize(kAhead);
          at_ = have_ = 0;
          next_.async_read_some(asio::buffer(ahead_), [this, b, h = std::move(handler)](
                                                          error_code ec, std::size_t got) mutable {
            have_ = got;
            at_ = asio::buffer_copy(b, asio::buffer(ahead_.data(), have_));
            std::move(h)(ec, at_);
          });
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (on_write_) on_write_();
          auto start = [this, b, h = std::move(handler)]() mutable {
            busy_ = true;
            asio::async_write(next_, b,
                              [this, h = std::move(h)](error_code ec, std::size_t n) mutable {
                                busy_ = false;
                                if (!waiting_.empty()) {
                                  auto next = std::move(waiting_.front());
                                  waiting_.pop_front();
                                  next();
                                }
                                std::move(h)(ec, n);
                              });
          };
          if (busy_) {
            waiting_.emplace_back(std::move(start));
          } else {
            start();
          }
        },
        token, buffers);
  }

  template <class Handler>
  friend void async_teardown(beast::role_type role, WholeWrites& s, Handler&& handler) {
    using websocket::async_teardown;
    async_teardown(role, s.next_, std::forward<Handler>(handler));
  }
  friend void teardown(beast::role_type role, WholeWrites& s, error_code& ec) {
    using websocket::teardown;
    teardown(role, s.next_, ec);
  }

 private:
  static constexpr std::size_t kAhead = 64 * 1024;
  Next next_;
  std::function<void()> on_write_;
  std::function<void()> on_drained_;
  std::vector<char> ahead_;
  std::size_t at_ = 0;    // handed on so far
  std::size_t have_ = 0;  // brought by the last socket read
  bool busy_ = false;
  std::deque<std::move_only_function<void()>> waiting_;
};

// Client frames are masked with keys the peer cannot predict; keys come
// from the TLS library's generator, a block at a time.
class MaskKeys {
 public:
  std::uint32_t next() {
    if (at_ == std::size(pool_)) {
      if (RAND_bytes(reinterpret_cast<unsigned char*>(pool_), sizeof pool_) != 1) {
        for (auto& k : pool_) k = static_cast<std::uint32_t>(std::random_device{}());
      }
      at_ = 0;
    }
    return pool_[at_++];
  }

 private:
  std::uint32_t pool_[64] = {};
  std::size_t at_ = std::size(pool_);
};

// Appends one masked, final text frame holding `text` to `out`.
void append_text_frame(std::string& out, std::string_view text, std::uint32_t key) {
  const std::size_t n = text.size();
  out += static_cast<char>(0x81);
  if (n < 126) {
    out += static_cast<char>(0x80 | n);
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      out += static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xFF);
  }
  unsigned char k[4];
  std::memcpy(k, &key, 4);
  out.append(reinterpret_cast<const char*>(k), 4);
  const std::size_t at = out.size();
  out.resize(at + n);
  char* dst = out.data() + at;
  std::size_t i = 0;
  std::uint64_t k8;
  unsigned char kk[8] = {k[0], k[1], k[2], k[3], k[0], k[1], k[2], k[3]};
  std::memcpy(&k8, kk, 8);
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    w ^= k8;
    std::memcpy(dst + i, &w, 8);
  }
  for (; i < n; ++i) dst[i] = static_cast<char>(text[i] ^ k[i % 4]);
}

template <bool Tls>
class BeastConnection final : public WsConnection,
                              public std::enable_shared_from_this<BeastConnection<Tls>> {
  using Strand = asio::strand<asio::io_context::executor_type>;
  using Next =
      WholeWrites<std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>>;
  using Self = std::shared_ptr<BeastConnection>;

 public:
  explicit BeastConnection(asio::io_context& context)
      : strand_(asio::make_strand(context)),
        tls_(make_tls_context()),
        ws_(make_stream(strand_, tls_.get())),
        resolver_(strand_),
        deadline_(strand_) {}

  runtime::Task<std::expected<void, std::string>> open(WsTarget target, Duration timeout,
                                                       Duration close_timeout) override {
    co_return co_await on_strand(
        do_open(this->shared_from_this(), std::move(target), timeout, close_timeout));
  }

  runtime::Task<WsFrame> read(std::optional<Duration> timeout) override {
    co_return co_await on_strand(do_read(this->shared_from_this(), timeout));
  }

  runtime::Task<bool> write_text(std::string text) override {
    std::vector<std::string> one;
    one.push_back(std::move(text));
    co_return co_await write_texts(one);
  }

  runtime::Task<bool> write_texts(const std::vector<std::string>& texts) override {
    co_return co_await on_strand(do_write(this->shared_from_this(), texts));
  }

  runtime::Task<void> close() override { co_await on_strand(do_close(this->shared_from_this())); }

  boost::asio::any_io_executor executor() const override { return strand_; }

  void on_input_drained(std::function<void()> hook) override {
    ws_.next_layer().on_drained(std::move(hook));
  }

  void abort() override {
    asio::post(strand_, [self = this->shared_from_this()] { self->shutdown(); });
  }

 private:
  static std::unique_ptr<ssl::context> make_tls_context() {
    if constexpr (!Tls) {
      return nullptr;
    } else {
      auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
      error_code ignored;
      // Honours SSL_CERT_FILE and SSL_CERT_DIR.
      ctx->set_default_verify_paths(ignored);
      ctx->set_verify_mode(ssl::verify_peer);
      return ctx;
    }
  }

  static websocket::stream<Next> make_stream(const Strand& strand, ssl::context* tls) {
    if constexpr (Tls) {
      return websocket::stream<Next>(strand, *tls);
    } else {
      (void)tls;
      return websocket::stream<Next>(strand);
    }
  }

  beast::tcp_stream& tcp() { return beast::get_lowest_layer(ws_); }

  // Runs `op` on the strand. Cancellation is not forwarded: an operation
  // always finishes, and abort() is the way to cut one short.
  template <class T>
  runtime::Task<T> on_strand(runtime::Task<T> op) {
    if (strand_.running_in_this_thread()) co_return co_await std::move(op);
    co_return co_await asio::co_spawn(
        strand_, std::move(op),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  }

  void shutdown() {
    aborted_ = true;
    deadline_.cancel();
    resolver_.cancel();
    tcp().close();
  }

  std::string describe(const error_code& ec) const {
    if (timed_out_ || ec == beast::error::timeout) return "timed out";
    return ec.message();
  }

  static websocket::stream_base::timeout timeouts(Duration handshake,
                                                  std::optional<Duration> idle = std::nullopt) {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = handshake;
    t.idle_timeout = idle ? *idle : websocket::stream_base::none();
    t.keep_alive_pings = false;
    return t;
  }

  static runtime::Task<std::expected<void, std::string>> do_open(Self self, WsTarget target,
                                                                 Duration timeout,
                                                                 Duration close_timeout) {
    self->close_timeout_ = close_timeout;
    auto result = co_await self->dial(target, timeout);
    if (result) self->ws_.set_option(timeouts(close_timeout));
    co_return result;
  }

  // A socket that no child process inherits: opened close-on-exec, never
  // marked afterwards (a command may be started between the two).
  error_code open_socket(const tcp::endpoint& ep) {
    error_code ec;
    auto& sock = tcp().socket();
    if (sock.is_open()) sock.close(ec);
    const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return {errno, boost::system::system_category()};
    sock.assign(ep.protocol(), fd, ec);
    if (ec) ::close(fd);
    return ec;
  }

  // Each step (resolving, connecting, TLS, the opening handshake) gets
  // `timeout` of its own.
  runtime::Task<std::expected<void, std::string>> dial(const WsTarget& target, Duration timeout) {
    error_code ec;
    if (aborted_) co_return std::unexpected("connection aborted");
    // The resolver has no time-out of its own.
    deadline_.expires_after(timeout);
    deadline_.async_wait([weak = this->weak_from_this()](const error_code& e) {
      if (e) return;
      if (auto self = weak.lock()) {
        self->timed_out_ = true;
        self->shutdown();
      }
    });
    auto endpoints = co_await resolver_.async_resolve(
        target.host, target.port, asio::redirect_error(asio::use_awaitable, ec));
    deadline_.cancel();
    if (ec || aborted_) co_return std::unexpected(describe(ec));
    ec = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
      if (aborted_) break;
      if ((ec = open_socket(entry.endpoint()))) continue;
      tcp().expires_after(timeout);
      co_await tcp().async_connect(entry.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) break;
    }
    if (ec || aborted_) co_return std::unexpected(describe(ec));
    tcp().socket().set_option(tcp::no_delay(true), ec);
    if constexpr (Tls) {
      if (auto checked = verify_peer_as(target.host); !checked) co_return checked;
      tcp().expires_after(timeout);
      co_await ws_.next_layer().next_layer().async_handshake(
          ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || aborted_) co_return std::unexpected(describe(ec));
    }
    tcp().expires_never();
    // The opening handshake carries no header beyond what RFC 6455 needs.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    ws_.set_option(timeouts(timeout));
    ws_.auto_fragment(false);
    ws_.read_message_max(kMaxMessage);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) {
        // Answer with a close frame of our own, without a code, before
        // Beast would echo the peer's code.
        peer_closed_ = true;
        start_close();
        return;
      }
      // Before the first data frame only a text greeting may arrive: a ping
      // or pong there ends the read, and the connection with it.
      if (data_seen_ || control_seen_) return;
      control_seen_ = true;
      asio::post(strand_, [self = this->shared_from_this()] { self->shutdown(); });
    });
    co_await ws_.async_handshake(target.host_header, target.target,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec || aborted_) co_return std::unexpected(describe(ec));
    // A write once the connection is no longer open is a close frame: ours,
    // or Beast's own for a bad frame (1002, 1007, 1009), whose closing
    // handshake Beast does not bound. Bound them all.
    ws_.next_layer().on_write([this] {
      if (ws_.is_open() || close_deadline_armed_) return;
      close_deadline_armed_ = true;
      deadline_.expires_after(close_timeout_);
      deadline_.async_wait([weak = this->weak_from_this()](const error_code& e) {
        if (e) return;
        if (auto self = weak.lock()) self->shutdown();
      });
    });
    co_return std::expected<void, std::string>{};
  }

  // SNI for names, and the certificate must match the host name or address.
  std::expected<void, std::string> verify_peer_as(const std::string& host) {
    SSL* native = ws_.next_layer().next_layer().native_handle();
    error_code not_ip;
    (void)asio::ip::make_address(host, not_ip);
    const bool ok = !not_ip
                        ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), host.c_str()) == 1
                        : SSL_set_tlsext_host_name(native, host.c_str()) == 1 &&
                              SSL_set1_host(native, host.c_str()) == 1;
    if (!ok) return std::unexpected("cannot check the server's certificate for " + host);
    return {};
  }

  // Starts the closing handshake with a close frame without payload. Beast
  // bounds the handshake by the handshake time-out (the close time-out by
  // now) and then drops the socket.
  void start_close() {
    if (close_started_ || aborted_) return;
    close_started_ = true;
    ws_.async_close(websocket::close_reason(),
                    [self = this->shared_from_this()](const error_code&) {});
  }

  static runtime::Task<WsFrame> do_read(Self self, std::optional<Duration> timeout) {
    WsFrame frame;
    if (self->aborted_) {
      frame.kind = WsFrame::Kind::error;
      frame.data = self->timed_out_ ? "timed out" : "connection aborted";
      co_return frame;
    }
    auto& ws = self->ws_;
    if (timeout) ws.set_option(timeouts(self->close_timeout_, *timeout));
    error_code ec;
    co_await ws.async_read(self->buffer_, asio::redirect_error(asio::use_awaitable, ec));
    if (timeout) ws.set_option(timeouts(self->close_timeout_));
    if (self->control_seen_) {
      frame.kind = WsFrame::Kind::control;
    } else if (self->peer_closed_ || ec == websocket::error::closed) {
      // Also when the peer never ended TCP after its close frame.
      frame.kind = WsFrame::Kind::close;
      if (ws.reason().code != websocket::close_code::none) frame.close_code = ws.reason().code;
    } else if (is_end_of_stream(ec)) {
      frame.kind = WsFrame::Kind::end;
    } else if (ec) {
      frame.kind = WsFrame::Kind::error;
      frame.data = self->describe(ec);
    } else {
      self->data_seen_ = true;
      frame.kind = ws.got_text() ? WsFrame::Kind::text : WsFrame::Kind::binary;
      const auto data = self->buffer_.cdata();
      frame.data.assign(static_cast<const char*>(data.data()), data.size());
    }
    self->buffer_.clear();
    // A large message should not pin its buffer for the connection's life.
    if (self->buffer_.capacity() > 1 << 20) self->buffer_.shrink_to_fit();
    co_return frame;
  }

  static runtime::Task<bool> do_write(Self self, const std::vector<std::string>& texts) {
    if (self->aborted_ || self->close_started_ || !self->ws_.is_open()) co_return false;
    auto& out = self->out_;
    out.clear();
    for (const auto& text : texts) append_text_frame(out, text, self->keys_.next());
    error_code ec;
    co_await self->ws_.next_layer().async_write_some(asio::buffer(out),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (out.capacity() > 1 << 20) std::string().swap(out);
    co_return !ec;
  }

  static runtime::Task<void> do_close(Self self) {
    if (self->aborted_ || self->close_started_ || !self->ws_.is_open()) co_return;
    self->close_started_ = true;
    error_code ec;
    co_await self->ws_.async_close(websocket::close_reason(),
                                   asio::redirect_error(asio::use_awaitable, ec));
  }

  Strand strand_;
  std::unique_ptr<ssl::context> tls_;
  websocket::stream<Next> ws_;
  tcp::resolver resolver_;
  asio::steady_timer deadline_;
  beast::flat_buffer buffer_;
  std::string out_;
  MaskKeys keys_;
  Duration close_timeout_ = std::chrono::seconds(3);
  // Touched on the strand only.
  bool aborted_ = false;
  bool timed_out_ = false;
  bool data_seen_ = false;
  bool control_seen_ = false;
  bool peer_closed_ = false;
  bool close_started_ = false;
  bool close_deadline_armed_ = false;
};

}  // namespace

std::shared_ptr<WsConnection> make_ws_connection(boost::asio::io_context& context, bool tls) {
  if (tls) return std::make_shared<BeastConnection<true>>(context);
  return std::make_shared<BeastConnection<false>>(context);
}

}  // namespace morva_runner::client
