// The update manifest and the date and trusted-comment checks it uses:
// any text is read or refused with a text, never a crash. A text taken as
// an RFC 3339 date-time names a day that exists.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "updater/manifest.hpp"

namespace {

bool names_a_real_day(std::string_view text) {
  if (text.size() < 10) return false;
  auto number = [&](std::size_t at, std::size_t n) {
    return std::stoi(std::string(text.substr(at, n)));
  };
  const std::chrono::year_month_day day{std::chrono::year(number(0, 4)),
                                        std::chrono::month(static_cast<unsigned>(number(5, 2))),
                                        std::chrono::day(static_cast<unsigned>(number(8, 2)))};
  return day.ok();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace manifest = morva_shell::updater::manifest;
  const auto text = morva_fuzz::text_of(data, size);
  if (const auto update = manifest::parse(text); !update && update.error().empty())
    morva_fuzz::broken("empty error", text);
  if (manifest::is_rfc3339(text) && !names_a_real_day(text))
    morva_fuzz::broken("a date-time of a day that does not exist", text);
  const auto version = manifest::signed_version(text);
  if (!version.empty() &&
      (version.data() < text.data() || version.data() + version.size() > text.data() + text.size()))
    morva_fuzz::broken("signed version outside the comment", text);
  return 0;
}
