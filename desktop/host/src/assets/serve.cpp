/*
 * Answers the shell's asset requests from the embedded table. serve_url keeps only URLs under the
 * app origin. serve_path normalises the path and tries the exact asset, then "<path>.html", then
 * "<path>/index.html", and finally "/index.html". content_type_for names the result by its leading
 * bytes, or else by the requested extension. Success and error answers carry the same two headers
 * in the same order. HTML bodies pass through utf8_lossy, while every other type keeps its raw
 * bytes.
 */
#include "assets/serve.hpp"

#include <array>
#include <optional>

#include "morva_runner/log/log.hpp"
#include "morva_runner/util/text.hpp"

namespace morva_desktop::assets {
namespace {

constexpr std::string_view log_target = "morva_desktop::assets";
constexpr std::string_view html_type = "text/html";

// Returns the value of one hex digit in either case, or -1 so that the caller can leave a
// malformed escape as written.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XY" becomes the byte XY; a "%" not followed by two hex digits stays.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Two characters must follow the '%': for "ab%4" at i = 2 the test 4 < 4 fails, so '%' and '4'
    // are copied unchanged. Decoding runs after the query was cut, so "%3F" becomes a literal '?'
    // inside the path.
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = hex_value(in[i + 1]);
      const int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

bool starts_with_at(std::string_view bytes, std::size_t at, std::string_view sig) noexcept {
  // The size test keeps substr in range, so input shorter than at + sig.size() is a non-match
  // rather than an exception.
  return bytes.size() >= at + sig.size() && bytes.substr(at, sig.size()) == sig;
}

using namespace std::string_view_literals;

// Formats recognised by their leading bytes.
std::optional<std::string_view> type_from_signature(std::string_view b) noexcept {
  struct Signature {
    std::size_t at;
    std::string_view bytes;
    std::string_view type;
  };
  static constexpr std::array signatures{
      Signature{0, "\x89PNG\r\n\x1a\n"sv, "image/png"sv},
      Signature{0, "\xff\xd8\xff"sv, "image/jpeg"sv},
      Signature{0, "GIF87a"sv, "image/gif"sv},
      Signature{0, "GIF89a"sv, "image/gif"sv},
      Signature{0, "II*\0"sv, "image/tiff"sv},
      Signature{0, "MM\0*"sv, "image/tiff"sv},
      Signature{0, "\0\0\1\0"sv, "image/vnd.microsoft.icon"sv},
      Signature{0, "wOFF"sv, "font/woff"sv},
      Signature{0, "wOF2"sv, "font/woff2"sv},
      Signature{0, "\0\1\0\0\0"sv, "font/ttf"sv},
      Signature{0, "OTTO"sv, "font/otf"sv},
      Signature{0, "\0asm"sv, "application/wasm"sv},
      Signature{0, "%PDF-"sv, "application/pdf"sv},
      Signature{0, "PK\3\4"sv, "application/zip"sv},
      Signature{0, "\x1f\x8b"sv, "application/gzip"sv},
      Signature{0, "OggS"sv, "audio/ogg"sv},
      Signature{0, "fLaC"sv, "audio/x-flac"sv},
      Signature{0, "ID3"sv, "audio/mpeg"sv},
      Signature{0, "\x1a\x45\xdf\xa3"sv, "video/webm"sv},
  };
  for (const auto& s : signatures) {
    if (starts_with_at(b, s.at, s.bytes)) return s.type;
  }
  // These containers share one opening tag, so the tag at offset 8 picks the type. A RIFF file
  // with any other tag falls through to the later checks.
  if (starts_with_at(b, 0, "RIFF")) {
    if (starts_with_at(b, 8, "WEBP")) return "image/webp";
    if (starts_with_at(b, 8, "WAVE")) return "audio/x-wav";
    if (starts_with_at(b, 8, "AVI ")) return "video/x-msvideo";
  }
  // The brand occupies bytes 8..11, hence the 12-byte minimum. Any brand not listed here is named
  // video/mp4.
  if (starts_with_at(b, 4, "ftyp") && b.size() >= 12) {
    const auto brand = b.substr(8, 4);
    if (brand == "avif" || brand == "avis") return "image/avif";
    if (brand == "heic" || brand == "heix" || brand == "mif1") return "image/heif";
    if (brand == "qt  ") return "video/quicktime";
    if (brand.starts_with("M4A")) return "audio/mp4";
    return "video/mp4";
  }
  // "BM" alone is too common at the start of text; the reserved words are zero.
  if (starts_with_at(b, 0, "BM") && b.size() >= 14 && b.substr(6, 4) == "\0\0\0\0"sv) {
    return "image/bmp";
  }
  return std::nullopt;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The extension of the path's last segment; a leading dot starts no extension.
std::string_view extension(std::string_view path) noexcept {
  // Only the part after the last '/' is inspected, so "v1.2/readme" has no extension while
  // "a.tar.gz" yields "gz". ".env" yields none because its dot sits at index 0.
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::string_view type_from_extension(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> types{{
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
      {"bin", "application/octet-stream"},
  }};
  // Matching is case-insensitive, so "APP.JS" lowers to "js" and yields text/javascript. A missing
  // or unlisted extension falls through to text/html, so extensionless routes are served as pages.
  const auto ext = ascii_lower(extension(path));
  for (const auto& [e, type] : types) {
    if (e == ext) return type;
  }
  return html_type;
}

// Called only when even "/index.html" is absent; the message becomes the plain-text body under
// status 500.
AssetResponse error_response(std::string_view origin, std::string message) {
  AssetResponse r;
  r.status = 500;
  r.content_type = "text/plain";
  r.headers = {{"Access-Control-Allow-Origin", std::string(origin)},
               {"Content-Type", r.content_type}};
  r.body = std::move(message);
  return r;
}

}  // namespace

std::string content_type_for(std::string_view bytes, std::string_view requested_path) {
  // SVG is text, so only its extension can tell it.
  if (ascii_lower(extension(requested_path)) != "svg") {
    if (auto type = type_from_signature(bytes)) return std::string(*type);
  }
  return std::string(type_from_extension(requested_path));
}

AssetResponse serve_path(const AssetTable& table, std::string_view raw, std::string_view origin) {
  // Query and fragment are dropped and one trailing slash is removed, so "/docs/?tab=1" becomes
  // "/docs".
  raw = raw.substr(0, raw.find_first_of("?#"));
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = morva_runner::util::utf8_lossy(percent_decode(raw));
  // An empty path, which is also what "/" reduces to, means the default document. Otherwise one
  // leading slash is stripped, so that each lookup below adds exactly one.
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  // For "about" the lookups are "/about", then "/about.html", then "/about/index.html", then
  // "/index.html" whatever was asked.
  std::optional<std::string> bytes = table.get("/" + path);
  if (!bytes) {
    morva_runner::log::debug(log_target, "Asset `{}` not found; fallback to {}.html", path, path);
    bytes = table.get("/" + path + ".html");
  }
  if (!bytes) {
    morva_runner::log::debug(log_target, "Asset `{}` not found; fallback to {}/index.html", path,
                             path);
    bytes = table.get("/" + path + "/index.html");
  }
  if (!bytes) {
    morva_runner::log::debug(log_target, "Asset `{}` not found; fallback to index.html", path);
    bytes = table.get("/index.html");
  }
  if (!bytes) return error_response(origin, "failed to find asset index.html");

  AssetResponse r;
  // The type comes from the requested path, not from the key that matched. For example, "about"
  // served from "/about.html" has no extension and gets text/html from the extension table's
  // default.
  r.content_type = content_type_for(*bytes, path);
  r.headers = {{"Access-Control-Allow-Origin", std::string(origin)},
               {"Content-Type", r.content_type}};
  r.body = r.content_type == html_type ? morva_runner::util::utf8_lossy(*bytes) : std::move(*bytes);
  return r;
}

AssetResponse serve_url(const AssetTable& table, std::string_view url, std::string_view origin) {
  const auto end = url.find_first_of("?#");
  const auto base = url.substr(0, end);
  if (base.starts_with(origin)) {
    const auto rest = base.substr(origin.size());
    if (rest.empty() || rest.front() == '/') return serve_path(table, rest, origin);
  }
  return serve_path(table, "", origin);
}

}  // namespace morva_desktop::assets
