// The page side of the bridge. The page world gets `window.__MORVA__`
// (core.invoke, event.listen/unlisten and the services' helpers); only the
// isolated world can reach the native message handler. The two talk through
// events on the top document, which no frame of another origin can reach.
#include "app_core.hpp"

namespace morva_shell {

namespace {

// Installed once per page, since a second run returns at the first check. invoke stores each
// call's resolvers under a rising id and posts the JSON text as a morva:invoke event. An
// ArrayBuffer or typed view is sent as a plain byte array; only the view's own slice goes, so a
// 2-byte view at offset 4 of a 16-byte buffer sends 2 numbers. If stringify throws, the call is
// rejected before any id is stored. A reply that is not a string, cannot be parsed or names no
// pending id is ignored.
constexpr const char* page_core = R"JS((() => {
  if (window.__MORVA__) return;
  const pending = new Map();
  let nextCall = 1;
  const listeners = new Map();
  let nextListener = 1;
  document.addEventListener('morva:reply', (e) => {
    if (typeof e.detail !== 'string') return;
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.value); else p.reject(m.error);
  });
  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      const message = { id, cmd: String(cmd) };
      if (args instanceof ArrayBuffer) message.bytes = Array.from(new Uint8Array(args));
      else if (ArrayBuffer.isView(args))
        message.bytes = Array.from(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
      else message.args = args === undefined ? {} : args;
      let detail;
      try { detail = JSON.stringify(message); } catch (err) { reject(String(err)); return; }
      pending.set(id, { resolve, reject });
      document.dispatchEvent(new CustomEvent('morva:invoke', { detail }));
    });
  }
  function unlisten(event, id) {
    const set = listeners.get(event);
    if (set) set.delete(id);
  }
  function listen(event, handler) {
    const id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return Promise.resolve(() => unlisten(event, id));
  }
  Object.defineProperty(window, '__MORVA_INTERNALS__', { value: Object.freeze({
    dispatch(event, payload) {
      const set = listeners.get(event);
      if (!set) return;
      for (const [id, handler] of Array.from(set)) {
        try { handler({ event, id, payload }); } catch (err) { console.error(err); }
      }
    },
  }) });
  window.__MORVA__ = { core: { invoke }, event: { listen, unlisten } };
})();
)JS";

// Needs page_core to have run first and does nothing without it. The click listener runs in the
// capture phase. It takes over only anchors with target _blank whose href starts with http, https,
// mailto or tel; every other link is left to the web view.
constexpr const char* page_shell = R"JS((() => {
  const api = window.__MORVA__;
  if (!api) return;
  api.shell = { open: (path, openWith) => api.core.invoke('plugin:shell|open', { path, with: openWith }) };
  // Links meant for a new window open in the system's browser or mail program.
  document.addEventListener('click', (e) => {
    const a = e.target && e.target.closest ? e.target.closest('a') : null;
    if (!a || a.target !== '_blank') return;
    const href = a.href || '';
    if (/^(https?:\/\/|mailto:|tel:)/.test(href)) {
      e.preventDefault();
      api.shell.open(href);
    }
  }, true);
})();
)JS";

// A falsy exit code, such as undefined or 0, is sent as 0. relaunch passes no args, so invoke
// sends an empty object.
constexpr const char* page_process = R"JS((() => {
  const api = window.__MORVA__;
  if (!api) return;
  api.process = {
    exit: (code) => api.core.invoke('plugin:process|exit', { code: code || 0 }),
    relaunch: () => api.core.invoke('plugin:process|restart'),
  };
})();
)JS";

// Runs in the isolated world, the only one that can see the morva message handler, and does
// nothing where it is absent. The detail is parsed only to recover the id, so a rejected post can
// still be answered with an ok:false reply. A successful post's text is forwarded unchanged.
// Detail that cannot be parsed is never posted, and that page promise stays pending.
constexpr const char* isolated = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const native = handlers && handlers.morva;
  if (!native) return;
  const reply = (detail) => document.dispatchEvent(new CustomEvent('morva:reply', { detail }));
  document.addEventListener('morva:invoke', (e) => {
    const detail = e.detail;
    if (typeof detail !== 'string') return;
    let id;
    try { id = JSON.parse(detail).id; } catch (_) { return; }
    native.postMessage(detail).then(
      (text) => reply(String(text)),
      (err) => reply(JSON.stringify({ id, ok: false, error: String((err && err.message) || err) })));
  });
})();
)JS";

}  // namespace

// page_core must come first, because the service scripts return at once when window.__MORVA__ is
// missing.
std::string page_bridge_script(const AppCore& core) {
  std::string out = page_core;
  if (core.has_service(Service::shell_access)) out += page_shell;
  if (core.has_service(Service::process)) out += page_process;
  return out;
}

std::string isolated_bridge_script() {
  return isolated;
}

}  // namespace morva_shell
