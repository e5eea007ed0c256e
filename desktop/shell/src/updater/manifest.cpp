/*
 * Reads the updater settings and the update manifest from JSON, and turns updates and download
 * events into JSON. parse requires a version that SemVer accepts and allows optional notes and an
 * optional RFC 3339 pub_date. It then takes the "platforms" entry keyed by update_platform(),
 * whose https url and signature complete the Update. The member helpers return error texts that
 * name where the fault lies. The date check reads fixed offsets in the text and then confirms the
 * calendar day with std::chrono. signed_version extracts the version field from a minisign trusted
 * comment.
 */
#include "manifest.hpp"

#include <fmt/format.h>

#include <chrono>

#include "http.hpp"

namespace morva_shell {
namespace {

using Json = nlohmann::json;

// A missing optional member gives an empty string, so callers cannot tell it from a present "". A
// present member that is not a string is an error even when optional.
std::expected<std::string, std::string> text_member(const Json& obj, const char* key, bool required,
                                                    std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) return std::unexpected(fmt::format("{} has no \"{}\"", where, key));
    return std::string();
  }
  if (!it->is_string())
    return std::unexpected(fmt::format("{}'s \"{}\" is not a text", where, key));
  return it->get<std::string>();
}

// Bounds-checks first, then needs exactly n digits whose value lies in [lo, hi]. For "2026-13",
// reading 2 digits at offset 5 gives 13 > 12, which fails.
bool digits(std::string_view s, std::size_t at, std::size_t n, int lo, int hi) noexcept {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return v >= lo && v <= hi;
}

// Does no checking, so call it only on a range that digits has already accepted.
int number_at(std::string_view s, std::size_t at, std::size_t n) noexcept {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// The day exists in its month of that year (Gregorian leap years).
bool real_day(std::string_view s) noexcept {
  using namespace std::chrono;
  // "2024-02-29" is ok, while "2025-02-29" and "2026-04-31" are not.
  const year_month_day date{year(number_at(s, 0, 4)),
                            month(static_cast<unsigned>(number_at(s, 5, 2))),
                            day(static_cast<unsigned>(number_at(s, 8, 2)))};
  return date.ok();
}

}  // namespace

// Chosen by the CPU at compile time. An unlisted architecture gets "linux-unknown", which a
// manifest rarely offers.
std::string_view update_platform() noexcept {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

std::expected<UpdaterSettings, std::string> UpdaterSettings::from_json(const Json& value) {
  // Exactly two keys; any extra key is rejected. An empty endpoints array passes.
  if (!value.is_object() || value.size() != 2 || !value.contains("endpoints") ||
      !value.contains("pubkey"))
    return std::unexpected(std::string(
        "updater settings: expected an object with exactly \"endpoints\" and \"pubkey\""));
  UpdaterSettings out;
  const auto& endpoints = value["endpoints"];
  if (!endpoints.is_array())
    return std::unexpected(std::string("updater settings: \"endpoints\" is not an array"));
  for (const auto& e : endpoints) {
    if (!e.is_string())
      return std::unexpected(std::string("updater settings: an endpoint is not a text"));
    out.endpoints.push_back(e.get<std::string>());
  }
  if (!value["pubkey"].is_string())
    return std::unexpected(std::string("updater settings: \"pubkey\" is not a text"));
  out.pubkey = value["pubkey"].get<std::string>();
  return out;
}

nlohmann::ordered_json to_json(const Update& update) {
  return {{"version", update.version.to_string()}, {"date", update.date}, {"notes", update.notes}};
}

// An unknown length becomes JSON null. Any event that is neither Started nor Progress is written
// as Finished.
nlohmann::ordered_json to_json(const DownloadEvent& event) {
  using OJson = nlohmann::ordered_json;
  if (const auto* s = std::get_if<DownloadStarted>(&event)) {
    OJson length = nullptr;
    if (s->content_length) length = *s->content_length;
    return {{"event", "Started"}, {"data", {{"contentLength", length}}}};
  }
  if (const auto* p = std::get_if<DownloadProgress>(&event))
    return {{"event", "Progress"}, {"data", {{"chunkLength", p->chunk_length}}}};
  return {{"event", "Finished"}};
}

namespace updater::manifest {

bool is_rfc3339(std::string_view s) noexcept {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM); leap second 60 allowed.
  if (!(digits(s, 0, 4, 0, 9999) && s.size() > 19 && s[4] == '-' && digits(s, 5, 2, 1, 12) &&
        s[7] == '-' && digits(s, 8, 2, 1, 31) && (s[10] == 'T' || s[10] == 't') &&
        digits(s, 11, 2, 0, 23) && s[13] == ':' && digits(s, 14, 2, 0, 59) && s[16] == ':' &&
        digits(s, 17, 2, 0, 60) && real_day(s)))
    return false;
  std::size_t i = 19;
  if (s[i] == '.') {
    const std::size_t first = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // A dot needs at least one digit after it, so "…:00.Z" fails.
    if (i == first) return false;
  }
  // Text ending after the seconds or fraction has no offset, which fails.
  if (i == s.size()) return false;
  if ((s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) return true;
  // The offset must be exactly "+HH:MM" or "-HH:MM" at the very end: "+01:00" passes, "+0100"
  // fails.
  return (s[i] == '+' || s[i] == '-') && i + 6 == s.size() && digits(s, i + 1, 2, 0, 23) &&
         s[i + 3] == ':' && digits(s, i + 4, 2, 0, 59);
}

// Fields are runs separated by spaces or tabs. In "timestamp:1 version:1.2.3" the result is
// "1.2.3". Two version fields give empty, and a bare "version:" also gives empty.
std::string_view signed_version(std::string_view comment) noexcept {
  constexpr std::string_view key = "version:";
  constexpr std::string_view space = " \t";
  std::string_view found;
  int count = 0;
  while (!comment.empty()) {
    const auto start = comment.find_first_not_of(space);
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    // With no separator after it, the field runs to the end of the text.
    const auto field = comment.substr(0, comment.find_first_of(space));
    if (field.starts_with(key)) {
      found = field.substr(key.size());
      ++count;
    }
    comment.remove_prefix(field.size());
  }
  return count == 1 ? found : std::string_view();
}

std::expected<Update, std::string> parse(std::string_view text) {
  // Parsing without exceptions marks invalid JSON as discarded instead of throwing.
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(std::string("the manifest is not JSON"));
  if (!doc.is_object()) return std::unexpected(std::string("the manifest is not a JSON object"));
  constexpr std::string_view where = "the manifest";
  auto version_text = text_member(doc, "version", true, where);
  if (!version_text) return std::unexpected(version_text.error());
  auto version = SemVer::parse(*version_text);
  if (!version)
    return std::unexpected(
        fmt::format("the manifest's version \"{}\": {}", *version_text, version.error()));
  auto notes = text_member(doc, "notes", false, where);
  if (!notes) return std::unexpected(notes.error());
  auto date = text_member(doc, "pub_date", false, where);
  if (!date) return std::unexpected(date.error());
  // The date is optional, but a non-empty one must be RFC 3339.
  if (!date->empty() && !is_rfc3339(*date))
    return std::unexpected(fmt::format("the manifest's pub_date \"{}\" is not RFC 3339", *date));
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object())
    return std::unexpected(std::string("the manifest has no \"platforms\" object"));
  const std::string platform(update_platform());
  auto entry = platforms->find(platform);
  if (entry == platforms->end() || !entry->is_object())
    return std::unexpected(fmt::format("the manifest offers nothing for {}", platform));
  const std::string entry_name = fmt::format("the manifest's {}", platform);
  auto url = text_member(*entry, "url", true, entry_name);
  if (!url) return std::unexpected(url.error());
  // The download refuses non-https addresses as well; checking here rejects the manifest itself.
  if (!http::is_https(*url))
    return std::unexpected(fmt::format("the update's url is not an https address: {}", *url));
  auto signature = text_member(*entry, "signature", true, entry_name);
  if (!signature) return std::unexpected(signature.error());
  return Update{std::move(*version), std::move(*date), std::move(*notes), std::move(*url),
                std::move(*signature)};
}

}  // namespace updater::manifest
}  // namespace morva_shell
