// The core page script: publishes window.__MORVA__. Calls travel as events
// on the top document to the isolated world, the only one that can reach
// the native handler; answers come back the same way.
(() => {
  if (window.__MORVA__) return;
  const pending = new Map();
  let nextCall = 1;
  const callbacks = new Map();
  let nextCallback = 1;

  document.addEventListener('morva:reply', (e) => {
    if (typeof e.detail !== 'string') return;
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.value); else p.reject(m.error);
  });

  // The id leads the message so that the host can answer even a call whose
  // arguments it cannot read.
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

  // A page function the host can call back by number.
  function transformCallback(fn, once = false) {
    const id = nextCallback++;
    callbacks.set(id, { fn, once });
    return id;
  }

  async function listen(event, handler, options) {
    const target = options && options.target !== undefined ? options.target : { kind: 'Any' };
    const handlerId = transformCallback(handler);
    let eventId;
    try {
      eventId = await invoke('plugin:event|listen', { event, target, handler: handlerId });
    } catch (err) {
      callbacks.delete(handlerId);
      throw err;
    }
    return () => {
      callbacks.delete(handlerId);
      return invoke('plugin:event|unlisten', { event, eventId });
    };
  }

  Object.defineProperty(window, '__MORVA_INTERNALS__', { value: Object.freeze({
    runCallback(id, data) {
      const c = callbacks.get(id);
      if (!c) return;
      if (c.once) callbacks.delete(id);
      try { c.fn(data); } catch (err) { console.error(err); }
    },
  }) });

  const api = {};
