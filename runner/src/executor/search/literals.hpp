// A literal prefilter for content search (internal): byte strings one of
// which every match of the pattern contains, and a finder for them that
// looks for each literal's two rarest bytes at their distance, many
// positions at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morva_runner::executor::search {

// One required literal per top-level alternative, or an empty list when
// some alternative has none of at least `min_length` bytes (or the pattern
// folds case).
[[nodiscard]] std::vector<std::string> required_literals(std::string_view pattern,
                                                         std::size_t min_length = 3);

// How often `c` occurs in `text`.
[[nodiscard]] std::size_t count_byte(std::string_view text, char c) noexcept;

class LiteralFinder {
 public:
  explicit LiteralFinder(std::vector<std::string> literals);
  [[nodiscard]] bool empty() const noexcept { return needles_.empty(); }

  // Start of the first occurrence of any literal at or after `pos`, or
  // npos. Calls for one text must come with growing `pos`; reset() before
  // a new text.
  [[nodiscard]] std::size_t find(std::string_view text, std::size_t pos);
  void reset() noexcept;

 private:
  struct Needle {
    std::string bytes;
    std::size_t rare = 0;   // offset of its rarest byte
    std::size_t rare2 = 0;  // offset of the next rarest (another offset)
    std::size_t next = 0;   // cached occurrence (npos: none left)
    bool known = false;     // whether `next` holds for this text
  };
  static std::size_t find_one(const Needle& n, std::string_view text, std::size_t pos);
  std::vector<Needle> needles_;
};

}  // namespace morva_runner::executor::search
