// The stand-in service over loopback, with a fake runner on its WebSocket
// and with the real runner (the harness binary, given by MORVA_RUNNER_HARNESS)
// driven by the chat's agent, and the built site's fixed files.
import assert from 'node:assert/strict';
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { WebSocket } from 'ws';
import {
  paths,
  RUNNER_WS_PATH,
  type AgentAnswer,
  type ChatMessage,
  type ChatMessageList,
  type Runner,
  type RunnerToken,
} from '../shared/service.ts';
import { TERMINAL_KEEP } from '../standin/agent.ts';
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

describe('stand-in state file', () => {
  it('keeps sessions, runners and chats across a restart, and the runner token still connects', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'morva-state-'));
    const stateFile = join(dir, 'state.json');
    try {
      const first = new Standin({ stateFile });
      const url = await first.listen();
      const user = first.signInAs('erin@x');
      const headers = { Authorization: `Bearer ${user}`, 'Content-Type': 'application/json' };
      const created = (await (await fetch(url + paths.runnerTokens, { method: 'POST', headers, body: '{"name":"r"}' })).json()) as RunnerToken;
      const chat = (await (await fetch(url + paths.chats, { method: 'POST', headers, body: '{"title":"kept"}' })).json()) as { id: string };
      await fetch(url + paths.chatSandbox(chat.id), { method: 'PUT', headers, body: JSON.stringify({ sandboxBackend: `runner:${created.runnerId}` }) });
      await first.close();

      const again = new Standin({ stateFile });
      const url2 = await again.listen();
      try {
        const get = async (path: string) => (await fetch(url2 + path, { headers })).json();
        assert.deepEqual(await get(paths.runners), { runners: [{ id: created.runnerId, name: 'r', online: false, active: true }] });
        assert.deepEqual(await get(paths.chats), { sessions: [{ id: chat.id, title: 'kept', sandboxBackend: `runner:${created.runnerId}` }] });
        const ws = new WebSocket(`${url2.replace('http', 'ws')}${RUNNER_WS_PATH}?token=${created.token}`);
        const greeting = await new Promise((resolve, reject) => {
          ws.once('message', (d) => resolve(JSON.parse(String(d))));
          ws.once('error', reject);
        });
        assert.deepEqual(greeting, { type: 'connected', runner_id: created.runnerId });
        ws.close();
      } finally {
        await again.close();
      }
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

const harness = process.env.MORVA_RUNNER_HARNESS;

/** A private X display for the runner's computer use, so its clicks and keys reach no one else. */
async function privateDisplay(): Promise<{ display: string; xvfb: ChildProcess } | null> {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1024x768x24', '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const number = await new Promise<string | null>((resolve) => {
    let got = '';
    xvfb.on('error', () => resolve(null));
    xvfb.stdio[3]!.on('data', (d) => {
      got += String(d);
      if (got.includes('\n')) resolve(got.trim());
    });
    xvfb.on('exit', () => resolve(null));
  });
  return number ? { display: `:${number}`, xvfb } : null;
}

describe('chat agent on a real runner', { skip: !harness && 'MORVA_RUNNER_HARNESS names no runner harness' }, () => {
  let work = '';
  let user = '';
  let runnerId = '';
  let chatId = '';
  let runner: ChildProcess | null = null;
  let runnerLog = '';
  let x: Awaited<ReturnType<typeof privateDisplay>> = null;

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'morva-agent-'));
    mkdirSync(join(work, 'sub'));
    writeFileSync(join(work, 'a.txt'), 'first line\n');
    writeFileSync(join(work, 'sub', 'b.txt'), 'nothing\na needle here\n');
    x = await privateDisplay();
    user = await signIn('agent@x');
    const created = (await call<RunnerToken>('POST', paths.runnerTokens, user, { name: 'Harness' })).body;
    runnerId = created.runnerId;
    runner = spawn(harness!, ['--url', base.replace('http', 'ws') + RUNNER_WS_PATH, '--token', created.token, '--work-dir', work], {
      env: { ...process.env, DISPLAY: x?.display ?? '' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    runner.stdout!.on('data', (d) => (runnerLog += String(d)));
    runner.stderr!.on('data', (d) => (runnerLog += String(d)));
    await waitFor(async () => (await runners(user)).some((r) => r.id === runnerId && r.online), 30_000).catch(() => {
      throw new Error(`the runner did not come online:\n${runnerLog}`);
    });
    chatId = (await call<{ id: string }>('POST', paths.chats, user, { title: 'agent' })).body.id;
    await call('PUT', paths.chatSandbox(chatId), user, { sandboxBackend: `runner:${runnerId}` });
  });
  after(() => {
    runner?.kill('SIGKILL');
    x?.xvfb.kill();
    rmSync(work, { recursive: true, force: true });
  });

  const complete = (m: ChatMessage) => m.state !== 'running';

  /** Waits until the agent's message `id` satisfies `until`. */
  async function answerOf(id: string, until = complete, chat = chatId): Promise<ChatMessage> {
    let reply: ChatMessage | undefined;
    await waitFor(async () => {
      reply = (await call<ChatMessageList>('GET', paths.chatMessages(chat), user)).body.messages.find((m) => m.id === id);
      return !!reply && until(reply);
    }, 30_000).catch(() => {
      throw new Error(`no such answer: ${JSON.stringify(reply)}\n${runnerLog}`);
    });
    return reply!;
  }

  /** Posts `text` and waits until the agent's answer satisfies `until`. */
  async function ask(text: string, until = complete, chat = chatId): Promise<ChatMessage> {
    const posted = await call<ChatMessageList>('POST', paths.chatMessages(chat), user, { text });
    assert.equal(posted.status, 200, JSON.stringify(posted.body));
    const [said, reply] = posted.body.messages;
    assert.deepEqual([said.author, said.text, reply.author], ['user', text, 'agent']);
    return answerOf(reply.id, until, chat);
  }

  it('answers each form with the typed result of its runner request', async () => {
    const cases: { text: string; answer: AgentAnswer }[] = [
      {
        text: 'run echo out; echo err >&2; exit 3',
        answer: { kind: 'exec', command: 'echo out; echo err >&2; exit 3', exitCode: 3, stdout: 'out\n', stderr: 'err\n' },
      },
      { text: 'read a.txt', answer: { kind: 'file', path: 'a.txt', content: 'first line\n' } },
      { text: 'search needle', answer: { kind: 'matches', pattern: 'needle', matches: [{ file: 'sub/b.txt', line: 2, content: 'a needle here' }] } },
    ];
    for (const c of cases) {
      const reply = await ask(c.text);
      assert.equal(reply.state, 'done', JSON.stringify(reply));
      assert.deepEqual(reply.answer, c.answer, c.text);
    }
    // Listing and walking order is the file system's.
    const ls = (await ask('ls')).answer;
    assert.equal(ls?.kind, 'files');
    if (ls?.kind === 'files')
      assert.deepEqual(
        ls.files.map((f) => [f.name, f.isDir]).sort(),
        [['a.txt', false], ['sub', true]],
      );
    const found = (await ask('find *.txt')).answer;
    assert.ok(found?.kind === 'found');
    assert.deepEqual(found.files.sort(), ['a.txt', 'sub/b.txt']);
  });

  it('shows a terminal session\'s output as it arrives, then its exit', async () => {
    const go = join(work, 'go');
    const command = `echo one; while [ ! -e ${go} ]; do sleep 0.05; done; echo two`;
    const early = await ask(`terminal ${command}`, (m) => m.answer?.kind === 'terminal' && m.answer.output.includes('one'));
    assert.equal(early.state, 'running');
    assert.ok(early.answer?.kind === 'terminal');
    assert.equal(early.answer.exitCode, null);
    assert.doesNotMatch(early.answer.output, /two/);
    writeFileSync(go, '');
    const done = await ask(`terminal ${command}`);
    assert.equal(done.state, 'done', JSON.stringify(done));
    assert.ok(done.answer?.kind === 'terminal');
    assert.match(done.answer.output, /one\r?\n(.*\r?\n)*two/);
    assert.equal(done.answer.exitCode, 0);
    // A long output keeps its latest part only.
    const long = await ask('terminal yes | head -c 300000; echo; echo end');
    assert.ok(long.answer?.kind === 'terminal');
    assert.equal(long.answer.output.length, TERMINAL_KEEP);
    assert.match(long.answer.output, /y\r?\n\r?\nend\r?\n$/);
    // Any failing exit is reported as 1.
    const failed = await ask('terminal exit 4');
    assert.ok(failed.answer?.kind === 'terminal');
    assert.equal(failed.answer.exitCode, 1);
  });

  it('takes a screenshot, clicks and types on the runner\'s display', async (t) => {
    if (!x) return t.skip('no Xvfb here');
    const shot = await ask('screenshot');
    assert.equal(shot.state, 'done', JSON.stringify(shot.error));
    assert.ok(shot.answer?.kind === 'screenshot');
    assert.match(shot.answer.dataUrl, /^data:image\/(png|jpeg);base64,/);
    assert.ok(shot.answer.width > 0 && shot.answer.height > 0, JSON.stringify({ ...shot.answer, dataUrl: undefined }));
    const click = await ask('click 10 20');
    assert.equal(click.state, 'done', JSON.stringify(click.error));
    assert.ok(click.answer?.kind === 'action');
    assert.equal(click.answer.action, 'left_click');
    assert.ok(click.answer.cursor, 'the pointer is on the display');
    const typed = await ask('type hello');
    assert.equal(typed.state, 'done', JSON.stringify(typed.error));
    assert.deepEqual(typed.answer && { ...typed.answer, cursor: null }, { kind: 'action', action: 'type', cursor: null });
  });

  it('answers failures with their texts and anything else with the forms', async () => {
    const outside = await ask('read ../elsewhere.txt');
    assert.equal(outside.state, 'failed');
    assert.match(outside.error ?? '', /outside the working directory/);
    const missing = await ask('read missing.txt');
    assert.equal(missing.state, 'failed');
    assert.match(missing.error ?? '', /^read file: .*\(os error 2\)$/);
    for (const text of ['dance', 'click 1', 'run', 'help']) {
      const reply = await ask(text);
      assert.equal(reply.state, 'done', text);
      assert.ok(reply.answer?.kind === 'forms', text);
      assert.ok(reply.answer.forms.some((f) => f.form === 'run <command>'), text);
      assert.equal(reply.text.startsWith('I do not understand'), text !== 'help', text);
    }
    const bare = (await call<{ id: string }>('POST', paths.chats, user, { title: 'bare' })).body.id;
    const none = await ask('run true', undefined, bare);
    assert.deepEqual([none.state, none.error], ['failed', 'This chat has no runner: choose one as its sandbox']);
    const empty = await call<{ error: string }>('POST', paths.chatMessages(bare), user, { text: '  ' });
    assert.deepEqual(empty, { status: 400, body: { error: 'text is required' } });
    const other = await signIn('other@x');
    assert.equal((await call('GET', paths.chatMessages(chatId), other)).status, 404);
  });

  it('fails a running terminal when the runner goes, and later requests while it is away', async () => {
    const open = await ask('terminal echo started; sleep 60', (m) => m.answer?.kind === 'terminal' && m.answer.output.includes('started'));
    runner!.kill('SIGTERM');
    const lost = await answerOf(open.id);
    assert.deepEqual([lost.state, lost.error], ['failed', 'runner disconnected']);
    await waitFor(async () => !(await runners(user)).find((r) => r.id === runnerId)?.online, 30_000);
    const away = await ask('run true');
    assert.deepEqual([away.state, away.error], ['failed', 'runner is offline']);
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

async function waitFor(check: () => Promise<boolean>, timeoutMs = 2_000) {
  for (const end = Date.now() + timeoutMs; Date.now() < end; ) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 10));
  }
  if (!(await check())) throw new Error('condition not met');
}
