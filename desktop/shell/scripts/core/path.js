api.path = (() => {
  const call = (name, args) => invoke(`plugin:path|${name}`, args);
  const directories = ['audio', 'cache', 'config', 'data', 'localData', 'document', 'download',
    'picture', 'public', 'video', 'resource', 'temp', 'appConfig', 'appData', 'appLocalData',
    'appCache', 'appLog', 'desktop', 'executable', 'font', 'home', 'runtime', 'template'];
  const out = {
    BaseDirectory: Object.freeze(Object.fromEntries(directories.map((d) => [d, d]))),
    sep: '/',
    delimiter: ':',
    resolveDirectory: (directory, path) => call('resolve_directory', { directory, path }),
    resolve: (...paths) => call('resolve', { paths }),
    normalize: (path) => call('normalize', { path }),
    join: (...paths) => call('join', { paths }),
    dirname: (path) => call('dirname', { path }),
    extname: (path) => call('extname', { path }),
    basename: (path, ext) => call('basename', { path, ext }),
    isAbsolute: (path) => call('is_absolute', { path }),
  };
  for (const d of directories) out[`${d}Dir`] = () => out.resolveDirectory(d);
  return out;
})();
