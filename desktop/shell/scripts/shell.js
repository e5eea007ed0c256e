(() => {
  const api = window.__MORVA__;
  if (!api) return;
  const call = (name, args) => api.core.invoke(`plugin:shell|${name}`, args);
  api.shell = {
    open: (path, openWith) => call('open', { path, with: openWith }),
    execute: (program, args, options) => call('execute', { program, args: args || [], options: options || {} }),
    spawn: (program, args, options) => call('spawn', { program, args: args || [], options: options || {} }),
    stdinWrite: (pid, buffer) => call('stdin_write', { pid, buffer }),
    kill: (pid) => call('kill', { cmd: 'killChild', pid }),
  };
  // Links meant for a new window open in the system's browser or mail program.
  document.addEventListener('click', (e) => {
    const a = e.target && e.target.closest ? e.target.closest('a') : null;
    if (!a || a.target !== '_blank') return;
    const href = a.href || '';
    if (/^(https?:\/\/|mailto:|tel:)/.test(href)) {
      e.preventDefault();
      api.shell.open(href);
    }
  }, true);
})();
