// Regular expressions in the engine's syntax with \d \w \s (and their
// negations) in their Unicode meaning, as content search compiles them;
// for other parts of the program that match text by a pattern.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace morva_runner::executor::search {

// The pattern with \d \D \w \W \s \S in their Unicode meaning, inside
// bracket classes too (\W and \S there become the ranges of their
// complement, since a negated set cannot nest). \b and \B stay ASCII.
// The rewriting stops once it passes the engine's size limit.
[[nodiscard]] std::string widen_classes(std::string_view pattern);

class UnicodeRegex {
 public:
  // Errors: the engine's description of the pattern as given.
  [[nodiscard]] static std::expected<UnicodeRegex, std::string> compile(std::string_view pattern);

  // Whether it matches anywhere in `text`, with `^` and `$` at its ends.
  [[nodiscard]] bool search(std::string_view text) const;

 private:
  std::shared_ptr<const re2::RE2> re_;
};

}  // namespace morva_runner::executor::search
