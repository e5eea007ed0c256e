/*
 * Performs one HTTPS GET with libcurl on the caller's thread and streams the body to a Sink. get
 * sets up an easy handle and points the write callback at a Transfer. The Transfer runs on_start
 * once, after checking for status 200, before passing each chunk to on_chunk. A callback's error
 * text or exception is stored in Transfer::failure and stops libcurl through a short write count,
 * and get reports that text ahead of libcurl's own error. An empty body produces no chunk, so get
 * runs the start step itself after the transfer.
 */
#include "http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <memory>

namespace morva_shell::updater::http {
namespace {

// Thread-safe static initialisation runs curl_global_init once. A failure is cached and not
// retried.
bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

struct EasyDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};

struct Transfer {
  CURL* handle = nullptr;
  const Sink* sink = nullptr;
  bool started = false;
  std::string failure;  // set by a callback that stopped the transfer

  // Idempotent through started. FAILONERROR already fails statuses of 400 and above, and this step
  // also rejects any other non-200 answer, such as 204. A length of -1 means unknown and becomes
  // nullopt.
  bool start() {
    if (started) return true;
    started = true;
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      failure = fmt::format("the server answered with status {}", status);
      return false;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> known;
    if (length >= 0) known = static_cast<std::uint64_t>(length);
    return keep(sink->on_start(known));
  }

  // Records a callback's error text as the failure and reports whether the transfer may go on.
  bool keep(const std::expected<void, std::string>& r) {
    if (!r) failure = r.error();
    return r.has_value();
  }
};

// Runs a callback step; a throw becomes the transfer's failure.
template <class F>
bool guarded(Transfer& t, F&& step) noexcept {
  // Keeps exceptions out of libcurl's frames and turns them into failure text.
  try {
    return step();
  } catch (const std::exception& e) {
    t.failure = e.what();
  } catch (...) {
    t.failure = "unknown failure";
  }
  return false;
}

// Runs inside libcurl's C frames: nothing may be thrown through them.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const bool kept = guarded(*t, [&] {
    return t->start() && t->keep(t->sink->on_chunk({data, n}));
  });
  // Any return value other than n makes libcurl abort with a write error, which is why get checks
  // failure before the curl code.
  return kept ? n : 0;
}

// An empty variable counts as unset.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

bool is_https(std::string_view url) noexcept {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  return true;
}

std::expected<void, std::string> get(const std::string& url, const Options& options,
                                     const Sink& sink) {
  if (!is_https(url)) return std::unexpected(fmt::format("not an https address: {}", url));
  if (!curl_ready()) return std::unexpected(std::string("libcurl cannot start"));
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(std::string("libcurl cannot start"));
  CURL* h = easy.get();
  Transfer t{h, &sink, false, {}};
  // Must outlive curl_easy_perform. It is zeroed so that an empty message can be detected after
  // the transfer.
  char errors[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for timeouts, which a multithreaded process needs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
  // Restricts both the first request and every redirect to https.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // Level 2 makes libcurl check that the certificate matches the host name.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_s);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, options.total_timeout_s);
  // Aborts when the rate stays below low_speed_bytes per second for low_speed_time_s seconds; with
  // the defaults, under 1024 B/s for 30 s.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, options.low_speed_time_s);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "morva-updater");
  // libcurl with OpenSSL keeps its built-in bundle path; the variables that
  // OpenSSL itself honours are applied here.
  if (const char* file = env("SSL_CERT_FILE")) curl_easy_setopt(h, CURLOPT_CAINFO, file);
  if (const char* dir = env("SSL_CERT_DIR")) curl_easy_setopt(h, CURLOPT_CAPATH, dir);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  const CURLcode code = curl_easy_perform(h);
  // A callback failure makes perform report only a write error, so the stored text is more
  // precise.
  if (!t.failure.empty()) return std::unexpected(t.failure);
  if (code != CURLE_OK)
    return std::unexpected(std::string(errors[0] ? errors : curl_easy_strerror(code)));
  // Runs the start step for a successful empty body. If chunks already arrived, start returns true
  // at once.
  if (!guarded(t, [&] { return t.start(); })) return std::unexpected(t.failure);
  return {};
}

}  // namespace morva_shell::updater::http
