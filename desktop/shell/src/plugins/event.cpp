// Events between the host and its pages. Listening registers the calling
// window's page callback; every emit, from the host or from a page, goes to
// the registered listeners only.
#include "plugins/args.hpp"
#include "plugins/plugin_table.hpp"

namespace morva_shell::plugins {

namespace {

constexpr auto words = Wording::call_key;

void listen(const AppHandle& app, Invoke& call) {
  auto event = required_arg<std::string>(call, "event", words);
  if (!event) return answer(call, std::unexpected(event.error()));
  auto handler = required_arg<std::uint64_t>(call, "handler", words);
  if (!handler) return answer(call, std::unexpected(handler.error()));
  auto& core = *app.core();
  std::lock_guard lock(core.listeners_mutex);
  // Ids come from one counter shared by every window and guarded by listeners_mutex, so each
  // listen gets a distinct id; the page's handler number is stored beside it.
  const std::uint64_t id = core.next_listener++;
  // Listeners are grouped under the label of the window that made the call.
  core.listeners[call.window_label].push_back({*event, id, *handler});
  answer(call, Json(id));
}

void unlisten(const AppHandle& app, Invoke& call) {
  auto event = required_arg<std::string>(call, "event", words);
  if (!event) return answer(call, std::unexpected(event.error()));
  auto id = required_arg<std::uint64_t>(call, "eventId", words);
  if (!id) return answer(call, std::unexpected(id.error()));
  auto& core = *app.core();
  std::lock_guard lock(core.listeners_mutex);
  // Only the calling window's listeners are searched, so an id registered from another window
  // stays; an unknown id still answers null.
  if (auto it = core.listeners.find(call.window_label); it != core.listeners.end())
    std::erase_if(it->second, [&](const EventListener& l) { return l.id == *id; });
  answer(call, Json(nullptr));
}

void emit(const AppHandle& app, Invoke& call, std::optional<std::string> target) {
  auto event = required_arg<std::string>(call, "event", words);
  if (!event) return answer(call, std::unexpected(event.error()));
  const Json* payload = find_arg(call, "payload");
  // A missing payload is sent as JSON null; the value is copied out of the call because delivery
  // runs later.
  Json value = payload ? *payload : Json(nullptr);
  auto core = app.core();
  // Delivery is posted to the main thread and the call is answered at once, before any listener
  // has run; everything the task needs is captured by value.
  app.run_on_main([core, event = std::move(*event), value = std::move(value), target] {
    emit_to_pages(*core, event, value,
                  target ? std::optional<std::string_view>(*target) : std::nullopt);
  });
  answer(call, Json(nullptr));
}

// A target is a label, or an object with a "label" (any "kind" names a window
// or its web view here: each window has one).
std::expected<std::optional<std::string>, std::string> target_label(const Invoke& call) {
  const Json* target = find_arg(call, "target");
  // No target, or a null one, is passed on as no target, the same as plain emit.
  if (!target || target->is_null()) return std::optional<std::string>();
  if (target->is_string()) return std::optional<std::string>(target->get<std::string>());
  if (target->is_object()) {
    auto label = target->find("label");
    if (label != target->end() && label->is_string())
      return std::optional<std::string>(label->get<std::string>());
    auto kind = target->find("kind");
    // A {kind: "Any"} without a string label also means no target; any other object without a
    // string label falls through to the error.
    if (kind != target->end() && *kind == "Any") return std::optional<std::string>();
  }
  return std::unexpected(bad_arg(call, "target", "expected a label or {kind, label}", words));
}

constexpr PluginCommand table[] = {
    {"plugin:event|listen", listen},
    {"plugin:event|unlisten", unlisten},
    {"plugin:event|emit", [](const AppHandle& app, Invoke& call) { emit(app, call, {}); }},
    {"plugin:event|emit_to",
     [](const AppHandle& app, Invoke& call) {
       // A bad target rejects before the event argument is read, so its error wins over a missing
       // event.
       auto target = target_label(call);
       if (!target) return answer(call, std::unexpected(target.error()));
       emit(app, call, *target);
     }},
};

}  // namespace

std::span<const PluginCommand> event_commands() {
  return table;
}

}  // namespace morva_shell::plugins
