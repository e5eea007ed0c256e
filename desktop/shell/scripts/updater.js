(() => {
  const api = window.__MORVA__;
  if (!api) return;
  const call = (name, args) => api.core.invoke(`plugin:updater|${name}`, args || {});
  // Progress events reach `onEvent` through a page callback.
  const withProgress = (name, onEvent) => {
    const handler = api.core.transformCallback((e) => { if (onEvent) onEvent(e); });
    return call(name, { onEvent: handler });
  };
  // The offered update: what "check" answered, and the steps that act on it.
  const offered = (info) => ({
    version: info.version,
    currentVersion: info.currentVersion,
    date: info.date || null,
    body: info.notes || '',
    notes: info.notes || '',
    rawJson: info,
    download: (onEvent) => withProgress('download', onEvent),
    install: () => call('install'),
    downloadAndInstall: (onEvent) => withProgress('download_and_install', onEvent),
  });
  api.updater = {
    check: async () => {
      const info = await call('check');
      return info ? offered(info) : null;
    },
  };
})();
