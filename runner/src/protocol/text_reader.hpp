// A JSON text reader that keeps the position of the first error, for the
// message reader. It builds values straight into Json (or only checks
// them) and bounds nesting instead of trusting the input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "morva_runner/protocol/records.hpp"
#include "morva_runner/util/utf8.hpp"

namespace morva_runner::protocol::detail {

inline constexpr int kMaxDepth = 127;

class TextReader {
 public:
  explicit TextReader(std::string_view text) noexcept
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  void skip_whitespace() noexcept {
    while (p_ != end_ && util::is_json_space(*p_)) ++p_;
  }
  [[nodiscard]] bool at_end() const noexcept { return p_ == end_; }
  [[nodiscard]] char peek() const noexcept { return *p_; }
  [[nodiscard]] const char* here() const noexcept { return p_; }

  // Reads one value; `depth` is the number of arrays and objects around it.
  // Each returns false once an error is recorded.
  [[nodiscard]] bool read_value(Json& out, int depth);
  [[nodiscard]] bool skip_value(int depth);

  // Reads a string, refusing any other value with "invalid type: {found},
  // expected {expected}".
  [[nodiscard]] bool expect_string(std::string& out, std::string_view expected);

  // Containers, for readers with rules of their own: open() at '{' or '['
  // (the container sits at `depth`), next() after each item, member_key()
  // at a key, reading it and the colon.
  enum class Step { item, end, failed };
  [[nodiscard]] Step open(int depth);
  [[nodiscard]] Step next(char close);
  [[nodiscard]] bool member_key(std::string* out);

  bool fail(std::string message) { return fail_at(p_, std::move(message)); }
  bool fail_at(const char* where, std::string message);

  // The first error as "{} at line {} column {}".
  [[nodiscard]] std::string error_text() const;

 private:
  template <bool Build>
  bool value(Json* out, int depth);
  template <bool Build>
  bool object(Json* out, int depth);
  template <bool Build>
  bool array(Json* out, int depth);
  Step failed(std::string message) {
    fail(std::move(message));
    return Step::failed;
  }
  static const char* eof_in(char close) noexcept;
  bool string(std::string* out);
  bool escape(std::string* out);
  bool hex4(unsigned& code);
  bool number(Json* out);
  bool literal(std::string_view word);

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string message_;
  const char* error_at_ = nullptr;
};

}  // namespace morva_runner::protocol::detail
