// The client's calls to the service (interface in shared/service.ts).
import {
  paths,
  type ChatMessageList,
  type ChatSession,
  type ChatSessionList,
  type Runner,
  type RunnerList,
  type RunnerToken,
  type SignInResponse,
} from '../shared/service.ts';

/** The service the client was built for, else the page's own origin. */
export function serviceBase(): string {
  const configured = import.meta.env.VITE_MORVA_SERVICE_URL as string | undefined;
  return configured ? configured.replace(/\/+$/, '') : window.location.origin;
}

export const SESSION_KEY = 'morva.session';

/** A failed call: the service's text, and its HTTP status (0 when unreachable). */
export class ServiceError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
  }
}

/** The service refused the session: it expired or was revoked. */
export const sessionRefused = (err: unknown) => err instanceof ServiceError && err.status === 401;

export class Service {
  // The session lasts across starts: kept in the page's local storage.
  private token: string | null = null;
  /** Called when the service refuses the session of a signed-in call. */
  onRefused: () => void = () => {};

  constructor(readonly base: string = serviceBase()) {
    try {
      const stored = JSON.parse(localStorage.getItem(SESSION_KEY) ?? 'null');
      if (stored && typeof stored.token === 'string') this.token = stored.token;
    } catch {
      // unreadable: signed out
    }
  }

  get signedIn() {
    return this.token !== null;
  }

  private async call<T>(method: string, path: string, body?: unknown): Promise<T> {
    const headers: Record<string, string> = {};
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    if (this.token) headers.Authorization = `Bearer ${this.token}`;
    let res: Response;
    try {
      res = await fetch(this.base + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    } catch (err) {
      throw new ServiceError(`${method} ${path}: ${err instanceof Error ? err.message : String(err)}`, 0);
    }
    const data = (await res.json().catch(() => null)) as (T & { error?: string }) | null;
    if (!res.ok) {
      const failed = new ServiceError(data?.error ?? `${method} ${path}: HTTP ${res.status}`, res.status);
      if (sessionRefused(failed) && path !== paths.signIn && this.token) this.onRefused();
      throw failed;
    }
    return data as T;
  }

  async signIn(email: string, password: string): Promise<SignInResponse> {
    const r = await this.call<SignInResponse>('POST', paths.signIn, { email, password });
    this.token = r.token;
    localStorage.setItem(SESSION_KEY, JSON.stringify({ token: r.token, user: r.user }));
    return r;
  }

  signOut() {
    this.token = null;
    localStorage.removeItem(SESSION_KEY);
  }

  async runners(): Promise<Runner[]> {
    return (await this.call<RunnerList>('GET', paths.runners)).runners;
  }

  createRunnerToken(name: string): Promise<RunnerToken> {
    return this.call<RunnerToken>('POST', paths.runnerTokens, { name });
  }

  async chats(): Promise<ChatSession[]> {
    return (await this.call<ChatSessionList>('GET', paths.chats)).sessions;
  }

  createChat(title: string): Promise<ChatSession> {
    return this.call<ChatSession>('POST', paths.chats, { title });
  }

  setSandboxBackend(chatId: string, sandboxBackend: string | null): Promise<ChatSession> {
    return this.call<ChatSession>('PUT', paths.chatSandbox(chatId), { sandboxBackend });
  }

  chatMessages(chatId: string, since: number): Promise<ChatMessageList> {
    return this.call<ChatMessageList>('GET', paths.chatMessages(chatId, since));
  }

  sendChatMessage(chatId: string, text: string): Promise<ChatMessageList> {
    return this.call<ChatMessageList>('POST', paths.chatMessages(chatId), { text });
  }
}
