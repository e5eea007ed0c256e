// The update manifest and the date and trusted-comment checks it uses:
// any text is read or refused with a text, never a crash.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "updater/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace manifest = morva_shell::updater::manifest;
  const auto text = morva_fuzz::text_of(data, size);
  if (const auto update = manifest::parse(text); !update && update.error().empty())
    morva_fuzz::broken("empty error", text);
  (void)manifest::is_rfc3339(text);
  const auto version = manifest::signed_version(text);
  if (!version.empty() &&
      (version.data() < text.data() || version.data() + version.size() > text.data() + text.size()))
    morva_fuzz::broken("signed version outside the comment", text);
  return 0;
}
