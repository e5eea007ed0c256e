// The stand-in's chat agent: a few plain forms of message, each carried out
// as one request on the chat's runner, answered with the typed result.
import type { AgentAnswer, ChatMessage, FileEntry, RunnerResponse, SearchMatch } from '../shared/service.ts';

export const FORMS: { form: string; does: string }[] = [
  { form: 'run <command>', does: 'runs a shell command; shows its exit code, output and errors' },
  { form: 'ls [path]', does: 'lists a folder (the working folder when no path is given)' },
  { form: 'read <path>', does: 'shows a text file' },
  { form: 'find <glob>', does: 'finds files by name, e.g. find *.txt' },
  { form: 'search <pattern>', does: 'finds the lines of the files that match a regular expression' },
  { form: 'terminal <command>', does: 'runs a command in a terminal; its output shows as it comes' },
  { form: 'screenshot', does: 'takes a screenshot of the screen' },
  { form: 'click <x> <y>', does: 'clicks at a point of the screenshot' },
  { form: 'type <text>', does: 'types text as the keyboard would' },
  { form: 'help', does: 'lists these forms' },
];

/** A terminal's output (standard Base64 of its bytes), its end, or the runner's loss. */
/** How much of a terminal's output a chat keeps: the latest, as a terminal's scrollback does. */
export const TERMINAL_KEEP = 64 * 1024;

export type TerminalEvent = { data: string } | { exitCode: number } | { lost: string };

/** What the agent needs of the chat's runner. */
export interface AgentTools {
  /** One request; rejects with the text when the runner cannot be asked. */
  request(type: string, payload: unknown): Promise<RunnerResponse>;
  /** The terminal events of `sessionId` from now on; returns the way to stop. */
  watchTerminal(sessionId: string, on: (e: TerminalEvent) => void): () => void;
  newSessionId(): string;
}

export type AgentUpdate = Partial<Pick<ChatMessage, 'text' | 'state' | 'answer' | 'error'>>;

interface Plan {
  text: string;
  type: string;
  payload: Record<string, unknown>;
  read: (result: Record<string, unknown>) => AgentAnswer;
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const num = (v: unknown) => (typeof v === 'number' ? v : 0);
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

function plan(message: string): Plan | null {
  const text = message.trim();
  const space = text.search(/\s/);
  const word = space < 0 ? text : text.slice(0, space);
  const rest = space < 0 ? '' : text.slice(space).trim();
  switch (word) {
    case 'run':
      if (!rest) return null;
      return {
        text: `Ran \`${rest}\``,
        type: 'exec',
        payload: { command: rest },
        read: (r) => ({ kind: 'exec', command: rest, exitCode: num(r.exit_code), stdout: str(r.stdout), stderr: str(r.stderr) }),
      };
    case 'ls': {
      const path = rest || '.';
      return {
        text: `Listed ${path}`,
        type: 'list_files',
        payload: { path },
        read: (r) => ({ kind: 'files', path, files: list(r.files).map(fileEntry) }),
      };
    }
    case 'read':
      if (!rest) return null;
      return {
        text: `Read ${rest}`,
        type: 'read_file',
        payload: { path: rest },
        read: (r) => ({ kind: 'file', path: rest, content: str(r.content) }),
      };
    case 'find':
      if (!rest) return null;
      return {
        text: `Found files named ${rest}`,
        type: 'find_files',
        payload: { root: '', pattern: rest },
        read: (r) => ({ kind: 'found', pattern: rest, files: list(r.files).map(str) }),
      };
    case 'search':
      if (!rest) return null;
      return {
        text: `Searched the files for ${rest}`,
        type: 'search_in_files',
        payload: { root: '', pattern: rest },
        read: (r) => ({ kind: 'matches', pattern: rest, matches: list(r.matches).map(searchMatch) }),
      };
    case 'screenshot':
      if (rest) return null;
      return {
        text: 'Took a screenshot',
        type: 'computer_action',
        payload: { action: 'screenshot' },
        read: (r) => {
          const shot = (r.screenshot ?? {}) as Record<string, unknown>;
          return { kind: 'screenshot', dataUrl: str(shot.data_url), width: num(shot.scaled_width_px), height: num(shot.scaled_height_px) };
        },
      };
    case 'click': {
      const m = /^(\d+)\s+(\d+)$/.exec(rest);
      if (!m) return null;
      const at: [number, number] = [Number(m[1]), Number(m[2])];
      return { text: `Clicked at (${at[0]}, ${at[1]})`, type: 'computer_action', payload: { action: 'left_click', coordinate: at }, read: action };
    }
    case 'type':
      if (!rest) return null;
      return { text: `Typed ${JSON.stringify(rest)}`, type: 'computer_action', payload: { action: 'type', text: rest }, read: action };
    default:
      return null;
  }
}

function fileEntry(v: unknown): FileEntry {
  const e = (v ?? {}) as Record<string, unknown>;
  return { name: str(e.name), path: str(e.path), isDir: e.is_dir === true, size: typeof e.size === 'number' ? e.size : null };
}

function searchMatch(v: unknown): SearchMatch {
  const m = (v ?? {}) as Record<string, unknown>;
  return { file: str(m.file), line: num(m.line), content: str(m.content) };
}

function action(r: Record<string, unknown>): AgentAnswer {
  const c = r.cursor_position;
  const cursor = Array.isArray(c) && c.length === 2 ? ([num(c[0]), num(c[1])] as [number, number]) : null;
  return { kind: 'action', action: str(r.action), cursor };
}

const errorOf = (r: RunnerResponse) => {
  const e = (r.payload as { error?: unknown } | null)?.error;
  return typeof e === 'string' ? e : `the runner answered ${r.type} without an error text`;
};

const textOf = (err: unknown) => (err instanceof Error ? err.message : String(err));

/** Answers one message, reporting each step through `update`. */
export async function answer(message: string, tools: AgentTools, update: (u: AgentUpdate) => void): Promise<void> {
  const command = /^terminal\s+(.+)$/s.exec(message.trim());
  if (command) return terminal(command[1].trim(), tools, update);
  const p = plan(message);
  if (!p) {
    const first = message.trim().split(/\s/)[0];
    update({
      text: first === 'help' ? 'I understand these forms:' : `I do not understand "${message.trim()}". I understand these forms:`,
      state: 'done',
      answer: { kind: 'forms', forms: FORMS },
    });
    return;
  }
  update({ text: p.text });
  try {
    const r = await tools.request(p.type, p.payload);
    if (!r.success) return update({ state: 'failed', error: errorOf(r) });
    const result = (r.payload ?? {}) as Record<string, unknown>;
    // A computer action reports its own failure inside a successful answer.
    if (typeof result.error === 'string') return update({ state: 'failed', error: result.error });
    update({ state: 'done', answer: p.read(result) });
  } catch (err) {
    update({ state: 'failed', error: textOf(err) });
  }
}

async function terminal(command: string, tools: AgentTools, update: (u: AgentUpdate) => void) {
  const sessionId = tools.newSessionId();
  let output = '';
  let exitCode: number | null = null;
  let ended = false;
  // A character may be split between two chunks.
  const decoder = new TextDecoder();
  const show = () => update({ answer: { kind: 'terminal', sessionId, command, output, exitCode } });
  // Watched before the session opens: its first output may come before the answer.
  const stop = tools.watchTerminal(sessionId, (e) => {
    if (ended) return;
    if ('data' in e) {
      output += decoder.decode(Buffer.from(e.data, 'base64'), { stream: true });
      if (output.length > TERMINAL_KEEP) output = output.slice(-TERMINAL_KEEP);
      show();
    } else {
      ended = true;
      stop();
      if ('exitCode' in e) {
        output += decoder.decode();
        exitCode = e.exitCode;
        update({ state: 'done', answer: { kind: 'terminal', sessionId, command, output, exitCode } });
      } else {
        update({ state: 'failed', error: e.lost });
      }
    }
  });
  update({ text: `Opened a terminal for \`${command}\``, answer: { kind: 'terminal', sessionId, command, output, exitCode } });
  try {
    const r = await tools.request('pty_create', { session_id: sessionId, command: '/bin/sh', args: ['-c', command], cols: 100, rows: 30 });
    if (!r.success && !ended) {
      ended = true;
      stop();
      update({ state: 'failed', error: errorOf(r) });
    }
  } catch (err) {
    if (ended) return;
    ended = true;
    stop();
    update({ state: 'failed', error: textOf(err) });
  }
}
