api.app = (() => {
  const call = (name, args) => invoke(`plugin:app|${name}`, args);
  return {
    getVersion: () => call('version'),
    getName: () => call('name'),
    getShellVersion: () => call('shell_version'),
    getIdentifier: () => call('identifier'),
    getBundleType: () => call('bundle_type'),
    show: () => call('app_show'),
    hide: () => call('app_hide'),
    setTheme: (theme) => call('set_app_theme', { theme }),
    setDockVisibility: (visible) => call('set_dock_visibility', { visible }),
    defaultWindowIcon: () => call('default_window_icon'),
    onEvent: async (event, handler) => {
      const handlerId = transformCallback(handler);
      await call('register_listener', { event, handler: handlerId });
      return () => call('remove_listener', { event, id: handlerId });
    },
  };
})();
