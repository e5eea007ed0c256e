// The page's update cycle, in the desktop host only.
import { checkForUpdate, downloadAndInstall, errorText, isDesktop, restart, type UpdateInfo } from './desktop.ts';

export type UpdateState =
  | { kind: 'idle' }
  | { kind: 'checking' }
  | ({ kind: 'available' } & UpdateInfo)
  | { kind: 'downloading'; progress: number }
  | { kind: 'ready' }
  | { kind: 'error'; message: string }
  // Installed where the updater cannot replace it (a system package): the
  // system's package manager brings updates, so no more checks are made.
  | { kind: 'packaged'; message: string };

export const PACKAGED_TEXT = "Updates come with your system's packages";

export const FIRST_CHECK_MS = 5_000;
export const CHECK_EVERY_MS = 14_400_000;
export const ERROR_CLEARS_MS = 5_000;

const message = (err: unknown, fallback: string) => {
  const text = err === undefined || err === null ? '' : errorText(err);
  return text || fallback;
};

export class Updater {
  state: UpdateState = { kind: 'idle' };
  private listeners = new Set<(s: UpdateState) => void>();
  private noticed = new Set<string>();
  /** Called once per offered version. */
  onOffered: (u: UpdateInfo) => void = () => {};

  start(): void {
    if (!isDesktop()) return;
    setTimeout(() => {
      void this.check();
      setInterval(() => {
        if (this.state.kind === 'idle' || this.state.kind === 'error') void this.check();
      }, CHECK_EVERY_MS);
    }, FIRST_CHECK_MS);
  }

  subscribe(fn: (s: UpdateState) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private set(s: UpdateState) {
    this.state = s;
    for (const fn of this.listeners) fn(s);
  }

  private fail(err: unknown, fallback: string) {
    const failed = { kind: 'error', message: message(err, fallback) } as const;
    this.set(failed);
    setTimeout(() => {
      if (this.state === failed) this.set({ kind: 'idle' });
    }, ERROR_CLEARS_MS);
  }

  async check(): Promise<void> {
    this.set({ kind: 'checking' });
    try {
      const found = await checkForUpdate();
      if (!found) return this.set({ kind: 'idle' });
      this.set({ kind: 'available', ...found });
      if (!this.noticed.has(found.version)) {
        this.noticed.add(found.version);
        this.onOffered(found);
      }
    } catch (err) {
      if (message(err, '').startsWith('not writable:')) return this.set({ kind: 'packaged', message: PACKAGED_TEXT });
      console.error('[updater] check failed:', err);
      this.fail(err, 'Update check failed');
    }
  }

  async install(): Promise<void> {
    let total = 0;
    let received = 0;
    try {
      await downloadAndInstall((e) => {
        if (e.event === 'Started') {
          total = e.data?.contentLength ?? 0;
          received = 0;
          this.set({ kind: 'downloading', progress: 0 });
        } else if (e.event === 'Progress') {
          received += e.data.chunkLength;
          this.set({ kind: 'downloading', progress: total > 0 ? received / total : 0 });
        } else if (e.event === 'Finished') {
          this.set({ kind: 'ready' });
        }
      });
    } catch (err) {
      console.error('[updater] download failed:', err);
      return this.fail(err, 'Download failed');
    }
    this.set({ kind: 'ready' });
    try {
      await restart();
    } catch (err) {
      this.fail(err, 'Restart failed');
    }
  }
}
