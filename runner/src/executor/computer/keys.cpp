#include "morva_runner/executor/computer/keys.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "morva_runner/util/text.hpp"

namespace morva_runner::executor::computer {
namespace {

using platform::NamedKey;

constexpr std::array<std::pair<std::string_view, NamedKey>, 42> key_names{{
    {"backspace", NamedKey::backspace},
    {"capslock", NamedKey::caps_lock},
    {"ctrl", NamedKey::control},
    {"control", NamedKey::control},
    {"delete", NamedKey::forward_delete},
    {"down", NamedKey::down_arrow},
    {"downarrow", NamedKey::down_arrow},
    {"end", NamedKey::end},
    {"esc", NamedKey::escape},
    {"escape", NamedKey::escape},
    {"f1", NamedKey::f1},
    {"f2", NamedKey::f2},
    {"f3", NamedKey::f3},
    {"f4", NamedKey::f4},
    {"f5", NamedKey::f5},
    {"f6", NamedKey::f6},
    {"f7", NamedKey::f7},
    {"f8", NamedKey::f8},
    {"f9", NamedKey::f9},
    {"f10", NamedKey::f10},
    {"f11", NamedKey::f11},
    {"f12", NamedKey::f12},
    {"home", NamedKey::home},
    {"left", NamedKey::left_arrow},
    {"leftarrow", NamedKey::left_arrow},
    {"cmd", NamedKey::command},
    {"command", NamedKey::command},
    {"meta", NamedKey::command},
    {"super", NamedKey::command},
    {"alt", NamedKey::option},
    {"option", NamedKey::option},
    {"pagedown", NamedKey::page_down},
    {"pageup", NamedKey::page_up},
    {"enter", NamedKey::return_key},
    {"return", NamedKey::return_key},
    {"right", NamedKey::right_arrow},
    {"rightarrow", NamedKey::right_arrow},
    {"shift", NamedKey::shift},
    {"space", NamedKey::space},
    {"tab", NamedKey::tab},
    {"up", NamedKey::up_arrow},
    {"uparrow", NamedKey::up_arrow},
}};

std::string ascii_lower(std::string_view text) {
  std::string out{text};
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

}  // namespace

std::expected<platform::Key, std::string> parse_key(std::string_view name) {
  const std::string lowered = ascii_lower(util::trim_whitespace(name));
  if (lowered.size() == 1) return platform::CharacterKey{lowered[0]};
  for (const auto& [key_name, key] : key_names) {
    if (key_name == lowered) return key;
  }
  return std::unexpected(fmt::format("unsupported key: {}", name));
}

std::expected<void, std::string> press_key_sequence(platform::InputFacility& input,
                                                    const std::optional<std::string>& key) {
  const std::string_view required = "key is required for key action";
  const std::string_view text = key ? util::trim_whitespace(*key) : std::string_view{};
  std::vector<std::string_view> parts;
  for (std::size_t begin = 0; begin <= text.size();) {
    std::size_t plus = text.find('+', begin);
    if (plus == std::string_view::npos) plus = text.size();
    if (auto part = util::trim_whitespace(text.substr(begin, plus - begin)); !part.empty()) {
      parts.push_back(part);
    }
    begin = plus + 1;
  }
  if (parts.empty()) return std::unexpected(std::string{required});

  // Each name is parsed when its turn comes, so earlier keys may already be
  // held when a later one fails; the facility lets them go when discarded.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto parsed = parse_key(parts[i]);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (auto pressed = input.press_key(*parsed); !pressed) return pressed;
  }
  auto last = parse_key(parts.back());
  if (!last) return std::unexpected(std::move(last.error()));
  if (auto clicked = input.click_key(*last); !clicked) return clicked;
  for (std::size_t i = parts.size() - 1; i-- > 0;) {
    auto parsed = parse_key(parts[i]);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (auto released = input.release_key(*parsed); !released) return released;
  }
  return {};
}

}  // namespace morva_runner::executor::computer
