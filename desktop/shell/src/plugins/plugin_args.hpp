// Reading a plugin command's arguments from the call's JSON object. A
// failure is the page's text: "invalid args `{key}` for command `{key of
// the call}`: {why}".
#pragma once

#include <fmt/format.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app_core.hpp"

namespace morva_shell::plugins {

// Holds only a reference, so a PluginArgs must not outlive the Invoke it reads.
class PluginArgs {
 public:
  explicit PluginArgs(const Invoke& call) : call_(call) {}

  // The key's value, or null when absent or JSON null.
  [[nodiscard]] const Json* find(std::string_view key) const {
    // A body that is not a Json object makes every key read as absent.
    const auto* json = std::get_if<Json>(&call_.body);
    if (!json || !json->is_object()) return nullptr;
    auto it = json->find(key);
    // Treating JSON null as absent means text reports "missing required key" for null, and
    // optional_text returns empty.
    return it == json->end() || it->is_null() ? nullptr : &*it;
  }
  [[nodiscard]] std::expected<std::string, std::string> text(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return std::unexpected(fail(key, fmt::format("missing required key {}", key)));
    if (!v->is_string()) return std::unexpected(fail(key, "expected a string"));
    return v->get<std::string>();
  }
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_text(
      std::string_view key) const {
    // A present value that is not a string is still an error here, not an empty result.
    if (!find(key)) return std::optional<std::string>();
    auto v = text(key);
    if (!v) return std::unexpected(v.error());
    return std::optional<std::string>(std::move(*v));
  }
  [[nodiscard]] std::expected<std::vector<std::string>, std::string> texts(
      std::string_view key) const {
    const Json* v = find(key);
    if (!v) return std::unexpected(fail(key, fmt::format("missing required key {}", key)));
    if (!v->is_array()) return std::unexpected(fail(key, "expected a sequence of strings"));
    std::vector<std::string> out;
    // A single non-string element fails the whole list, while an empty array yields an empty
    // vector.
    for (const auto& item : *v) {
      if (!item.is_string()) return std::unexpected(fail(key, "expected a sequence of strings"));
      out.push_back(item.get<std::string>());
    }
    return out;
  }
  [[nodiscard]] std::expected<std::uint64_t, std::string> id(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return std::unexpected(fail(key, fmt::format("missing required key {}", key)));
    // Rejects floating-point numbers and negative integers, so 5 passes while -1 and 5.0 fail.
    if (!v->is_number_integer() || (!v->is_number_unsigned() && v->get<std::int64_t>() < 0))
      return std::unexpected(fail(key, "expected an unsigned integer"));
    return v->get<std::uint64_t>();
  }

 private:
  [[nodiscard]] std::string fail(std::string_view key, std::string_view why) const {
    // For example: "invalid args `path` for command `plugin:path|join`: expected a string".
    return fmt::format("invalid args `{}` for command `{}`: {}", key, call_.command, why);
  }
  const Invoke& call_;
};

// Settles the call with a command's outcome.
inline void answer(const Invoke& call, std::expected<Json, std::string> outcome) {
  call.responder.respond(std::move(outcome));
}

}  // namespace morva_shell::plugins
