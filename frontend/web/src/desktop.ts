// The one place that talks to the desktop host. Everything goes through the
// host's global object; in a browser it is absent and the fallbacks apply.

export type RunnerStatus =
  | 'Disconnected'
  | 'Connecting'
  | 'Replaced'
  | { Connected: { runner_id: string } }
  | { Error: { message: string } };

export interface ComputerUseStatus {
  supported: boolean;
  platform: string;
  screen_capture_permission: string;
  accessibility_permission: string;
  reason: string | null;
}

export interface SleepPreventionStatus {
  enabled: boolean;
  supported: boolean;
}

export interface UpdateInfo {
  version: string;
  date: string | null;
  notes: string | null;
}

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data?: unknown };

type Unlisten = () => unknown;

interface HostObject {
  core: { invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> };
  event: {
    listen(event: string, handler: (e: { payload: unknown }) => void): Promise<Unlisten>;
    EVENTS?: { WINDOW_RESIZED?: string };
  };
  app?: { getVersion(): Promise<string> };
  updater?: { check(): Promise<HostUpdate | null> };
}

/** What the updater's check answers: the offered update and its steps. */
interface HostUpdate {
  version: string;
  date?: string | null;
  body?: string;
  downloadAndInstall(onEvent: (e: DownloadEvent) => void): Promise<unknown>;
}

const host = (): HostObject | undefined => (window as unknown as { __MORVA__?: HostObject }).__MORVA__;

/** The client runs in the desktop host exactly when the host's object exists. */
export const isDesktop = (): boolean => host() !== undefined;

/** A rejection's text: the host rejects with plain strings. */
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  try {
    return JSON.stringify(err);
  } catch {
    return String(err);
  }
}

function invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const h = host();
  if (!h) return Promise.reject('not running in the desktop app');
  return h.core.invoke(cmd, args) as Promise<T>;
}

/** Listens for a host event; answers the function that stops listening. */
export async function listen<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
  const h = host();
  if (!h) return () => {};
  const unlisten = await h.event.listen(event, (e) => handler(e.payload as T));
  return () => {
    Promise.resolve()
      .then(unlisten)
      .catch(() => {});
  };
}

export const BROWSER_COMPUTER_USE: ComputerUseStatus = {
  supported: false,
  platform: 'browser',
  screen_capture_permission: 'unsupported',
  accessibility_permission: 'unsupported',
  reason: null,
};

export const runnerStatus = () => invoke<RunnerStatus>('runner_status');
// No workDir: the runner takes its directory from its own configuration.
export const runnerStart = (token: string, url: string) => invoke<null>('runner_start', { token, url });
export const runnerStop = () => invoke<null>('runner_stop');

/** Never rejects: a failed probe reads as unsupported with the reason. */
export async function computerUseStatus(): Promise<ComputerUseStatus> {
  if (!isDesktop()) return BROWSER_COMPUTER_USE;
  try {
    return await invoke<ComputerUseStatus>('desktop_computer_use_status');
  } catch (err) {
    return {
      supported: false,
      platform: 'unknown',
      screen_capture_permission: 'unknown',
      accessibility_permission: 'unknown',
      reason: errorText(err),
    };
  }
}

export const openUrl = (url: string): Promise<unknown> =>
  isDesktop() ? invoke('desktop_open_url', { url }) : Promise.resolve(null);

export const sleepPreventionStatus = (): Promise<SleepPreventionStatus> =>
  isDesktop()
    ? invoke<SleepPreventionStatus>('desktop_sleep_prevention_status')
    : Promise.resolve({ enabled: false, supported: false });

export const sleepPreventionSetEnabled = (enabled: boolean) =>
  invoke<SleepPreventionStatus>('desktop_sleep_prevention_set_enabled', { enabled });

export const terminalCreate = (cols: number, rows: number, command: string | null = null, args: string[] = []) =>
  invoke<string>('local_terminal_create', { command, args, cols, rows });
export const terminalExists = (sessionId: string) => invoke<boolean>('local_terminal_exists', { sessionId });
export const terminalInput = (sessionId: string, data: string) =>
  invoke<null>('local_terminal_input', { sessionId, data });
export const terminalResize = (sessionId: string, cols: number, rows: number) =>
  invoke<null>('local_terminal_resize', { sessionId, cols, rows });
export const terminalClose = (sessionId: string) => invoke<null>('local_terminal_close', { sessionId });

export const TERMINAL_OUTPUT = 'local-terminal-output';
export const TERMINAL_EXIT = 'local-terminal-exit';

export const isFullscreen = () => invoke<boolean>('plugin:window|is_fullscreen');

export function onWindowResized(handler: () => void): Promise<() => void> {
  const name = host()?.event.EVENTS?.WINDOW_RESIZED ?? 'morva://resize';
  return listen(name, handler);
}

// The update the last check offered: downloading acts on it.
let offered: HostUpdate | null = null;

/** Asks for an update; answers null when there is none. */
export async function checkForUpdate(): Promise<UpdateInfo | null> {
  const updater = host()?.updater;
  if (!updater) return null;
  const found = await updater.check();
  offered = found && typeof found.version === 'string' ? found : null;
  if (!offered) return null;
  return { version: offered.version, date: offered.date ?? null, notes: offered.body || null };
}

/** Downloads and installs what the last check offered. */
export async function downloadAndInstall(onEvent: (e: DownloadEvent) => void): Promise<void> {
  if (!offered) throw new Error('no update has been offered');
  await offered.downloadAndInstall(onEvent);
}

/** The application's version, or null outside the host or when it cannot be read. */
export async function appVersion(): Promise<string | null> {
  try {
    return (await host()?.app?.getVersion()) ?? null;
  } catch {
    return null;
  }
}

export const restart = () => invoke<null>('plugin:process|restart');
