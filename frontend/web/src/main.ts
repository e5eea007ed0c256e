// The client's views: sign-in, chats with their agent tool bar, the runner
// panel, terminals and the update notice.
import './style.css';
import type { ChatSession } from '../shared/service.ts';
import { runnerBackend } from '../shared/service.ts';
import { Service } from './api.ts';
import { chatView } from './chat.ts';
import { ComputerUseModel, openPermissionSettings, permissionClass } from './computer.ts';
import { errorText, isDesktop, type SleepPreventionStatus } from './desktop.ts';
import { keepAwakeStatus, PREVENT_SLEEP_EVENT, restoreKeepAwake, setKeepAwake } from './keepawake.ts';
import { isRunning, RunnerModel, statusLabel, storedRunner } from './runner.ts';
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
const notices = h('div', { id: 'notices' });
const errors = h('div', { id: 'errors', role: 'alert' });
const main = h('main', { id: 'main' });
document.body.prepend(notices);
app.append(errors, main);

/** Every failure is shown, never swallowed. */
function showError(text: string) {
  const item = h('div', { class: 'error' }, text, h('button', { class: 'dismiss', onclick: () => item.remove() }, '×'));
  errors.append(item);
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
    showError(`Could not set the chat's sandbox: ${errorText(err)}`);
  }
}

function replaceChat(chat: ChatSession) {
  chats = chats.map((c) => (c.id === chat.id ? chat : c));
  renderView();
}

runner.subscribe(() => {
  if (runner.error) {
    showError(runner.error);
    runner.error = null;
  }
  void bindSandbox();
});

// ---- sign-in

function signInView() {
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
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    problem.textContent = '';
    try {
      await service.signIn(email.value, password.value);
    } catch (err) {
      problem.textContent = `Sign-in failed: ${errorText(err)}`;
      return;
    }
    signedIn();
  });
  main.replaceChildren(form);
}

// ---- the signed-in shell

type View = 'chats' | 'runner' | 'terminals';
let view: View = 'chats';
const terminals = h('div', { id: 'terminals' });
const terminalViews: { view: TerminalView; tab: HTMLElement }[] = [];
const content = h('section', { id: 'content' });

async function signedIn() {
  const nav = h(
    'nav',
    {},
    ...(['chats', 'runner', 'terminals'] as View[]).map((v) =>
      h('button', { 'data-view': v, onclick: () => show(v) }, v[0].toUpperCase() + v.slice(1)),
    ),
    h('button', { id: 'sign-out', onclick: () => location.reload() }, 'Sign out'),
  );
  main.replaceChildren(nav, content);
  await loadChats();
  show('chats');
  // Marked on the page, so a watcher can tell when the start settled.
  void runner.bringUp().finally(() => (document.body.dataset.bringUp = 'done'));
  // The list of runners, so the hosted runner is seen coming online.
  let refreshing = false;
  setInterval(() => {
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
    showError(`Could not load chats: ${errorText(err)}`);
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
        showError(`Could not create a chat: ${errorText(err)}`);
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
      showError(`Could not set the chat's sandbox: ${errorText(err)}`);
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
  const listed = h('p', { id: 'runner-listed', class: 'hint' });
  const button = h('button', { id: 'runner-button' });
  const keepAwake = h('input', { id: 'keep-awake', type: 'checkbox' });
  const keepAwakeNote = h('span', { id: 'keep-awake-note' });
  const cu = h('div', { id: 'computer-use' });
  let poll: ReturnType<typeof setInterval> | null = null;
  let busy = false;

  const showStatus = () => {
    const text = statusLabel(runner.status);
    label.textContent = text;
    label.dataset.state = text;
    if (typeof runner.status === 'object' && 'Error' in runner.status) label.title = runner.status.Error.message;
    button.textContent = isRunning(runner.status) ? 'Disconnect' : 'Connect';
    // Only the desktop app hosts a runner.
    button.disabled = !desktop;
    const hosted = runner.hosted();
    listed.textContent = hosted
      ? `At the service: ${hosted.name}, ${hosted.online ? 'online' : 'offline'}${hosted.active ? '' : ', revoked'}`
      : 'Not registered with the service yet';
  };
  const watch = (running: boolean) => {
    if (running && !poll)
      poll = setInterval(async () => {
        const before = statusLabel(runner.status);
        const now = await runner.readStatus();
        if (statusLabel(now) !== before) void runner.refresh();
        if (!isRunning(now)) watch(false);
      }, 2_000);
    else if (!running && poll) {
      clearInterval(poll);
      poll = null;
    }
  };
  button.addEventListener('click', async () => {
    if (busy) return;
    busy = true;
    if (isRunning(runner.status)) {
      await runner.disconnect();
      watch(isRunning(runner.status));
    } else {
      watch(await runner.connect());
    }
    busy = false;
    showStatus();
  });

  const showKeepAwake = (s: SleepPreventionStatus) => {
    keepAwake.checked = s.enabled;
    keepAwake.disabled = !s.supported;
    keepAwakeNote.textContent = s.supported ? '' : 'Not available here';
  };
  // A status answer that arrives after the user's change is older than it.
  let changedByUser = false;
  keepAwake.addEventListener('change', async () => {
    changedByUser = true;
    const want = keepAwake.checked;
    try {
      showKeepAwake(await setKeepAwake(want));
    } catch (err) {
      keepAwake.checked = !want;
      showError(`Could not change keep-awake: ${errorText(err)}`);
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
      h('p', {}, 'Runner: ', label, ' ', button),
      listed,
      h('label', {}, keepAwake, ' Keep this computer awake ', keepAwakeNote),
      cu,
    ),
  );
  showStatus();
  showComputerUse();
  leaveView = () => {
    watch(false);
    unsub.forEach((u) => u());
    window.removeEventListener(PREVENT_SLEEP_EVENT, onChoice);
  };

  if (desktop)
    void runner.readStatus().then((s) => {
      showStatus();
      watch(isRunning(s));
    });
  void keepAwakeStatus().then((s) => {
    if (!changedByUser) showKeepAwake(s);
  });
  void computer.probe();
}

// ---- terminals

const TERMINALS_KEY = 'morva.terminals';
const rememberTerminals = () =>
  sessionStorage.setItem(TERMINALS_KEY, JSON.stringify(terminalViews.map((t) => t.view.sessionId).filter(Boolean)));

function addTerminal(existing?: string) {
  const tv = new TerminalView();
  const tab = h('div', { class: 'terminal-tab' });
  const title = h('span', { class: 'terminal-title' }, 'Terminal');
  const close = h('button', { class: 'terminal-close', onclick: () => closeTerminal(tv) }, 'Close');
  tab.append(h('div', { class: 'terminal-head' }, title, close));
  terminals.append(tab);
  terminalViews.push({ view: tv, tab });
  tv.onError = showError;
  tv.onExit = (code) => (title.textContent = `${tv.sessionId} — exited with code ${code}`);
  void tv.open(tab, existing).then(() => {
    if (tv.sessionId) {
      title.textContent = tv.sessionId;
      tab.dataset.session = tv.sessionId;
      rememberTerminals();
      tv.focus();
    }
  });
}

function closeTerminal(tv: TerminalView) {
  const i = terminalViews.findIndex((t) => t.view === tv);
  if (i < 0) return;
  const [{ tab }] = terminalViews.splice(i, 1);
  tv.close();
  tab.remove();
  rememberTerminals();
}

let terminalsRestored = false;
function terminalsView() {
  if (!desktop) {
    content.replaceChildren(h('p', { class: 'hint' }, 'Terminals on this computer are available in the desktop app.'));
    return;
  }
  content.replaceChildren(h('button', { id: 'new-terminal', onclick: () => addTerminal() }, 'New terminal'), terminals);
  if (!terminalsRestored) {
    terminalsRestored = true;
    const saved = JSON.parse(sessionStorage.getItem(TERMINALS_KEY) ?? '[]') as unknown;
    if (Array.isArray(saved)) for (const id of saved) if (typeof id === 'string') addTerminal(id);
  }
}

// ---- updates

function updateNotice() {
  const box = h('div', { id: 'update-notice', class: 'notice', hidden: '' });
  const text = h('span', {});
  const action = h('button', { id: 'update-install', onclick: () => void updater.install() }, 'Download and install');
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
    if (s.kind === 'downloading') {
      box.hidden = false;
      action.hidden = true;
      text.textContent = `Downloading update… ${Math.round(s.progress * 100)}%`;
    } else if (s.kind === 'ready') {
      text.textContent = 'Update installed; restarting…';
    } else if (s.kind === 'error') {
      showError(s.message);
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
  app.prepend(h('header', {}, h('img', { src: '/icon.png', width: '20', height: '20', alt: '' }), h('strong', {}, 'Morva'), button));
}

themeToggle();
updateNotice();
if (desktop) {
  void mountTitleBar(showError);
  restoreKeepAwake();
  updater.start();
}
signInView();
