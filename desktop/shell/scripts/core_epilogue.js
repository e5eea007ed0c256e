  window.__MORVA__ = api;
})();
