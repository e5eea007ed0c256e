// Each outcome leaves through desktop_open_url as "e2e:<name>:<json>", which
// the test's fake opener records.
// The page's query picks the checks: `mode` "terminals", "runner",
// "keep_awake" or "loads", else the bridge checks.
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
  await report('open_nul', await settle(invoke('desktop_open_url', { url: 'https://example.com/a\u0000b' })));
  // A lone surrogate survives JSON.stringify but not the host's parser.
  await report('surrogate', await settle(invoke('desktop_open_url', { url: 'x\ud800' })));
  await report('members', Object.keys(api).sort());
  await report('version', await settle(api.app.getVersion()));
  await report('name', await settle(api.app.getName()));
  const plugins = {};
  for (const cmd of ['app|app_hide', 'shell|spawn', 'shell|kill', 'shell|stdin_write',
    'window|set_size', 'window|close', 'window|minimize', 'updater|download',
    'updater|install', 'updater|download_and_install']) {
    plugins[cmd] = await settle(invoke(`plugin:${cmd}`, {}));
  }
  await report('plugins', plugins);
  // Listening goes through the grant; the page's own emit reaches its handler.
  let pinged;
  const ping = new Promise((resolve) => { pinged = resolve; });
  await api.event.listen('e2e-ping', (e) => pinged(e.payload));
  await settle(api.event.emit('e2e-ping', { n: 1 }));
  await report('ping', await Promise.race([ping, sleep(10000).then(() => 'timeout')]));
  // emitTo reaches the listeners of the window named only.
  let reached;
  const to = new Promise((resolve) => { reached = resolve; });
  await api.event.listen('e2e-to', (e) => reached(e.payload));
  await settle(api.event.emitTo('other', 'e2e-to', 'other'));
  await settle(api.event.emitTo('main', 'e2e-to', 'main'));
  await report('emit_to', await Promise.race([to, sleep(10000).then(() => 'timeout')]));
  // After unlisten a handler is called no more; the later listener marks each delivery.
  let counted = 0;
  let delivered = null;
  const unlisten = await api.event.listen('e2e-count', () => { counted += 1; });
  await api.event.listen('e2e-count', () => { if (delivered) delivered(); });
  const deliver = () => new Promise((resolve) => {
    delivered = resolve;
    api.event.emit('e2e-count');
  });
  await deliver();
  await unlisten();
  await deliver();
  await report('unlisten', counted);
  await report('path_join', await settle(api.path.join('a', 'b', '..', 'c')));
  // Links for a new window go to the system's handler, if the open rule allows them.
  for (const href of ['https://example.net/blank', 'file:///etc/blank']) {
    const link = document.createElement('a');
    link.href = href;
    link.target = '_blank';
    document.body.appendChild(link);
    link.click();
  }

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

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(pred, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await pred()) return true;
    await sleep(50);
  }
  return !!(await pred());
}

const base64Of = (text) => btoa(String.fromCharCode(...new TextEncoder().encode(text)));
const bytesOf = (base64) => Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));

// Each terminal lists its environment into $HOME/<name>.env, runs `echo hi`
// and is closed; its report holds what the page saw of it, the decoded
// output included.
async function terminals() {
  const invoke = api.core.invoke;
  const decoders = new Map();
  const text = new Map();
  const exits = new Map();
  const late = new Set();  // sessions with output after their exit
  await api.event.listen('local-terminal-output', (e) => {
    const id = e.payload.session_id;
    if (!decoders.has(id)) decoders.set(id, new TextDecoder());
    text.set(id, (text.get(id) || '') + decoders.get(id).decode(bytesOf(e.payload.data), { stream: true }));
    if (exits.has(id)) late.add(id);
  });
  await api.event.listen('local-terminal-exit', (e) => {
    const id = e.payload.session_id;
    exits.set(id, [...(exits.get(id) || []), e.payload]);
  });
  const cases = [
    { name: 'terminal_default', args: { args: [], cols: 80, rows: 24 } },
    { name: 'terminal_sh', args: { command: '/bin/sh', args: [], cols: 100, rows: 30 } },
  ];
  for (const c of cases) {
    const created = await settle(invoke('local_terminal_create', c.args));
    if (!created.ok) {
      await report(c.name, { created });
      continue;
    }
    const sessionId = created.value;
    const typed = await settle(invoke('local_terminal_input', { sessionId, data: base64Of(`env > "$HOME/${c.name}.env"; echo hi\n`) }));
    // The echo of the typed line holds "hi" too, but not at a line start.
    // Typed before the shell's first prompt, the line is echoed first and the
    // prompt then stands in front of the output: "echo hi\r\n# hi\r\n".
    const hi = await until(() => /(^|\n)([^\n]*[#$] )?hi\r?\n/.test(text.get(sessionId) || ''), 30000);
    const open = await settle(invoke('local_terminal_exists', { sessionId }));
    const closed = await settle(invoke('local_terminal_close', { sessionId }));
    const gone = await settle(invoke('local_terminal_exists', { sessionId }));
    await until(() => exits.has(sessionId), 30000);
    // Room for a second exit or stray output to show up.
    await sleep(1000);
    await report(c.name, {
      sessionId, typed, hi, open, closed, gone,
      exits: exits.get(sessionId) || [],
      late: late.has(sessionId),
      output: text.get(sessionId) || '',
    });
  }
  await report('done', true);
}

// Starts a runner against the test's server, waits for its greeting, stops it.
async function runner(params) {
  const invoke = api.core.invoke;
  const args = { token: params.get('token'), url: params.get('url'), workDir: params.get('workDir') };
  const before = await settle(invoke('runner_status'));
  const start = await settle(invoke('runner_start', args));
  const seen = [];
  let connected = null;
  if (start.ok) {
    await until(async () => {
      const status = await settle(invoke('runner_status'));
      const shown = JSON.stringify(status);
      if (seen[seen.length - 1] !== shown) seen.push(shown);
      if (status.ok && status.value && status.value.Connected) connected = status.value;
      return connected !== null;
    }, 60000);
  }
  await report('runner_connected', { before, start, connected, seen });
  const again = await settle(invoke('runner_start', args));
  const stop = await settle(invoke('runner_stop'));
  const after = await settle(invoke('runner_status'));
  const stopAgain = await settle(invoke('runner_stop'));
  await report('runner_stopped', { again, stop, after, stopAgain });
  await report('done', true);
}

// Turns sleep prevention on and reports the answer.
async function keepAwake() {
  const invoke = api.core.invoke;
  await report('keep_awake', await settle(invoke('desktop_sleep_prevention_set_enabled', { enabled: true })));
}

// Reports each load of the page, so a test sees it load again.
async function loads() {
  await report('loaded', true);
}

const params = new URLSearchParams(location.search);
const modes = { terminals, runner, keep_awake: keepAwake, loads };
(modes[params.get('mode')] || run)(params);
