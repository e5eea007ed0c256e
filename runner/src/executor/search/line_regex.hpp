// The content-search pattern compiled for line matching (internal): RE2 in
// multi-line mode, with \d \w \s widened to their Unicode meaning, plus what
// the searcher needs to know to search whole buffers soundly.
#pragma once

#include <re2/re2.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morva_runner/executor/search/regex.hpp"

namespace morva_runner::executor::search {

struct LineRegex {
  // Errors: the engine's description ("regex parse error:..." or
  // "Compiled regex exceeds size limit of {} bytes.").
  [[nodiscard]] static std::expected<LineRegex, std::string> compile(std::string_view pattern);

  std::unique_ptr<RE2> re;
  // Byte strings one of which every matching line holds (empty: none
  // known); candidate lines come from finding them.
  std::vector<std::string> literals;
  // A match of `re` in a buffer of lines starts at a line that matches on
  // its own only if this holds; otherwise lines are matched one by one.
  bool buffer_search = true;
  // `$` cannot see past a carriage return: buffers holding one go line by line.
  bool has_end_anchor = false;
};

}  // namespace morva_runner::executor::search
