// File-name globs: `*`, `?`, `[...]` (negated by `!` or `^`), `{a,b}`, `**`
// and `\` escapes, matched case-sensitively against one file name.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace morva_runner::executor::search {

class Glob {
 public:
  // Errors: "error parsing glob '{glob}': {reason}".
  [[nodiscard]] static std::expected<Glob, std::string> compile(std::string_view glob);

  // Whether the whole name matches; a name that is not UTF-8 is matched as
  // its lossy text.
  [[nodiscard]] bool matches(std::string_view name) const;

  // The regular expression the glob became (for tests and diagnostics).
  [[nodiscard]] const std::string& regex() const noexcept { return regex_; }

 private:
  enum class Kind { any, exact, suffix, regex };
  Kind kind_ = Kind::regex;
  std::string literal_;  // for exact and suffix
  std::string regex_;
  std::shared_ptr<const re2::RE2> re_;
};

}  // namespace morva_runner::executor::search
