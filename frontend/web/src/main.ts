// The client's views: sign-in, chats with their agent tool bar, the runner
// panel, terminals and the update notice.
import './style.css';
import type { ChatSession } from '../shared/service.ts';
import { runnerBackend } from '../shared/service.ts';
import { Service, sessionRefused } from './api.ts';
import { chatView } from './chat.ts';
import { ComputerUseModel, openPermissionSettings, permissionClass } from './computer.ts';
import { appVersion, errorText, isDesktop, type SleepPreventionStatus } from './desktop.ts';
import { keepAwakeStatus, PREVENT_SLEEP_EVENT, restoreKeepAwake, setKeepAwake } from './keepawake.ts';
import { isConnected, isHeld, RunnerModel, statusLabel, storedRunner } from './runner.ts';
import { TerminalView } from './terminal.ts';
import { mountTitleBar } from './titlebar.ts';
import { Updater } from './updates.ts';

type Child = Node | string | null | undefined | false;

function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs: Record<string, string | ((e: Event) => void)> = {},
  ...children: Child[]
): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (typeof v === 'function') el.addEventListener(k.replace(/^on/, ''), v);
    else el.setAttribute(k, v);
  }
  for (const c of children) if (c) el.append(c);
  return el;
}

const service = new Service();
const runner = new RunnerModel(service);
const computer = new ComputerUseModel();
const updater = new Updater();
const desktop = isDesktop();

const app = document.getElementById('app')!;
// Notices and failures lie over the page's corner, so nothing moves under the user.
const notices = h('div', { id: 'notices' });
const errors = h('div', { id: 'errors', role: 'alert' });
const main = h('main', { id: 'main' });
document.body.append(notices);
app.append(errors, main);

// One banner per kind of failure: a repeated failure replaces its banner.
const banners = new Map<string, HTMLElement>();

/** Every failure is shown, never swallowed. */
function showError(text: string, kind = text) {
  const old = banners.get(kind);
  const item = h('div', { class: 'error' }, h('span', {}, text), h('button', { class: 'dismiss', onclick: () => drop() }, '×'));
  const drop = () => {
    item.remove();
    if (banners.get(kind) === item) banners.delete(kind);
  };
  if (old?.isConnected) old.replaceWith(item);
  else errors.append(item);
  banners.set(kind, item);
}

function clearError(kind: string) {
  banners.get(kind)?.remove();
  banners.delete(kind);
}

/** A failed call's banner; a refused session is shown by the sign-in form instead. */
function showFailure(kind: string, what: string, err: unknown) {
  if (!sessionRefused(err)) showError(`${what}: ${errorText(err)}`, kind);
}

let chats: ChatSession[] = [];
let currentChat: string | null = null;
let leaveView: () => void = () => {};

const current = () => chats.find((c) => c.id === currentChat) ?? null;

// Binds the chat session to the hosted runner once per pair (again after a failure).
const bound = new Set<string>();
async function bindSandbox() {
  const chat = current();
  const stored = storedRunner();
  const hosted = runner.hosted();
  if (!desktop || !chat || chat.sandboxBackend !== null || !stored || !hosted?.online || !hosted.active) return;
  const pair = `${chat.id}\n${stored.runnerId}`;
  if (bound.has(pair)) return;
  bound.add(pair);
  try {
    replaceChat(await service.setSandboxBackend(chat.id, runnerBackend(stored.runnerId)));
  } catch (err) {
    bound.delete(pair);
    showFailure('sandbox', "Could not set the chat's sandbox", err);
  }
}

function replaceChat(chat: ChatSession) {
  chats = chats.map((c) => (c.id === chat.id ? chat : c));
  renderView();
}

runner.subscribe(() => {
  if (runner.error) {
    showError(runner.error, runner.errorKind);
    runner.error = null;
  } else if (!runner.listFailed) clearError('runners');
  void bindSandbox();
});

// ---- sign-in

function signInView(note = '') {
  const email = h('input', { name: 'email', type: 'email', placeholder: 'Email', required: '', autocomplete: 'username' });
  const password = h('input', { name: 'password', type: 'password', placeholder: 'Password', required: '' });
  const problem = h('p', { class: 'problem', role: 'alert' });
  const form = h(
    'form',
    { id: 'sign-in', class: 'card' },
    h('h1', {}, 'Sign in to Morva'),
    email,
    password,
    h('button', { type: 'submit' }, 'Sign in'),
    problem,
  );
  problem.textContent = note;
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    problem.textContent = '';
    try {
      await service.signIn(email.value, password.value);
    } catch (err) {
      problem.textContent = `Sign-in failed: ${errorText(err)}`;
      return;
    }
    void signedIn();
  });
  main.replaceChildren(form);
}

// ---- sign-out: nothing of this account is left serving on this machine

let signingOut: Promise<void> | null = null;
function signOut(note = ''): Promise<void> {
  signingOut ??= (async () => {
    service.signOut();
    if (refreshTimer !== null) clearInterval(refreshTimer);
    refreshTimer = null;
    leaveView();
    leaveView = () => {};
    for (const { view } of terminalViews.splice(0)) view.close();
    terminals.replaceChildren();
    terminalTabs.replaceChildren();
    sessionStorage.removeItem(TERMINALS_KEY);
    terminalsRestored = false;
    await runner.stop();
    chats = [];
    currentChat = null;
    bound.clear();
    for (const kind of [...banners.keys()]) clearError(kind);
    delete document.body.dataset.bringUp;
    signInView(note);
  })().finally(() => (signingOut = null));
  return signingOut;
}
service.onRefused = () => void signOut('Your session has ended; sign in again.');

// ---- the signed-in shell

type View = 'chats' | 'runner' | 'terminals';
let view: View = 'chats';
const terminals = h('div', { id: 'terminals' });
const terminalTabs = h('div', { id: 'terminal-tabs', role: 'tablist' });
const terminalViews: { view: TerminalView; tab: HTMLElement; pane: HTMLElement }[] = [];
const content = h('section', { id: 'content' });
let refreshTimer: ReturnType<typeof setInterval> | null = null;

async function signedIn() {
  const nav = h(
    'nav',
    {},
    ...(['chats', 'runner', 'terminals'] as View[]).map((v) =>
      h('button', { 'data-view': v, onclick: () => show(v) }, v[0].toUpperCase() + v.slice(1)),
    ),
    h('button', { id: 'sign-out', onclick: () => void signOut() }, 'Sign out'),
  );
  main.replaceChildren(nav, content);
  await loadChats();
  if (!service.signedIn) return;
  show('chats');
  // Marked on the page, so a watcher can tell when the start settled.
  void runner.bringUp().finally(() => service.signedIn && (document.body.dataset.bringUp = 'done'));
  // The list of runners, so the hosted runner is seen coming online.
  let refreshing = false;
  if (refreshTimer !== null) clearInterval(refreshTimer);
  refreshTimer = setInterval(() => {
    if (refreshing) return;
    refreshing = true;
    void runner.refresh().finally(() => (refreshing = false));
  }, 10_000);
}

async function loadChats() {
  try {
    chats = await service.chats();
    if (!current()) currentChat = chats[0]?.id ?? null;
  } catch (err) {
    showFailure('chats', 'Could not load chats', err);
  }
}

function show(v: View) {
  leaveView();
  leaveView = () => {};
  view = v;
  for (const b of main.querySelectorAll('nav button[data-view]'))
    b.classList.toggle('active', b.getAttribute('data-view') === v);
  renderView(true);
}

function renderView(opened = false) {
  if (view === 'chats') chatsView(opened);
  else if (view === 'runner' && opened) runnerPanel();
  else if (view === 'terminals' && opened) terminalsView();
}

// ---- chats and the agent tool bar

function chatsView(opened: boolean) {
  if (opened) {
    void computer.probe();
    void runner.refresh();
    const unsub = [computer.subscribe(() => view === 'chats' && chatsView(false)), runner.subscribe(() => view === 'chats' && chatsView(false))];
    leaveView = () => unsub.forEach((u) => u());
  }
  const chat = current();
  const list = h(
    'ul',
    { id: 'chat-list' },
    ...chats.map((c) =>
      h(
        'li',
        { class: c.id === currentChat ? 'chat current' : 'chat', 'data-chat': c.id, onclick: () => selectChat(c.id) },
        h('span', { class: 'title' }, c.title),
        h('span', { class: 'sandbox' }, `Sandbox: ${c.sandboxBackend ?? 'none'}`),
      ),
    ),
  );
  const newChat = h('button', {
    id: 'new-chat',
    onclick: async () => {
      try {
        const c = await service.createChat(`Chat ${chats.length + 1}`);
        chats.push(c);
        currentChat = c.id;
        chatsView(false);
        void bindSandbox();
      } catch (err) {
        showFailure('chat', 'Could not create a chat', err);
      }
    },
  }, 'New chat');
  const toolbar = chat ? agentToolBar(chat) : h('p', { class: 'hint' }, 'No chat yet.');
  const side = h('div', { class: 'chat-main' }, toolbar, chat && chatView(service, chat.id));
  content.replaceChildren(h('div', { class: 'chats' }, h('div', { class: 'column' }, newChat, list), side));
}

function selectChat(id: string) {
  currentChat = id;
  chatsView(false);
  void computer.probe();
  void bindSandbox();
}

function agentToolBar(chat: ChatSession) {
  const offered = computer.offered(chat, runner.runners);
  const backend = h(
    'select',
    { id: 'sandbox-backend' },
    h('option', { value: '' }, 'No sandbox'),
    ...runner.runners.map((r) => h('option', { value: runnerBackend(r.id) }, `Runner: ${r.name}${r.online ? '' : ' (offline)'}`)),
  );
  backend.value = chat.sandboxBackend ?? '';
  backend.addEventListener('change', async () => {
    try {
      replaceChat(await service.setSandboxBackend(chat.id, backend.value || null));
    } catch (err) {
      showFailure('sandbox', "Could not set the chat's sandbox", err);
    }
  });
  return h(
    'div',
    { id: 'agent-toolbar', class: 'card', 'data-computer-use': offered ? 'offered' : 'not-offered' },
    h('h2', {}, chat.title),
    h('label', {}, 'Sandbox ', backend),
    h('p', { id: 'computer-use-offer' }, offered ? 'Computer use: offered' : 'Computer use: not offered'),
  );
}

// ---- the runner panel

function runnerPanel() {
  const label = h('span', { id: 'runner-label' });
  const reason = h('span', { id: 'runner-reason', class: 'reason' });
  const listed = h('p', { id: 'runner-listed', class: 'hint' });
  const button = h('button', { id: 'runner-button' });
  const keepAwake = h('input', { id: 'keep-awake', type: 'checkbox' });
  const keepAwakeNote = h('span', { id: 'keep-awake-note' });
  const cu = h('div', { id: 'computer-use' });
  let poll: ReturnType<typeof setInterval> | null = null;
  let busy = false;

  // The label is the host's status alone; the service's view is shown as its own.
  const showStatus = () => {
    const text = statusLabel(runner.status);
    label.textContent = text;
    label.dataset.state = text;
    reason.textContent = typeof runner.status === 'object' && 'Error' in runner.status ? ` (${runner.status.Error.message})` : '';
    button.textContent = isHeld(runner.status) ? 'Disconnect' : 'Connect';
    // Only the desktop app hosts a runner.
    button.disabled = !desktop;
    const hosted = runner.hosted();
    listed.textContent = hosted
      ? `At the service: ${hosted.name}, ${hosted.online ? 'online' : 'offline'}${hosted.active ? '' : ', revoked'}`
      : 'Not registered with the service yet';
  };
  // Polled whatever the status, so a runner that drops and comes back is
  // never shown stale. The service's list is read again whenever the host's
  // status changes, and while the two disagree about the runner being online.
  let listing = false;
  const relist = () => {
    if (listing) return;
    listing = true;
    void runner.refresh().finally(() => (listing = false));
  };
  const tick = async () => {
    const before = statusLabel(runner.status);
    const now = await runner.readStatus();
    const hosted = runner.hosted();
    if (statusLabel(now) !== before || (hosted && hosted.online !== isConnected(now))) relist();
  };
  const watch = () => {
    poll ??= setInterval(() => void tick(), 2_000);
  };
  button.addEventListener('click', async () => {
    if (busy) return;
    busy = true;
    if (isHeld(runner.status)) await runner.disconnect();
    else await runner.connect();
    busy = false;
    showStatus();
  });

  const showKeepAwake = (s: SleepPreventionStatus, wanted?: boolean) => {
    keepAwake.checked = s.enabled;
    keepAwake.disabled = !s.supported;
    if (!s.supported) keepAwakeNote.textContent = 'Not available here';
    else if (wanted && !s.enabled) keepAwakeNote.textContent = 'This computer cannot be kept awake here';
    else keepAwakeNote.textContent = '';
  };
  // A status answer that arrives after the user's change is older than it.
  let changedByUser = false;
  keepAwake.addEventListener('change', async () => {
    changedByUser = true;
    const want = keepAwake.checked;
    try {
      showKeepAwake(await setKeepAwake(want), want);
    } catch (err) {
      keepAwake.checked = !want;
      showError(`Could not change keep-awake: ${errorText(err)}`, 'keep-awake');
    }
  });
  const onChoice = (e: Event) => {
    keepAwake.checked = (e as CustomEvent<{ enabled: boolean }>).detail.enabled;
  };
  window.addEventListener(PREVENT_SLEEP_EVENT, onChoice);

  const showComputerUse = () => {
    const s = computer.status;
    if (!s) return cu.replaceChildren('Computer use: checking…');
    const cls = permissionClass(s);
    const parts: Child[] = [
      h('span', { id: 'computer-use-status' }, `Computer use: ${s.supported ? 'supported' : 'not supported'} (${s.platform})`),
      s.reason ? h('span', { class: 'reason' }, ` — ${s.reason}`) : null,
      cls &&
        h(
          'button',
          {
            id: 'permission-settings',
            onclick: () =>
              openPermissionSettings(cls).catch((err) => showError(`Could not open the settings: ${errorText(err)}`)),
          },
          cls === 'accessibility' ? 'Open Accessibility settings' : 'Open Screen Recording settings',
        ),
      h('button', { id: 'computer-use-recheck', onclick: () => void computer.probe() }, 'Check again'),
    ];
    cu.replaceChildren(...parts.filter((p): p is Node | string => !!p));
  };
  const unsub = [computer.subscribe(showComputerUse), runner.subscribe(showStatus)];

  content.replaceChildren(
    h(
      'div',
      { id: 'runner-panel', class: 'card' },
      h('h2', {}, 'This computer as a runner'),
      h('p', {}, 'Runner: ', label, reason, ' ', button),
      listed,
      h('label', {}, keepAwake, ' Keep this computer awake ', keepAwakeNote),
      cu,
    ),
  );
  showStatus();
  showComputerUse();
  const leave = () => {
    if (poll) clearInterval(poll);
    poll = null;
    unsub.forEach((u) => u());
    window.removeEventListener(PREVENT_SLEEP_EVENT, onChoice);
  };
  leaveView = leave;

  if (desktop)
    void runner.readStatus().then(() => {
      showStatus();
      if (view === 'runner' && leaveView === leave) watch();
    });
  void keepAwakeStatus().then((s) => {
    if (!changedByUser) showKeepAwake(s);
  });
  void computer.probe();
}

// ---- terminals: tabs over one view that fills the space below them

const TERMINALS_KEY = 'morva.terminals';
const rememberTerminals = () =>
  sessionStorage.setItem(TERMINALS_KEY, JSON.stringify(terminalViews.map((t) => t.view.sessionId).filter(Boolean)));

function selectTerminal(tv: TerminalView) {
  for (const t of terminalViews) {
    const on = t.view === tv;
    t.tab.classList.toggle('active', on);
    t.tab.setAttribute('aria-selected', String(on));
    t.pane.hidden = !on;
  }
  tv.focus();
}

function addTerminal(existing?: string) {
  const tv = new TerminalView();
  const pane = h('div', { class: 'terminal-pane' });
  // Named by the program's title once it sets one; the shell until then.
  const title = h('span', { class: 'terminal-title' }, 'Shell');
  let named = 'Shell';
  const close = h('button', { class: 'terminal-close', title: 'Close', onclick: (e) => (e.stopPropagation(), closeTerminal(tv)) }, '×');
  const tab = h('div', { class: 'terminal-tab', role: 'tab', onclick: () => selectTerminal(tv) }, title, close);
  terminalTabs.append(tab);
  terminals.append(pane);
  terminalViews.push({ view: tv, tab, pane });
  selectTerminal(tv);
  tv.onError = (text) => showError(text, 'terminal');
  tv.onTitle = (t) => {
    named = t || 'Shell';
    if (tv.exited === null) title.textContent = named;
  };
  tv.onExit = (code) => (title.textContent = `${named} — exited with code ${code}`);
  void tv.open(pane, existing).then(() => {
    if (tv.sessionId) {
      tab.dataset.session = tv.sessionId;
      pane.dataset.session = tv.sessionId;
      rememberTerminals();
      if (!pane.hidden) tv.focus();
    }
  });
}

function closeTerminal(tv: TerminalView) {
  const i = terminalViews.findIndex((t) => t.view === tv);
  if (i < 0) return;
  const [{ tab, pane }] = terminalViews.splice(i, 1);
  const wasActive = !pane.hidden;
  tv.close();
  tab.remove();
  pane.remove();
  rememberTerminals();
  const next = terminalViews[Math.min(i, terminalViews.length - 1)];
  if (wasActive && next) selectTerminal(next.view);
}

let terminalsRestored = false;
function terminalsView() {
  if (!desktop) {
    content.replaceChildren(h('p', { class: 'hint' }, 'Terminals on this computer are available in the desktop app.'));
    return;
  }
  // The button first, so that it stays where it is as tabs come and go.
  const bar = h('div', { class: 'terminal-bar' }, h('button', { id: 'new-terminal', onclick: () => addTerminal() }, 'New terminal'), terminalTabs);
  content.replaceChildren(h('div', { id: 'terminals-view' }, bar, terminals));
  content.classList.add('fill');
  leaveView = () => content.classList.remove('fill');
  if (!terminalsRestored) {
    terminalsRestored = true;
    const saved = JSON.parse(sessionStorage.getItem(TERMINALS_KEY) ?? '[]') as unknown;
    if (Array.isArray(saved)) for (const id of saved) if (typeof id === 'string') addTerminal(id);
  }
}

// ---- updates: a lasting notice for an offered version, and a quiet status
// line of the update state while it is not idle

const updateStatus = h('span', { id: 'update-status', class: 'hint', role: 'status' });

function updateNotice() {
  const box = h('div', { id: 'update-notice', class: 'notice', hidden: '' });
  const text = h('p', {});
  let installing = false;
  const action = h('button', {
    id: 'update-install',
    onclick: () => {
      installing = true;
      void updater.install();
    },
  }, 'Download and install');
  const dismiss = h('button', { class: 'dismiss', onclick: () => (box.hidden = true) }, '×');
  box.append(text, action, dismiss);
  notices.append(box);
  updater.onOffered = (u) => {
    box.hidden = false;
    text.textContent = `Morva ${u.version} is available.${u.notes ? ' ' + u.notes : ''}`;
    action.hidden = false;
  };
  updater.subscribe((s) => {
    box.dataset.state = s.kind;
    updateStatus.dataset.state = s.kind;
    updateStatus.textContent =
      s.kind === 'checking'
        ? 'Checking for updates…'
        : s.kind === 'error'
          ? `Update: ${s.message}`
          : s.kind === 'downloading'
            ? `Downloading update… ${Math.round(s.progress * 100)}%`
            : s.kind === 'ready'
              ? 'Update installed; restarting…'
              : s.kind === 'packaged'
                ? s.message
                : '';
    if (s.kind === 'downloading') {
      box.hidden = false;
      action.hidden = true;
      text.textContent = `Downloading update… ${Math.round(s.progress * 100)}%`;
    } else if (s.kind === 'ready') {
      text.textContent = 'Update installed; restarting…';
    } else if (s.kind === 'error' && installing) {
      // The user's own download failed: the notice says so and offers it again.
      installing = false;
      text.textContent = `The update could not be installed: ${s.message}`;
      action.hidden = false;
    }
  });
}

// ---- start

function themeToggle() {
  const button = h('button', {
    id: 'theme',
    onclick: () => {
      const dark = document.documentElement.classList.toggle('dark');
      localStorage.setItem('morva.theme', dark ? 'dark' : 'light');
    },
  }, 'Theme');
  const version = h('p', { id: 'app-version', class: 'hint' });
  void appVersion().then((v) => (version.textContent = v ? `v${v}` : ''));
  app.prepend(
    h('header', {}, h('img', { src: '/icon.png', width: '20', height: '20', alt: '' }), h('strong', {}, 'Morva'), version, updateStatus, button),
  );
}

/** A session kept from an earlier start is used when the service still takes it. */
async function start() {
  if (!service.signedIn) return signInView();
  main.replaceChildren(h('p', { class: 'hint', id: 'session-check' }, 'Signing in…'));
  try {
    await service.chats();
  } catch (err) {
    // A refused session has already returned to the sign-in form.
    if (sessionRefused(err)) return;
  }
  await signedIn();
}

themeToggle();
updateNotice();
if (desktop) {
  void mountTitleBar((text) => showError(text, 'window'));
  restoreKeepAwake();
  updater.start();
}
void start();
