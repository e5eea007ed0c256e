// Browser tests' harness: Debian's chromium through playwright-core, the
// built client served by the stand-in service, and the desktop host's real
// page scripts over a scripted native message handler.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { build } from 'vite';
import { Standin } from '../standin/server.ts';

const root = fileURLToPath(new URL('..', import.meta.url));
export const siteDir = join(root, 'site');
const repo = join(root, '..', '..');

/** The client built without a service address, so it uses its page's origin. */
async function buildForOrigin(): Promise<string> {
  const outDir = mkdtempSync(join(tmpdir(), 'morva-web-'));
  delete process.env.VITE_MORVA_SERVICE_URL;
  await build({ root, logLevel: 'warn', build: { outDir, emptyOutDir: true } });
  return outDir;
}

/** One scripted answer: resolve, reject, or wait until released by name. */
export type Answer = { ok: unknown } | { err: string } | { hold: string };

export interface HostScript {
  /** Answers per command, used in turn; the last one repeats. */
  answers?: Record<string, Answer[]>;
  /** The progress events a download sends to its page callback. */
  downloadEvents?: unknown[];
}

export interface Call {
  cmd: string;
  args: Record<string, unknown> | undefined;
  at: number;
}

/**
 * The page scripts exactly as the host embeds them: tools/context_gen makes
 * the generated source, whose raw strings are the core, process, shell and
 * updater scripts (the page's world) and the isolated world's bridge.
 */
export function hostScripts(): { page: string; isolated: string } {
  const dir = mkdtempSync(join(tmpdir(), 'morva-scripts-'));
  try {
    const out = join(dir, 'scripts.cpp');
    execFileSync('/usr/bin/python3', [join(repo, 'tools/context_gen/context_gen.py'), 'scripts', join(repo, 'desktop/shell/scripts'), out]);
    const texts = [...readFileSync(out, 'utf8').matchAll(/R"MORVA_JS\(([\s\S]*?)\)MORVA_JS"/g)].map((m) => m[1]);
    if (texts.length !== 5) throw new Error(`expected five scripts from context_gen, found ${texts.length}`);
    return { page: texts.slice(0, 4).join(''), isolated: texts[4] };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// Runs inside the page before its scripts: the native message handler
// beneath the host's scripts, answering as the host's dispatcher does.
function installChannel(script: HostScript) {
  const calls: { cmd: string; args: unknown; at: number }[] = [];
  const listeners = new Map<number, { event: string; handler: number }>();
  let nextEvent = 1;
  const used: Record<string, number> = {};
  const held = new Map<string, { resolve: (v: unknown) => void; reject: (e: unknown) => void }[]>();
  let pty = 0;
  const run = (handler: number, data: unknown) =>
    (window as any).__MORVA_INTERNALS__.runCallback(handler, data);
  const defaults: Record<string, (args: Record<string, any>) => unknown> = {
    runner_status: () => 'Disconnected',
    desktop_computer_use_status: () => ({
      supported: true,
      platform: 'macos',
      screen_capture_permission: 'granted',
      accessibility_permission: 'granted',
      reason: null,
    }),
    desktop_sleep_prevention_status: () => ({ enabled: false, supported: true }),
    desktop_sleep_prevention_set_enabled: (a) => ({ enabled: a.enabled, supported: true }),
    local_terminal_create: () => `local_pty_${++pty}`,
    local_terminal_exists: () => false,
    'plugin:app|version': () => '1.9.94',
    'plugin:window|is_fullscreen': () => false,
    'plugin:updater|check': () => null,
    'plugin:event|listen': (a) => {
      const id = nextEvent++;
      listeners.set(id, { event: a.event, handler: a.handler });
      return id;
    },
    'plugin:event|unlisten': (a) => {
      listeners.delete(a.eventId);
      return null;
    },
  };
  const answer = (cmd: string, args: Record<string, any>): Promise<unknown> => {
    const list = script.answers?.[cmd];
    if (list && list.length) {
      const a = list[Math.min(used[cmd] ?? 0, list.length - 1)];
      used[cmd] = (used[cmd] ?? 0) + 1;
      if ('ok' in a) return Promise.resolve(a.ok);
      if ('err' in a) return Promise.reject(a.err);
      return new Promise((resolve, reject) => {
        const waiting = held.get(a.hold) ?? [];
        waiting.push({ resolve, reject });
        held.set(a.hold, waiting);
      });
    }
    const d = defaults[cmd];
    return Promise.resolve(d ? d(args) : null);
  };
  const download = async (args: Record<string, any>, cmd: string) => {
    const r = await answer(cmd, args);
    for (const e of script.downloadEvents ?? []) run(args.onEvent, e);
    return r;
  };
  const native = {
    postMessage(detail: string): Promise<string> {
      const m = JSON.parse(detail) as { id: number; cmd: string; args?: Record<string, any> };
      const args = m.args ?? {};
      calls.push({ cmd: m.cmd, args: JSON.parse(JSON.stringify(args)), at: Date.now() });
      const result = m.cmd.startsWith('plugin:updater|download') ? download(args, m.cmd) : answer(m.cmd, args);
      return result.then(
        (value) => JSON.stringify({ id: m.id, ok: true, value: value ?? null }),
        (error) => JSON.stringify({ id: m.id, ok: false, error: String(error) }),
      );
    },
  };
  (window as any).webkit = { messageHandlers: { morva: native } };
  Object.defineProperty(window, '__fake', {
    value: {
      calls,
      emit(event: string, payload: unknown) {
        for (const [id, l] of listeners) if (l.event === event) run(l.handler, { event, id, payload });
      },
      listening: (event: string) => [...listeners.values()].filter((l) => l.event === event).length,
      release(name: string, value: { ok: unknown } | { err: string }) {
        for (const w of held.get(name) ?? []) 'ok' in value ? w.resolve(value.ok) : w.reject(value.err);
        held.delete(name);
      },
    },
  });
}

export class Harness {
  browser!: Browser;
  standin!: Standin;
  url = '';
  private site = '';
  private readonly scripts = hostScripts();

  async start() {
    const configured = process.env.MORVA_CHROMIUM;
    const executablePath = configured && !configured.endsWith('NOTFOUND') ? configured : '/usr/bin/chromium';
    if (!existsSync(executablePath)) throw new Error(`chromium not found at ${executablePath}`);
    this.browser = await chromium.launch({ executablePath, args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking'] });
    this.site = await buildForOrigin();
    this.standin = new Standin({ siteDir: this.site });
    this.url = await this.standin.listen();
  }

  async stop() {
    await this.browser?.close();
    await this.standin?.close();
    if (this.site) rmSync(this.site, { recursive: true, force: true });
  }

  /**
   * A fresh page with a fake clock. `host` null leaves the page a plain
   * browser; `storage` is put into local storage before the client runs.
   */
  async open(host: HostScript | null, storage: Record<string, string> = {}): Promise<Client> {
    const context = await this.browser.newContext({ viewport: { width: 1200, height: 800 } });
    const page = await context.newPage();
    const console: { type: string; text: string }[] = [];
    page.on('console', (m) => console.push({ type: m.type(), text: m.text() }));
    page.on('pageerror', (e) => console.push({ type: 'pageerror', text: String(e) }));
    // Paused: the page's timers run only when a test moves the clock.
    const start = new Date('2026-12-16T09:00:00Z').getTime();
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 1_000);
    await page.addInitScript((s: Record<string, string>) => {
      if (sessionStorage.getItem('__seeded')) return;
      sessionStorage.setItem('__seeded', '1');
      for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
    }, storage);
    // The channel first, then the isolated world's bridge, which takes the
    // handler and leaves the page's world without it, then the page scripts.
    // The transpiler names functions with a helper of its own; the page needs it too.
    if (host)
      await page.addInitScript({
        content: [
          `(() => { const __name = (f) => f; (${installChannel.toString()})(${JSON.stringify(host)}); })();`,
          this.scripts.isolated,
          'delete window.webkit;',
          this.scripts.page,
        ].join('\n;\n'),
      });
    await page.goto(this.url + '/');
    return new Client(context, page, console);
  }
}

export class Client {
  constructor(
    readonly context: BrowserContext,
    readonly page: Page,
    readonly console: { type: string; text: string }[],
  ) {}

  async calls(cmd?: string): Promise<Call[]> {
    const all = (await this.page.evaluate('window.__fake ? window.__fake.calls : null')) as Call[] | null;
    if (!all) return [];
    return cmd ? all.filter((c) => c.cmd === cmd) : all;
  }

  emit(event: string, payload: unknown) {
    return this.page.evaluate(([e, p]) => (window as any).__fake.emit(e, p), [event, payload] as const);
  }

  release(name: string, value: { ok: unknown } | { err: string }) {
    return this.page.evaluate(([n, v]) => (window as any).__fake.release(n, v), [name, value] as const);
  }

  storage(key: string) {
    return this.page.evaluate((k) => localStorage.getItem(k), key);
  }

  /** Waits until `cmd` has been called `count` times. */
  async waitForCalls(cmd: string, count = 1): Promise<Call[]> {
    await this.page.waitForFunction(
      ([c, n]) => ((window as any).__fake?.calls ?? []).filter((x: { cmd: string }) => x.cmd === c).length >= n,
      [cmd, count] as const,
    );
    return this.calls(cmd);
  }

  async signIn(email = 'ada@example.com') {
    await this.page.fill('input[name=email]', email);
    await this.page.fill('input[name=password]', 'secret');
    await this.page.click('#sign-in button[type=submit]');
    await this.page.waitForSelector('nav');
  }

  close() {
    return this.context.close();
  }
}
