// File-name globs: the first line is the glob, each further line a name to
// match. A glob compiles or is refused with its text, and matching never
// fails, whatever the name's bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "morva_runner/executor/search/glob.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using morva_runner::executor::search::Glob;
  auto text = morva_fuzz::text_of(data, size);
  const auto nl = text.find('\n');
  const auto glob = Glob::compile(text.substr(0, nl));
  if (!glob) {
    if (!glob.error().starts_with("error parsing glob '"))
      morva_fuzz::broken("error without its prefix", glob.error());
    return 0;
  }
  if (nl == std::string_view::npos) return 0;
  text.remove_prefix(nl + 1);
  while (!text.empty()) {
    const auto end = text.find('\n');
    (void)glob->matches(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return 0;
}
