// The keep-awake choice: stored per page origin, restored at start.
import { errorText, isDesktop, sleepPreventionSetEnabled, sleepPreventionStatus, type SleepPreventionStatus } from './desktop.ts';

export const PREVENT_SLEEP_KEY = 'morva.desktop.prevent_sleep';
export const PREVENT_SLEEP_EVENT = 'morva:desktop-prevent-sleep-changed';

const storedChoice = () => localStorage.getItem(PREVENT_SLEEP_KEY) === 'true';

/** At start: a stored "true" turns keep-awake on without asking. */
export function restoreKeepAwake(): void {
  if (!isDesktop() || localStorage.getItem(PREVENT_SLEEP_KEY) !== 'true') return;
  sleepPreventionSetEnabled(true).catch((err) =>
    console.warn('Failed to restore desktop sleep prevention', errorText(err)),
  );
}

/** The status to show; a failed call shows the stored choice, unsupported. */
export async function keepAwakeStatus(): Promise<SleepPreventionStatus> {
  try {
    return await sleepPreventionStatus();
  } catch {
    return { enabled: storedChoice(), supported: false };
  }
}

/** The user's change: the host first, then the stored choice and the event. */
export async function setKeepAwake(enabled: boolean): Promise<SleepPreventionStatus> {
  const status = await sleepPreventionSetEnabled(enabled);
  localStorage.setItem(PREVENT_SLEEP_KEY, enabled ? 'true' : 'false');
  window.dispatchEvent(new CustomEvent(PREVENT_SLEEP_EVENT, { detail: { enabled } }));
  return status;
}
