/*
 * Parses an absolute URL into a Url record (scheme, credentials, host, port, path, query,
 * fragment) with the URL Standard's state machine, and serializes it back with Url::text. parse
 * checks UTF-8 and strips control bytes, then Parser feeds the text to step one byte at a time and
 * finishes with kEof. Each state appends to the shared buffer_, and it can move p_ back so that a
 * byte is read again in the next state. Host text goes through parse_host, which takes the IPv6,
 * opaque, IPv4 or domain route, the domain route using ICU's UTS #46 mapping. url_with_token and
 * dial_target build on parse: the first appends a token query pair and reserializes, the second
 * splits a ws or wss URL into what a connection needs.
 */
#include "morva_runner/client/url.hpp"

#include <fmt/format.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "morva_runner/util/utf8.hpp"

// The URL Standard's basic parser for an absolute URL (no base, no state
// override), byte by byte: every delimiter is ASCII, and a UTF-8 sequence
// percent-encodes the same whether taken as a code point or as its bytes.
// The authority is split by the Standard's own states, so that no
// authority can end up naming another host than a browser would dial.

namespace morva_runner::client {
namespace {

// Error texts carried through std::expected; parse copies them into std::string for its callers.
constexpr std::string_view kNoBase = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
constexpr std::string_view kInvalidDomain = "invalid international domain name";
constexpr std::string_view kNotUtf8 = "URL is not valid UTF-8";

// Passed to step once the input is used up and returned by lookahead past the end; being negative,
// it equals no byte value.
constexpr int kEof = -1;

bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_hex(int c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  // Valid only after is_hex: OR-ing 0x20 folds 'A'..'F' to lower case, so 'C' gives 'c' - 'a' + 10
  // = 12.
  return (c | 0x20) - 'a' + 10;
}
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}
std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](char c) { return lower(c); });
  return out;
}
// Only bytes 1..0x7F can match, so kEof, NUL and the bytes of multi-byte UTF-8 never do; this is
// why is_forbidden_host tests c == 0 on its own.
bool contains(std::string_view set, int c) {
  return c > 0 && c < 0x80 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

// The percent-encode sets, each a superset of the one before it.
bool in_c0_control_set(int c) {
  // Everything below space or above '~' is encoded, which covers DEL and each byte of a multi-byte
  // UTF-8 sequence.
  return c < 0x20 || c > 0x7E;
}
bool in_fragment_set(int c) {
  return in_c0_control_set(c) || contains(" \"<>`", c);
}
bool in_query_set(int c) {
  return in_c0_control_set(c) || contains(" \"#<>", c);
}
bool in_special_query_set(int c) {
  return in_query_set(c) || c == '\'';
}
bool in_path_set(int c) {
  return in_query_set(c) || contains("?^`{}", c);
}
bool in_userinfo_set(int c) {
  return in_path_set(c) || contains("/:;=@[\\]|", c);
}

// Writes c as "%XX" with upper-case hex when the set holds it, otherwise as the raw byte; byte
// 0xC3 becomes "%C3" under any set.
void append_encoded(std::string& out, int c, bool (*in_set)(int)) {
  if (in_set(c)) {
    out += fmt::format("%{:02X}", c);
  } else {
    out += static_cast<char>(c);
  }
}

bool is_forbidden_host(int c) {
  return c == 0 || contains("\t\n\r #/:<>?@[\\]^|", c);
}
bool is_forbidden_domain(int c) {
  // Domains also reject every ASCII control, '%' and DEL, which the opaque host route lets through
  // encoded.
  return is_forbidden_host(c) || (c >= 0 && c <= 0x1F) || c == '%' || c == 0x7F;
}

// A port equal to the value returned here is dropped while parsing, so the serialized URL never
// spells out a default port.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}
bool is_special(std::string_view scheme) {
  return scheme == "file" || default_port(scheme).has_value();
}

// Always returns at least one part: "a.b." gives "a", "b", "", and "" gives a single empty part,
// so callers can take back() without a check.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// A number of a dotted IPv4 address: decimal, "0x" hex or "0" octal; large
// values saturate (they fail the range checks anyway).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // "0x" alone leaves no digits and parses as 0, while a single "0" stays decimal; "08" fails as
  // octal.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // 2^40 is far above the largest legal part (2^32 - 1), so saturating keeps an oversized value
  // out of range without overflowing.
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (const char c : s) {
    // hex_value serves all three radices because decimal and octal digits map to the same values.
    const bool ok = radix == 16 ? is_hex(c) : radix == 10 ? is_digit(c) : c >= '0' && c <= '7';
    if (!ok) return std::nullopt;
    value = std::min(
        kCap, value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(hex_value(c)));
  }
  return value;
}

// A host whose last label is a number must be an IPv4 address.
bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  // A trailing dot is ignored, so "1.2.3.4." tests "4", but a host of just "." has no number to
  // test.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && std::ranges::all_of(last, [](char c) { return is_digit(c); })) return true;
  // Otherwise the label must still read as an IPv4 number such as "0x1f" or "07"; "a.08" fails
  // octal and stays a domain.
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // Five or more parts can never be an address.
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  const std::size_t count = numbers.size();
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills all remaining bytes and must be below 2^(8*(5-count)). For "1.2.65535",
  // count is 3, the limit is 2^16, and the result is (1<<24) + (2<<16) + 65535, which is
  // 1.2.255.255.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

using Ipv6 = std::array<std::uint16_t, 8>;

// Reads the text between the brackets into eight 16-bit pieces; compress records the piece index
// after "::", and at the end the pieces written after it are moved to the tail.
std::optional<Ipv6> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  // A leading colon is only allowed as part of "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" makes the address ambiguous.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits make a piece; a fifth is still pending at the separator check below
    // and fails it.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // Embedded IPv4: the digits just read are reread as decimal, and the four numbers need two
    // free pieces, so piece may be at most 6.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        if (numbers_seen > 0) {
          if (at(p) != '.' || numbers_seen >= 4) return std::nullopt;
          ++p;
        }
        if (!is_digit(at(p))) return std::nullopt;
        std::optional<unsigned> v4;
        while (is_digit(at(p))) {
          const auto n = static_cast<unsigned>(at(p) - '0');
          if (!v4) {
            v4 = n;
          } else if (*v4 == 0) {
            return std::nullopt;
          } else {
            *v4 = *v4 * 10 + n;
          }
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end leaves a piece missing.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // For "1::2", piece 0 holds 1, compress is 2, and 2 lands in piece 2 with piece at 3; one swap
    // moves it to piece 7, giving 1:0:0:0:0:0:0:2.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// Lower-case hex pieces, the first longest run of two or more zero pieces
// written as "::".
std::string serialize_ipv6(const Ipv6& a) {
  // best starts at 1, so only runs of two or more zero pieces count, and the strict > keeps the
  // first of equal runs; 1:0:0:2:0:0:0:3 compresses the run at index 4 and prints "1:0:0:2::3".
  std::optional<std::size_t> compress;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out;
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    // Skips the rest of the compressed zero run.
    if (ignore_zero && a[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // Mid-address, the previous piece already wrote one ':', so one more makes "::"; a run at
      // the end gives "1::".
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    out += fmt::format("{:x}", a[i]);
    if (i != 7) out += ':';
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only a '%' followed by two hex digits is decoded; "%4" or "%zz" is kept literally.
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Labels are compared case-insensitively, so "XN--" also sends the name through UTS #46.
bool has_punycode_label(std::string_view domain) {
  return std::ranges::any_of(
      split_dots(domain), [](std::string_view label) { return lower(label).starts_with("xn--"); });
}

bool has_forbidden_domain(std::string_view s) {
  return std::ranges::any_of(
      s, [](char c) { return is_forbidden_domain(static_cast<unsigned char>(c)); });
}

// UTS #46 as the Standard sets it: non-transitional, bidi and joiner
// checks on, hyphen and DNS length checks off.
std::expected<std::string, std::string_view> uts46_to_ascii(const std::string& domain) {
  UErrorCode err = U_ZERO_ERROR;
  const std::unique_ptr<UIDNA, void (*)(UIDNA*)> idna(
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII,
                      &err),
      uidna_close);
  if (U_FAILURE(err) || !idna) return std::unexpected(kInvalidDomain);
  // The Standard's settings switch off the length and hyphen checks, so these error bits are
  // masked out before deciding failure.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // A first guess at the output size; on U_BUFFER_OVERFLOW_ERROR, n is the length needed and the
  // second attempt gets that plus one.
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    err = U_ZERO_ERROR;
    const int32_t n =
        uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                               out.data(), static_cast<int32_t>(out.size()), &info, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(n) + 1);
      continue;
    }
    if (U_FAILURE(err) || (info.errors & ~kIgnored) != 0) return std::unexpected(kInvalidDomain);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  // Reached only when both attempts overflowed.
  return std::unexpected(kInvalidDomain);
}

// An ASCII name without punycode labels only needs case-folding.
std::expected<std::string, std::string_view> domain_to_ascii(const std::string& domain) {
  // Checked on the input and again on the result, since the mapping can yield characters the input
  // did not contain.
  if (has_forbidden_domain(domain)) return std::unexpected(kInvalidDomainCharacter);
  const bool ascii =
      std::ranges::all_of(domain, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string result;
  if (ascii && !has_punycode_label(domain)) {
    result = lower(domain);
  } else {
    auto mapped = uts46_to_ascii(domain);
    if (!mapped) return mapped;
    result = std::move(*mapped);
  }
  if (result.empty()) return std::unexpected(kInvalidDomain);
  if (has_forbidden_domain(result)) return std::unexpected(kInvalidDomainCharacter);
  return result;
}

struct Host {
  std::string text;  // as serialized: an IPv6 address in brackets
  bool ipv6 = false;
};

std::expected<Host, std::string_view> parse_host(std::string_view in, bool opaque) {
  if (!in.empty() && in.front() == '[') {
    // "[" alone is too short, and "[]" reaches parse_ipv6 with no pieces and fails there.
    if (in.size() < 2 || in.back() != ']') return std::unexpected(kInvalidIpv6);
    const auto address = parse_ipv6(in.substr(1, in.size() - 2));
    if (!address) return std::unexpected(kInvalidIpv6);
    return Host{"[" + serialize_ipv6(*address) + "]", true};
  }
  if (opaque) {
    std::string out;
    for (const char c : in) {
      const int b = static_cast<unsigned char>(c);
      if (is_forbidden_host(b)) return std::unexpected(kInvalidDomainCharacter);
      // Opaque hosts (non-special schemes) keep their bytes, with only controls and non-ASCII
      // percent-encoded.
      append_encoded(out, b, in_c0_control_set);
    }
    return Host{std::move(out)};
  }
  // Decoding comes first, so "%41" is folded like "A"; it can also produce bytes that are not
  // valid UTF-8, hence the check that follows.
  const std::string domain = percent_decode(in);
  if (!util::is_valid_utf8(domain)) return std::unexpected(kInvalidDomain);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(ascii.error());
  if (ends_in_number(*ascii)) {
    const auto address = parse_ipv4(*ascii);
    if (!address) return std::unexpected(kInvalidIpv4);
    return Host{serialize_ipv4(*address)};
  }
  return Host{std::move(*ascii)};
}

bool is_single_dot(std::string_view seg) {
  // Dot segments are recognized in percent-encoded form too, as "%2E" or "%2e".
  return seg == "." || lower(seg) == "%2e";
}

bool is_double_dot(std::string_view seg) {
  const auto l = lower(seg);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

bool is_drive_letter(std::string_view s) {
  // Matches "C:" and "c|"; the path state rewrites the second form to a colon.
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// Path segments are stored already percent-encoded; opaque_path is set only for a non-special
// scheme not followed by '/', as in "mailto:x".
struct Url {
  std::string scheme, username, password;
  std::optional<Host> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> opaque_path;
  std::vector<std::string> path;
  std::optional<std::string> query, fragment;

  [[nodiscard]] bool special() const { return is_special(scheme); }

  [[nodiscard]] std::string path_text() const {
    if (opaque_path) return *opaque_path;
    std::string out;
    // Without a host, a path whose first segment is empty would print as "//", which would be
    // reread as an authority; path {"", "x"} therefore prints as "/.//x".
    if (!host && path.size() > 1 && path[0].empty()) out += "/.";
    for (const auto& seg : path) out += "/" + seg;
    return out;
  }

  [[nodiscard]] std::string text() const {
    std::string out = scheme + ":";
    if (host) {
      out += "//";
      // The '@' is written only when credentials exist, and the ':' only with a non-empty
      // password.
      if (!username.empty() || !password.empty()) {
        out += username;
        if (!password.empty()) out += ":" + password;
        out += "@";
      }
      out += host->text;
      if (port) out += fmt::format(":{}", *port);
    }
    out += path_text();
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
  }
};

// Leading and trailing C0 controls and spaces are dropped, and every tab
// and line break inside.
std::string strip(std::string_view in) {
  // Every byte up to 0x20 counts, so NUL through space are all trimmed at the ends.
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!in.empty() && is_c0_or_space(in.front())) in.remove_prefix(1);
  while (!in.empty() && is_c0_or_space(in.back())) in.remove_suffix(1);
  std::string out;
  out.reserve(in.size());
  for (const char c : in)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

enum class State {
  scheme_start,
  scheme,
  special_authority_slashes,
  special_authority_ignore_slashes,
  path_or_authority,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// step can move p_ back (--p_) so that run's ++p_ feeds the same byte to the new state, or forward
// (++p_) to take a lookahead byte as used.
class Parser {
 public:
  explicit Parser(std::string input) : in_(std::move(input)) {}

  std::expected<Url, std::string_view> run() {
    const auto end = static_cast<std::ptrdiff_t>(in_.size());
    // A step at kEof that moves p_ back keeps the loop going, so the next state also sees kEof;
    // url_ is returned only after a step at the end leaves p_ there.
    for (p_ = 0;; ++p_) {
      if (auto step = this->step(p_ < end ? static_cast<unsigned char>(in_[p_]) : kEof); !step)
        return std::unexpected(step.error());
      if (p_ >= end) return std::move(url_);
    }
  }

 private:
  [[nodiscard]] int next() const {
    const auto i = static_cast<std::size_t>(p_ + 1);
    return i < in_.size() ? static_cast<unsigned char>(in_[i]) : kEof;
  }

  [[nodiscard]] bool ends_authority(int c) const {
    return c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\');
  }

  [[nodiscard]] bool is_slash(int c) const { return c == '/' || (special_ && c == '\\'); }

  std::expected<void, std::string_view> take_host(bool opaque) {
    auto host = parse_host(buffer_, opaque);
    if (!host) return std::unexpected(host.error());
    url_.host = std::move(*host);
    buffer_.clear();
    return {};
  }

  // A file URL whose only segment is a drive letter such as "C:" keeps it through "..".
  void shorten_path() {
    if (url_.scheme == "file" && url_.path.size() == 1 && url_.path[0].size() == 2 &&
        is_alpha(url_.path[0][0]) && url_.path[0][1] == ':')
      return;
    if (!url_.path.empty()) url_.path.pop_back();
  }

  // Other values, such as kEof or a slash, leave the state unchanged.
  void start_query_or_fragment(int c) {
    if (c == '?') {
      url_.query.emplace();
      state_ = State::query;
    } else if (c == '#') {
      url_.fragment.emplace();
      state_ = State::fragment;
    }
  }

  std::expected<void, std::string_view> step(int c) {
    switch (state_) {
      case State::scheme_start:
        if (!is_alpha(c)) return std::unexpected(kNoBase);
        buffer_ += lower(static_cast<char>(c));
        state_ = State::scheme;
        break;
      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_ += lower(static_cast<char>(c));
        } else if (c == ':') {
          url_.scheme = std::move(buffer_);
          buffer_.clear();
          special_ = url_.special();
          if (url_.scheme == "file") {
            state_ = State::file;
          } else if (special_) {
            state_ = State::special_authority_slashes;
          } else if (next() == '/') {
            state_ = State::path_or_authority;
            ++p_;
          } else {
            url_.opaque_path.emplace();
            state_ = State::opaque_path;
          }
        } else {
          return std::unexpected(kNoBase);
        }
        break;
      case State::special_authority_slashes:
        state_ = State::special_authority_ignore_slashes;
        // "http:/x" and "http:x" still reach the authority; --p_ makes the byte be read again.
        if (c == '/' && next() == '/') {
          ++p_;
        } else {
          --p_;
        }
        break;
      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state_ = State::authority;
          --p_;
        }
        break;
      case State::path_or_authority:
        if (c == '/') {
          state_ = State::authority;
        } else {
          state_ = State::path;
          --p_;
        }
        break;
      case State::authority:
        if (c == '@') {
          // Each later '@' means the one before belonged to the userinfo, so it is restored as
          // "%40": "a@b@c" gives username "a%40b" and host "c".
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (const char b : buffer_) {
            // The first ':' across all chunks separates username from password; later colons are
            // encoded into the password as "%3A".
            if (b == ':' && !password_seen_) {
              password_seen_ = true;
              continue;
            }
            append_encoded(password_seen_ ? url_.password : url_.username,
                           static_cast<unsigned char>(b), in_userinfo_set);
          }
          buffer_.clear();
        } else if (ends_authority(c)) {
          if (at_sign_seen_ && buffer_.empty()) return std::unexpected(kEmptyHost);
          p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::host;
        } else {
          buffer_ += static_cast<char>(c);
        }
        break;
      case State::host:
        // A colon inside brackets belongs to the IPv6 address.
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return std::unexpected(kEmptyHost);
          if (auto ok = take_host(!special_); !ok) return ok;
          state_ = State::port;
        } else if (ends_authority(c)) {
          --p_;
          if (special_ && buffer_.empty()) return std::unexpected(kEmptyHost);
          if (auto ok = take_host(!special_); !ok) return ok;
          state_ = State::path_start;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_ += static_cast<char>(c);
        }
        break;
      case State::port:
        if (is_digit(c)) {
          buffer_ += static_cast<char>(c);
        } else if (ends_authority(c)) {
          if (!buffer_.empty()) {
            unsigned long port = 0;
            for (const char d : buffer_)
              port = std::min(port * 10 + static_cast<unsigned long>(d - '0'), 100000UL);
            if (port > 65535) return std::unexpected(kInvalidPort);
            url_.port = static_cast<std::uint16_t>(port);
            if (url_.port == default_port(url_.scheme)) url_.port.reset();
            buffer_.clear();
          }
          state_ = State::path_start;
          --p_;
        } else {
          return std::unexpected(kInvalidPort);
        }
        break;
      case State::file:
        // File URLs always carry a host, which is empty unless file_host supplies one.
        url_.host = Host{};
        if (c == '/' || c == '\\') {
          state_ = State::file_slash;
        } else {
          state_ = State::path;
          --p_;
        }
        break;
      case State::file_slash:
        if (c == '/' || c == '\\') {
          state_ = State::file_host;
        } else {
          state_ = State::path;
          --p_;
        }
        break;
      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p_;
          if (is_drive_letter(buffer_)) {
            state_ = State::path;  // the buffer starts the path
          } else {
            if (!buffer_.empty()) {
              if (auto ok = take_host(false); !ok) return ok;
              // "localhost" means the local machine and serializes as an empty host.
              if (url_.host->text == "localhost") url_.host = Host{};
            }
            state_ = State::path_start;
          }
        } else {
          buffer_ += static_cast<char>(c);
        }
        break;
      case State::path_start:
        // Special paths take a leading slash here; a non-special URL may go straight to a query or
        // fragment, and at kEof it keeps an empty path.
        if (special_) {
          state_ = State::path;
          if (c != '/' && c != '\\') --p_;
        } else if (c == '?' || c == '#') {
          start_query_or_fragment(c);
        } else if (c != kEof) {
          state_ = State::path;
          if (c != '/') --p_;
        }
        break;
      case State::path:
        if (c == kEof || is_slash(c) || c == '?' || c == '#') {
          // ".." pops a segment; if no slash ended it, an empty segment is pushed, so "/a/b/.."
          // serializes as "/a/".
          if (is_double_dot(buffer_)) {
            shorten_path();
            if (!is_slash(c)) url_.path.emplace_back();
          } else if (is_single_dot(buffer_)) {
            if (!is_slash(c)) url_.path.emplace_back();
          } else {
            // A drive letter as the first segment of a file path is normalized, so "C|" becomes
            // "C:".
            if (url_.scheme == "file" && url_.path.empty() && is_drive_letter(buffer_))
              buffer_[1] = ':';
            url_.path.push_back(buffer_);
          }
          buffer_.clear();
          start_query_or_fragment(c);
        } else {
          append_encoded(buffer_, c, in_path_set);
        }
        break;
      case State::opaque_path:
        if (c == '?' || c == '#') {
          start_query_or_fragment(c);
        } else if (c != kEof) {
          append_encoded(*url_.opaque_path, c, in_c0_control_set);
        }
        break;
      case State::query:
        if (c == '#') {
          start_query_or_fragment(c);
        } else if (c != kEof) {
          // Special schemes also encode the apostrophe in queries.
          append_encoded(*url_.query, c, special_ ? in_special_query_set : in_query_set);
        }
        break;
      case State::fragment:
        // The fragment takes everything to the end, including further '#' characters, which are
        // not in the fragment set.
        if (c != kEof) append_encoded(*url_.fragment, c, in_fragment_set);
        break;
    }
    return {};
  }

  std::string in_;
  std::ptrdiff_t p_ = 0;
  State state_ = State::scheme_start;
  Url url_;
  // Text pending in the current state; cleared whenever a state stores it into url_.
  std::string buffer_;
  bool special_ = false;
  // Authority flags, valid for one parse; a Parser is used once.
  bool at_sign_seen_ = false;
  bool password_seen_ = false;
  bool inside_brackets_ = false;
};

std::expected<Url, std::string> parse(std::string_view text) {
  // UTF-8 is checked on the raw text, before strip drops any bytes.
  if (!util::is_valid_utf8(text)) return std::unexpected(std::string(kNotUtf8));
  auto url = Parser(strip(text)).run();
  if (!url) return std::unexpected(std::string(url.error()));
  return std::move(*url);
}

}  // namespace

// Form encoding per byte: the unreserved set stays, a space becomes '+', everything else becomes
// "%XX"; "a b&c" gives "a+b%26c".
std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const unsigned char c : text) {
    if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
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
  auto u = parse(url);
  if (!u) return std::unexpected(u.error());
  std::string query = u->query.value_or("");
  // A query that is present but empty, as in "...?", gets no '&' before the token.
  if (!query.empty()) query += '&';
  query += "token=" + form_urlencode(token);
  u->query = std::move(query);
  return u->text();
}

// Only ws and wss pass, and as special schemes they always come out of parse with a host, so the
// dereference below is backed by parsing.
std::expected<WsTarget, std::string> dial_target(std::string_view url) {
  auto u = parse(url);
  if (!u) return std::unexpected(u.error());
  WsTarget t;
  if (u->scheme == "wss") {
    t.tls = true;
  } else if (u->scheme != "ws") {
    return std::unexpected("URL scheme not supported");
  }
  const std::string& host = u->host->text;
  // The resolver gets an IPv6 address without brackets, while the Host header keeps them.
  t.host = u->host->ipv6 ? host.substr(1, host.size() - 2) : host;
  // A missing port means the default was given or implied, so it is restored here from the scheme.
  t.port = std::to_string(u->port.value_or(t.tls ? 443 : 80));
  t.host_header = host;
  // The Host header names the port only when it was not the scheme's default.
  if (u->port) t.host_header += ":" + t.port;
  // The request target is path plus query; the fragment is never sent.
  t.target = u->path_text();
  if (u->query) t.target += "?" + *u->query;
  return t;
}

}  // namespace morva_runner::client
