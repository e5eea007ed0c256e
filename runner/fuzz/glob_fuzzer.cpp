// File-name globs: the first line is the glob, each further line a name to
// match. A glob compiles or is refused with its text, and matching never
// fails, whatever the name's bytes. "**/" in front matches zero or more
// folders, so it never loses a name the glob matched.
#include <cstddef>
#include <cstdint>
#include <string>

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
  const auto pattern = std::string(text.substr(0, nl));
  const auto anywhere = Glob::compile("**/" + pattern);
  text.remove_prefix(nl + 1);
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto name = text.substr(0, end);
    if (glob->matches(name) && anywhere && !anywhere->matches(name))
      morva_fuzz::broken("a leading **/ loses a name", pattern + " | name: " + std::string(name));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return 0;
}
