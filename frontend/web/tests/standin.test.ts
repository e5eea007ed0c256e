// The stand-in service over loopback, with a fake runner on its WebSocket,
// and the built site's fixed files.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { after, before, describe, it } from 'node:test';
import { WebSocket } from 'ws';
import { paths, RUNNER_WS_PATH, type Runner, type RunnerToken } from '../shared/service.ts';
import { EMBEDDED_ORIGIN, Standin } from '../standin/server.ts';
import { siteDir } from './harness.ts';

const standin = new Standin({ siteDir, password: 'pw' });
let base = '';
before(async () => {
  base = await standin.listen();
});
after(() => standin.close());

async function call<T>(method: string, path: string, token: string | null, body?: unknown): Promise<{ status: number; body: T }> {
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  if (token) headers.Authorization = `Bearer ${token}`;
  const res = await fetch(base + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  return { status: res.status, body: (await res.json()) as T };
}

async function signIn(email: string) {
  const r = await call<{ token: string }>('POST', paths.signIn, null, { email, password: 'pw' });
  assert.equal(r.status, 200);
  return r.body.token;
}

/** A runner connected the way the runner connects, answering requests with `answer`. */
async function fakeRunner(token: string, answer: (req: { id: string; type: string; payload: unknown }) => unknown) {
  const ws = new WebSocket(`${base.replace('http', 'ws')}${RUNNER_WS_PATH}?token=${encodeURIComponent(token)}`);
  const frames: unknown[] = [];
  const greeting = await new Promise<unknown>((resolve, reject) => {
    ws.once('message', (d) => resolve(JSON.parse(String(d))));
    ws.once('error', reject);
  });
  ws.on('message', (d) => {
    const m = JSON.parse(String(d));
    frames.push(m);
    if (m.id) ws.send(JSON.stringify({ id: m.id, payload: answer(m), success: true, type: `${m.type}_result` }));
  });
  ws.send(JSON.stringify({ payload: { os: 'linux/x86_64', work_dir: '/tmp' }, type: 'info' }));
  return { ws, greeting, frames };
}

const runners = async (token: string) => (await call<{ runners: Runner[] }>('GET', paths.runners, token)).body.runners;

describe('stand-in service', () => {
  it('refuses calls without a bearer token and wrong passwords', async () => {
    assert.equal((await call('GET', paths.runners, null)).status, 401);
    assert.equal((await call('GET', paths.runners, 'made-up')).status, 401);
    const bad = await call<{ error: string }>('POST', paths.signIn, null, { email: 'a@b', password: 'nope' });
    assert.deepEqual(bad, { status: 401, body: { error: 'wrong email or password' } });
  });

  it('answers CORS for the embedded origin only', async () => {
    const preflight = (origin: string) =>
      fetch(base + paths.runners, {
        method: 'OPTIONS',
        headers: { Origin: origin, 'Access-Control-Request-Method': 'GET', 'Access-Control-Request-Headers': 'authorization' },
      });
    const ok = await preflight(EMBEDDED_ORIGIN);
    assert.equal(ok.headers.get('access-control-allow-origin'), EMBEDDED_ORIGIN);
    assert.match(ok.headers.get('access-control-allow-headers') ?? '', /Authorization/);
    const other = await preflight('https://elsewhere.example');
    assert.equal(other.headers.get('access-control-allow-origin'), null);
  });

  it('keeps chat sessions with their sandbox backend per user', async () => {
    const ada = await signIn('ada@x');
    const bob = await signIn('bob@x');
    const chat = (await call<{ id: string; sandboxBackend: null }>('POST', paths.chats, ada, { title: 'one' })).body;
    assert.equal(chat.sandboxBackend, null);
    const set = await call('PUT', paths.chatSandbox(chat.id), ada, { sandboxBackend: 'runner:r1' });
    assert.deepEqual(set.body, { id: chat.id, title: 'one', sandboxBackend: 'runner:r1' });
    assert.deepEqual((await call('GET', paths.chats, ada)).body, { sessions: [set.body] });
    assert.deepEqual((await call('GET', paths.chats, bob)).body, { sessions: [] });
    assert.equal((await call('PUT', paths.chatSandbox(chat.id), bob, { sandboxBackend: null })).status, 404);
    assert.equal((await call('PUT', paths.chatSandbox(chat.id), ada, { sandboxBackend: 7 })).status, 400);
  });

  it('greets a runner, lists it online while connected, and relays requests', async () => {
    const user = await signIn('carol@x');
    const created = await call<RunnerToken>('POST', paths.runnerTokens, user, { name: 'Desktop Runner' });
    const { runnerId, token, name } = created.body;
    assert.equal(name, 'Desktop Runner');
    assert.deepEqual(await runners(user), [{ id: runnerId, name, online: false, active: true }]);

    const runner = await fakeRunner(token, (req) =>
      req.type === 'exec' ? { exit_code: 0, stdout: 'hi\n', stderr: '' } : { entries: [{ name: 'a.txt' }] },
    );
    assert.deepEqual(runner.greeting, { type: 'connected', runner_id: runnerId });
    assert.equal((await runners(user))[0].online, true);

    runner.ws.send(JSON.stringify({ type: 'ping' }));
    const exec = await call<{ success: boolean; type: string; payload: unknown }>('POST', paths.runnerRequests(runnerId), user, {
      type: 'exec',
      payload: { command: 'echo hi' },
    });
    assert.equal(exec.status, 200);
    assert.deepEqual({ ...exec.body, id: undefined }, {
      id: undefined,
      type: 'exec_result',
      success: true,
      payload: { exit_code: 0, stdout: 'hi\n', stderr: '' },
    });
    const list = await call<{ type: string }>('POST', paths.runnerRequests(runnerId), user, { type: 'list_dir', payload: { path: '.' } });
    assert.equal(list.body.type, 'list_dir_result');
    assert.ok(runner.frames.some((f) => (f as { type: string }).type === 'pong'));
    assert.deepEqual(
      runner.frames.filter((f) => (f as { id?: string }).id).map((f) => (f as { type: string; payload: unknown }).type),
      ['exec', 'list_dir'],
    );

    const closed = new Promise((resolve) => runner.ws.once('close', resolve));
    runner.ws.close();
    await closed;
    await waitFor(async () => !(await runners(user))[0].online);
    const offline = await call<{ error: string }>('POST', paths.runnerRequests(runnerId), user, { type: 'exec', payload: {} });
    assert.deepEqual(offline, { status: 409, body: { error: 'runner is offline' } });
  });

  it('refuses a WebSocket with an unknown or revoked token', async () => {
    const user = await signIn('dan@x');
    const { runnerId, token } = (await call<RunnerToken>('POST', paths.runnerTokens, user, { name: 'r' })).body;
    const refused = (t: string) =>
      new Promise<string>((resolve) => {
        const ws = new WebSocket(`${base.replace('http', 'ws')}${RUNNER_WS_PATH}?token=${t}`);
        ws.on('unexpected-response', (_req, res) => resolve(String(res.statusCode)));
        ws.on('open', () => resolve('open'));
        ws.on('error', () => {});
      });
    assert.equal(await refused('mrt_unknown'), '401');
    assert.equal((await call<Runner>('DELETE', paths.runner(runnerId), user)).body.active, false);
    assert.equal(await refused(token), '401');
  });
});

describe('built site', () => {
  it('has the manifest with exactly its fields', async () => {
    const manifest = JSON.parse(await readFile(`${siteDir}/manifest.webmanifest`, 'utf8'));
    assert.deepEqual(Object.keys(manifest).sort(), [
      'background_color', 'description', 'display', 'display_override', 'icons', 'lang', 'name', 'scope', 'short_name', 'start_url', 'theme_color',
    ]);
    assert.equal(typeof manifest.description, 'string');
    assert.deepEqual({ ...manifest, description: undefined }, {
      name: 'Morva',
      short_name: 'Morva',
      description: undefined,
      start_url: '/',
      display: 'standalone',
      background_color: '#ffffff',
      theme_color: '#42b883',
      lang: 'en',
      scope: '/',
      display_override: ['window-controls-overlay'],
      icons: [{ src: 'icon-512.png', sizes: '512x512', type: 'image/png' }],
    });
  });

  it('links the manifest, sets the theme inline, and ships both icons as PNG', async () => {
    const html = await readFile(`${siteDir}/index.html`, 'utf8');
    assert.match(html, /<link rel="manifest" href="\/manifest.webmanifest"/);
    assert.match(html, /<script>[^<]*localStorage\.getItem\('morva\.theme'\)[^<]*<\/script>/);
    for (const [file, size] of [['icon-512.png', 512], ['icon.png', 64]] as const) {
      const png = await readFile(`${siteDir}/${file}`);
      assert.equal(png.subarray(1, 4).toString(), 'PNG', file);
      assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [size, size], file);
    }
  });
});

async function waitFor(check: () => Promise<boolean>) {
  for (let i = 0; i < 200; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 10));
  }
  throw new Error('condition not met');
}
