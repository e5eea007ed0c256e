#include "search/line_regex.hpp"

#include <fmt/format.h>

#include "morva_runner/util/text.hpp"
#include "morva_runner/util/utf8.hpp"
#include "search/literals.hpp"

namespace morva_runner::executor::search {
namespace {

constexpr std::int64_t size_limit = 10 * (1 << 20);

// Both lists end with a range, so a "-" after \w or \s in a class stays
// the literal it is there instead of making a range of the last item.
constexpr std::string_view word_items = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}\\p{Nl}\\x{200C}-\\x{200D}";
constexpr std::string_view space_items =
    "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2028}\\x{2029}\\x{202F}\\x{205F}"
    "\\x{3000}\\x{2000}-\\x{200A}";

// Class items ("\\x{a}-\\x{b}...") for every code point the one-character
// class `set` matches, as RE2's own tables see it. A negated class cannot
// sit inside another class, so \W and \S there become these ranges.
std::string ranges_of(const std::string& set) {
  std::string all;
  all.reserve(4 * 0x110000);
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp < 0xD800 || cp > 0xDFFF) util::append_utf8(all, cp);  // no surrogates in UTF-8
  }
  auto decode = [](std::string_view at) { return util::decode_utf8(at, 0).value; };
  std::string out;
  // Always a range, so a "-" after the items stays a literal as it would
  // after \W itself.
  auto item = [&](char32_t lo, char32_t hi) {
    out += fmt::format("\\x{{{:X}}}-\\x{{{:X}}}", static_cast<std::uint32_t>(lo),
                       static_cast<std::uint32_t>(hi));
  };
  RE2::Options o;
  o.set_log_errors(false);
  const RE2 run("(?s)" + set + "+", o);
  const re2::StringPiece text(all);
  std::size_t pos = 0;
  re2::StringPiece m;
  while (pos < all.size() && run.Match(text, pos, all.size(), RE2::UNANCHORED, &m, 1)) {
    const char* first = m.data();
    const char* last = m.data() + m.size() - 1;
    while ((static_cast<unsigned char>(*last) & 0xC0) == 0x80) --last;
    const char32_t lo = decode(std::string_view(first, m.size())),
                   hi = decode(std::string_view(last, static_cast<std::size_t>(m.end() - last)));
    if (lo < 0xD800 && hi > 0xDFFF) {
      item(lo, 0xD7FF);
      item(0xE000, hi);
    } else {
      item(lo, hi);
    }
    pos = static_cast<std::size_t>(m.data() + m.size() - all.data());
  }
  return out;
}

const std::string& non_word_items() {
  static const std::string items = ranges_of(fmt::format("[^{}]", word_items));
  return items;
}

const std::string& non_space_items() {
  static const std::string items = ranges_of(fmt::format("[^{}]", space_items));
  return items;
}

struct Scan {
  std::string out;
  bool literal = true;
  bool text_anchor = false;  // \A, \z or a flag group touching `m`
  bool end_anchor = false;
  // The rewriting stopped past the size limit: each widened class adds
  // kilobytes, so a short pattern could otherwise ask for gigabytes.
  bool too_large = false;
};

Scan scan(std::string_view p) {
  Scan s;
  bool in_class = false;
  std::size_t class_first = 0;
  std::size_t i = 0;
  auto copy_until = [&](std::string_view end) {
    const auto j = p.find(end, i);
    const auto stop = j == std::string_view::npos ? p.size() : j + end.size();
    s.out.append(p.substr(i, stop - i));
    i = stop;
  };
  while (i < p.size()) {
    if (s.out.size() > static_cast<std::size_t>(size_limit)) {
      s.too_large = true;
      break;
    }
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      s.literal = false;
      const char d = p[i + 1];
      switch (d) {
        case 'd':
          s.out += "\\p{Nd}";
          i += 2;
          continue;
        case 'D':
          s.out += "\\P{Nd}";
          i += 2;
          continue;
        case 'w':
          s.out += in_class ? fmt::format("{}", word_items) : fmt::format("[{}]", word_items);
          i += 2;
          continue;
        case 's':
          s.out += in_class ? fmt::format("{}", space_items) : fmt::format("[{}]", space_items);
          i += 2;
          continue;
        case 'W':
          s.out += in_class ? non_word_items() : fmt::format("[^{}]", word_items);
          i += 2;
          continue;
        case 'S':
          s.out += in_class ? non_space_items() : fmt::format("[^{}]", space_items);
          i += 2;
          continue;
        case 'A':
        case 'z':
          if (!in_class) s.text_anchor = true;
          break;
        case 'Q':
          copy_until("\\E");
          continue;
        default:
          break;
      }
      s.out.append(p.substr(i, 2));
      i += 2;
      continue;
    }
    if (in_class) {
      // A named class needs its ":]"; without one "[" is a member.
      if (p.substr(i, 2) == "[:" && p.find(":]", i + 2) != std::string_view::npos) {
        copy_until(":]");
        continue;
      }
      if (c == ']' && i > class_first) in_class = false;
      s.out.push_back(c);
      ++i;
      continue;
    }
    switch (c) {
      case '[':
        in_class = true;
        s.out.push_back(c);
        ++i;
        if (i < p.size() && p[i] == '^') s.out.push_back(p[i++]);
        class_first = i;
        s.literal = false;
        continue;
      case '$':
        s.end_anchor = true;
        break;
      case '(':
        if (i + 1 < p.size() && p[i + 1] == '?') {
          const auto end = p.find_first_of(":)", i + 2);
          const auto flags = p.substr(i + 2, end == std::string_view::npos ? 0 : end - i - 2);
          if (flags.find('m') != std::string_view::npos) s.text_anchor = true;
        }
        break;
      default:
        break;
    }
    if (std::string_view(".+*?()|[]{}^$").find(c) != std::string_view::npos) s.literal = false;
    s.out.push_back(c);
    ++i;
  }
  return s;
}

std::string too_large_text() {
  return fmt::format("Compiled regex exceeds size limit of {} bytes.", size_limit);
}

std::string describe(std::string_view pattern, const RE2& re) {
  if (re.error_code() == RE2::ErrorPatternTooLarge) return too_large_text();
  std::string out = fmt::format("regex parse error:\n    {}\n", pattern);
  const auto& arg = re.error_arg();
  std::string_view error = re.error();
  const auto at = arg.empty() ? std::string_view::npos : pattern.find(arg);
  if (at == std::string_view::npos && !arg.empty() && error.ends_with(": " + arg)) {
    error.remove_suffix(arg.size() + 2);  // a piece of our rewriting, not of the pattern
  } else if (at != std::string_view::npos) {
    std::size_t col = 0, width = 0;
    for (std::size_t k = 0; k < at; ++k)
      col += (static_cast<unsigned char>(pattern[k]) & 0xC0) != 0x80;
    for (char ch : arg) width += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    out += fmt::format("    {}{}\n", std::string(col, ' '),
                       std::string(std::max<std::size_t>(width, 1), '^'));
  }
  out += fmt::format("error: {}", error);
  return out;
}

RE2::Options engine_options() {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(size_limit);
  return options;
}

// The pattern as given decides what is valid, and its errors name only
// what the user wrote (not our "(?m)" and widened classes).
std::expected<void, std::string> check_as_given(std::string_view pattern,
                                                const RE2::Options& options) {
  const RE2 plain(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!plain.ok() && plain.error_code() != RE2::ErrorPatternTooLarge)
    return std::unexpected(describe(pattern, plain));
  return {};
}

// The pattern checked as given, then rewritten for the engine.
std::expected<Scan, std::string> rewrite(std::string_view pattern, const RE2::Options& options) {
  if (auto valid = check_as_given(pattern, options); !valid)
    return std::unexpected(std::move(valid.error()));
  auto s = scan(pattern);
  if (s.too_large) return std::unexpected(too_large_text());
  return s;
}

}  // namespace

std::string widen_classes(std::string_view pattern) {
  return scan(pattern).out;
}

std::expected<UnicodeRegex, std::string> UnicodeRegex::compile(std::string_view pattern) {
  const auto options = engine_options();
  auto s = rewrite(pattern, options);
  if (!s) return std::unexpected(std::move(s.error()));
  UnicodeRegex r;
  r.re_ = std::make_shared<const RE2>(std::move(s->out), options);
  if (!r.re_->ok()) return std::unexpected(describe(pattern, *r.re_));
  return r;
}

bool UnicodeRegex::search(std::string_view text) const {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

std::expected<LineRegex, std::string> LineRegex::compile(std::string_view pattern) {
  const auto options = engine_options();
  auto s = rewrite(pattern, options);
  if (!s) return std::unexpected(std::move(s.error()));
  LineRegex r;
  // Multi-line: inside one line it changes nothing; across a buffer `^` and
  // `$` stop at each line feed.
  r.re = std::make_unique<RE2>("(?m)" + s->out, options);
  if (!r.re->ok()) return std::unexpected(describe(pattern, *r.re));
  if (s->literal && !pattern.empty()) {
    r.literals.emplace_back(pattern);
  } else {
    r.literals = required_literals(pattern);
  }
  r.buffer_search = !s->text_anchor;
  r.has_end_anchor = s->end_anchor;
  return r;
}

}  // namespace morva_runner::executor::search
