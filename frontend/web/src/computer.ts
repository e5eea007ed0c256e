// Whether an agent may use this computer, and the permission prompts.
import { runnerBackend, type ChatSession, type Runner } from '../shared/service.ts';
import { computerUseStatus, isDesktop, openUrl, type ComputerUseStatus } from './desktop.ts';
import { storedRunner } from './runner.ts';

export const SCREEN_CAPTURE_SETTINGS =
  'x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture';
export const ACCESSIBILITY_SETTINGS =
  'x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility';

export type PermissionClass = 'both' | 'screen_capture' | 'accessibility' | null;

export function permissionClass(s: ComputerUseStatus): PermissionClass {
  const screen = s.screen_capture_permission === 'denied';
  const access = s.accessibility_permission === 'denied';
  if (screen && access) return 'both';
  if (screen) return 'screen_capture';
  if (access) return 'accessibility';
  return null;
}

export const openPermissionSettings = (c: Exclude<PermissionClass, null>) =>
  openUrl(c === 'accessibility' ? ACCESSIBILITY_SETTINGS : SCREEN_CAPTURE_SETTINGS);

/** The last probe, re-run on focus and when the page becomes visible. */
export class ComputerUseModel {
  status: ComputerUseStatus | null = null;
  private listeners = new Set<() => void>();

  constructor() {
    window.addEventListener('focus', () => void this.probe());
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible') void this.probe();
    });
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  async probe(): Promise<ComputerUseStatus> {
    this.status = await computerUseStatus();
    for (const fn of this.listeners) fn();
    return this.status;
  }

  /** All five conditions, for the agent of `chat`. */
  offered(chat: ChatSession | null, runners: Runner[]): boolean {
    const stored = storedRunner();
    if (!isDesktop() || !stored || !chat || chat.sandboxBackend !== runnerBackend(stored.runnerId)) return false;
    const runner = runners.find((r) => r.id === stored.runnerId);
    return !!runner && runner.online && runner.active && this.status?.supported === true;
  }
}
