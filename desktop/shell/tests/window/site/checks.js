// Takes the page-side members from the global object, checks their
// commands and reports with e2e_report; then follows the test's steps.
const bridge = window.__MORVA__;
const invoke = bridge.core.invoke;
const api = {};

const report = (name, value) => invoke('e2e_report', { name, value });
// Every press and drag motion the page sees, for the messages of failed drags.
const presses = [];
document.addEventListener('mousedown', (e) => {
  presses.push({ detail: e.detail, x: e.clientX, y: e.clientY, t: Math.round(e.timeStamp) });
  report('presses', presses);
}, true);
document.addEventListener('mousemove', (e) => {
  if (!(e.buttons & 1)) return;
  presses.push({ move: true, x: e.clientX, y: e.clientY, t: Math.round(e.timeStamp) });
  report('presses', presses);
}, true);

async function settle(promise) {
  try {
    return { ok: true, value: await promise };
  } catch (error) {
    return { ok: false, error: String(error) };
  }
}


async function windowChecks() {
  const w = api.window.getCurrentWindow();
  const view = api.webview.getCurrentWebview();
  const names = ['title', 'isFullscreen', 'isAlwaysOnTop', 'isMaximized', 'isMinimized',
    'isResizable', 'isMaximizable', 'isMinimizable', 'isClosable', 'isDecorated', 'isVisible',
    'isEnabled', 'scaleFactor', 'innerSize', 'outerSize', 'innerPosition', 'outerPosition',
    'theme', 'currentMonitor'];
  const out = {};
  for (const n of names) out[n] = (await settle(w[n]())).value;
  out.all = (await api.window.getAllWindows()).map((x) => x.label);
  out.primary = await api.window.primaryMonitor();
  out.monitors = await api.window.availableMonitors();
  out.fromPoint = await api.window.monitorFromPoint(100, 100);
  out.outside = await api.window.monitorFromPoint(5000, 5000);
  out.cursor = await api.window.cursorPosition();
  out.webviews = await api.webview.getAllWebviews();
  out.webviewPosition = await view.position();
  out.webviewSize = await view.size();
  out.byLabel = (await api.webviewWindow.WebviewWindow.getByLabel('main')) !== null;
  out.otherLabel = await settle(new api.window.Window('other').title());
  out.badLabel = await settle(invoke('plugin:window|title', { label: 7 }));
  out.userAgent = navigator.userAgent;
  await report('window', out);
}

async function imageChecks() {
  const { Image } = api.image;
  const png = new Uint8Array(await (await fetch('/icon.png')).arrayBuffer());
  const config = await (await fetch('/config.json')).json();
  const decoded = await Image.fromBytes(png);
  const read = await Image.fromPath(config.imagePath);
  const raw = await Image.new(new Uint8Array([255, 0, 0, 255, 0, 255, 0, 128]), 2, 1);
  const decodedRgba = await decoded.rgba();
  const out = {
    fromBytes: await decoded.size(),
    fromPath: await read.size(),
    samePixels: (await read.rgba()).join() === decodedRgba.join(),
    firstPixel: Array.from(decodedRgba.slice(0, 4)),
    raw: await raw.size(),
    rawRgba: Array.from(await raw.rgba()),
    shortRgba: await settle(Image.new(new Uint8Array(3), 2, 1)),
    missingFile: await settle(Image.fromPath('/nonexistent/image.png')),
    garbage: await settle(Image.fromBytes(new Uint8Array([1, 2, 3]))),
    close: await settle(raw.close()),
    afterClose: await settle(raw.size()),
  };
  await report('image', out);
  return decoded;
}

async function menuChecks(icon) {
  const m = api.menu;
  const hello = await m.MenuItem.new({ id: 'hello', text: 'Hello', accelerator: 'Ctrl+H' });
  const check = await m.CheckMenuItem.new({ id: 'check', text: 'Check', checked: true });
  const withIcon = await m.IconMenuItem.new({ id: 'icon', text: 'Icon', icon });
  const copy = await m.PredefinedMenuItem.new({ item: 'Copy' });
  const sub = await m.Submenu.new({ id: 'more', text: 'More', items: [check, withIcon] });
  const menu = await m.Menu.new({ id: 'top', items: [hello, sub] });
  await menu.append(copy);
  await menu.prepend(await m.PredefinedMenuItem.new({ item: 'Separator' }));
  await hello.setText('Hi');
  await check.setChecked(false);
  await hello.setEnabled(false);
  const out = {
    items: (await menu.items()).map((i) => [i.id, i.kind]),
    text: await hello.text(),
    enabled: await hello.isEnabled(),
    checked: await check.isChecked(),
    copyText: await copy.text(),
    nested: (await menu.get('icon')) !== null,
    missing: await menu.get('nothing'),
    removedAt: ((await menu.removeAt(0)) || {}).kind,
    loop: await settle(sub.append(sub)),
    remove: await settle(menu.remove(copy)),
    afterRemove: (await menu.items()).map((i) => i.id),
    outOfRange: await menu.removeAt(99),
    defaultMenu: (await (await m.Menu.default()).items()).map((i) => i.kind),
    appMenu: await settle(menu.setAsAppMenu()),
    help: await settle(sub.setAsHelpMenuForNSApp()),
    badKind: await settle(invoke('plugin:menu|new', { kind: 'Bogus' })),
    noItem: await settle(invoke('plugin:menu|text', { rid: 99999 })),
  };
  await report('menu', out);
  return menu;
}

async function trayChecks(icon, menu) {
  const { TrayIcon } = api.tray;
  const tray = await TrayIcon.new({ id: 'page-tray', icon, menu, tooltip: 'Page tray' });
  const out = {
    id: tray.id,
    byId: ((await TrayIcon.getById('page-tray')) || {}).rid === tray.rid,
    unknown: await TrayIcon.getById('nothing'),
    setters: await settle(Promise.all([
      tray.setTooltip('Another'), tray.setTitle('Title'), tray.setVisible(false),
      tray.setVisible(true), tray.setIconAsTemplate(true), tray.setShowMenuOnLeftClick(false),
      tray.setTempDirPath('/tmp'), tray.setMenu(null), tray.setIcon(null), tray.setMenu(menu)])),
    badIcon: await settle(tray.setIcon(424242)),
    badMenu: await settle(invoke('plugin:tray|set_menu', { rid: tray.rid, menu: [icon.rid, 'Menu'] })),
  };
  await TrayIcon.removeById('page-tray');
  out.afterRemove = await TrayIcon.getById('page-tray');
  out.setAfterRemove = await settle(tray.setTooltip('gone'));
  const second = await TrayIcon.new({});
  out.generatedId = second.id;
  out.closed = await settle(second.close());
  await report('tray', out);
}

const steps = {
  // Each toggle of full screen resizes the page, which then reports the state.
  'watch-fullscreen': async () => {
    const w = api.window.getCurrentWindow();
    await w.onResized(async () => report('fullscreen', await w.isFullscreen()));
  },
  'nav-https': () => { location.href = 'https://127.0.0.1:65530/away'; },
  'nav-link': () => document.getElementById('link').click(),
  'nav-mailto': () => { location.href = 'mailto:someone@example.com'; },
  'nav-file': () => { location.href = 'file:///etc/hostname'; },
  'nav-other': () => { location.href = 'x-unknown:somewhere'; },
  'nav-popup': () => report('popup', window.open('https://127.0.0.1:65530/script-popup') === null),
  'nav-check': async () => report('after-nav', {
    href: location.href,
    bridge: await settle(invoke('plugin:window|title')),
  }),
  // A status-bar icon with a menu; the test clicks both.
  'tray-click': async () => {
    const item = await api.menu.MenuItem.new({
      id: 'tray-item', text: 'Tray item', action: (id) => report('tray-menu-action', id) });
    const menu = await api.menu.Menu.new({ items: [item] });
    const icon = await api.image.Image.new(new Uint8Array(16 * 16 * 4).fill(200), 16, 16);
    await api.tray.TrayIcon.new({
      id: 'clickable', icon, menu, tooltip: 'Page icon', showMenuOnLeftClick: false,
      action: (e) => report(`tray-${e.type}-${e.button}-${e.buttonState}`, e.id) });
  },
  'devtools': async () => report('devtools', await settle(api.webview.getCurrentWebview().internalToggleDevtools())),
  // A menu popped up over the page; the test clicks its item.
  'popup-menu': async () => {
    const item = await api.menu.MenuItem.new({
      id: 'picked', text: 'Pick me', action: (id) => report('menu-action', id) });
    const menu = await api.menu.Menu.new({ items: [item] });
    await menu.popup({ x: 300, y: 300 });
  },
  'window-menu': async () => {
    const item = await api.menu.MenuItem.new({ text: 'Item' });
    const sub = await api.menu.Submenu.new({ text: 'File', items: [item] });
    const menu = await api.menu.Menu.new({ items: [sub] });
    await menu.setAsWindowMenu();
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    await report('window-menu', await api.webview.getCurrentWebview().position());
  },
};

async function followSteps() {
  const done = new Set();
  for (;;) {
    const step = String(await invoke('e2e_step')).trim();
    if (step && !done.has(step) && steps[step]) {
      done.add(step);
      await steps[step]();
      await report('step', step);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function run() {
  // The members of the global object itself: loading their scripts again
  // would add a second drag-region handler, and a double press would then
  // toggle maximisation twice.
  for (const m of ['image', 'menu', 'tray', 'webview', 'webviewWindow', 'window']) api[m] = bridge[m];
  await report('members', Object.keys(api));
  await windowChecks();
  const icon = await imageChecks();
  const menu = await menuChecks(icon);
  await trayChecks(icon, menu);
  await report('ready', true);
  await followSteps();
}

run().catch((e) => report('failed', String(e && e.stack || e)));
