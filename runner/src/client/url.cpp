#include "morva_runner/client/url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>

namespace morva_runner::client {
namespace {

namespace urls = boost::urls;

bool is_special(urls::scheme id) {
  return id == urls::scheme::http || id == urls::scheme::https || id == urls::scheme::ws ||
         id == urls::scheme::wss || id == urls::scheme::ftp || id == urls::scheme::file;
}

// Browsers drop leading and trailing C0 controls and spaces, and every tab
// and line break inside.
std::string strip(std::string_view in) {
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!in.empty() && is_c0_or_space(in.front())) in.remove_prefix(1);
  while (!in.empty() && is_c0_or_space(in.back())) in.remove_suffix(1);
  std::string out;
  out.reserve(in.size());
  for (char c : in)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

// Browsers percent-encode what RFC 3986 forbids after the authority (spaces,
// quotes, braces, non-ASCII bytes, a "%" without two hex digits) instead of
// refusing the address.
std::string encode_lenient(const std::string& s) {
  std::size_t start = 0;
  const auto colon = s.find(':');
  if (colon != std::string::npos && s.compare(colon + 1, 2, "//") == 0) {
    start = s.find_first_of("/?#", colon + 3);
    if (start == std::string::npos) return s;
  }
  std::string out = s.substr(0, start);
  for (std::size_t i = start; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const bool escape_ok =
        c == '%' && i + 2 < s.size() && std::isxdigit(s[i + 1]) && std::isxdigit(s[i + 2]);
    if (c <= 0x20 || c >= 0x7F || (c == '%' && !escape_ok) ||
        std::string_view("\"<>`{}|\\^[]").find(static_cast<char>(c)) != std::string_view::npos) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::expected<urls::url, std::string> parse(std::string_view text) {
  const std::string cleaned = encode_lenient(strip(text));
  auto parsed = urls::parse_uri(cleaned);
  if (!parsed) {
    const auto colon = cleaned.find(':');
    const bool has_scheme = colon != std::string::npos && colon > 0 &&
                            std::isalpha(static_cast<unsigned char>(cleaned[0])) &&
                            cleaned.find_first_of("/?#") > colon;
    if (!has_scheme) return std::unexpected("relative URL without a base");
    return std::unexpected(parsed.error().message());
  }
  urls::url u(*parsed);
  if (u.scheme_id() != urls::scheme::unknown) u.set_scheme_id(u.scheme_id());
  if (is_special(u.scheme_id()) && u.scheme_id() != urls::scheme::file) {
    if (!u.has_authority() || u.encoded_host().empty()) return std::unexpected("empty host");
    if (u.has_port() && (u.port().empty() || u.port().size() > 5 || std::stoul(u.port()) > 65535))
      return std::unexpected("invalid port number");
    if (u.host_type() == urls::host_type::name) u.set_host(lower(u.host()));
  }
  return u;
}

}  // namespace

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::expected<std::string, std::string> url_with_token(std::string_view url,
                                                       std::string_view token) {
  try {
    auto u = parse(url);
    if (!u) return std::unexpected(u.error());
    std::string query(u->encoded_query());
    if (!query.empty()) query += '&';
    query += "token=" + form_urlencode(token);
    u->set_encoded_query(query);
    return std::string(u->buffer());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<WsTarget, std::string> dial_target(std::string_view url) {
  try {
    auto parsed = urls::parse_uri(url);
    if (!parsed) return std::unexpected(parsed.error().message());
    const urls::url_view u = *parsed;
    WsTarget t;
    if (u.scheme_id() == urls::scheme::wss) {
      t.tls = true;
    } else if (u.scheme_id() != urls::scheme::ws) {
      return std::unexpected("URL scheme not supported");
    }
    t.host = u.host_type() == urls::host_type::ipv6 ? u.host_ipv6_address().to_string()
                                                    : std::string(u.host_address());
    const std::string default_port = t.tls ? "443" : "80";
    t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : default_port;
    t.host_header = std::string(u.encoded_host_and_port());
    if (t.port == default_port) t.host_header = std::string(u.encoded_host());
    t.target = std::string(u.encoded_target());
    if (t.target.empty() || t.target.front() != '/') t.target.insert(0, "/");
    return t;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace morva_runner::client
