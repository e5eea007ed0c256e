// One WebSocket client connection, over TCP or TLS, behind a plain
// interface so that only one translation unit sees the WebSocket library.
// One read and one write may be outstanding at a time, from any tasks; the
// connection serialises them internally. abort() may be called from anywhere
// and makes every pending and later operation fail. Every close frame the
// runner sends carries no status code, and the closing handshake after it is
// bounded by the close time-out given to open().
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morva_runner/client/ws_target.hpp"
#include "morva_runner/runtime/task.hpp"

namespace morva_runner::client {

struct WsFrame {
  enum class Kind {
    text,
    binary,
    control,  // a ping or pong before the first data frame
    close,    // close frame; `close_code` when it carried one
    end,      // the stream ended without a close frame
    error,    // `data` holds the error text
  };
  Kind kind = Kind::end;
  std::string data;
  std::optional<std::uint16_t> close_code;
};

class WsConnection {
 public:
  using Duration = std::chrono::steady_clock::duration;

  virtual ~WsConnection() = default;

  // TCP, then TLS for wss (the system's trust store, SNI, host-name check),
  // then the opening handshake; each of these steps is bounded by `timeout`.
  // `close_timeout` bounds every closing handshake later. The error is the
  // library's text ("Connection refused", "timed out").
  [[nodiscard]] virtual runtime::Task<std::expected<void, std::string>> open(
      WsTarget target, Duration timeout, Duration close_timeout) = 0;

  // The next frame. Protocol pings are answered internally; until the first
  // data frame has arrived, a ping or pong ends the read as Kind::control
  // (and the connection with it). A set timeout fails the read as "timed out".
  [[nodiscard]] virtual runtime::Task<WsFrame> read(std::optional<Duration> timeout) = 0;

  // One text frame. False once the connection has failed or is closing.
  [[nodiscard]] virtual runtime::Task<bool> write_text(std::string text) = 0;

  // One text frame for each of `texts`, all in one write. False once the
  // connection has failed or is closing.
  [[nodiscard]] virtual runtime::Task<bool> write_texts(const std::vector<std::string>& texts) = 0;

  // A close frame without payload (unless one was sent already), then the
  // closing handshake, bounded by the close time-out.
  virtual runtime::Task<void> close() = 0;

  // `hook` runs on the connection's executor each time the read side has
  // handed on every byte that arrived and is about to wait for the socket:
  // the moment to send what the frames read so far produced. Set it on that
  // executor; nullptr removes it.
  virtual void on_input_drained(std::function<void()> hook) = 0;

  // Tears the socket down; pending operations end with an error.
  virtual void abort() = 0;

  // The connection's own serialising executor: a task running on it reads
  // and writes without a hop to another thread.
  [[nodiscard]] virtual boost::asio::any_io_executor executor() const = 0;
};

[[nodiscard]] std::shared_ptr<WsConnection> make_ws_connection(boost::asio::io_context& context,
                                                               bool tls);

}  // namespace morva_runner::client
