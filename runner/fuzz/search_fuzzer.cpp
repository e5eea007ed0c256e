// The content-search pattern: the first line is the pattern, each further
// line a line to search. The class widening and the compile never crash;
// a line the engine matches always holds one of the prefilter's literals
// (the prefilter may only drop lines that cannot match).
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "search/line_regex.hpp"
#include "search/literals.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morva_runner::executor::search;
  auto text = morva_fuzz::text_of(data, size);
  const auto nl = text.find('\n');
  const auto pattern = text.substr(0, nl);
  (void)widen_classes(pattern);
  (void)required_literals(pattern);
  const auto re = LineRegex::compile(pattern);
  if (!re || nl == std::string_view::npos) return 0;
  text.remove_prefix(nl + 1);
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    if (!re->literals.empty() &&
        RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *re->re)) {
      bool held = false;
      for (const auto& literal : re->literals)
        held = held || line.find(literal) != std::string_view::npos;
      if (!held)
        morva_fuzz::broken("the prefilter drops a matching line",
                           std::string(pattern) + " | line: " + std::string(line));
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return 0;
}
