// Reading one host command's arguments from the call's JSON object, with the
// type rules of the runner's payload records. Every failure is already the
// page's text, morva_shell::invalid_args.
#pragma once

#include <cstdint>
#include <expected>
#include <morva_shell/invoke.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva_desktop::app {

using Json = morva_shell::Json;

class CommandArgs {
 public:
  CommandArgs(std::string_view command, const morva_shell::InvokeBody& body)
      : command_(command), body_(body) {}

  [[nodiscard]] std::expected<std::string, std::string> text(std::string_view key) const;
  // Absent or null: not given.
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_text(
      std::string_view key) const;
  // A JSON integer from 0 to 65535, written without fraction or exponent.
  [[nodiscard]] std::expected<std::uint16_t, std::string> u16(std::string_view key) const;
  [[nodiscard]] std::expected<bool, std::string> boolean(std::string_view key) const;
  [[nodiscard]] std::expected<std::vector<std::string>, std::string> texts(
      std::string_view key) const;

  // The key's value; null when absent (or JSON null and `optional`).
  [[nodiscard]] std::expected<const Json*, std::string> lookup(std::string_view key,
                                                               bool optional) const;
  [[nodiscard]] std::string fail(std::string_view key, std::string_view why) const;

 private:
  template <class T>
  [[nodiscard]] std::expected<T, std::string> read(std::string_view key) const;

  std::string_view command_;
  const morva_shell::InvokeBody& body_;
};

// How a type mismatch names the value found: "string \"true\"", "integer `-1`".
[[nodiscard]] std::string describe_json(const Json& value);

}  // namespace morva_desktop::app
