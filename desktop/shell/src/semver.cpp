/*
 * Parses, prints and orders semantic versions: MAJOR.MINOR.PATCH with optional dot-separated
 * pre-release and build identifiers. parse removes the build part after the first '+' first, then
 * the pre-release part after the first '-' in what remains, and reads the three numbers last. The
 * helpers in the anonymous namespace return bare error texts, and parse wraps each one with the
 * whole input. Ordering compares the numeric triple and then the pre-release identifiers. Build
 * identifiers are kept only for to_string, so two versions that differ only in build compare
 * equivalent.
 */
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <morva_shell/semver.hpp>

namespace morva_shell {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Rejects empty or non-digit text, and leading zeros ("01" fails, "0" passes). from_chars reports
// values past the uint64 range, so "18446744073709551616" fails as too large.
std::expected<std::uint64_t, std::string> numeric(std::string_view part, std::string_view what) {
  if (!all_digits(part))
    return std::unexpected(fmt::format("invalid {} number \"{}\"", what, part));
  if (part.size() > 1 && part[0] == '0')
    return std::unexpected(fmt::format("{} number \"{}\" has a leading zero", what, part));
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size())
    return std::unexpected(fmt::format("{} number \"{}\" is too large", what, part));
  return value;
}

// Splits on every dot. Each piece must be non-empty, so "rc..1", a leading dot or a trailing dot
// all fail. Only pre-release numeric pieces are barred from leading zeros; the build piece "001"
// is accepted.
std::expected<std::vector<std::string>, std::string> identifiers(std::string_view text,
                                                                 bool is_pre) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    auto id = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (id.empty() || !std::all_of(id.begin(), id.end(), identifier_char))
      return std::unexpected(
          fmt::format("invalid {} identifier \"{}\"", is_pre ? "pre-release" : "build", id));
    if (is_pre && id.size() > 1 && id[0] == '0' && all_digits(id))
      return std::unexpected(fmt::format("pre-release identifier \"{}\" has a leading zero", id));
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Numeric identifiers compare by value, and any numeric identifier ranks below an alphanumeric
// one. Alphanumerics compare bytewise, so "9" < "10" but "b9" > "b10".
std::weak_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros
    return a <=> b;
  }
  if (na) return std::weak_ordering::less;
  if (nb) return std::weak_ordering::greater;
  return a <=> b;
}

}  // namespace

std::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
  const auto fail = [&](const std::string& why) {
    return std::unexpected(fmt::format("invalid version \"{}\": {}", text, why));
  };
  SemVer v;
  std::string_view rest = text;
  if (auto plus = rest.find('+'); plus != rest.npos) {
    auto build = identifiers(rest.substr(plus + 1), false);
    if (!build) return fail(build.error());
    v.build = std::move(*build);
    rest = rest.substr(0, plus);
  }
  // The search runs only on the text left after the build part is removed, so "1.0.0+b-5" has no
  // pre-release. The first dash ends the version core, so "1.0.0-rc-1" has the single identifier
  // "rc-1".
  if (auto dash = rest.find('-'); dash != rest.npos) {
    auto pre = identifiers(rest.substr(dash + 1), true);
    if (!pre) return fail(pre.error());
    v.pre = std::move(*pre);
    rest = rest.substr(0, dash);
  }
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  const char* names[] = {"major", "minor", "patch"};
  for (int i = 0; i < 3; ++i) {
    auto dot = rest.find('.');
    if ((i < 2) != (dot != rest.npos)) return fail("expected MAJOR.MINOR.PATCH");
    auto n = numeric(rest.substr(0, dot), names[i]);
    if (!n) return fail(n.error());
    *fields[i] = *n;
    // After the patch field the remaining text is empty, which ends the loop cleanly.
    rest = dot == rest.npos ? std::string_view{} : rest.substr(dot + 1);
  }
  return v;
}

// For a parsed version this reproduces the accepted text, since leading zeros and empty
// identifiers were rejected when it was read.
std::string SemVer::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += "-" + fmt::format("{}", fmt::join(pre, "."));
  if (!build.empty()) out += "+" + fmt::format("{}", fmt::join(build, "."));
  return out;
}

std::weak_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0)
    return c;
  // A release ranks above any of its pre-releases.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::weak_ordering::greater : std::weak_ordering::less;
  // Only the identifiers both lists share are compared pairwise. If they all tie, the longer list
  // ranks higher, so 1.0.0-rc < 1.0.0-rc.1.
  const auto n = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < n; ++i)
    if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  return a.pre.size() <=> b.pre.size();
}

}  // namespace morva_shell
