// The only translation unit that sees Beast and the TLS layer.
#include "morva_runner/client/ws_connection.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <type_traits>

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

template <bool Tls>
class BeastConnection final : public WsConnection,
                              public std::enable_shared_from_this<BeastConnection<Tls>> {
  using Strand = asio::strand<asio::io_context::executor_type>;
  using Next = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;
  using Self = std::shared_ptr<BeastConnection>;

 public:
  explicit BeastConnection(asio::io_context& context)
      : strand_(asio::make_strand(context)),
        tls_(make_tls_context()),
        ws_(make_stream(strand_, tls_.get())),
        resolver_(strand_),
        deadline_(strand_) {}

  runtime::Task<std::expected<void, std::string>> open(WsTarget target, Duration timeout) override {
    co_return co_await on_strand(do_open(this->shared_from_this(), std::move(target), timeout));
  }

  runtime::Task<WsFrame> read(std::optional<Duration> timeout) override {
    co_return co_await on_strand(do_read(this->shared_from_this(), timeout));
  }

  runtime::Task<bool> write_text(std::string text) override {
    co_return co_await on_strand(do_write(this->shared_from_this(), std::move(text)));
  }

  runtime::Task<void> close(Duration timeout) override {
    co_await on_strand(do_close(this->shared_from_this(), timeout));
  }

  boost::asio::any_io_executor executor() const override { return strand_; }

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
    beast::get_lowest_layer(ws_).close();
  }

  void arm(Duration timeout) {
    timed_out_ = false;
    deadline_.expires_after(timeout);
    deadline_.async_wait([weak = this->weak_from_this()](const error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        self->timed_out_ = true;
        self->shutdown();
      }
    });
  }

  void disarm() { deadline_.cancel(); }

  std::string describe(const error_code& ec) const {
    if (timed_out_) return "timed out";
    return ec.message();
  }

  static runtime::Task<std::expected<void, std::string>> do_open(Self self, WsTarget target,
                                                                 Duration timeout) {
    auto result = co_await self->dial(target, timeout);
    self->disarm();
    co_return result;
  }

  // Each step (resolving and connecting, TLS, the opening handshake) gets
  // `timeout` of its own.
  runtime::Task<std::expected<void, std::string>> dial(const WsTarget& target, Duration timeout) {
    error_code ec;
    if (aborted_) co_return std::unexpected("connection aborted");
    arm(timeout);
    auto endpoints = co_await resolver_.async_resolve(
        target.host, target.port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || aborted_) co_return std::unexpected(describe(ec));
    co_await beast::get_lowest_layer(ws_).async_connect(
        endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || aborted_) co_return std::unexpected(describe(ec));
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ec);
    if constexpr (Tls) {
      if (auto checked = verify_peer_as(target.host); !checked) co_return checked;
      arm(timeout);
      co_await ws_.next_layer().async_handshake(ssl::stream_base::client,
                                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec || aborted_) co_return std::unexpected(describe(ec));
    }
    // The opening handshake carries no header beyond what RFC 6455 needs.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    ws_.auto_fragment(false);
    ws_.read_message_max(kMaxMessage);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      // Before the first data frame only a text greeting may arrive: a ping
      // or pong there ends the read, and the connection with it.
      if (kind == websocket::frame_type::close || data_seen_ || control_seen_) return;
      control_seen_ = true;
      asio::post(strand_, [self = this->shared_from_this()] { self->shutdown(); });
    });
    arm(timeout);
    co_await ws_.async_handshake(target.host_header, target.target,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec || aborted_) co_return std::unexpected(describe(ec));
    co_return std::expected<void, std::string>{};
  }

  // SNI for names, and the certificate must match the host name or address.
  std::expected<void, std::string> verify_peer_as(const std::string& host) {
    SSL* native = ws_.next_layer().native_handle();
    error_code not_ip;
    (void)asio::ip::make_address(host, not_ip);
    const bool ok = !not_ip
                        ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), host.c_str()) == 1
                        : SSL_set_tlsext_host_name(native, host.c_str()) == 1 &&
                              SSL_set1_host(native, host.c_str()) == 1;
    if (!ok) return std::unexpected("cannot check the server's certificate for " + host);
    return {};
  }

  static runtime::Task<WsFrame> do_read(Self self, std::optional<Duration> timeout) {
    WsFrame frame;
    if (self->aborted_) {
      frame.kind = WsFrame::Kind::error;
      frame.data = self->timed_out_ ? "timed out" : "connection aborted";
      co_return frame;
    }
    if (timeout) self->arm(*timeout);
    error_code ec;
    auto& ws = self->ws_;
    co_await ws.async_read(self->buffer_, asio::redirect_error(asio::use_awaitable, ec));
    if (timeout) self->disarm();
    if (self->control_seen_) {
      frame.kind = WsFrame::Kind::control;
    } else if (ec == websocket::error::closed) {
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
      frame.data = beast::buffers_to_string(self->buffer_.data());
    }
    self->buffer_.clear();
    // A large message should not pin its buffer for the connection's life.
    if (self->buffer_.capacity() > 1 << 20) self->buffer_.shrink_to_fit();
    co_return frame;
  }

  static runtime::Task<bool> do_write(Self self, std::string text) {
    if (self->aborted_) co_return false;
    error_code ec;
    self->ws_.text(true);
    co_await self->ws_.async_write(asio::buffer(text),
                                   asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  static runtime::Task<void> do_close(Self self, Duration timeout) {
    if (self->aborted_) co_return;
    self->arm(timeout);
    error_code ec;
    co_await self->ws_.async_close(websocket::close_reason(),
                                   asio::redirect_error(asio::use_awaitable, ec));
    self->disarm();
  }

  Strand strand_;
  std::unique_ptr<ssl::context> tls_;
  websocket::stream<Next> ws_;
  tcp::resolver resolver_;
  asio::steady_timer deadline_;
  beast::flat_buffer buffer_;
  // Touched on the strand only.
  bool aborted_ = false;
  bool timed_out_ = false;
  bool data_seen_ = false;
  bool control_seen_ = false;
};

}  // namespace

std::shared_ptr<WsConnection> make_ws_connection(boost::asio::io_context& context, bool tls) {
  if (tls) return std::make_shared<BeastConnection<true>>(context);
  return std::make_shared<BeastConnection<false>>(context);
}

}  // namespace morva_runner::client
