/*
 * Compiles a shell-style glob into an RE2 pattern and matches names against it. Parser walks the
 * glob once into Tokens, turning escapes, `?`, `*`, `**`, bracket classes and one level of `{a,b}`
 * groups into variants. to_regex then joins each token's regex text, recursing into a group's
 * options. Glob::compile wraps the result in `(?s:...)` and builds the engine. It also records a
 * literal shortcut for globs made only of leading runs followed by plain text, which matches then
 * tests without the engine.
 */
#include "morva_runner/executor/search/glob.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "morva_runner/util/text.hpp"
#include "morva_runner/util/utf8.hpp"

namespace morva_runner::executor::search {
namespace {

// Holds the glob's own bytes, so a stray non-UTF-8 byte stays a one-byte literal.
struct Literal {
  std::string text;  // one character
};
struct AnyChar {};
struct AnyRun {};           // `*`, or `**` not on a component boundary
struct RecursivePrefix {};  // leading `**/`: empty or anything ending in "/"
struct RecursiveSuffix {};  // trailing `/**`
struct RecursiveMiddle {};  // `/**/`
// Inclusive code point ranges; a lone member is stored with lo equal to hi, e.g. `[a-cx]` gives
// (a,c) and (x,x).
struct Class {
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};
struct Alternates;
using Token = std::variant<Literal, AnyChar, AnyRun, RecursivePrefix, RecursiveSuffix,
                           RecursiveMiddle, Class, std::shared_ptr<Alternates>>;
using Tokens = std::vector<Token>;
struct Alternates {
  std::vector<Tokens> options;
};

// One code point: its bytes' length and value (a stray byte counts alone).
std::pair<std::size_t, char32_t> next_code_point(std::string_view s, std::size_t i) {
  const auto cp = util::decode_utf8(s, i);
  return {cp.valid ? cp.length : 1, cp.value};
}

std::string utf8_of(char32_t cp) {
  std::string out;
  util::append_utf8(out, cp);
  return out;
}

// Writes a class bound so nothing inside brackets can act as syntax: ASCII letters and digits as
// themselves, every other code point as a hex escape, so `-` becomes `\x{2d}` and `]` becomes
// `\x{5d}`.
std::string class_item(char32_t cp) {
  if (cp < 0x80) {
    const auto c = static_cast<char>(cp);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
      return std::string(1, c);
    return fmt::format("\\x{{{:x}}}", static_cast<unsigned>(cp));
  }
  return fmt::format("\\x{{{:x}}}", static_cast<unsigned>(cp));
}

class Parser {
 public:
  explicit Parser(std::string_view glob) : s_(glob) {}

  // Tokens go to `cur`, which points into `top` or into the open group's last option; a `,`
  // outside a group and a stray `]` fall through to literals.
  std::expected<Tokens, std::string> parse() {
    Tokens top;
    std::optional<Alternates> alt;  // the open `{...}`, if any
    Tokens* cur = &top;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      // An escape makes the next code point a literal, whatever it is.
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) return fail("dangling '\\'");
        ++i_;
        push_literal(*cur);
      } else if (c == '?') {
        ++i_;
        cur->push_back(AnyChar{});
      } else if (c == '*') {
        star(*cur, alt.has_value());
      } else if (c == '[') {
        auto cls = parse_class();
        if (!cls) return std::unexpected(cls.error());
        cur->push_back(std::move(*cls));
      } else if (c == '{') {
        if (alt) return fail("nested alternate groups are not allowed");
        ++i_;
        alt.emplace();
        alt->options.emplace_back();
        cur = &alt->options.back();
      } else if (c == ',' && alt) {
        ++i_;
        alt->options.emplace_back();
        cur = &alt->options.back();
      } else if (c == '}') {
        if (!alt) return fail("unopened alternate group; missing '{'");
        ++i_;
        // The whole group becomes one token of the top-level list, and later text goes to that
        // list again.
        top.push_back(std::make_shared<Alternates>(std::move(*alt)));
        alt.reset();
        cur = &top;
      } else {
        push_literal(*cur);
      }
    }
    if (alt) return fail("unclosed alternate group; missing '}'");
    return top;
  }

 private:
  std::unexpected<std::string> fail(std::string_view reason) const {
    return std::unexpected(fmt::format("error parsing glob '{}': {}", s_, reason));
  }

  void push_literal(Tokens& out) {
    const auto [n, cp] = next_code_point(s_, i_);
    out.push_back(Literal{std::string(s_.substr(i_, n))});
    i_ += n;
  }

  static bool is_slash(const Tokens& t) {
    if (t.empty()) return false;
    const auto* l = std::get_if<Literal>(&t.back());
    return l && l->text == "/";
  }

  // `**` is recursive only as a whole path component.
  void star(Tokens& out, bool in_alternates) {
    ++i_;
    if (i_ >= s_.size() || s_[i_] != '*') {
      out.push_back(AnyRun{});
      return;
    }
    ++i_;
    const bool at_start = out.empty() && !in_alternates;
    const bool after_slash = is_slash(out);
    const bool at_end = i_ >= s_.size();
    const bool before_slash = !at_end && s_[i_] == '/';
    const bool after_recursive =
        !out.empty() && (std::holds_alternative<RecursivePrefix>(out.back()) ||
                         std::holds_alternative<RecursiveMiddle>(out.back()));
    if (after_recursive && before_slash) {
      ++i_;  // another `**/` right after one adds nothing
    } else if (at_start && before_slash) {
      ++i_;
      out.push_back(RecursivePrefix{});
    } else if (after_slash && at_end) {
      out.pop_back();
      out.push_back(RecursiveSuffix{});
    } else if (after_slash && before_slash) {
      ++i_;
      out.pop_back();
      out.push_back(RecursiveMiddle{});
    } else {
      out.push_back(AnyRun{});
    }
  }

  std::expected<Class, std::string> parse_class() {
    ++i_;  // '['
    Class cls;
    if (i_ < s_.size() && (s_[i_] == '!' || s_[i_] == '^')) {
      cls.negated = true;
      ++i_;
    }
    // A `]` first in the class (after any negation) is a member, so `[]a]` holds `]` and `a`.
    bool first = true;
    for (;;) {
      if (i_ >= s_.size()) return fail("unclosed character class; missing ']'");
      if (s_[i_] == ']' && !first) {
        ++i_;
        return cls;
      }
      first = false;
      auto [n, lo] = next_code_point(s_, i_);
      i_ += n;
      char32_t hi = lo;
      // A `-` just before the closing `]` starts no range: in `[a-]` the `-` becomes its own
      // member on the next pass.
      if (i_ + 1 < s_.size() && s_[i_] == '-' && s_[i_ + 1] != ']') {
        ++i_;
        auto [m, h] = next_code_point(s_, i_);
        i_ += m;
        hi = h;
        if (hi < lo)
          return fail(fmt::format("invalid range; '{}' > '{}'", utf8_of(lo), utf8_of(hi)));
      }
      cls.ranges.emplace_back(lo, hi);
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

void to_regex(const Tokens& tokens, std::string& re) {
  for (const auto& t : tokens) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, Literal>) {
            re += RE2::QuoteMeta(v.text);
          } else if constexpr (std::is_same_v<T, AnyChar>) {
            re += '.';
          } else if constexpr (std::is_same_v<T, AnyRun>) {
            re += ".*";
          } else if constexpr (std::is_same_v<T, RecursivePrefix>) {
            re += "(?:/?|.*/)";
          } else if constexpr (std::is_same_v<T, RecursiveSuffix>) {
            re += "/.*";
          } else if constexpr (std::is_same_v<T, RecursiveMiddle>) {
            re += "(?:/|/.*/)";
          } else if constexpr (std::is_same_v<T, Class>) {
            re += v.negated ? "[^" : "[";
            for (auto [lo, hi] : v.ranges) {
              re += class_item(lo);
              if (hi != lo) re += '-' + class_item(hi);
            }
            re += ']';
          } else {
            // An empty alternative is dropped rather than matching "".
            std::vector<std::string> parts;
            for (const auto& option : v->options) {
              std::string part;
              to_regex(option, part);
              if (!part.empty()) parts.push_back(std::move(part));
            }
            if (parts.empty()) return;
            re += "(?:";
            for (std::size_t k = 0; k < parts.size(); ++k) {
              if (k) re += '|';
              re += parts[k];
            }
            re += ')';
          }
        },
        t);
  }
}

}  // namespace

std::expected<Glob, std::string> Glob::compile(std::string_view glob) {
  auto tokens = Parser(glob).parse();
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  Glob g;
  to_regex(*tokens, g.regex_);
  // The `s` flag lets `?` and `*` also match a line feed inside a name.
  g.regex_ = "(?s:" + g.regex_ + ")";

  // Common shapes skip the engine: "*", "*.ext", "name". A leading `**/`
  // matches only the empty text in a file name.
  std::size_t k = 0;
  bool leading_run = false;
  for (; k < tokens->size(); ++k) {
    const auto& t = (*tokens)[k];
    if (std::holds_alternative<AnyRun>(t)) {
      leading_run = true;
    } else if (!std::holds_alternative<RecursivePrefix>(t)) {
      break;
    }
  }
  std::string literal;
  bool all_literal = true;
  for (std::size_t j = k; j < tokens->size() && all_literal; ++j) {
    if (const auto* l = std::get_if<Literal>(&(*tokens)[j])) {
      literal += l->text;
    } else {
      all_literal = false;
    }
  }
  if (all_literal) {
    g.kind_ = leading_run ? (literal.empty() ? Kind::any : Kind::suffix) : Kind::exact;
    g.literal_ = std::move(literal);
  }

  RE2::Options options;
  options.set_log_errors(false);
  // The engine is built for every kind, shortcut or not, so re_ is set whenever compile succeeds.
  auto re = std::make_shared<const RE2>(g.regex_, options);
  if (!re->ok()) {
    return std::unexpected(fmt::format("error parsing glob '{}': {}", glob, re->error()));
  }
  g.re_ = std::move(re);
  return g;
}

bool Glob::matches(std::string_view name) const {
  // The shortcut kinds return here without consulting the engine.
  switch (kind_) {
    case Kind::any:
      return true;
    case Kind::exact:
      return name == literal_;
    case Kind::suffix:
      return name.ends_with(literal_);
    case Kind::regex:
      break;
  }
  if (RE2::FullMatch(name, *re_)) return true;
  // The engine sees no character in bytes that are not UTF-8.
  if (util::is_valid_utf8(name)) return false;
  // Retried on a lossy UTF-8 copy of the name, so a name with stray bytes can still match a
  // pattern that needs characters where those bytes sit.
  return RE2::FullMatch(util::utf8_lossy(name), *re_);
}

}  // namespace morva_runner::executor::search
