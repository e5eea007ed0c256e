// The isolated world's half of the bridge: the only script that reaches the
// native handler. It forwards the page's calls and hands back the answers.
(() => {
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
