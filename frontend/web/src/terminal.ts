// A terminal view on a local terminal session of the desktop host.
import { FitAddon } from '@xterm/addon-fit';
import { Terminal } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import {
  errorText,
  listen,
  TERMINAL_EXIT,
  TERMINAL_OUTPUT,
  terminalClose,
  terminalCreate,
  terminalExists,
  terminalInput,
  terminalResize,
} from './desktop.ts';

interface Output {
  session_id: string;
  data: string;
}
interface Exit {
  session_id: string;
  exit_code: number;
}

/** Standard Base64 to bytes; text that is not Base64 comes back unchanged. */
export function decodeOutput(data: string): Uint8Array | string {
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(data) || data.length % 4 !== 0) return data;
  try {
    return Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
  } catch {
    return data;
  }
}

export function encodeInput(text: string): string {
  let bin = '';
  for (const b of new TextEncoder().encode(text)) bin += String.fromCharCode(b);
  return btoa(bin);
}

const ignore = () => {};

export class TerminalView {
  readonly element = document.createElement('div');
  sessionId: string | null = null;
  exited: number | null = null;
  private readonly term = new Terminal({ convertEol: false, fontSize: 13 });
  private readonly fit = new FitAddon();
  private unlisten: (() => void)[] = [];
  private closed = false;
  // Events that arrive before the session's id is known.
  private early: (() => void)[] = [];
  private transcript = '';
  // One input call at a time: the host runs calls side by side, so two in
  // flight could reach the terminal in either order.
  private inputs: Promise<unknown> = Promise.resolve();
  private decoder = new TextDecoder();
  private resizeObserver = new ResizeObserver(() => this.resize());
  onError: (text: string) => void = ignore;
  onExit: (code: number) => void = ignore;
  /** The program's title (xterm's title sequence). */
  onTitle: (title: string) => void = ignore;

  constructor() {
    this.element.className = 'terminal';
    this.term.loadAddon(this.fit);
    this.term.onTitleChange((t) => this.onTitle(t));
    // Ctrl+Shift+C copies and Ctrl+Shift+V pastes, as terminals on Linux do;
    // Ctrl+C stays the interrupt. The paste itself is the engine's (the
    // desktop host and browsers paste plain text on Ctrl+Shift+V), which
    // reaches the terminal as a paste event: the terminal only leaves the
    // key alone.
    this.term.attachCustomKeyEventHandler((e) => {
      if (!e.ctrlKey || !e.shiftKey || e.altKey || e.metaKey) return true;
      if (e.code === 'KeyC') {
        if (e.type === 'keydown') {
          e.preventDefault();
          void this.copy();
        }
        return false;
      }
      return e.code !== 'KeyV';
    });
  }

  /** Puts the selection on the clipboard. */
  async copy(): Promise<void> {
    const text = this.term.getSelection();
    if (!text) return;
    try {
      await navigator.clipboard.writeText(text);
    } catch (err) {
      this.onError(`Could not copy: ${errorText(err)}`);
    }
  }

  /** Opens a new session, or reattaches to `existing` while it is open. */
  async open(parent: HTMLElement, existing?: string): Promise<void> {
    parent.append(this.element);
    this.term.open(this.element);
    this.fitNow();
    this.unlisten.push(
      await listen<Output>(TERMINAL_OUTPUT, (e) => this.route(e.session_id, () => this.write(e.data))),
      await listen<Exit>(TERMINAL_EXIT, (e) => this.route(e.session_id, () => this.exit(e.exit_code))),
    );
    let id: string;
    try {
      id = existing && (await terminalExists(existing)) ? existing : await terminalCreate(this.term.cols, this.term.rows);
    } catch (err) {
      this.onError(`Could not open a terminal: ${errorText(err)}`);
      return;
    }
    if (this.closed) {
      // The view went away while the session was being made.
      terminalClose(id).catch(ignore);
      return;
    }
    this.sessionId = id;
    for (const replay of this.early.splice(0)) replay();
    this.term.onData((text) => {
      if (!this.sessionId || this.exited !== null) return;
      const [id, data] = [this.sessionId, encodeInput(text)];
      this.inputs = this.inputs.then(() => terminalInput(id, data).catch((err) => this.onError(errorText(err))));
    });
    this.resizeObserver.observe(this.element);
  }

  private route(sessionId: string, apply: () => void) {
    if (this.sessionId === null) this.early.push(() => this.route(sessionId, apply));
    else if (sessionId === this.sessionId) apply();
  }

  private write(data: string) {
    const decoded = decodeOutput(data);
    this.term.write(decoded);
    // What the session printed, readable without the renderer.
    this.transcript += typeof decoded === 'string' ? decoded : this.decoder.decode(decoded, { stream: true });
    this.element.dataset.transcript = this.transcript;
  }

  private exit(code: number) {
    this.exited = code;
    this.element.dataset.exitCode = String(code);
    this.term.write(`\r\n[process exited with code ${code}]\r\n`);
    this.onExit(code);
  }

  private fitNow() {
    try {
      this.fit.fit();
    } catch {
      // not laid out yet
    }
  }

  private resize() {
    this.fitNow();
    if (this.sessionId && this.exited === null)
      terminalResize(this.sessionId, this.term.cols, this.term.rows).catch(ignore);
  }

  focus() {
    this.term.focus();
  }

  /** Stops listening and ends the session. */
  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.resizeObserver.disconnect();
    for (const stop of this.unlisten.splice(0)) stop();
    if (this.sessionId) terminalClose(this.sessionId).catch(ignore);
    this.term.dispose();
    this.element.remove();
  }
}
