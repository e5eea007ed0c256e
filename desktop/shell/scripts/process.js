(() => {
  const api = window.__MORVA__;
  if (!api) return;
  api.process = {
    exit: (code) => api.core.invoke('plugin:process|exit', { code: code || 0 }),
    relaunch: () => api.core.invoke('plugin:process|restart'),
  };
})();
