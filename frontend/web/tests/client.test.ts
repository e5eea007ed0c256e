// The client against a scripted fake of the desktop host, in chromium.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { WebSocket } from 'ws';
import { Harness, type Client, type HostScript } from './harness.ts';

const h = new Harness();
before(() => h.start());
after(() => h.stop());

const USER = 'ada@example.com';
const RUNNER_KEY = 'morva.desktop.runner';
const SLEEP_KEY = 'morva.desktop.prevent_sleep';

async function withClient(host: HostScript | null, storage: Record<string, string>, body: (c: Client) => Promise<void>) {
  const c = await h.open(host, storage);
  try {
    await body(c);
  } finally {
    await c.close();
  }
}

const settle = async (c: Client) => {
  await c.signIn(USER);
  await c.page.waitForSelector('body[data-bring-up=done]');
};

const stored = async (c: Client) => JSON.parse((await c.storage(RUNNER_KEY)) ?? 'null');
const errorsShown = (c: Client) => c.page.locator('#errors').innerText();
const runnerUrl = () => `ws://${new URL(h.url).host}/morva/ws/v1/runner`;

/** A runner of the user at the stand-in, stored as this machine's. */
function hostedRunner(active = true) {
  const token = h.standin.createRunner(USER, { name: 'Desktop Runner' });
  h.standin.runners.get(token.runnerId)!.active = active;
  return token;
}

/** Connects as the runner, so the stand-in lists it online. */
async function connectRunner(token: string): Promise<WebSocket> {
  const ws = new WebSocket(`${runnerUrl()}?token=${token}`);
  await new Promise((resolve, reject) => {
    ws.once('message', resolve);
    ws.once('error', reject);
  });
  return ws;
}

describe('runner bring-up after sign-in', () => {
  it('creates a "Desktop Runner" token and starts with token and url only', async () => {
    await withClient({}, {}, async (c) => {
      await settle(c);
      const starts = await c.calls('runner_start');
      const creds = await stored(c);
      assert.equal(creds.name, 'Desktop Runner');
      assert.deepEqual(starts.map((s) => s.args), [{ token: creds.token, url: runnerUrl() }]);
      assert.equal(h.standin.runners.get(creds.runnerId)?.name, 'Desktop Runner');
      // Status first, then the start.
      const cmds = (await c.calls()).map((x) => x.cmd).filter((x) => x.startsWith('runner_'));
      assert.deepEqual(cmds, ['runner_status', 'runner_start']);
    });
  });

  for (const status of ['Connecting', { Connected: { runner_id: 'r-1' } }]) {
    it(`starts nothing while the runner is ${JSON.stringify(status)}`, async () => {
      const before = h.standin.runners.size;
      await withClient({ answers: { runner_status: [{ ok: status }] } }, {}, async (c) => {
        await settle(c);
        assert.equal((await c.calls('runner_start')).length, 0);
        assert.equal(h.standin.runners.size, before);
        assert.equal(await stored(c), null);
      });
    });
  }

  it('counts a rejected status as disconnected and starts', async () => {
    await withClient({ answers: { runner_status: [{ err: 'state missing' }] } }, {}, async (c) => {
      await settle(c);
      assert.equal((await c.calls('runner_start')).length, 1);
    });
  });

  it('keeps the credentials when the runner is already running', async () => {
    const creds = hostedRunner();
    const host = { answers: { runner_start: [{ err: 'Runner is already running' }] } };
    await withClient(host, { [RUNNER_KEY]: JSON.stringify(creds) }, async (c) => {
      await settle(c);
      const starts = await c.calls('runner_start');
      assert.deepEqual(starts.map((s) => s.args), [{ token: creds.token, url: runnerUrl() }]);
      assert.deepEqual(await stored(c), creds);
    });
  });

  it('retries a configuration error once with a fresh token, and no more', async () => {
    const creds = hostedRunner();
    const host = {
      answers: {
        runner_start: [
          { err: 'runner token is required (--token, MORVA_RUNNER_TOKEN, or config file)' },
          { err: 'invalid server URL' },
        ],
      },
    };
    await withClient(host, { [RUNNER_KEY]: JSON.stringify(creds) }, async (c) => {
      await settle(c);
      const starts = await c.calls('runner_start');
      assert.equal(starts.length, 2);
      assert.equal(starts[0].args?.token, creds.token);
      const fresh = await stored(c);
      assert.notEqual(fresh.runnerId, creds.runnerId);
      assert.equal(starts[1].args?.token, fresh.token);
      assert.match(await errorsShown(c), /invalid server URL/);
      await c.page.clock.runFor(30_000);
      assert.equal((await c.calls('runner_start')).length, 2);
    });
  });

  const replaced: [string, () => string][] = [
    ['inactive at the service', () => JSON.stringify(hostedRunner(false))],
    ['not listed', () => JSON.stringify({ runnerId: 'gone', token: 'mrt_gone', name: 'Desktop Runner' })],
    ['without all three texts', () => JSON.stringify({ runnerId: hostedRunner().runnerId, token: 'x' })],
  ];
  for (const [what, value] of replaced) {
    it(`replaces stored credentials ${what} before the start`, async () => {
      const old = value();
      await withClient({}, { [RUNNER_KEY]: old }, async (c) => {
        await settle(c);
        const fresh = await stored(c);
        assert.notDeepEqual(fresh, JSON.parse(old));
        assert.equal(h.standin.runners.get(fresh.runnerId)?.active, true);
        const starts = await c.calls('runner_start');
        assert.deepEqual(starts.map((s) => s.args), [{ token: fresh.token, url: runnerUrl() }]);
      });
    });
  }
});

describe('runner panel', () => {
  it('reads the status on opening and polls every 2,000 ms whatever the status', async () => {
    const statuses = ['Connecting', 'Connecting', { Connected: { runner_id: 'r' } }, { Error: { message: 'lost' } }, 'Disconnected', { Connected: { runner_id: 'r' } }];
    await withClient({ answers: { runner_status: statuses.map((ok) => ({ ok })) } }, {}, async (c) => {
      await settle(c);
      await c.page.click('nav button[data-view=runner]');
      const label = c.page.locator('#runner-label');
      await c.page.waitForFunction(() => document.querySelector('#runner-label')?.textContent === 'connecting');
      assert.equal(await c.page.textContent('#runner-button'), 'Disconnect');
      const seen: string[] = [];
      for (let i = 0; i < 4; i++) {
        const n = (await c.calls('runner_status')).length;
        await c.page.clock.runFor(1_999);
        assert.equal((await c.calls('runner_status')).length, n);
        await c.page.clock.runFor(1);
        await c.waitForCalls('runner_status', n + 1);
        await c.page.waitForFunction((prev) => document.querySelector('#runner-label')?.textContent !== prev, seen.at(-1) ?? 'connecting');
        seen.push((await label.textContent()) ?? '');
      }
      // A runner the host holds while it waits to reconnect reads as such, with the error's text.
      assert.deepEqual(seen, ['online', 'reconnecting', 'offline', 'online']);
      assert.equal(await c.page.textContent('#runner-button'), 'Disconnect');
      // Leaving the panel ends the polling.
      await c.page.click('nav button[data-view=chats]');
      const n = (await c.calls('runner_status')).length;
      await c.page.clock.runFor(10_000);
      assert.equal((await c.calls('runner_status')).length, n);
    });
  });

  it('shows a reconnecting runner with its error and offers to stop it', async () => {
    const host = { answers: { runner_status: [{ ok: { Error: { message: 'Connection refused (os error 111)' } } }] } };
    await withClient(host, {}, async (c) => {
      await settle(c);
      await c.page.click('nav button[data-view=runner]');
      await c.page.waitForSelector('#runner-label:text-is("reconnecting")');
      assert.equal(await c.page.textContent('#runner-reason'), ' (Connection refused (os error 111))');
      assert.equal(await c.page.textContent('#runner-button'), 'Disconnect');
      await c.page.click('#runner-button');
      await c.waitForCalls('runner_stop');
    });
  });

  it("reads the service's list again at once while it disagrees with the host", async () => {
    const creds = hostedRunner();
    const host = { answers: { runner_status: [{ ok: { Connected: { runner_id: creds.runnerId } } }] } };
    let ws: WebSocket | null = null;
    try {
      await withClient(host, { [RUNNER_KEY]: JSON.stringify(creds) }, async (c) => {
        await settle(c);
        await c.page.click('nav button[data-view=runner]');
        await c.page.waitForSelector('#runner-listed:text-is("At the service: Desktop Runner, offline")');
        assert.equal(await c.page.textContent('#runner-label'), 'online');
        ws = await connectRunner(creds.token);
        await c.page.clock.runFor(2_000);
        await c.page.waitForSelector('#runner-listed:text-is("At the service: Desktop Runner, online")', { timeout: 10_000 });
      });
    } finally {
      (ws as WebSocket | null)?.close();
    }
  });

  it('disconnects, and shows a rejected stop', async () => {
    const host = {
      answers: {
        runner_status: [{ ok: { Connected: { runner_id: 'r' } } }],
        runner_stop: [{ ok: null }, { err: 'Runner is not running' }],
      },
    };
    await withClient(host, {}, async (c) => {
      await settle(c);
      await c.page.click('nav button[data-view=runner]');
      await c.page.waitForFunction(() => document.querySelector('#runner-label')?.textContent === 'online');
      await c.page.click('#runner-button');
      await c.page.waitForFunction(() => document.querySelector('#runner-label')?.textContent === 'offline');
      assert.equal((await c.calls('runner_stop')).length, 1);
      assert.equal(await c.page.textContent('#runner-listed'), 'Not registered with the service yet');
      // Reopened while the host still says connected: the second stop fails.
      await c.page.click('nav button[data-view=chats]');
      await c.page.click('nav button[data-view=runner]');
      await c.page.waitForFunction(() => document.querySelector('#runner-label')?.textContent === 'online');
      await c.page.click('#runner-button');
      await c.page.waitForFunction(() => document.querySelector('#errors')?.textContent?.includes('Runner is not running'));
    });
  });

  it('connects with new credentials after a rejection that is not "already running"', async () => {
    const host = { answers: { runner_start: [{ ok: null }, { err: 'bad url' }, { ok: null }] } };
    await withClient(host, {}, async (c) => {
      await settle(c);
      const first = await stored(c);
      await c.page.click('nav button[data-view=runner]');
      await c.page.waitForFunction(() => document.querySelector('#runner-button')?.textContent === 'Connect');
      await c.page.click('#runner-button');
      const starts = await c.waitForCalls('runner_start', 3);
      const fresh = await stored(c);
      assert.equal(starts[1].args?.token, first.token);
      assert.equal(starts[2].args?.token, fresh.token);
      assert.notEqual(fresh.token, first.token);
      await c.page.waitForFunction(() => document.querySelector('#runner-button')?.textContent === 'Disconnect');
      await c.page.waitForSelector('#runner-listed:text-is("At the service: Desktop Runner, offline")');
      const n = (await c.calls('runner_status')).length;
      await c.page.clock.runFor(2_000);
      await c.waitForCalls('runner_status', n + 1);
    });
  });

  it('forgets the credentials and shows the text when connecting fails', async () => {
    const host = { answers: { runner_start: [{ ok: null }, { err: 'one' }, { err: 'two' }] } };
    await withClient(host, {}, async (c) => {
      await settle(c);
      await c.page.click('nav button[data-view=runner]');
      await c.page.waitForFunction(() => document.querySelector('#runner-button')?.textContent === 'Connect');
      await c.page.click('#runner-button');
      await c.page.waitForFunction(() => document.querySelector('#errors')?.textContent?.includes('two'));
      assert.equal(await c.storage(RUNNER_KEY), null);
      assert.equal(await c.page.textContent('#runner-button'), 'Connect');
    });
  });
});

describe('computer use', () => {
  interface Setup {
    probe?: object;
    backend?: (runnerId: string) => string | null;
    online?: boolean;
    storeCreds?: boolean;
    desktop?: boolean;
  }
  const cases: [string, Setup, boolean][] = [
    ['all five conditions', {}, true],
    ['probe says unsupported', { probe: { supported: false } }, false],
    ['another sandbox backend', { backend: () => 'runner:someone-else' }, false],
    ['runner offline', { online: false }, false],
    ['no stored credentials', { storeCreds: false }, false],
    ['in a browser', { desktop: false }, false],
  ];
  for (const [what, s, offered] of cases) {
    it(`is ${offered ? '' : 'not '}offered: ${what}`, async () => {
      const creds = hostedRunner();
      const ws = s.online === false ? null : await connectRunner(creds.token);
      const token = h.standin.signInAs(USER);
      void token;
      const chat = { id: `chat-${Math.random()}`, title: what, owner: USER, sandboxBackend: (s.backend ?? ((id) => `runner:${id}`))(creds.runnerId) };
      // The newest chat first, so the client picks it.
      const others = [...h.standin.chats.entries()];
      h.standin.chats.clear();
      h.standin.chats.set(chat.id, chat);
      for (const [k, v] of others) h.standin.chats.set(k, v);
      const probe = { supported: true, platform: 'macos', screen_capture_permission: 'granted', accessibility_permission: 'granted', reason: null, ...s.probe };
      const host = s.desktop === false ? null : { answers: { runner_status: [{ ok: { Connected: { runner_id: creds.runnerId } } }], desktop_computer_use_status: [{ ok: probe }] } };
      const storage: Record<string, string> = s.storeCreds === false ? {} : { [RUNNER_KEY]: JSON.stringify(creds) };
      try {
        await withClient(host, storage, async (c) => {
          await c.signIn(USER);
          if (host) await c.page.waitForSelector('body[data-bring-up=done]');
          await c.page.waitForSelector(`#agent-toolbar h2:text-is("${what}")`);
          await c.page.waitForFunction(() => document.querySelector('#agent-toolbar') && !document.querySelector('#computer-use-offer')?.textContent?.includes('checking'));
          if (offered) await c.page.waitForSelector('#agent-toolbar[data-computer-use=offered]');
          else {
            await c.page.clock.runFor(100);
            assert.equal(await c.page.getAttribute('#agent-toolbar', 'data-computer-use'), 'not-offered');
          }
        });
      } finally {
        ws?.close();
        h.standin.chats.delete(chat.id);
      }
    });
  }

  it("sets a new chat's sandbox to the hosted runner once it is online", async () => {
    const creds = hostedRunner();
    const ws = await connectRunner(creds.token);
    const host = { answers: { runner_status: [{ ok: { Connected: { runner_id: creds.runnerId } } }] } };
    try {
      await withClient(host, { [RUNNER_KEY]: JSON.stringify(creds) }, async (c) => {
        await settle(c);
        await c.page.click('#new-chat');
        await c.page.waitForSelector(`.chat.current .sandbox:text-is("Sandbox: runner:${creds.runnerId}")`);
      });
    } finally {
      ws.close();
    }
  });

  it('probes on focus, on becoming visible and on the re-check button', async () => {
    await withClient({}, {}, async (c) => {
      await settle(c);
      await c.page.click('nav button[data-view=runner]');
      const n = (await c.waitForCalls('desktop_computer_use_status', 2)).length;
      await c.page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await c.waitForCalls('desktop_computer_use_status', n + 1);
      await c.page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
      await c.waitForCalls('desktop_computer_use_status', n + 2);
      await c.page.click('#computer-use-recheck');
      await c.waitForCalls('desktop_computer_use_status', n + 3);
    });
  });

  const prompts: [string, string, string | null, string | null][] = [
    ['denied', 'denied', 'Open Screen Recording settings', 'Privacy_ScreenCapture'],
    ['denied', 'granted', 'Open Screen Recording settings', 'Privacy_ScreenCapture'],
    ['granted', 'denied', 'Open Accessibility settings', 'Privacy_Accessibility'],
    ['granted', 'granted', null, null],
  ];
  for (const [screen, access, button, pane] of prompts) {
    it(`prompts for screen ${screen}, accessibility ${access}`, async () => {
      const probe = { supported: false, platform: 'macos', screen_capture_permission: screen, accessibility_permission: access, reason: null };
      await withClient({ answers: { desktop_computer_use_status: [{ ok: probe }] } }, {}, async (c) => {
        await settle(c);
        await c.page.click('nav button[data-view=runner]');
        await c.page.waitForSelector('#computer-use-status');
        if (!button) {
          assert.equal(await c.page.$('#permission-settings'), null);
          return;
        }
        assert.equal(await c.page.textContent('#permission-settings'), button);
        await c.page.click('#permission-settings');
        const [open] = await c.waitForCalls('desktop_open_url');
        assert.deepEqual(open.args, { url: `x-apple.systempreferences:com.apple.preference.security?${pane}` });
      });
    });
  }

  it('reads a failed probe as unsupported with the reason', async () => {
    await withClient({ answers: { desktop_computer_use_status: [{ err: 'probe broke' }] } }, {}, async (c) => {
      await settle(c);
      await c.page.click('nav button[data-view=runner]');
      await c.page.waitForSelector('#computer-use-status');
      assert.match(await c.page.innerText('#computer-use'), /not supported \(unknown\)\s*— probe broke/);
    });
  });
});

describe('keep-awake', () => {
  it('a stored "true" enables it at start without any user action', async () => {
    await withClient({}, { [SLEEP_KEY]: 'true' }, async (c) => {
      const calls = await c.waitForCalls('desktop_sleep_prevention_set_enabled');
      assert.deepEqual(calls.map((x) => x.args), [{ enabled: true }]);
      assert.ok(await c.page.$('#sign-in'), 'before any sign-in');
    });
  });

  for (const value of ['false', 'TRUE', null]) {
    it(`stored ${value} changes nothing at start`, async () => {
      await withClient({}, value === null ? {} : { [SLEEP_KEY]: value }, async (c) => {
        await c.page.waitForSelector('#sign-in');
        await c.page.clock.runFor(6_000);
        assert.equal((await c.calls('desktop_sleep_prevention_set_enabled')).length, 0);
      });
    });
  }

  it('a failed restore writes the console warning', async () => {
    const host = { answers: { desktop_sleep_prevention_set_enabled: [{ err: 'Failed to start caffeinate: gone' }] } };
    await withClient(host, { [SLEEP_KEY]: 'true' }, async (c) => {
      await c.waitForCalls('desktop_sleep_prevention_set_enabled');
      await c.page.waitForFunction(() => true);
      await c.page.clock.runFor(10);
      const warn = c.console.find((m) => m.type === 'warning');
      assert.match(warn?.text ?? '', /^Failed to restore desktop sleep prevention/);
    });
  });

  it('a change calls the host, stores the choice and dispatches the event', async () => {
    await withClient({}, {}, async (c) => {
      await settle(c);
      await c.page.evaluate(() => {
        (window as any).__changes = [];
        window.addEventListener('morva:desktop-prevent-sleep-changed', (e) => (window as any).__changes.push((e as CustomEvent).detail));
      });
      await c.page.click('nav button[data-view=runner]');
      await c.waitForCalls('desktop_sleep_prevention_status');
      await c.page.click('#keep-awake');
      await c.waitForCalls('desktop_sleep_prevention_set_enabled');
      await c.page.waitForFunction(() => (window as any).__changes.length === 1);
      assert.equal(await c.storage(SLEEP_KEY), 'true');
      assert.deepEqual(await c.page.evaluate(() => (window as any).__changes), [{ enabled: true }]);
      await c.page.click('#keep-awake');
      await c.page.waitForFunction(() => (window as any).__changes.length === 2);
      assert.equal(await c.storage(SLEEP_KEY), 'false');
    });
  });

  it('says so beside the box when the computer cannot be kept awake, and stores the choice', async () => {
    const host = { answers: { desktop_sleep_prevention_set_enabled: [{ ok: { enabled: false, supported: true } }] } };
    await withClient(host, {}, async (c) => {
      await settle(c);
      await c.page.click('nav button[data-view=runner]');
      await c.waitForCalls('desktop_sleep_prevention_status');
      await c.page.click('#keep-awake');
      await c.page.waitForSelector('#keep-awake-note:text-is("This computer cannot be kept awake here")');
      assert.equal(await c.page.isChecked('#keep-awake'), false);
      assert.equal(await c.storage(SLEEP_KEY), 'true');
    });
  });

  it('a status answer that arrives after a change by the user does not undo it', async () => {
    const host = { answers: { desktop_sleep_prevention_status: [{ hold: 'status' }] } };
    await withClient(host, {}, async (c) => {
      await settle(c);
      await c.page.click('nav button[data-view=runner]');
      await c.waitForCalls('desktop_sleep_prevention_status');
      await c.page.click('#keep-awake');
      await c.waitForCalls('desktop_sleep_prevention_set_enabled');
      await c.page.evaluate(() => (window as any).__fake.release('status', { ok: { enabled: false, supported: true } }));
      await c.page.waitForFunction(() => true);
      assert.equal(await c.page.isChecked('#keep-awake'), true);
    });
  });

  it('a failed status shows the stored choice as unsupported', async () => {
    const host = { answers: { desktop_sleep_prevention_status: [{ err: 'poisoned' }] } };
    await withClient(host, { [SLEEP_KEY]: 'true' }, async (c) => {
      await settle(c);
      await c.page.click('nav button[data-view=runner]');
      await c.page.waitForSelector('#keep-awake:disabled');
      assert.equal(await c.page.isChecked('#keep-awake'), true);
    });
  });
});

describe('terminal views', () => {
  const openTerminal = async (c: Client) => {
    await settle(c);
    await c.page.click('nav button[data-view=terminals]');
    await c.page.click('#new-terminal');
  };

  it('listens first, decodes output of its own session only, and shows the exit code', async () => {
    await withClient({}, {}, async (c) => {
      await openTerminal(c);
      await c.page.waitForSelector('.terminal-tab[data-session=local_pty_1]');
      const order = (await c.calls()).map((x) => (x.cmd === 'plugin:event|listen' ? `listen ${x.args?.event}` : x.cmd)).filter((x) => /terminal/.test(x));
      assert.deepEqual(order.slice(0, 3), ['listen local-terminal-output', 'listen local-terminal-exit', 'local_terminal_create']);
      const [create] = await c.calls('local_terminal_create');
      assert.equal(create.args?.command, null);
      assert.deepEqual(create.args?.args, []);
      assert.ok(Number(create.args?.cols) > 0 && Number(create.args?.rows) > 0);

      const transcript = () => c.page.getAttribute('.terminal-pane[data-session=local_pty_1] .terminal', 'data-transcript');
      await c.emit('local-terminal-output', { session_id: 'local_pty_1', data: Buffer.from('héllo ').toString('base64') });
      await c.emit('local-terminal-output', { session_id: 'local_pty_2', data: Buffer.from('other').toString('base64') });
      await c.emit('local-terminal-exit', { session_id: 'local_pty_2', exit_code: 9 });
      await c.emit('local-terminal-output', { session_id: 'local_pty_1', data: 'not base64!' });
      assert.equal(await transcript(), 'héllo not base64!');
      // The tab is named by the program's title once it sets one.
      assert.equal(await c.page.textContent('.terminal-tab .terminal-title'), 'Shell');
      await c.emit('local-terminal-output', { session_id: 'local_pty_1', data: Buffer.from('\x1b]0;vim notes.txt\x07').toString('base64') });
      await c.page.clock.runFor(100); // the terminal parses its output on a timer
      await c.page.waitForSelector('.terminal-tab .terminal-title:text-is("vim notes.txt")');
      assert.equal(await c.page.getAttribute('.terminal-pane .terminal', 'data-exit-code'), null);

      await c.page.click('.terminal-pane .terminal');
      await c.page.keyboard.type('ls');
      const inputs = await c.waitForCalls('local_terminal_input', 2);
      assert.deepEqual(inputs.map((x) => x.args), [
        { sessionId: 'local_pty_1', data: 'bA==' },
        { sessionId: 'local_pty_1', data: 'cw==' },
      ]);

      await c.emit('local-terminal-exit', { session_id: 'local_pty_1', exit_code: 3 });
      assert.equal(await c.page.getAttribute('.terminal-pane .terminal', 'data-exit-code'), '3');
      assert.match(await c.page.textContent('.terminal-title') ?? '', /exited with code 3/);
    });
  });

  it('sends typed input one call at a time, in the order typed', async () => {
    await withClient({ answers: { local_terminal_input: [{ hold: 'first' }, { ok: null }] } }, {}, async (c) => {
      await openTerminal(c);
      await c.page.waitForSelector('.terminal-tab[data-session=local_pty_1]');
      await c.page.click('.terminal-pane .terminal');
      await c.page.keyboard.type('abc');
      await c.waitForCalls('local_terminal_input');
      // Every key has reached the view; the later ones wait for the first call.
      assert.equal((await c.calls('local_terminal_input')).length, 1);
      await c.release('first', { ok: null });
      const inputs = await c.waitForCalls('local_terminal_input', 3);
      assert.deepEqual(
        inputs.map((x) => Buffer.from(String(x.args?.data), 'base64').toString()),
        ['a', 'b', 'c'],
      );
    });
  });

  it('opens several and closes one, ignoring a rejected close and resize', async () => {
    const host = { answers: { local_terminal_close: [{ err: 'no such session' }], local_terminal_resize: [{ err: 'gone' }] } };
    await withClient(host, {}, async (c) => {
      await openTerminal(c);
      await c.page.click('#new-terminal');
      await c.page.waitForSelector('.terminal-tab[data-session=local_pty_2]');
      await c.page.setViewportSize({ width: 900, height: 700 });
      await c.waitForCalls('local_terminal_resize');
      await c.page.click('.terminal-tab[data-session=local_pty_1] .terminal-close');
      const [close] = await c.waitForCalls('local_terminal_close');
      assert.deepEqual(close.args, { sessionId: 'local_pty_1' });
      assert.equal(await c.page.locator('.terminal-tab').count(), 1);
      const unlistened = (await c.calls('plugin:event|unlisten')).map((x) => x.args?.event).sort();
      assert.deepEqual(unlistened, ['local-terminal-exit', 'local-terminal-output']);
      assert.equal(await errorsShown(c), '');
    });
  });

  it('closes a session created after its view closed', async () => {
    await withClient({ answers: { local_terminal_create: [{ hold: 'create' }] } }, {}, async (c) => {
      await openTerminal(c);
      await c.waitForCalls('local_terminal_create');
      await c.page.click('.terminal-close');
      await c.release('create', { ok: 'local_pty_7' });
      const [close] = await c.waitForCalls('local_terminal_close');
      assert.deepEqual(close.args, { sessionId: 'local_pty_7' });
    });
  });

  it('reattaches to the sessions left open before a reload, and replaces a gone one', async () => {
    await withClient({ answers: { local_terminal_exists: [{ ok: true }, { ok: false }] } }, {}, async (c) => {
      await c.page.evaluate(() => sessionStorage.setItem('morva.terminals', '["local_pty_4","local_pty_5"]'));
      await settle(c);
      await c.page.click('nav button[data-view=terminals]');
      await c.page.waitForSelector('.terminal-tab[data-session=local_pty_4]');
      await c.page.waitForSelector('.terminal-tab[data-session=local_pty_1]');
      const exists = await c.calls('local_terminal_exists');
      assert.deepEqual(exists.map((x) => x.args), [{ sessionId: 'local_pty_4' }, { sessionId: 'local_pty_5' }]);
      assert.equal((await c.calls('local_terminal_create')).length, 1);
      await c.emit('local-terminal-output', { session_id: 'local_pty_4', data: Buffer.from('back').toString('base64') });
      assert.equal(await c.page.getAttribute('.terminal-pane[data-session=local_pty_4] .terminal', 'data-transcript'), 'back');
    });
  });

  it('shows a failed create', async () => {
    await withClient({ answers: { local_terminal_create: [{ err: 'openpty failed' }] } }, {}, async (c) => {
      await openTerminal(c);
      await c.page.waitForFunction(() => document.querySelector('#errors')?.textContent?.includes('openpty failed'));
    });
  });
});

describe('updates', () => {
  const update = { version: '1.2.0', currentVersion: '1.9.94', date: '2026-12-01', notes: 'Fixes.' };

  it('checks first at 5,000 ms, then every four hours while idle', async () => {
    await withClient({}, {}, async (c) => {
      await c.page.waitForSelector('#sign-in');
      await c.page.clock.runFor(4_999);
      assert.equal((await c.calls('plugin:updater|check')).length, 0);
      await c.page.clock.runFor(1);
      await c.waitForCalls('plugin:updater|check', 1);
      await c.page.clock.runFor(14_400_000);
      await c.waitForCalls('plugin:updater|check', 2);
    });
  });

  it('offers an update with a lasting notice, downloads with progress and restarts', async () => {
    const events = [
      { event: 'Started', data: { contentLength: 200 } },
      { event: 'Progress', data: { chunkLength: 50 } },
      { event: 'Progress', data: { chunkLength: 150 } },
      { event: 'Finished' },
    ];
    await withClient({ downloadEvents: events, answers: { 'plugin:updater|check': [{ ok: update }] } }, {}, async (c) => {
      await c.page.clock.runFor(5_000);
      await c.page.waitForSelector('#update-notice:not([hidden])');
      assert.match(await c.page.textContent('#update-notice') ?? '', /1\.2\.0 is available/);
      await c.page.clock.runFor(60_000);
      assert.equal(await c.page.isVisible('#update-notice'), true, 'the notice lasts');
      await c.page.evaluate(() => {
        (window as any).__texts = [];
        new MutationObserver((records) => {
          for (const r of records) for (const n of r.addedNodes) (window as any).__texts.push(n.textContent);
        }).observe(document.querySelector('#update-notice p')!, { childList: true });
      });
      await c.page.click('#update-install');
      await c.waitForCalls('plugin:process|restart');
      const texts = (await c.page.evaluate(() => (window as any).__texts)) as string[];
      assert.deepEqual(texts.filter((t) => t.startsWith('Downloading')), [
        'Downloading update… 0%',
        'Downloading update… 25%',
        'Downloading update… 100%',
      ]);
      assert.equal(await c.page.getAttribute('#update-notice', 'data-state'), 'ready');
      // An offered version is not checked again while it waits.
      await c.page.clock.runFor(14_400_000);
      assert.equal((await c.calls('plugin:updater|check')).length, 1);
    });
  });

  it('shows progress 0 when the length is unknown', async () => {
    const events = [{ event: 'Started', data: { contentLength: null } }, { event: 'Progress', data: { chunkLength: 10 } }];
    await withClient({ downloadEvents: events, answers: { 'plugin:updater|check': [{ ok: update }], 'plugin:process|restart': [{ hold: 'restart' }] } }, {}, async (c) => {
      await c.page.clock.runFor(5_000);
      await c.page.click('#update-install');
      await c.waitForCalls('plugin:process|restart');
      assert.equal(await c.page.getAttribute('#update-notice', 'data-state'), 'ready');
    });
  });

  it('a failed check is a quiet status line of the state, gone at idle, and moves nothing', async () => {
    const host = { answers: { 'plugin:updater|check': [{ err: 'check failed: Could not resolve host: updates.morva.io' }, { err: '' }] } };
    await withClient(host, {}, async (c) => {
      await c.page.waitForSelector('#sign-in');
      const place = () => c.page.locator('input[name=password]').boundingBox();
      const before = await place();
      await c.page.clock.runFor(5_000);
      await c.page.waitForSelector('#update-status:text-is("Update: check failed: Could not resolve host: updates.morva.io")');
      assert.ok(c.console.some((m) => m.type === 'error' && m.text.startsWith('[updater] check failed:')));
      assert.equal(await errorsShown(c), '', 'no alert');
      assert.equal(await c.page.isVisible('#update-notice'), false, 'nothing offered');
      assert.deepEqual(await place(), before, 'the form did not move');
      await c.page.clock.runFor(4_999);
      assert.equal(await c.page.getAttribute('#update-status', 'data-state'), 'error');
      await c.page.clock.runFor(1);
      assert.equal(await c.page.getAttribute('#update-status', 'data-state'), 'idle');
      assert.equal(await c.page.textContent('#update-status'), '');
      // The next check, four hours after the first, fails without a text.
      await c.page.clock.runFor(14_400_000 - 5_000);
      await c.page.waitForSelector('#update-status:text-is("Update: Update check failed")');
    });
  });

  it('a program the updater cannot replace says its updates come with the system and checks no more', async () => {
    const host = { answers: { 'plugin:updater|check': [{ err: 'not writable: /usr/bin: the system\'s package manager installs its updates' }] } };
    await withClient(host, {}, async (c) => {
      await c.page.clock.runFor(5_000);
      await c.page.waitForSelector('#update-status[data-state=packaged]');
      assert.equal(await c.page.textContent('#update-status'), "Updates come with your system's packages");
      assert.equal(await c.page.isVisible('#update-notice'), false, 'no notice, nothing to install');
      assert.equal(await errorsShown(c), '');
      assert.ok(!c.console.some((m) => m.text.startsWith('[updater]')), 'not logged as a failure');
      await c.page.clock.runFor(2 * 14_400_000);
      assert.equal((await c.calls('plugin:updater|check')).length, 1);
    });
  });

  it('a failed download logs, says so in the notice and does not restart', async () => {
    const host = { answers: { 'plugin:updater|check': [{ ok: update }], 'plugin:updater|download_and_install': [{ err: 'disk full' }] } };
    await withClient(host, {}, async (c) => {
      await c.page.clock.runFor(5_000);
      await c.page.click('#update-install');
      await c.page.waitForSelector('#update-notice:has-text("The update could not be installed: disk full")');
      assert.ok(c.console.some((m) => m.type === 'error' && m.text.startsWith('[updater] download failed:')));
      assert.equal((await c.calls('plugin:process|restart')).length, 0);
      assert.equal(await c.page.isVisible('#update-install'), true, 'offered again');
    });
  });
});

describe('session', () => {
  const SESSION_KEY = 'morva.session';

  it('lasts across starts, and a refused one returns to sign-in', async () => {
    let token = '';
    await withClient({}, {}, async (c) => {
      await settle(c);
      token = JSON.parse((await c.storage(SESSION_KEY)) ?? 'null')?.token;
      assert.ok(h.standin.sessions.has(token));
    });
    await withClient({}, { [SESSION_KEY]: JSON.stringify({ token }) }, async (c) => {
      await c.page.waitForSelector('body[data-bring-up=done]');
      assert.equal(await c.page.$('#sign-in'), null);
      assert.equal((await c.calls('runner_start')).length, 1, 'the bring-up ran');
    });
    h.standin.sessions.delete(token);
    await withClient({}, { [SESSION_KEY]: JSON.stringify({ token }) }, async (c) => {
      await c.page.waitForSelector('#sign-in');
      assert.match((await c.page.textContent('#sign-in .problem')) ?? '', /session has ended/);
      assert.equal(await c.storage(SESSION_KEY), null);
      assert.equal((await c.calls('runner_start')).length, 0);
      assert.equal(await errorsShown(c), '');
    });
  });

  it('signing out stops the runner and closes the terminals before the form shows; a new sign-in starts afresh', async () => {
    const host = { answers: { runner_stop: [{ hold: 'stop' }, { ok: null }] } };
    await withClient(host, {}, async (c) => {
      await settle(c);
      const first = await stored(c);
      await c.page.click('nav button[data-view=terminals]');
      await c.page.click('#new-terminal');
      await c.page.waitForSelector('.terminal-tab[data-session=local_pty_1]');
      await c.page.click('#sign-out');
      const [close] = await c.waitForCalls('local_terminal_close');
      assert.deepEqual(close.args, { sessionId: 'local_pty_1' });
      await c.waitForCalls('runner_stop');
      assert.equal(await c.page.$('#sign-in'), null, 'not before the runner stopped');
      await c.release('stop', { ok: null });
      await c.page.waitForSelector('#sign-in');
      assert.equal(await c.storage('morva.session'), null);
      assert.equal(await c.page.evaluate(() => sessionStorage.getItem('morva.terminals')), null);

      const before = (await c.calls('runner_start')).length;
      await c.signIn('grace@example.com');
      await c.page.waitForSelector('body[data-bring-up=done]');
      const starts = await c.calls('runner_start');
      assert.equal(starts.length, before + 1);
      const fresh = await stored(c);
      assert.notEqual(fresh.runnerId, first.runnerId);
      assert.equal(starts.at(-1)?.args?.token, fresh.token);
      await c.page.click('nav button[data-view=terminals]');
      assert.equal(await c.page.locator('.terminal-tab').count(), 0, "no terminal of the first account");
    });
  });

  it('one banner per kind of failure, and the service saying "not signed in" returns to sign-in', async () => {
    await withClient({}, {}, async (c) => {
      await settle(c);
      let answer = { status: 502, error: 'service unavailable' };
      await c.page.route('**/morva/api/v1/runners', (route) =>
        route.fulfill({ status: answer.status, contentType: 'application/json', body: JSON.stringify({ error: answer.error }) }),
      );
      for (let i = 0; i < 4; i++) await c.page.clock.runFor(10_000);
      await c.page.waitForFunction(() => document.querySelector('#errors')?.textContent?.includes('service unavailable'));
      await c.page.clock.runFor(10_000);
      assert.equal(await c.page.locator('#errors .error').count(), 1);
      answer = { status: 401, error: 'not signed in' };
      await c.page.clock.runFor(10_000);
      await c.page.waitForSelector('#sign-in');
      assert.match((await c.page.textContent('#sign-in .problem')) ?? '', /session has ended/);
      await c.waitForCalls('runner_stop');
      assert.equal(await errorsShown(c), '');
    });
  });
});

describe('title bar', () => {
  it('is a 38 px drag region with the icon inset 88 px, or 16 px in full screen', async () => {
    const host = { answers: { 'plugin:window|is_fullscreen': [{ ok: false }, { ok: true }] } };
    await withClient(host, {}, async (c) => {
      await c.waitForCalls('plugin:window|is_fullscreen');
      const bar = await c.page.locator('#titlebar').boundingBox();
      assert.deepEqual({ top: bar?.y, height: bar?.height, width: bar?.width }, { top: 0, height: 38, width: 1200 });
      assert.equal(await c.page.getAttribute('#titlebar', 'data-morva-drag-region'), '');
      const icon = () => c.page.locator('#titlebar img').boundingBox();
      assert.deepEqual(await icon(), { x: 88, y: 11, width: 16, height: 16 });
      assert.equal(await c.page.getAttribute('#titlebar img', 'src'), '/icon.png');
      assert.ok(((await c.page.locator('#app').boundingBox())?.y ?? 0) >= 38);
      await c.emit('morva://resize', { width: 1200, height: 800 });
      await c.waitForCalls('plugin:window|is_fullscreen', 2);
      await c.page.waitForSelector('#titlebar.fullscreen');
      assert.equal((await icon())?.x, 16);
    });
  });
});

describe('browser mode', () => {
  it('uses the fallbacks, shows no title bar and never checks for updates', async () => {
    await withClient(null, { [SLEEP_KEY]: 'true' }, async (c) => {
      await c.page.waitForSelector('#sign-in');
      assert.equal(await c.page.$('#titlebar'), null);
      assert.equal(await c.page.isVisible('#update-notice'), false);
      await c.signIn(USER);
      await c.page.click('nav button[data-view=runner]');
      await c.page.waitForSelector('#computer-use-status');
      assert.match((await c.page.textContent('#computer-use-status')) ?? '', /not supported \(browser\)/);
      await c.page.waitForSelector('#keep-awake:disabled');
      assert.equal(await c.page.isChecked('#keep-awake'), false);
      assert.equal(await c.page.isDisabled('#runner-button'), true);
      assert.equal(await c.page.$('#permission-settings'), null);
      await c.page.click('nav button[data-view=terminals]');
      assert.equal(await c.page.$('#new-terminal'), null);
      await c.page.clock.runFor(6_000);
      assert.equal(await c.page.getAttribute('#update-notice', 'data-state'), null);
      assert.equal(await c.storage(RUNNER_KEY), null);
      assert.deepEqual(c.console.filter((m) => m.type === 'error' || m.type === 'pageerror'), []);
    });
  });
});
