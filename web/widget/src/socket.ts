// One WebSocket to the server's "/ws": requests matched to their replies by action name (replies
// of one action come back in order), pushes handed on, a ping every 25 s, and reconnection with
// exponential back-off and jitter after a drop.

export interface Envelope {
  action: string;
  code: number;
  msg?: string;
  data?: any;
}

export type Status = 'connecting' | 'open' | 'closed';

export const pingEvery = 25000;
const silentLimit = 70000; // no frame at all for this long: the connection is dead

export function backoff(attempt: number, rnd: number): number {
  const cap = Math.min(30000, 500 * 2 ** Math.min(attempt, 10));
  return Math.round(cap / 2 + (cap / 2) * rnd);
}

export class Socket {
  status: Status = 'closed';
  private ws?: WebSocket;
  private waiting = new Map<string, ((e: Envelope) => void)[]>();
  private attempt = 0;
  private timer?: ReturnType<typeof setTimeout>;
  private ping?: ReturnType<typeof setInterval>;
  private lastFrame = 0;
  private wanted = false;

  constructor(
    private url: string,
    private onPush: (e: Envelope) => void,
    private onStatus: (s: Status) => void,
  ) {}

  connect() {
    this.wanted = true;
    if (this.ws) return;
    clearTimeout(this.timer);
    this.setStatus('connecting');
    let ws: WebSocket;
    try {
      ws = new WebSocket(this.url);
    } catch {
      this.retry();
      return;
    }
    this.ws = ws;
    ws.onopen = () => {
      this.lastFrame = Date.now();
      this.ping = setInterval(() => {
        if (Date.now() - this.lastFrame > silentLimit) return ws.close();
        this.send('ping');
      }, pingEvery);
      this.setStatus('open');
    };
    ws.onmessage = (ev) => {
      this.lastFrame = Date.now();
      let e: Envelope;
      try {
        e = JSON.parse(String(ev.data));
      } catch {
        return;
      }
      if (!e || typeof e.action !== 'string') return;
      const q = this.waiting.get(e.action);
      if (q && q.length) q.shift()!(e);
      else this.onPush(e);
    };
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.drop();
      if (this.wanted) this.retry();
    };
  }

  // The server said goodbye (the dialog ended): no reconnect until asked again.
  stop() {
    this.wanted = false;
    clearTimeout(this.timer);
    const ws = this.ws;
    this.drop();
    ws?.close();
  }

  // Reconnect now (the visitor asked), skipping the back-off wait.
  now() {
    this.attempt = 0;
    if (!this.ws) this.connect();
  }

  send(action: string, params?: unknown): boolean {
    if (!this.ws || this.status !== 'open') return false;
    this.ws.send(JSON.stringify(params === undefined ? { action } : { action, params }));
    return true;
  }

  // The reply to one request, or a code -1 envelope when the connection is lost or time runs out.
  call(action: string, params: unknown, timeout = 10000): Promise<Envelope> {
    return new Promise((resolve) => {
      let done = false;
      const finish = (e: Envelope) => {
        if (done) return;
        done = true;
        clearTimeout(t);
        const q = this.waiting.get(action);
        if (q) {
          const i = q.indexOf(finish);
          if (i >= 0) q.splice(i, 1);
        }
        resolve(e);
      };
      const t = setTimeout(() => finish({ action, code: -1, msg: '' }), timeout);
      if (!this.send(action, params)) return finish({ action, code: -1, msg: '' });
      const q = this.waiting.get(action) || [];
      q.push(finish);
      this.waiting.set(action, q);
    });
  }

  opened() {
    this.attempt = 0;
  }

  private drop() {
    clearInterval(this.ping);
    if (this.ws) {
      this.ws.onopen = this.ws.onmessage = this.ws.onclose = null;
      this.ws = undefined;
    }
    const all = [...this.waiting.entries()];
    this.waiting.clear();
    for (const [action, q] of all) for (const f of q) f({ action, code: -1, msg: '' });
    this.setStatus('closed');
  }

  private retry() {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.connect(), backoff(this.attempt++, Math.random()));
  }

  private setStatus(s: Status) {
    if (this.status === s) return;
    this.status = s;
    this.onStatus(s);
  }
}
