api.event = (() => {
  const once = async (event, handler, options) => {
    let unlisten = null;
    unlisten = await listen(event, (e) => {
      if (unlisten) unlisten();
      handler(e);
    }, options);
    return unlisten;
  };
  const emit = (event, payload) => invoke('plugin:event|emit', { event, payload });
  // A target is a window label, or { kind, label }.
  const emitTo = (target, event, payload) =>
    invoke('plugin:event|emit_to', {
      target: typeof target === 'string' ? { kind: 'AnyLabel', label: target } : target,
      event,
      payload,
    });
  return {
    listen,
    once,
    emit,
    emitTo,
    EVENTS: Object.freeze({ WINDOW_RESIZED: 'morva://resize' }),
  };
})();
