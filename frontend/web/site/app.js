// Placeholder client: shows that the page reaches the desktop host.
const api = window.__MORVA__;

function show(id, text) {
  const el = document.querySelector(`#${id} span`);
  if (el) el.textContent = text;
}

async function check() {
  if (!api) {
    show('host', 'not running inside the desktop host');
    show('sleep', 'unknown');
    return;
  }
  try {
    show('host', (await api.core.invoke('runner_is_available')) ? 'available' : 'unavailable');
  } catch (err) {
    show('host', `error: ${err}`);
  }
  try {
    const status = await api.core.invoke('desktop_sleep_prevention_status');
    show('sleep', status.supported ? (status.enabled ? 'on' : 'off') : 'not supported');
  } catch (err) {
    show('sleep', `error: ${err}`);
  }
}

check();
