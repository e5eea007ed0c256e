// Each outcome leaves through desktop_open_url as "e2e:<name>:<json>", which
// the test's fake opener records.
const api = window.__MORVA__;

async function settle(promise) {
  try {
    return { ok: true, value: await promise };
  } catch (error) {
    return { ok: false, error: String(error) };
  }
}

const report = (name, value) =>
  api.core.invoke('desktop_open_url', { url: `e2e:${name}:${JSON.stringify(value)}` });

const frameSource = `<script>
const out = {};
const handlers = window.webkit && window.webkit.messageHandlers;
out.handler = !!(handlers && handlers.morva);
if (out.handler) {
  handlers.morva.postMessage(JSON.stringify({ id: 1, cmd: 'desktop_open_url', args: { url: 'LEAK-handler' } }))
    .then(() => {}, () => {});
}
try { parent.__MORVA__.core.invoke('desktop_open_url', { url: 'LEAK-api' }); out.api = 'reached'; }
catch (e) { out.api = 'blocked'; }
try {
  parent.document.dispatchEvent(new CustomEvent('morva:invoke', { detail: JSON.stringify(
    { id: 999, cmd: 'desktop_open_url', args: { url: 'LEAK-event' } }) }));
  out.event = 'reached';
} catch (e) { out.event = 'blocked'; }
parent.postMessage(out, '*');
<\/script>`;

async function run() {
  const invoke = api.core.invoke;
  // Runs in the same data folder count up; the second one asks for a restart.
  const runs = Number(localStorage.getItem('e2e.runs') || '0');
  localStorage.setItem('e2e.runs', String(runs + 1));
  await report('runs', runs);
  await api.event.listen('morva://resize', (e) => report('resized', e.payload));
  await report('available', await settle(invoke('runner_is_available')));
  await report('open', await settle(invoke('desktop_open_url', { url: 'https://example.com/a b?c=1' })));
  await report('open_missing', await settle(invoke('desktop_open_url', {})));
  await report('open_number', await settle(invoke('desktop_open_url', { url: 7 })));
  await report('open_bytes', await settle(invoke('desktop_open_url', new Uint8Array([1, 2]))));
  await report('unknown', await settle(invoke('Runner_is_available')));
  await report('runner_status', await settle(invoke('runner_status')));
  await report('terminal_cols', await settle(invoke('local_terminal_create', { args: [], cols: 65536, rows: 24 })));
  await report('sleep_on', await settle(invoke('desktop_sleep_prevention_set_enabled', { enabled: true })));
  await report('plugin_exit', await settle(invoke('plugin:process|exit', { code: 0 })));
  await report('plugin_execute', await settle(invoke('plugin:shell|execute', {})));
  await report('plugin_open_file', await settle(invoke('plugin:shell|open', { path: 'file:///etc/passwd' })));
  await report('plugin_open', await settle(invoke('plugin:shell|open', { path: 'https://example.org/x' })));

  const fromFrame = new Promise((resolve) =>
    window.addEventListener('message', (e) => resolve(e.data), { once: true }));
  const frame = document.createElement('iframe');
  frame.src = 'data:text/html;charset=utf-8,' + encodeURIComponent(frameSource);
  document.body.appendChild(frame);
  await report('frame', await fromFrame);
  await new Promise((resolve) => setTimeout(resolve, 500));
  await report('done', true);
  if (runs === 1) {
    await report('restarting', true);
    invoke('plugin:process|restart');
  }
}

run();
