// Readers for a plugin command's arguments: the JSON object the page sent,
// with errors that name the key and the command (morva_shell::invalid_args).
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <morva_shell/invoke.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace morva_shell::plugins {

// "plugin:window|title" -> "title".
[[nodiscard]] std::string_view command_name(std::string_view key);

// The words of an argument error. Most commands name themselves by their
// short name and say what they wanted in plain words ("title", "expected a
// text"); the event, path and shell commands name the whole key of the call
// and use the JSON reader's words ("plugin:path|join", "expected a string").
enum class Wording { component, call_key };

[[nodiscard]] std::string bad_arg(const Invoke& call, std::string_view key, std::string_view reason,
                                  Wording wording = Wording::component);

[[nodiscard]] std::string fmt_missing(const Invoke& call, std::string_view key,
                                      Wording wording = Wording::component);

// The value under `key`, JSON null included, or null when the body is not an
// object or lacks it.
[[nodiscard]] const Json* find_arg(const Invoke& call, std::string_view key);

// A whole number from 0 to `max`, whether JSON holds it signed or unsigned.
[[nodiscard]] inline std::optional<std::uint64_t> whole_number(
    const Json& v, std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
  std::uint64_t n = 0;
  if (v.is_number_unsigned())
    n = v.get<std::uint64_t>();
  else if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    n = static_cast<std::uint64_t>(v.get<std::int64_t>());
  else
    return std::nullopt;
  if (n > max) return std::nullopt;
  return n;
}

// The page's raw "bytes" body: an array of whole numbers from 0 to 255.
[[nodiscard]] inline std::optional<std::vector<std::uint8_t>> byte_values(const Json& array) {
  if (!array.is_array()) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(array.size());
  for (const auto& b : array) {
    auto n = whole_number(b, 255);
    if (!n) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(*n));
  }
  return out;
}

// A resource id argument ([rid, kind] pairs name theirs first).
[[nodiscard]] inline std::optional<std::uint32_t> rid_of(const Json& v) {
  const Json& rid = v.is_array() && !v.empty() ? v[0] : v;
  auto n = whole_number(rid, std::numeric_limits<std::uint32_t>::max());
  if (!n) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

namespace detail {
template <class T>
constexpr bool is_texts = std::is_same_v<T, std::vector<std::string>>;

template <class T>
constexpr const char* type_text(Wording wording) {
  const bool json = wording == Wording::call_key;
  if constexpr (std::is_same_v<T, std::string>)
    return json ? "a string" : "a text";
  else if constexpr (is_texts<T>)
    return json ? "a sequence of strings" : "a list of texts";
  else if constexpr (std::is_same_v<T, bool>)
    return "a boolean";
  else if constexpr (std::is_same_v<T, double>)
    return "a number";
  else if constexpr (std::is_unsigned_v<T>)
    return json ? "an unsigned integer" : "a non-negative integer";
  else if constexpr (std::is_integral_v<T>)
    return "an integer";
  else
    return "a value";
}

template <class T>
bool fits(const Json& v) {
  if constexpr (std::is_same_v<T, std::string>)
    return v.is_string();
  else if constexpr (is_texts<T>)
    return v.is_array() &&
           std::all_of(v.begin(), v.end(), [](const Json& item) { return item.is_string(); });
  else if constexpr (std::is_same_v<T, bool>)
    return v.is_boolean();
  else if constexpr (std::is_same_v<T, double>)
    return v.is_number();
  else if constexpr (std::is_unsigned_v<T>)
    return whole_number(v, std::numeric_limits<T>::max()).has_value();
  else if constexpr (std::is_integral_v<T>) {
    // An unsigned JSON number past the signed range would read as negative.
    if (v.is_number_unsigned())
      return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    return v.is_number_integer() && v.get<std::int64_t>() >= std::numeric_limits<T>::min() &&
           v.get<std::int64_t>() <= std::numeric_limits<T>::max();
  } else
    return true;
}
}  // namespace detail

// A JSON null counts as absent.
template <class T>
[[nodiscard]] std::expected<std::optional<T>, std::string> optional_arg(
    const Invoke& call, std::string_view key, Wording wording = Wording::component) {
  const Json* v = find_arg(call, key);
  if (!v || v->is_null()) return std::optional<T>();
  if (!detail::fits<T>(*v))
    return std::unexpected(
        bad_arg(call, key, std::string("expected ") + detail::type_text<T>(wording), wording));
  return std::optional<T>(v->get<T>());
}

template <class T>
[[nodiscard]] std::expected<T, std::string> required_arg(const Invoke& call, std::string_view key,
                                                         Wording wording = Wording::component) {
  auto v = optional_arg<T>(call, key, wording);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(bad_arg(call, key, fmt_missing(call, key, wording), wording));
  return std::move(**v);
}

// Settles the call with a command's outcome.
inline void answer(const Invoke& call, Outcome outcome) {
  call.responder.respond(std::move(outcome));
}

}  // namespace morva_shell::plugins
