// The hosted runner: its stored credentials, its address, its bring-up
// after sign-in and the runner panel's connect and disconnect.
import { RUNNER_WS_PATH, type Runner, type RunnerToken } from '../shared/service.ts';
import { sessionRefused, type Service } from './api.ts';
import { errorText, isDesktop, runnerStart, runnerStatus, runnerStop, type RunnerStatus } from './desktop.ts';

export const RUNNER_KEY = 'morva.desktop.runner';
export const RUNNER_NAME = 'Desktop Runner';

export type StoredRunner = RunnerToken;

export function storedRunner(): StoredRunner | null {
  try {
    const v = JSON.parse(localStorage.getItem(RUNNER_KEY) ?? 'null');
    if (v && typeof v.runnerId === 'string' && typeof v.token === 'string' && typeof v.name === 'string')
      return { runnerId: v.runnerId, token: v.token, name: v.name };
  } catch {
    // unreadable: as if none
  }
  return null;
}

const storeRunner = (r: StoredRunner) =>
  localStorage.setItem(RUNNER_KEY, JSON.stringify({ runnerId: r.runnerId, token: r.token, name: r.name }));
const forgetRunner = () => localStorage.removeItem(RUNNER_KEY);

/** The runner's WebSocket address on the service at `base`; no query. */
export function runnerAddress(base: string): string {
  const u = new URL(base);
  return `${u.protocol === 'https:' ? 'wss:' : 'ws:'}//${u.host}${RUNNER_WS_PATH}`;
}

export const isRunning = (s: RunnerStatus) => s === 'Connecting' || (typeof s === 'object' && 'Connected' in s);
export const isConnected = (s: RunnerStatus) => typeof s === 'object' && 'Connected' in s;
/** The host reports an error only while it holds a runner that waits to reconnect. */
export const isHeld = (s: RunnerStatus) => isRunning(s) || (typeof s === 'object' && 'Error' in s);

export function statusLabel(s: RunnerStatus): 'online' | 'connecting' | 'reconnecting' | 'offline' {
  if (s === 'Connecting') return 'connecting';
  if (typeof s === 'object' && 'Connected' in s) return 'online';
  if (typeof s === 'object' && 'Error' in s) return 'reconnecting';
  return 'offline';
}

const readStatus = () => runnerStatus().catch((): RunnerStatus => 'Disconnected');
const alreadyRunning = (err: unknown) => errorText(err).includes('already running');

/** The runner list and status, shared by the views. */
export class RunnerModel {
  runners: Runner[] = [];
  status: RunnerStatus = 'Disconnected';
  error: string | null = null;
  /** Whether the last refresh of the list failed. */
  listFailed = false;
  /** What `error` is about: loading the list, or starting and stopping. */
  errorKind: 'runners' | 'runner' = 'runner';
  private listeners = new Set<() => void>();
  // Bumped by a sign-out, so a bring-up still under way starts nothing.
  private epoch = 0;

  constructor(private readonly service: Service) {}

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  changed() {
    for (const fn of this.listeners) fn();
  }

  async refresh(): Promise<void> {
    const epoch = this.epoch;
    try {
      const runners = await this.service.runners();
      if (epoch !== this.epoch) return;
      this.runners = runners;
      this.listFailed = false;
    } catch (err) {
      if (epoch !== this.epoch || sessionRefused(err)) return;
      this.listFailed = true;
      this.errorKind = 'runners';
      this.error = `Could not load runners: ${errorText(err)}`;
    }
    this.changed();
  }

  /**
   * At sign-out: stops the hosted runner (a runner that is not running is
   * what was wanted) and forgets this account's view of it.
   */
  async stop(): Promise<void> {
    this.epoch++;
    this.runners = [];
    this.error = null;
    this.listFailed = false;
    if (isDesktop()) await runnerStop().catch(() => {});
    this.status = 'Disconnected';
    this.changed();
  }

  /** The stored runner as the service lists it, when it is there. */
  hosted(): Runner | null {
    const stored = storedRunner();
    return (stored && this.runners.find((r) => r.id === stored.runnerId)) || null;
  }

  /** Stored credentials whose runner is listed and active, else new ones. */
  private async credentials(): Promise<StoredRunner> {
    const stored = storedRunner();
    if (stored && this.runners.some((r) => r.id === stored.runnerId && r.active)) return stored;
    forgetRunner();
    return this.freshCredentials();
  }

  private async freshCredentials(): Promise<StoredRunner> {
    forgetRunner();
    const created = await this.service.createRunnerToken(RUNNER_NAME);
    storeRunner(created);
    return created;
  }

  private fail(err: unknown) {
    this.errorKind = 'runner';
    this.error = errorText(err);
    this.changed();
  }

  /** After every successful sign-in: start the hosted runner unless one runs. */
  async bringUp(): Promise<void> {
    if (!isDesktop()) return;
    const epoch = this.epoch;
    const current = () => epoch === this.epoch;
    this.error = null;
    await this.refresh();
    this.status = await readStatus();
    if (!current()) return;
    if (isRunning(this.status)) return this.refresh();
    let creds: StoredRunner;
    try {
      creds = await this.credentials();
    } catch (err) {
      if (!current() || sessionRefused(err)) return;
      return this.fail(`Could not get a runner token: ${errorText(err)}`);
    }
    if (!current()) return;
    const url = runnerAddress(this.service.base);
    try {
      await runnerStart(creds.token, url);
    } catch (err) {
      if (alreadyRunning(err)) return this.refresh();
      try {
        creds = await this.freshCredentials();
        if (!current()) return;
        await runnerStart(creds.token, url);
      } catch (again) {
        this.fail(`Could not start the runner: ${errorText(again)}`);
      }
    }
    await this.refresh();
  }

  async readStatus(): Promise<RunnerStatus> {
    this.status = await readStatus();
    this.changed();
    return this.status;
  }

  /** The panel's button while the runner runs. */
  async disconnect(): Promise<void> {
    try {
      await runnerStop();
      this.status = 'Disconnected';
      this.error = null;
      await this.refresh();
    } catch (err) {
      this.fail(err);
    }
  }

  /** The panel's button otherwise. Answers whether the runner now runs. */
  async connect(): Promise<boolean> {
    this.error = null;
    try {
      await this.refresh();
      let creds = await this.credentials();
      const url = runnerAddress(this.service.base);
      try {
        await runnerStart(creds.token, url);
      } catch (err) {
        if (!alreadyRunning(err)) {
          creds = await this.freshCredentials();
          await runnerStart(creds.token, url);
        }
      }
      this.status = 'Connecting';
      await this.refresh();
      return true;
    } catch (err) {
      forgetRunner();
      this.fail(err);
      return false;
    }
  }
}
