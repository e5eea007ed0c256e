// The page's update flow. Each outcome leaves through desktop_open_url as
// "e2e:<name>:<json>", which the test's fake opener records. The old build
// checks, installs with progress and restarts; the new one reports its
// version only.
const api = window.__MORVA__;

const report = (name, value) =>
  api.core.invoke('desktop_open_url', { url: `e2e:${name}:${JSON.stringify(value)}` });

async function settle(promise) {
  try {
    return { ok: true, value: await promise };
  } catch (error) {
    return { ok: false, error: String(error) };
  }
}

async function run() {
  const version = await api.app.getVersion();
  await report('version', version);
  if (version !== '1.9.94') return report('done', version);

  const checked = await settle(api.updater.check());
  if (!checked.ok || !checked.value) return report('check', checked);
  const update = checked.value;
  await report('check', {
    version: update.version, currentVersion: update.currentVersion, date: update.date,
    body: update.body, methods: ['download', 'install', 'downloadAndInstall'].map((m) => typeof update[m]),
  });

  // Progress adds up in the page; the whole list would be too long to report.
  const seen = { names: [], started: undefined, progress: 0, chunks: 0 };
  const installed = await settle(update.downloadAndInstall((e) => {
    if (seen.names[seen.names.length - 1] !== e.event) seen.names.push(e.event);
    if (e.event === 'Started') seen.started = e.data.contentLength;
    if (e.event === 'Progress') { seen.progress += e.data.chunkLength; seen.chunks += 1; }
  }));
  await report('installed', installed);
  await report('events', seen);
  await report('again', await settle(update.install()));
  await report('restarting', true);
  await api.core.invoke('plugin:process|restart');
}

run().catch((error) => report('failed', String(error)));
