(() => {
  const api = window.__MORVA__;
  if (!api) return;
  const call = (name, args) => api.core.invoke(`plugin:updater|${name}`, args);
  // Progress events reach `onEvent` through a page callback.
  const withProgress = (name, onEvent, options) => {
    const handler = api.core.transformCallback((e) => { if (onEvent) onEvent(e); });
    return call(name, { ...(options || {}), onEvent: handler });
  };
  api.updater = {
    check: (options) => call('check', options || {}),
    download: (onEvent, options) => withProgress('download', onEvent, options),
    install: () => call('install'),
    downloadAndInstall: (onEvent, options) => withProgress('download_and_install', onEvent, options),
  };
})();
