// Windows with their web views, the app scheme and the page-to-host bridge.
#include <fmt/format.h>
#include <libsoup/soup.h>
#include <strings.h>

#include <chrono>
#include <deque>
#include <morva_runner/log/log.hpp>
#include <regex>

#include "app_core.hpp"
#include "page_message.hpp"
#include "plugins/plugin_table.hpp"
#include "window.hpp"

namespace morva_shell {
namespace log = morva_runner::log;

namespace {

// The character after the origin must be "/", so a longer host that merely starts with the
// origin's text does not match.
bool is_app_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  std::string origin(app_origin);
  return u == origin || u.starts_with(origin + "/");
}

// The address of the document the view shows: the view's own address also
// names a load still in progress, or one that was stopped.
constexpr const char* page_uri_key = "morva-page-uri";
// Set when a load commits in on_load_changed. It is null for a null view or before the first
// commit.
const char* page_uri(WebKitWebView* view) {
  return view ? static_cast<const char*>(g_object_get_data(G_OBJECT(view), page_uri_key)) : nullptr;
}

std::string app_url(std::string_view path) {
  // One leading slash is dropped, so "/index.html" and "index.html" both give
  // "<origin>/index.html".
  if (path.starts_with("/")) path.remove_prefix(1);
  return fmt::format("{}/{}", app_origin, path);
}

// Answers each app-scheme request synchronously from the assets provider; an exception from the
// provider becomes a 500 plain-text response. A null request address is passed on as "".
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  SchemeResponse answer;
  try {
    answer = core->context.assets(uri ? uri : "");
  } catch (const std::exception& e) {
    answer = {
        500, {{"Content-Type", "text/plain"}}, std::string("asset provider failed: ") + e.what()};
  }
  // g_bytes_new copies the body, so `answer` may go out of scope once the request is finished.
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    // The content type is also set through the response's own setter, matched without regard to
    // case.
    if (strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request now holds what it needs, so the local references are dropped.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// A page's pending call: the reply object must be released on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  Json id;
  // Takes its own references on the reply and the JavaScript context, dropped only in the
  // destructor.
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c, Json i)
      : reply(webkit_script_message_reply_ref(r)),
        js(JSC_CONTEXT(g_object_ref(c))),
        id(std::move(i)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  // The last owner may let go on any thread. The release runs at once on the thread that owns the
  // default main context; otherwise it is queued with g_idle_add. The pointers are copied to the
  // heap because this object is about to be freed.
  ~PendingReply() {
    auto release = [](gpointer data) -> gboolean {
      auto* p = static_cast<std::pair<WebKitScriptMessageReply*, JSCContext*>*>(data);
      webkit_script_message_reply_unref(p->first);
      g_object_unref(p->second);
      delete p;
      return G_SOURCE_REMOVE;
    };
    auto* pair = new std::pair<WebKitScriptMessageReply*, JSCContext*>(reply, js);
    if (g_main_context_is_owner(g_main_context_default()))
      release(pair);
    else
      g_idle_add(release, pair);
  }
};

// The reply is {"id", "ok", then "value" or "error"}. It is serialised on the calling thread, with
// invalid UTF-8 replaced, and delivered on the main thread. Both lambdas hold `p`, which keeps the
// reply alive until delivery.
Responder make_responder(const std::shared_ptr<AppCore>& core, std::shared_ptr<PendingReply> p) {
  return Responder([core, p](Outcome outcome) {
    Json message = Json::object();
    message["id"] = p->id;
    message["ok"] = outcome.has_value();
    if (outcome)
      message["value"] = std::move(*outcome);
    else
      message["error"] = std::move(outcome.error());
    auto text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    AppHandle(core).run_on_main([p, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(p->js, text.c_str());
      webkit_script_message_reply_return_value(p->reply, value);
      g_object_unref(value);
    });
  });
}

// Each signal connection gets its own copy, freed by that connection's destroy notify.
struct BridgeTarget {
  std::shared_ptr<AppCore> core;
  std::string label;
};

// "scheme://host[:port]" of a page address; empty when it has none.
std::string origin_of(const char* uri) {
  if (!uri) return {};
  if (is_app_uri(uri)) return std::string(app_origin);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return {};
  std::string out;
  if (const char* host = g_uri_get_host(parsed)) {
    out = fmt::format("{}://{}", g_uri_get_scheme(parsed), host);
    if (g_uri_get_port(parsed) > 0) out += fmt::format(":{}", g_uri_get_port(parsed));
  }
  g_uri_unref(parsed);
  return out;
}

// Returns TRUE on every path, and every path answers through the responder, so the page's call
// always settles.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* target = static_cast<BridgeTarget*>(data);
  auto core = target->core;
  AppHandle app(core);
  // Stays "malformed" unless the message is a string that read_page_message accepts.
  PageMessage message{nullptr, std::unexpected("malformed command message")};
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    message = read_page_message(text);
    g_free(text);
  }
  // Created before any check, so refusals also carry the message's id back.
  auto responder = make_responder(
      core, std::make_shared<PendingReply>(reply, jsc_value_get_context(value), message.id));

  // The handler sees neither frame nor origin: refuse unless the window's
  // page is our own (the bridge is injected into its top frame only).
  auto window = core->windows.find(target->label);
  // A closed window, or a view that has not committed a page yet, gives null and is refused.
  const char* uri = window == core->windows.end() ? nullptr : page_uri(window->second.view);
  if (!is_app_uri(uri)) {
    log::warn("morva_shell", "refused a command from a page outside the app: {}",
              uri ? uri : "(none)");
    responder.reject("commands are only available to the application's own page");
    return TRUE;
  }
  if (!message.call) {
    responder.reject(message.call.error());
    return TRUE;
  }
  Invoke call{std::move(message.call->command), std::move(message.call->body), target->label,
              responder};
  const std::string origin = origin_of(uri);
  // Each window holds one web view, labelled as the window.
  const Caller caller{call.window_label, call.window_label, origin};
  try {
    // Permission is decided by command, window label and the page's origin.
    if (!core->context.permissions.allows(call.command, caller)) {
      responder.reject(fmt::format("{} not allowed on window \"{}\" for {}", call.command,
                                   call.window_label, origin));
      return TRUE;
    }
    // Commands prefixed "plugin:" go to the plugin table. Others go to the app's handler, and a
    // missing handler or one returning false means "not found".
    if (call.command.starts_with("plugin:"))
      run_plugin_command(app, call);
    else if (!core->invoke || !core->invoke(app, call))
      responder.reject(fmt::format("Command {} not found", call.command));
  } catch (const std::exception& e) {
    // Exceptions from the permission check, a plugin or the handler all become a rejection.
    responder.reject(fmt::format("command {} failed: {}", call.command, e.what()));
  }
  return TRUE;
}

// Scripts run in the top frame only, at document start, and only on pages under the app origin. A
// null world means the page's own script world.
void add_script(WebKitUserContentManager* ucm, const std::string& source, const char* world) {
  static const std::string pattern = fmt::format("{}/*", app_origin);
  const gchar* allow[] = {pattern.c_str(), nullptr};
  const auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
  const auto when = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source.c_str(), frames, when, world, allow, nullptr)
            : webkit_user_script_new(source.c_str(), frames, when, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
}

// Committing a new document drops the listeners registered under this window's label while holding
// the listeners lock, then records the committed address as the page's.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // A new document starts without listeners; the old page's callbacks are gone.
  if (event == WEBKIT_LOAD_COMMITTED && data) {
    auto* target = static_cast<BridgeTarget*>(data);
    std::lock_guard lock(target->core->listeners_mutex);
    target->core->listeners.erase(target->label);
  }
  const char* uri = webkit_web_view_get_uri(view);
  if (event == WEBKIT_LOAD_COMMITTED)
    g_object_set_data_full(G_OBJECT(view), page_uri_key, g_strdup(uri), g_free);
  if (event == WEBKIT_LOAD_FINISHED) log::info("morva_shell", "page loaded: {}", uri ? uri : "");
}

// After a crash of the web process the page is loaded again, at most
// `crash_reloads` times within `crash_window`; past that a page that keeps
// crashing would flicker for ever, so the window shows a short message.
constexpr std::size_t crash_reloads = 3;
constexpr auto crash_window = std::chrono::seconds(60);
constexpr const char* crash_page =
    "<!doctype html><html><body style=\"font:16px sans-serif;margin:2em\">"
    "<p>The page stopped working several times in a row and was not loaded again.</p>"
    "<p>Restart the application to try again.</p></body></html>";

// One per view, owned by its signal connection.
struct CrashHistory {
  std::string label;
  std::deque<std::chrono::steady_clock::time_point> reloads;
};

// Any reason not listed here is reported as "ended".
const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "was terminated";
  }
  return "ended";
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* history = static_cast<CrashHistory*>(data);
  const auto now = std::chrono::steady_clock::now();
  // Drops reloads older than the window. With reloads at 0, 10 and 20 s, a crash at 50 s finds 3
  // and shows the message page. A crash at 65 s first drops the 0 s entry, finds 2, and reloads.
  while (!history->reloads.empty() && now - history->reloads.front() >= crash_window)
    history->reloads.pop_front();
  if (history->reloads.size() < crash_reloads) {
    history->reloads.push_back(now);
    log::error("morva_shell", "the web process of window \"{}\" {}; loading the page again",
               history->label, termination_text(reason));
    webkit_web_view_reload(view);
    return;
  }
  log::error("morva_shell",
             "the web process of window \"{}\" {} again ({} times within {} s); not loading the "
             "page again",
             history->label, termination_text(reason), crash_reloads + 1, crash_window.count());
  webkit_web_view_load_html(view, crash_page, nullptr);
}

using Size = std::pair<int, int>;

// The last size is stored on the window. The first configure only records it, and later ones emit
// a resize only when the width or height differs. Returning FALSE lets GTK's own handling
// continue.
gboolean on_configure(GtkWidget* window, GdkEventConfigure* event, gpointer data) {
  auto* target = static_cast<BridgeTarget*>(data);
  auto* last = static_cast<Size*>(g_object_get_data(G_OBJECT(window), "morva-size"));
  if (last && last->first == event->width && last->second == event->height) return FALSE;
  const bool first = last == nullptr;
  g_object_set_data_full(G_OBJECT(window), "morva-size", new Size(event->width, event->height),
                         [](gpointer p) { delete static_cast<Size*>(p); });
  if (!first)
    emit_to_pages(*target->core, "morva://resize",
                  Json{{"width", event->width}, {"height", event->height}});
  return FALSE;
}

GdkPixbuf* pixbuf_from(const Image& image) {
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  // The row stride width * 4 requires `rgba` to hold tightly packed rows of width * height * 4
  // bytes. The pixbuf keeps its own reference to the bytes.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                image.height, image.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// A page of the app may leave the app only for the system's handlers: an
// address the open rule takes goes there, anything else is dropped.
void hand_off(const char* uri) {
  // The scheme is matched without regard to case and must be followed by something, so "https:"
  // alone is dropped.
  if (!uri) return;
  std::string_view u(uri);
  constexpr std::string_view handed[] = {"http:", "https:", "mailto:", "tel:"};
  const bool external = std::any_of(std::begin(handed), std::end(handed), [&](auto scheme) {
    return u.size() > scheme.size() && g_ascii_strncasecmp(uri, scheme.data(), scheme.size()) == 0;
  });
  if (!external) {
    log::info("morva_shell", "dropped a navigation to {}", u);
    return;
  }
  if (auto opened = plugins::open_external(uri); !opened)
    log::warn("morva_shell", "not opening {}: {}", u, opened.error());
}

// Navigation actions do not say which frame they are for, so the top page is
// held on the app in two places: the response of a top-level load of
// another origin is refused (its load then fails, below), and addresses that
// load nothing here go to their handler or nowhere from any frame.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // Only the top frame's main document is checked here; loads in subframes and for subresources
    // pass.
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const char* uri =
        webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
    if (is_app_uri(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A request for a new window never opens inside the app; it goes to hand_off.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    hand_off(uri);
    return TRUE;
  }
  // App addresses and requests without an address load normally.
  if (!uri || is_app_uri(uri)) return FALSE;
  // Frames may load web pages and inline documents; the bridge serves only the top page.
  constexpr std::string_view loadable[] = {"http:", "https:", "data:", "blob:", "about:"};
  const std::string_view u(uri);
  if (std::any_of(std::begin(loadable), std::end(loadable),
                  [&](auto s) { return u.starts_with(s); }))
    return FALSE;
  // Any other scheme, such as file: or mailto:, loads nothing here; hand_off opens only http,
  // https, mailto and tel.
  webkit_policy_decision_ignore(decision);
  hand_off(uri);
  return TRUE;
}

// A top-level load that left the app failed or was refused: no error page
// replaces the app's, and a web address goes to the system's browser.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer) {
  // Failures of app addresses keep WebKit's default handling.
  if (is_app_uri(uri)) return FALSE;
  hand_off(uri);
  return TRUE;
}

// The page never opens windows of its own.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  // Returning null creates no view; new-window requests are already decided in on_decide_policy.
  return nullptr;
}

gboolean on_window_state(GtkWidget* window, GdkEventWindowState* event, gpointer data) {
  constexpr auto sized = GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_MAXIMIZED;
  // Only full-screen or maximised changes count. The size is read from the window, not from the
  // event.
  if (!(event->changed_mask & sized)) return FALSE;
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window), &width, &height);
  emit_to_pages(*static_cast<BridgeTarget*>(data)->core, "morva://resize",
                Json{{"width", width}, {"height", height}});
  return FALSE;
}

}  // namespace

// No copy and no destroy function, so `icon.rgba` must outlive the pixbuf.
GdkPixbuf* constant_pixbuf(const IconView& icon) {
  return gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                  icon.height, icon.width * 4, nullptr, nullptr);
}

GdkPixbuf* make_pixbuf(const Image& image) {
  return pixbuf_from(image);
}

void prepare_web_context(const std::shared_ptr<AppCore>& core) {
  // Website data and cache go under per-user folders named by the identifier, or "morva" when it
  // is empty.
  const std::string name = core->context.identifier.empty() ? "morva" : core->context.identifier;
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), name.c_str(), nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), name.c_str(), nullptr);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  g_free(data_dir);
  g_free(cache_dir);
  core->web_context =
      GObjectRef<WebKitWebContext>(webkit_web_context_new_with_website_data_manager(manager));
  g_object_unref(manager);
  const std::string scheme(app_scheme);
  // `core.get()` is passed without a destroy notify, so the core must outlive the web context.
  webkit_web_context_register_uri_scheme(core->web_context.get(), scheme.c_str(), on_scheme_request,
                                         core.get(), nullptr);
  WebKitSecurityManager* security =
      webkit_web_context_get_security_manager(core->web_context.get());
  // Marking the scheme secure and CORS-enabled lets its pages use features limited to secure
  // origins and make cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void create_window(const std::shared_ptr<AppCore>& core, const WindowSettings& settings) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  add_script(ucm, page_bridge_script(*core), nullptr);
  add_script(ucm, isolated_bridge_script(), bridge_world);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, bridge_handler,
                                                                         bridge_world);
  // This target is owned by the message connection and freed when it is disconnected.
  auto* target = new BridgeTarget{core, settings.label};
  g_signal_connect_data(
      ucm, "script-message-with-reply-received::morva", G_CALLBACK(on_message), target,
      [](gpointer data, GClosure*) { delete static_cast<BridgeTarget*>(data); }, GConnectFlags(0));

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                            core->web_context.get(), "user-content-manager", ucm,
                                            "is-ephemeral", settings.incognito, nullptr));
  // The view now holds its own reference to the content manager.
  g_object_unref(ucm);
  g_signal_connect_data(
      view, "load-changed", G_CALLBACK(on_load_changed), new BridgeTarget{core, settings.label},
      [](gpointer data, GClosure*) { delete static_cast<BridgeTarget*>(data); }, GConnectFlags(0));
  g_signal_connect_data(
      view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
      new CrashHistory{settings.label, {}},
      [](gpointer data, GClosure*) { delete static_cast<CrashHistory*>(data); }, GConnectFlags(0));

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  apply_view_settings(view, settings);
  if (settings.proxy_url) {
    WebKitNetworkProxySettings* proxy =
        webkit_network_proxy_settings_new(settings.proxy_url->c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(
        webkit_web_view_get_website_data_manager(view), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
  }

  GtkWidget* window = build_window(core, settings, view);

  auto* closing = new BridgeTarget{core, settings.label};
  g_signal_connect_data(
      window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* t = static_cast<BridgeTarget*>(data);
        window_closed(t->core, t->label);
      }),
      closing, [](gpointer data, GClosure*) { delete static_cast<BridgeTarget*>(data); },
      GConnectFlags(0));

  // The page's resize event, sent when the size actually changes.
  g_signal_connect_data(
      window, "configure-event", G_CALLBACK(on_configure), new BridgeTarget{core, settings.label},
      [](gpointer data, GClosure*) { delete static_cast<BridgeTarget*>(data); }, GConnectFlags(0));
  // A change of full-screen or maximised state resizes the page too.
  g_signal_connect_data(
      window, "window-state-event", G_CALLBACK(on_window_state),
      new BridgeTarget{core, settings.label},
      [](gpointer data, GClosure*) { delete static_cast<BridgeTarget*>(data); }, GConnectFlags(0));

  // Registered before the load begins, so on_message and emit_to_pages can find the window by
  // label.
  core->windows[settings.label] = ShellWindow{settings.label, window, view};
  {
    std::lock_guard lock(core->labels_mutex);
    core->labels.insert(settings.label);
  }
  webkit_web_view_load_uri(view, app_url(settings.url).c_str());
  apply_shown_settings(window, settings);
  if (settings.visible) {
    gtk_widget_show_all(window);
    if (settings.focus && settings.focusable) gtk_window_present(GTK_WINDOW(window));
  } else {
    // A hidden window still has its contents shown, so a later show of the window needs no further
    // step.
    gtk_widget_show_all(gtk_bin_get_child(GTK_BIN(window)));
  }
}

void emit_to_pages(AppCore& core, std::string_view event, const Json& payload,
                   std::optional<std::string_view> only) {
  // One call per listener; each page's registry was filled through "listen".
  std::vector<std::pair<std::string, std::string>> scripts;
  {
    // Scripts are built while holding the lock and run after it is released, so no JavaScript runs
    // while the lock is held. `only` limits delivery to one label.
    std::lock_guard lock(core.listeners_mutex);
    for (const auto& [label, listeners] : core.listeners) {
      if (only && label != *only) continue;
      for (const auto& l : listeners) {
        if (l.event != event) continue;
        const Json data{{"event", l.event}, {"id", l.id}, {"payload", payload}};
        scripts.emplace_back(
            label,
            fmt::format("window.__MORVA_INTERNALS__&&window.__MORVA_INTERNALS__."
                        "runCallback({},{});",
                        l.handler, data.dump(-1, ' ', false, Json::error_handler_t::replace)));
      }
    }
  }
  for (const auto& [label, script] : scripts) {
    auto w = core.windows.find(label);
    // A window that has closed or left the app's origin receives nothing.
    if (w == core.windows.end() || !w->second.view || !is_app_uri(page_uri(w->second.view)))
      continue;
    webkit_web_view_evaluate_javascript(w->second.view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

}  // namespace morva_shell
