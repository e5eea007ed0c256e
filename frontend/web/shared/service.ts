/**
 * The service's HTTP and WebSocket interface, shared by the web client and
 * the local stand-in service.
 *
 * Every HTTP call is JSON in and out. Calls other than sign-in carry the
 * user's session token as `Authorization: Bearer <token>`; no cookies are
 * used. A failed call answers a non-2xx status with an {@link ErrorBody}.
 *
 * | method | path                                   | body                     | answer                 |
 * |--------|----------------------------------------|--------------------------|------------------------|
 * | POST   | /morva/api/v1/sign-in                  | {@link SignInRequest}    | {@link SignInResponse} |
 * | GET    | /morva/api/v1/runners                  |                          | {@link RunnerList}     |
 * | POST   | /morva/api/v1/runners/tokens           | {@link RunnerTokenRequest} | {@link RunnerToken}  |
 * | DELETE | /morva/api/v1/runners/{id}             |                          | {@link Runner} (now inactive) |
 * | POST   | /morva/api/v1/runners/{id}/requests    | {@link RunnerRequest}    | {@link RunnerResponse} |
 * | GET    | /morva/api/v1/chats                    |                          | {@link ChatSessionList} |
 * | POST   | /morva/api/v1/chats                    | {@link NewChatSession}   | {@link ChatSession}    |
 * | PUT    | /morva/api/v1/chats/{id}/sandbox       | {@link SandboxBackendUpdate} | {@link ChatSession} |
 * | GET    | /morva/api/v1/chats/{id}/messages?since=N |                       | {@link ChatMessageList} |
 * | POST   | /morva/api/v1/chats/{id}/messages      | {@link NewChatMessage}   | {@link ChatMessageList} |
 *
 * The runner WebSocket is at {@link RUNNER_WS_PATH} with the runner token in
 * the query (`?token=...`). The service greets with
 * `{"type":"connected","runner_id":...}`; the runner then sends "info" and
 * "ping" messages, and answers each request `{id, type, payload}` with
 * `{id, type: type + "_result", success, payload}`. The runner counts as
 * online while its WebSocket is connected.
 */

export const API_PREFIX = '/morva/api/v1';
export const RUNNER_WS_PATH = '/morva/ws/v1/runner';

export const paths = {
  signIn: `${API_PREFIX}/sign-in`,
  runners: `${API_PREFIX}/runners`,
  runnerTokens: `${API_PREFIX}/runners/tokens`,
  runner: (id: string) => `${API_PREFIX}/runners/${encodeURIComponent(id)}`,
  runnerRequests: (id: string) => `${API_PREFIX}/runners/${encodeURIComponent(id)}/requests`,
  chats: `${API_PREFIX}/chats`,
  chatSandbox: (id: string) => `${API_PREFIX}/chats/${encodeURIComponent(id)}/sandbox`,
  chatMessages: (id: string, since?: number) =>
    `${API_PREFIX}/chats/${encodeURIComponent(id)}/messages${since === undefined ? '' : `?since=${since}`}`,
} as const;

export interface ErrorBody {
  error: string;
}

export interface SignInRequest {
  email: string;
  password: string;
}

export interface SignInResponse {
  /** Bearer token for every later call. */
  token: string;
  user: { id: string; email: string };
}

export interface Runner {
  id: string;
  name: string;
  /** True while the runner's WebSocket is connected. */
  online: boolean;
  /** False once the runner's token has been revoked. */
  active: boolean;
}

export interface RunnerList {
  runners: Runner[];
}

export interface RunnerTokenRequest {
  name: string;
}

/** A new runner and the token it connects with; shown once. */
export interface RunnerToken {
  runnerId: string;
  token: string;
  name: string;
}

/** A request for a connected runner, as the runner's wire protocol has it. */
export interface RunnerRequest {
  /** e.g. "exec", "list_dir", "pty_create", "pty_input", "pty_close". */
  type: string;
  payload: unknown;
  /** How long to wait for the answer; the service picks a default. */
  timeoutMs?: number;
}

/** The runner's answer, as it sent it. */
export interface RunnerResponse {
  id: string;
  type: string;
  success: boolean;
  payload: unknown;
}

export interface ChatSession {
  id: string;
  title: string;
  /** Where the session's agent runs its tools, e.g. "runner:<id>"; null for none. */
  sandboxBackend: string | null;
}

export interface ChatSessionList {
  sessions: ChatSession[];
}

export interface NewChatSession {
  title: string;
}

export interface SandboxBackendUpdate {
  sandboxBackend: string | null;
}

/** The sandbox backend that names a runner. */
export const runnerBackend = (runnerId: string) => `runner:${runnerId}`;

/**
 * One message of a chat. The user's messages are done when posted; each
 * gets one answer from the chat's agent, which runs its tools on the chat's
 * sandbox runner and is `running` until the answer is complete (a terminal
 * session's output grows meanwhile). Every change raises `revision`.
 */
export interface ChatMessage {
  id: string;
  /** The chat's revision at the message's last change. */
  revision: number;
  author: 'user' | 'agent';
  /** The user's text, or one line saying what the agent did. */
  text: string;
  state: 'running' | 'done' | 'failed';
  answer: AgentAnswer | null;
  /** The failure's text when `state` is "failed". */
  error: string | null;
}

export interface FileEntry {
  name: string;
  path: string;
  isDir: boolean;
  size: number | null;
}

export interface SearchMatch {
  file: string;
  line: number;
  content: string;
}

/** The agent's typed answer, by the runner request it made. */
export type AgentAnswer =
  | { kind: 'exec'; command: string; exitCode: number; stdout: string; stderr: string }
  | { kind: 'files'; path: string; files: FileEntry[] }
  | { kind: 'file'; path: string; content: string }
  | { kind: 'found'; pattern: string; files: string[] }
  | { kind: 'matches'; pattern: string; matches: SearchMatch[] }
  /** `output` is the terminal's text so far; `exitCode` null while it runs. */
  | { kind: 'terminal'; sessionId: string; command: string; output: string; exitCode: number | null }
  | { kind: 'screenshot'; dataUrl: string; width: number; height: number }
  | { kind: 'action'; action: string; cursor: [number, number] | null }
  /** The forms the agent understands, for "help" and anything else. */
  | { kind: 'forms'; forms: { form: string; does: string }[] };

export interface NewChatMessage {
  text: string;
}

/** Messages changed after `since` (all without it), and the chat's revision now. */
export interface ChatMessageList {
  messages: ChatMessage[];
  revision: number;
}
