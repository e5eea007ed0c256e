#include "page_message.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "plugins/args.hpp"

namespace morva_shell {
namespace {

std::expected<InvokeBody, std::string> read_body(const Json& message) {
  if (auto it = message.find("bytes"); it != message.end()) {
    if (!it->is_array()) return std::unexpected("the bytes payload is not an array");
    auto bytes = plugins::byte_values(*it);
    if (!bytes) return std::unexpected("the bytes payload holds a value that is not a byte");
    return InvokeBody(std::move(*bytes));
  }
  auto it = message.find("args");
  return InvokeBody(it == message.end() || it->is_null() ? Json::object() : *it);
}

// The call's id when its message cannot be read as JSON: the page script
// writes it first, as `{"id":<digits>,`.
Json leading_id(std::string_view text) {
  constexpr std::string_view prefix = R"({"id":)";
  if (!text.starts_with(prefix)) return nullptr;
  text.remove_prefix(prefix.size());
  std::uint64_t id = 0;
  std::size_t digits = 0;
  while (digits < text.size() && digits < 16 && text[digits] >= '0' && text[digits] <= '9')
    id = id * 10 + static_cast<std::uint64_t>(text[digits++] - '0');
  if (digits == 0 || digits >= text.size() || text[digits] != ',') return nullptr;
  return Json(id);
}

}  // namespace

PageMessage read_page_message(std::string_view text) {
  PageMessage out{nullptr, std::unexpected("malformed command message")};
  Json message;
  try {
    message = Json::parse(text);
  } catch (const Json::exception& e) {
    // A lone surrogate ("\ud800") is valid for the page but not for the
    // parser: the call is still answered, by its id.
    out.id = leading_id(text);
    out.call = std::unexpected(fmt::format("the call's message cannot be read: {}", e.what()));
    return out;
  }
  if (message.is_object() && message.contains("id")) out.id = message["id"];
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) return out;
  auto body = read_body(message);
  if (!body) {
    out.call = std::unexpected(body.error());
    return out;
  }
  out.call = PageCall{message["cmd"].get<std::string>(), std::move(*body)};
  return out;
}

}  // namespace morva_shell
