api.core = (() => {
  const base = invoke;
  return {
    invoke: (cmd, args) => base(cmd, args),
    transformCallback,
  };
})();
