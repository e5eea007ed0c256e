// A chat's messages and the agent's answers, kept up to date while shown.
import './chat.css';
import type { AgentAnswer, ChatMessage } from '../shared/service.ts';
import type { Service } from './api.ts';
import { errorText } from './desktop.ts';

const POLL_MS = 500;

function el<K extends keyof HTMLElementTagNameMap>(tag: K, className = '', ...children: (Node | string)[]) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  e.append(...children);
  return e;
}

// Terminal output in plain text: escape sequences and carriage returns go.
const ESCAPES = /\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[()][0-9A-Za-z]|\x1b[=>78]/g;
export const plainTerminalText = (text: string) => text.replace(ESCAPES, '').replace(/\r+\n/g, '\n').replace(/\r/g, '');

function answerBody(a: AgentAnswer): HTMLElement {
  switch (a.kind) {
    case 'exec': {
      const box = el('div', 'answer-exec', el('p', 'exit-code', `Exit code ${a.exitCode}`));
      if (a.stdout) box.append(el('pre', 'stdout', a.stdout));
      if (a.stderr) box.append(el('p', 'label', 'Errors:'), el('pre', 'stderr', a.stderr));
      if (!a.stdout && !a.stderr) box.append(el('p', 'hint', 'No output.'));
      return box;
    }
    case 'files':
      if (a.files.length === 0) return el('p', 'hint', 'The folder is empty.');
      return el(
        'ul',
        'answer-files',
        ...a.files.map((f) => el('li', f.isDir ? 'dir' : 'file', f.isDir ? `${f.name}/` : f.name, f.size === null ? '' : el('span', 'size', ` ${f.size} B`))),
      );
    case 'file':
      return el('pre', 'answer-file', a.content);
    case 'found':
      if (a.files.length === 0) return el('p', 'hint', 'No file has such a name.');
      return el('ul', 'answer-found', ...a.files.map((f) => el('li', '', f)));
    case 'matches':
      if (a.matches.length === 0) return el('p', 'hint', 'No line matches.');
      return el('ul', 'answer-matches', ...a.matches.map((m) => el('li', '', el('span', 'where', `${m.file}:${m.line}: `), m.content)));
    case 'terminal':
      return el(
        'div',
        'answer-terminal',
        el('pre', 'terminal-output', plainTerminalText(a.output)),
        el('p', 'hint', a.exitCode === null ? 'Running…' : `Exited with code ${a.exitCode}`),
      );
    case 'screenshot': {
      const img = el('img', 'answer-screenshot');
      img.src = a.dataUrl;
      img.alt = `Screenshot ${a.width} × ${a.height}`;
      return img;
    }
    case 'action':
      return el('p', 'answer-action', a.cursor ? `Done; the pointer is at (${a.cursor[0]}, ${a.cursor[1]}).` : 'Done.');
    case 'forms':
      return el('ul', 'answer-forms', ...a.forms.map((f) => el('li', '', el('code', '', f.form), ` — ${f.does}`)));
  }
}

function messageItem(m: ChatMessage): HTMLElement {
  const li = el('li', `message ${m.author}`);
  li.dataset.state = m.state;
  li.dataset.message = m.id;
  if (m.author === 'user') {
    li.append(el('p', 'said', m.text));
    return li;
  }
  li.append(el('p', 'said', m.text || 'Working…'));
  if (m.answer) li.append(answerBody(m.answer));
  if (m.state === 'failed') li.append(el('p', 'failure', `Failed: ${m.error ?? 'no reason given'}`));
  else if (m.state === 'running' && !m.answer) li.append(el('p', 'hint', 'Waiting for the runner…'));
  return li;
}

class ChatView {
  readonly element: HTMLElement;
  private readonly list = el('ol', 'chat-messages');
  private readonly status = el('p', 'chat-status');
  private readonly items = new Map<string, { item: HTMLElement; revision: number }>();
  private revision = 0;
  // One polling loop at a time; it ends when it finds the view out of the page.
  private polling = false;

  constructor(
    private readonly service: Service,
    private readonly chatId: string,
  ) {
    this.list.setAttribute('aria-label', 'Messages');
    const input = el('input', 'chat-input');
    input.setAttribute('aria-label', 'Message');
    input.placeholder = 'Message — "help" lists what the agent can do';
    input.autocomplete = 'off';
    const form = el('form', 'chat-form', input, el('button', '', 'Send'));
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      const text = input.value.trim();
      if (!text) return;
      void this.send(text).then((sent) => sent && (input.value = ''));
    });
    this.element = el('section', 'chat card', this.list, this.status, form);
    this.element.dataset.chat = chatId;
  }

  /** Polls while the view is in the page; shown again, it starts again. */
  shown() {
    // The page puts the element back on every redraw, which takes the
    // keyboard from it: a user typing a message keeps typing.
    const input = this.element.querySelector('input');
    if (input && document.activeElement === input) {
      const [start, end] = [input.selectionStart, input.selectionEnd];
      queueMicrotask(() => {
        if (!input.isConnected || document.activeElement === input) return;
        input.focus();
        input.setSelectionRange(start, end);
      });
    }
    if (this.polling) return;
    this.polling = true;
    // After the caller has put the element in the page.
    setTimeout(() => void this.poll(), 0);
  }

  private async poll() {
    if (!this.element.isConnected) {
      this.polling = false;
      return;
    }
    try {
      const r = await this.service.chatMessages(this.chatId, this.revision);
      this.merge(r.messages, r.revision);
      this.status.textContent = '';
    } catch (err) {
      // One line, replaced on each failure, so an outage adds nothing up.
      this.status.textContent = `Could not load the messages: ${errorText(err)}`;
    }
    setTimeout(() => void this.poll(), POLL_MS);
  }

  private async send(text: string): Promise<boolean> {
    try {
      const r = await this.service.sendChatMessage(this.chatId, text);
      this.merge(r.messages, r.revision);
      this.status.textContent = '';
      return true;
    } catch (err) {
      this.status.textContent = `Could not send the message: ${errorText(err)}`;
      return false;
    }
  }

  private merge(messages: ChatMessage[], revision: number) {
    for (const m of messages) {
      const old = this.items.get(m.id);
      // A poll and a send overlap: the later answer may hold the older state.
      if (old && old.revision >= m.revision) continue;
      const item = messageItem(m);
      if (old) old.item.replaceWith(item);
      else this.list.append(item);
      this.items.set(m.id, { item, revision: m.revision });
    }
    this.revision = Math.max(this.revision, revision);
    if (messages.length) this.list.scrollTop = this.list.scrollHeight;
  }
}

const views = new Map<string, ChatView>();

/** The chat's view, the same element each time, current while it is shown. */
export function chatView(service: Service, chatId: string): HTMLElement {
  let view = views.get(chatId);
  if (!view) {
    view = new ChatView(service, chatId);
    views.set(chatId, view);
  }
  view.shown();
  return view.element;
}
