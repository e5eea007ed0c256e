// A stand-in for the service: the interface of shared/service.ts, kept in
// memory, for local runs and tests. It listens on loopback only.
import { randomBytes, randomUUID } from 'node:crypto';
import { readFileSync, renameSync, writeFileSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { createServer, type IncomingMessage, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, join, normalize } from 'node:path';
import { WebSocketServer, type WebSocket } from 'ws';
import {
  API_PREFIX,
  RUNNER_WS_PATH,
  type ChatMessage,
  type ChatMessageList,
  type ChatSession,
  type Runner,
  type RunnerResponse,
  type RunnerToken,
  type SignInResponse,
} from '../shared/service.ts';
import { answer, type AgentUpdate, type TerminalEvent } from './agent.ts';

export interface StandinOptions {
  port?: number;
  host?: string;
  /** Origins allowed by CORS besides the embedded one. */
  origins?: string[];
  /** A built client to serve at "/", so the page's origin is the service. */
  siteDir?: string;
  /** When set, the only password sign-in accepts; otherwise any non-empty one. */
  password?: string;
  /**
   * A file that keeps users' sessions, runners and chats (not their
   * messages) across restarts, as a real service would.
   */
  stateFile?: string;
}

interface RunnerRecord extends Runner {
  token: string;
  owner: string;
  socket: WebSocket | null;
  info: unknown;
  pending: Map<string, (r: RunnerResponse) => void>;
  /** The chat agent's terminal sessions, by session id. */
  terminals: Map<string, (e: TerminalEvent) => void>;
}

type ChatRecord = ChatSession & { owner: string };

/** A chat's messages; every change raises its revision. */
interface ChatLog {
  messages: ChatMessage[];
  revision: number;
}

interface SavedState {
  sessions: [string, string][];
  runners: { id: string; name: string; active: boolean; token: string; owner: string }[];
  chats: (ChatSession & { owner: string })[];
}

export const EMBEDDED_ORIGIN = 'morva://localhost';

const contentTypes: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
  '.webmanifest': 'application/manifest+json',
};

class HttpError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
  }
}

export class Standin {
  readonly runners = new Map<string, RunnerRecord>();
  readonly chats = new Map<string, ChatRecord>();
  private readonly logs = new Map<string, ChatLog>();
  /** Session token -> user id. */
  readonly sessions = new Map<string, string>();
  private readonly server = createServer((req, res) => void this.handle(req, res));
  private readonly wss = new WebSocketServer({ noServer: true });
  private readonly origins: Set<string>;
  private nextRequest = 1;
  private nextMessage = 1;
  private nextTerminal = 1;
  url = '';

  constructor(private readonly options: StandinOptions = {}) {
    this.origins = new Set([EMBEDDED_ORIGIN, ...(options.origins ?? [])]);
    this.load();
    this.server.on('upgrade', (req, socket, head) => {
      const url = new URL(req.url ?? '/', 'http://localhost');
      const runner = url.pathname === RUNNER_WS_PATH ? this.runnerByToken(url.searchParams.get('token')) : null;
      if (!runner) {
        socket.end('HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n\r\n');
        return;
      }
      this.wss.handleUpgrade(req, socket, head, (ws) => this.attach(runner, ws));
    });
  }

  async listen(): Promise<string> {
    const host = this.options.host ?? '127.0.0.1';
    await new Promise<void>((resolve) => this.server.listen(this.options.port ?? 0, host, resolve));
    const { port } = this.server.address() as AddressInfo;
    this.url = `http://${host}:${port}`;
    this.origins.add(this.url);
    return this.url;
  }

  async close(): Promise<void> {
    for (const r of this.runners.values()) r.socket?.terminate();
    this.wss.close();
    await new Promise<void>((resolve) => this.server.close(() => resolve()));
  }

  /** Test helper: a user's session token without a sign-in call. */
  signInAs(email: string): string {
    const token = randomBytes(16).toString('hex');
    this.sessions.set(token, email);
    this.save();
    return token;
  }

  private load() {
    if (!this.options.stateFile) return;
    let state: SavedState;
    try {
      state = JSON.parse(readFileSync(this.options.stateFile, 'utf8')) as SavedState;
    } catch {
      return; // none yet
    }
    for (const [token, user] of state.sessions) this.sessions.set(token, user);
    for (const r of state.runners)
      this.runners.set(r.id, { ...r, online: false, socket: null, info: null, pending: new Map(), terminals: new Map() });
    for (const c of state.chats) this.chats.set(c.id, c);
  }

  private save() {
    const file = this.options.stateFile;
    if (!file) return;
    const state: SavedState = {
      sessions: [...this.sessions],
      runners: [...this.runners.values()].map(({ id, name, active, token, owner }) => ({ id, name, active, token, owner })),
      chats: [...this.chats.values()].map(({ id, title, sandboxBackend, owner }) => ({ id, title, sandboxBackend, owner })),
    };
    // Whole or not at all, should the stand-in be killed mid-write.
    writeFileSync(`${file}.new`, JSON.stringify(state));
    renameSync(`${file}.new`, file);
  }

  private runnerByToken(token: string | null): RunnerRecord | null {
    if (!token) return null;
    for (const r of this.runners.values()) if (r.token === token && r.active) return r;
    return null;
  }

  private attach(runner: RunnerRecord, ws: WebSocket) {
    // A second connection with the same token takes over the session.
    runner.socket?.close(4002, 'replaced');
    runner.socket = ws;
    runner.online = true;
    ws.send(JSON.stringify({ type: 'connected', runner_id: runner.id }));
    ws.on('message', (data) => {
      let msg: { type?: unknown; id?: unknown; payload?: unknown; success?: unknown };
      try {
        msg = JSON.parse(String(data));
      } catch {
        return;
      }
      if (msg.type === 'info') runner.info = msg.payload;
      else if (msg.type === 'ping') ws.send(JSON.stringify({ type: 'pong' }));
      else if (msg.type === 'pty_output' || msg.type === 'pty_exit') {
        const p = (msg.payload ?? {}) as { session_id?: unknown; data?: unknown; exit_code?: unknown };
        const watcher = typeof p.session_id === 'string' ? runner.terminals.get(p.session_id) : undefined;
        if (msg.type === 'pty_output') watcher?.({ data: typeof p.data === 'string' ? p.data : '' });
        else watcher?.({ exitCode: typeof p.exit_code === 'number' ? p.exit_code : -1 });
      }
      else if (typeof msg.id === 'string' && typeof msg.type === 'string' && msg.type.endsWith('_result')) {
        const done = runner.pending.get(msg.id);
        runner.pending.delete(msg.id);
        done?.({ id: msg.id, type: msg.type, success: msg.success === true, payload: msg.payload ?? null });
      }
    });
    ws.on('close', () => {
      if (runner.socket !== ws) return;
      runner.socket = null;
      runner.online = false;
      for (const [id, done] of runner.pending) done({ id, type: 'error', success: false, payload: { error: 'runner disconnected' } });
      runner.pending.clear();
      for (const watcher of [...runner.terminals.values()]) watcher({ lost: 'runner disconnected' });
      runner.terminals.clear();
    });
  }

  private cors(req: IncomingMessage, res: ServerResponse) {
    const origin = req.headers.origin;
    if (origin && this.origins.has(origin)) {
      res.setHeader('Access-Control-Allow-Origin', origin);
      res.setHeader('Vary', 'Origin');
      res.setHeader('Access-Control-Allow-Headers', 'Authorization, Content-Type');
      res.setHeader('Access-Control-Allow-Methods', 'GET, POST, PUT, DELETE, OPTIONS');
    }
  }

  private async handle(req: IncomingMessage, res: ServerResponse) {
    this.cors(req, res);
    const url = new URL(req.url ?? '/', 'http://localhost');
    try {
      if (req.method === 'OPTIONS') {
        res.writeHead(204).end();
      } else if (url.pathname.startsWith(API_PREFIX + '/')) {
        const body = await this.api(req, url.pathname.slice(API_PREFIX.length), url.searchParams);
        res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(body));
      } else {
        await this.serveSite(url.pathname, res);
      }
    } catch (err) {
      const status = err instanceof HttpError ? err.status : 500;
      const error = err instanceof Error ? err.message : String(err);
      res.writeHead(status, { 'Content-Type': 'application/json' }).end(JSON.stringify({ error }));
    }
  }

  private async serveSite(path: string, res: ServerResponse) {
    if (!this.options.siteDir) throw new HttpError(404, 'not found');
    const rel = normalize(decodeURIComponent(path)).replace(/^(\.\.[/\\])+/, '');
    let file = join(this.options.siteDir, rel);
    let bytes: Buffer;
    try {
      bytes = await readFile(file);
    } catch {
      // Client-side routes get the page, as the desktop host serves them.
      file = join(this.options.siteDir, 'index.html');
      bytes = await readFile(file);
    }
    res.writeHead(200, { 'Content-Type': contentTypes[extname(file)] ?? 'application/octet-stream' }).end(bytes);
  }

  private user(req: IncomingMessage): string {
    const auth = req.headers.authorization ?? '';
    const user = auth.startsWith('Bearer ') ? this.sessions.get(auth.slice(7)) : undefined;
    if (!user) throw new HttpError(401, 'not signed in');
    return user;
  }

  private ownRunner(user: string, id: string): RunnerRecord {
    const runner = this.runners.get(id);
    if (!runner || runner.owner !== user) throw new HttpError(404, `no runner ${id}`);
    return runner;
  }

  private ownChat(user: string, id: string): ChatRecord {
    const chat = this.chats.get(id);
    if (!chat || chat.owner !== user) throw new HttpError(404, 'no such chat session');
    return chat;
  }

  private async api(req: IncomingMessage, path: string, query: URLSearchParams): Promise<unknown> {
    const body = req.method === 'GET' || req.method === 'DELETE' ? {} : await readJson(req);
    const route = `${req.method} ${path}`;
    if (route === 'POST /sign-in') return this.signIn(body);
    const user = this.user(req);
    if (route === 'GET /runners') return { runners: [...this.runners.values()].filter((r) => r.owner === user).map(publicRunner) };
    if (route === 'POST /runners/tokens') return this.createRunner(user, body);
    if (route === 'GET /chats')
      return { sessions: [...this.chats.values()].filter((c) => c.owner === user).map(publicChat) };
    if (route === 'POST /chats') {
      const title = typeof body.title === 'string' && body.title ? body.title : 'New chat';
      const chat: ChatRecord = { id: randomUUID(), title, sandboxBackend: null, owner: user };
      this.chats.set(chat.id, chat);
      this.save();
      return publicChat(chat);
    }
    let m = /^\/runners\/([^/]+)$/.exec(path);
    if (m && req.method === 'DELETE') {
      const runner = this.ownRunner(user, decodeURIComponent(m[1]));
      runner.active = false;
      runner.socket?.close(1000, 'revoked');
      this.save();
      return publicRunner(runner);
    }
    m = /^\/runners\/([^/]+)\/requests$/.exec(path);
    if (m && req.method === 'POST') return this.sendRequest(this.ownRunner(user, decodeURIComponent(m[1])), body);
    m = /^\/chats\/([^/]+)\/sandbox$/.exec(path);
    if (m && req.method === 'PUT') {
      const chat = this.ownChat(user, decodeURIComponent(m[1]));
      const backend = body.sandboxBackend;
      if (backend !== null && typeof backend !== 'string') throw new HttpError(400, 'sandboxBackend must be a text or null');
      chat.sandboxBackend = backend;
      this.save();
      return publicChat(chat);
    }
    m = /^\/chats\/([^/]+)\/messages$/.exec(path);
    if (m && req.method === 'GET') {
      const since = Number(query.get('since') ?? 0);
      return this.messagesSince(this.ownChat(user, decodeURIComponent(m[1])), Number.isFinite(since) ? since : 0);
    }
    if (m && req.method === 'POST') return this.postMessage(user, this.ownChat(user, decodeURIComponent(m[1])), body);
    throw new HttpError(404, `no route ${route}`);
  }

  private signIn(body: Record<string, unknown>): SignInResponse {
    const { email, password } = body;
    if (typeof email !== 'string' || !email || typeof password !== 'string' || !password)
      throw new HttpError(400, 'email and password are required');
    if (this.options.password !== undefined && password !== this.options.password)
      throw new HttpError(401, 'wrong email or password');
    return { token: this.signInAs(email), user: { id: email, email } };
  }

  createRunner(user: string, body: Record<string, unknown>): RunnerToken {
    const name = typeof body.name === 'string' && body.name ? body.name : 'Runner';
    const runner: RunnerRecord = {
      id: randomUUID(),
      name,
      online: false,
      active: true,
      token: `mrt_${randomBytes(20).toString('hex')}`,
      owner: user,
      socket: null,
      info: null,
      pending: new Map(),
      terminals: new Map(),
    };
    this.runners.set(runner.id, runner);
    this.save();
    return { runnerId: runner.id, token: runner.token, name };
  }

  private log(chat: ChatRecord): ChatLog {
    let log = this.logs.get(chat.id);
    if (!log) this.logs.set(chat.id, (log = { messages: [], revision: 0 }));
    return log;
  }

  private messagesSince(chat: ChatRecord, since: number): ChatMessageList {
    const log = this.log(chat);
    return { messages: log.messages.filter((m) => m.revision > since), revision: log.revision };
  }

  private addMessage(log: ChatLog, author: ChatMessage['author'], text: string, state: ChatMessage['state']): ChatMessage {
    const message: ChatMessage = { id: `msg_${this.nextMessage++}`, revision: ++log.revision, author, text, state, answer: null, error: null };
    log.messages.push(message);
    return message;
  }

  /** The user's message and the agent's answer to it, which goes on after this returns. */
  private postMessage(user: string, chat: ChatRecord, body: Record<string, unknown>): ChatMessageList {
    if (typeof body.text !== 'string' || !body.text.trim()) throw new HttpError(400, 'text is required');
    const log = this.log(chat);
    const since = log.revision;
    this.addMessage(log, 'user', body.text, 'done');
    const reply = this.addMessage(log, 'agent', '', 'running');
    const update = (u: AgentUpdate) => {
      Object.assign(reply, u);
      reply.revision = ++log.revision;
    };
    const runner = this.chatRunner(user, chat);
    void answer(
      body.text,
      {
        request: (type, payload) => {
          if (typeof runner === 'string') return Promise.reject(new Error(runner));
          return this.sendRequest(runner, { type, payload, timeoutMs: 120_000 });
        },
        watchTerminal: (sessionId, on) => {
          if (typeof runner === 'string') return () => {};
          runner.terminals.set(sessionId, on);
          return () => runner.terminals.delete(sessionId);
        },
        newSessionId: () => `chat_pty_${this.nextTerminal++}`,
      },
      update,
    );
    return this.messagesSince(chat, since);
  }

  /** The runner the chat's agent works on, or why there is none. */
  private chatRunner(user: string, chat: ChatRecord): RunnerRecord | string {
    const backend = chat.sandboxBackend;
    if (!backend?.startsWith('runner:')) return 'This chat has no runner: choose one as its sandbox';
    const runner = this.runners.get(backend.slice('runner:'.length));
    if (!runner || runner.owner !== user || !runner.active) return `The chat's runner ${backend.slice(7)} is gone`;
    return runner;
  }

  private sendRequest(runner: RunnerRecord, body: Record<string, unknown>): Promise<RunnerResponse> {
    if (typeof body.type !== 'string' || !body.type) throw new HttpError(400, 'type is required');
    const socket = runner.socket;
    if (!socket) throw new HttpError(409, 'runner is offline');
    const id = `req_${this.nextRequest++}`;
    const timeoutMs = typeof body.timeoutMs === 'number' ? body.timeoutMs : 30_000;
    return new Promise<RunnerResponse>((resolve, reject) => {
      const timer = setTimeout(() => {
        runner.pending.delete(id);
        reject(new HttpError(504, `runner did not answer within ${timeoutMs} ms`));
      }, timeoutMs);
      runner.pending.set(id, (r) => {
        clearTimeout(timer);
        resolve(r);
      });
      socket.send(JSON.stringify({ id, type: body.type, payload: body.payload ?? null }));
    });
  }
}

const publicRunner = ({ id, name, online, active }: RunnerRecord): Runner => ({ id, name, online, active });
const publicChat = ({ id, title, sandboxBackend }: ChatSession): ChatSession => ({ id, title, sandboxBackend });

async function readJson(req: IncomingMessage): Promise<Record<string, unknown>> {
  const chunks: Buffer[] = [];
  for await (const c of req) chunks.push(c as Buffer);
  if (chunks.length === 0) return {};
  try {
    const value = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    if (value && typeof value === 'object' && !Array.isArray(value)) return value;
  } catch {
    // fall through
  }
  throw new HttpError(400, 'body must be a JSON object');
}
