#include "morva_runner/client/url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <optional>
#include <vector>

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

bool is_special_name(std::string_view scheme) {
  std::string lowered(scheme);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view name : {"ws", "wss", "http", "https", "ftp", "file"})
    if (lowered == name) return true;
  return false;
}

// The scheme's end (the ":"), or npos when the text does not start with one.
std::size_t scheme_end(std::string_view s) {
  const auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(s[0])))
    return std::string_view::npos;
  for (std::size_t i = 1; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::string_view::npos;
  }
  return colon;
}

// Percent-encodes the bytes of `s` for which `escape` holds.
template <class Escape>
std::string encode_set(std::string_view s, Escape escape) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (escape(c, i)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool outside_printable(unsigned char c) {
  return c <= 0x20 || c >= 0x7F;
}

// Browsers percent-encode what RFC 3986 forbids in a path (spaces, quotes,
// braces, non-ASCII bytes, a "%" without two hex digits) instead of
// refusing the address.
std::string encode_path(std::string_view s) {
  return encode_set(s, [s](unsigned char c, std::size_t i) {
    const bool escape_ok = c == '%' && i + 2 < s.size() &&
                           std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                           std::isxdigit(static_cast<unsigned char>(s[i + 2]));
    return outside_printable(c) || (c == '%' && !escape_ok) ||
           std::string_view("\"<>`{}|\\^[]").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// The query percent-encode set of the URL Standard (with "'" for special
// schemes); a "%" is kept as it is.
std::string encode_query(std::string_view s, bool special) {
  return encode_set(s, [special](unsigned char c, std::size_t) {
    return outside_printable(c) || c == '"' || c == '#' || c == '<' || c == '>' ||
           (special && c == '\'');
  });
}

std::string encode_fragment(std::string_view s) {
  return encode_set(s, [](unsigned char c, std::size_t) {
    return outside_printable(c) || c == '"' || c == '<' || c == '>' || c == '`';
  });
}

bool is_dot(std::string_view seg) {
  return seg == "." || seg == "%2e" || seg == "%2E";
}

bool is_double_dot(std::string_view seg) {
  if (seg.size() < 2 || seg.size() > 6) return false;
  std::string lowered(seg);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

// The path with its "." and ".." segments applied, as the URL Standard does
// for special schemes: "/a/./b/../c" is "/a/c", "/.." is "/".
std::string without_dot_segments(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);
  std::vector<std::string_view> segments;
  std::size_t at = 1;
  for (;;) {
    const auto slash = path.find('/', at);
    const auto seg = path.substr(at, slash == std::string_view::npos ? path.npos : slash - at);
    const bool last = slash == std::string_view::npos;
    if (is_double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(seg);
    }
    if (last) break;
    at = slash + 1;
  }
  std::string out;
  for (const auto& seg : segments) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A URL split where the URL Standard splits it: what Boost.URL parses
// (scheme, authority, path), and the query and fragment, kept apart since
// the Standard allows in them what RFC 3986 does not ("%zz").
struct Split {
  std::string head;
  std::optional<std::string> query, fragment;
};

Split split(std::string_view s) {
  Split out;
  if (const auto hash = s.find('#'); hash != std::string_view::npos) {
    out.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  if (const auto q = s.find('?'); q != std::string_view::npos) {
    out.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  out.head = std::string(s);
  return out;
}

struct Parsed {
  std::string head;
  std::optional<std::string> query, fragment;
};

std::expected<Parsed, std::string> parse(std::string_view text) {
  const std::string stripped = strip(text);
  const auto colon = scheme_end(stripped);
  const bool special = colon != std::string::npos && is_special_name(stripped.substr(0, colon));
  Split parts = split(stripped);
  // Special schemes take a backslash for a slash before the query.
  if (special) std::replace(parts.head.begin(), parts.head.end(), '\\', '/');
  std::string head = parts.head;
  if (colon != std::string::npos && head.compare(colon + 1, 2, "//") == 0) {
    const auto path_at = head.find('/', colon + 3);
    if (path_at != std::string::npos)
      head = head.substr(0, path_at) + encode_path(std::string_view(head).substr(path_at));
  } else if (colon != std::string::npos) {
    head = head.substr(0, colon + 1) + encode_path(std::string_view(head).substr(colon + 1));
  }
  auto parsed = urls::parse_uri(head);
  if (!parsed) {
    if (colon == std::string::npos) return std::unexpected("relative URL without a base");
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
  // (Boost.URL would write "/" as "/./" here, so the text is put together.)
  std::string whole(u.buffer());
  if (special && u.has_authority())
    whole = std::string(u.encoded_origin()) + without_dot_segments(u.encoded_path());
  Parsed out{std::move(whole), std::nullopt, std::nullopt};
  if (parts.query) out.query = encode_query(*parts.query, special);
  if (parts.fragment) out.fragment = encode_fragment(*parts.fragment);
  return out;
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
    std::string query = u->query.value_or("");
    if (!query.empty()) query += '&';
    query += "token=" + form_urlencode(token);
    std::string out = u->head;
    out += '?';
    out += query;
    if (u->fragment) out += "#" + *u->fragment;
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<WsTarget, std::string> dial_target(std::string_view url) {
  try {
    const Split parts = split(url);
    auto parsed = urls::parse_uri(parts.head);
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
    t.target = std::string(u.encoded_path());
    if (t.target.empty() || t.target.front() != '/') t.target.insert(0, "/");
    if (parts.query) t.target += "?" + *parts.query;
    return t;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace morva_runner::client
