// For tests of the page: answer calls from a function of the page's own.
api.mocks = (() => {
  let original = null;
  return {
    mockIPC(handler) {
      if (!original) original = api.core.invoke;
      api.core.invoke = async (cmd, args) => handler(cmd, args);
    },
    clearMocks() {
      if (original) api.core.invoke = original;
      original = null;
    },
  };
})();
