// One HTTPS GET with libcurl, streamed to callbacks: https only (redirects
// too), the trust store from SSL_CERT_FILE / SSL_CERT_DIR when set, the proxy
// variables as libcurl reads them, bounded connect time and stall time.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace morva_shell::updater::http {

struct Options {
  long connect_timeout_s = 10;
  long total_timeout_s = 0;  // 0: none
  long low_speed_bytes = 1024;
  long low_speed_time_s = 30;
  long max_redirects = 3;
};

struct Sink {
  // Called once before the first chunk (or at the end for an empty body)
  // with the final response's length when it is known.
  std::function<std::expected<void, std::string>(std::optional<std::uint64_t>)> on_start;
  std::function<std::expected<void, std::string>(std::string_view)> on_chunk;
};

// Errors carry the callbacks' own texts, or libcurl's description.
[[nodiscard]] std::expected<void, std::string> get(const std::string& url, const Options& options,
                                                   const Sink& sink);

[[nodiscard]] bool is_https(std::string_view url) noexcept;

}  // namespace morva_shell::updater::http
