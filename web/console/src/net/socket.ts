// The console's one WebSocket connection: requests matched to their replies by action name, pushes
// routed through a typed table, reconnection with back-off, and hooks that restore the session after
// every (re)connection before queued requests go out.
import type { PushMap } from './pushes'

export interface Envelope {
  action: string
  code: number
  msg?: string
  data?: unknown
}

// A refusal by the server, carrying its own words.
export class ServerError extends Error {
  constructor(
    readonly action: string,
    readonly code: number,
    message: string,
    readonly data?: unknown,
  ) {
    super(message || `操作失败（${code}）`)
    this.name = 'ServerError'
  }
}

export class TimeoutError extends Error {
  constructor(readonly action: string) {
    super('服务器响应超时，请稍后重试')
    this.name = 'TimeoutError'
  }
}

export class DisconnectedError extends Error {
  constructor(readonly action: string) {
    super('与服务器的连接已断开')
    this.name = 'DisconnectedError'
  }
}

export type SocketState = 'idle' | 'connecting' | 'restoring' | 'ready' | 'reconnecting' | 'closed'

export interface RequestOptions {
  timeout?: number
  // The request belongs to the restore hooks: it goes out as soon as the socket is open.
  early?: boolean
  // The action replies only when it fails (a sent message comes back as a push): the promise
  // resolves once the request is written, and a refusal under its name within the time-out is
  // reported through onLateError.
  errorsOnly?: boolean
}

type WebSocketLike = Pick<WebSocket, 'send' | 'close' | 'readyState'> & {
  onopen: ((ev: Event) => unknown) | null
  onclose: ((ev: CloseEvent) => unknown) | null
  onmessage: ((ev: MessageEvent) => unknown) | null
  onerror: ((ev: Event) => unknown) | null
}

export interface SocketOptions {
  url: string | (() => string)
  createSocket?: (url: string) => WebSocketLike
  requestTimeout?: number
  pingInterval?: number
  backoffBase?: number
  backoffMax?: number
  random?: () => number
}

interface Pending {
  action: string
  resolve: (data: unknown) => void
  reject: (err: Error) => void
  timer: ReturnType<typeof setTimeout>
  errorsOnly: boolean
}

interface Queued {
  frame: string
  action: string
  opts: RequestOptions
  resolve: (data: unknown) => void
  reject: (err: Error) => void
  timer: ReturnType<typeof setTimeout>
}

type PushHandler<K extends keyof PushMap> = (data: PushMap[K], env: Envelope) => void
type RestoreHook = (firstTime: boolean) => Promise<void> | void

const OPEN = 1

export class Socket {
  state: SocketState = 'idle'
  private ws: WebSocketLike | null = null
  private readonly opts: Required<SocketOptions>
  private pending = new Map<string, Pending[]>()
  private queue: Queued[] = []
  private handlers = new Map<string, Set<(data: unknown, env: Envelope) => void>>()
  private hooks: RestoreHook[] = []
  private stateListeners = new Set<(s: SocketState) => void>()
  private errorListeners = new Set<(e: ServerError) => void>()
  private attempt = 0
  private connectedOnce = false
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null
  private pingTimer: ReturnType<typeof setInterval> | null = null
  private stopped = false

  constructor(opts: SocketOptions) {
    this.opts = {
      createSocket: (u) => new WebSocket(u) as unknown as WebSocketLike,
      requestTimeout: 15000,
      pingInterval: 25000,
      backoffBase: 500,
      backoffMax: 15000,
      random: Math.random,
      ...opts,
    }
  }

  // Replaces options before the first connection (tests give a fake socket).
  configure(opts: Partial<SocketOptions>): void {
    Object.assign(this.opts, opts)
  }

  // Closes and forgets every handler, hook and listener: the state of a new page (tests).
  reset(): void {
    this.close()
    this.handlers.clear()
    this.hooks = []
    this.stateListeners.clear()
    this.errorListeners.clear()
    this.connectedOnce = false
    this.attempt = 0
    this.state = 'idle'
  }

  // --- wiring --------------------------------------------------------------------------------

  on<K extends keyof PushMap>(action: K, handler: PushHandler<K>): () => void {
    let set = this.handlers.get(action)
    if (!set) this.handlers.set(action, (set = new Set()))
    const h = handler as (data: unknown, env: Envelope) => void
    set.add(h)
    return () => set!.delete(h)
  }

  // Runs after every (re)connection, in the order added, before queued requests are sent.
  onRestore(hook: RestoreHook): () => void {
    this.hooks.push(hook)
    return () => {
      this.hooks = this.hooks.filter((h) => h !== hook)
    }
  }

  onState(listener: (s: SocketState) => void): () => void {
    this.stateListeners.add(listener)
    return () => this.stateListeners.delete(listener)
  }

  // Refusals nobody waits for: late failures of errorsOnly requests, and the rate limit.
  onLateError(listener: (e: ServerError) => void): () => void {
    this.errorListeners.add(listener)
    return () => this.errorListeners.delete(listener)
  }

  // --- lifecycle -----------------------------------------------------------------------------

  connect(): void {
    this.stopped = false
    if (this.ws) return
    this.open()
  }

  // Closes for good (logout, page leaving): pending requests fail, no reconnection.
  close(): void {
    this.stopped = true
    this.clearTimers()
    const ws = this.ws
    this.ws = null
    if (ws) {
      ws.onclose = ws.onmessage = ws.onerror = ws.onopen = null
      try {
        ws.close()
      } catch {
        /* already closed */
      }
    }
    this.failAll()
    this.setState('closed')
  }

  // Drops the current connection as if the network had failed (a ping went unanswered).
  reconnectNow(): void {
    const ws = this.ws
    if (!ws) return
    this.handleClose(ws)
  }

  private open(): void {
    const url = typeof this.opts.url === 'function' ? this.opts.url() : this.opts.url
    this.setState(this.connectedOnce ? 'reconnecting' : 'connecting')
    let ws: WebSocketLike
    try {
      ws = this.opts.createSocket(url)
    } catch {
      this.scheduleReconnect()
      return
    }
    this.ws = ws
    ws.onopen = () => void this.handleOpen(ws)
    ws.onmessage = (ev) => this.handleFrame(String(ev.data))
    ws.onclose = () => this.handleClose(ws)
    ws.onerror = () => {
      /* a close event follows */
    }
  }

  private async handleOpen(ws: WebSocketLike): Promise<void> {
    if (ws !== this.ws) return
    const first = !this.connectedOnce
    this.connectedOnce = true
    this.attempt = 0
    this.setState('restoring')
    this.startPing()
    for (const hook of [...this.hooks]) {
      try {
        await hook(first)
      } catch {
        // A hook failing (say, an expired token) must not keep the other hooks or the queue back.
      }
      if (ws !== this.ws) return // dropped while restoring: the next open restores again
    }
    this.setState('ready')
    const queued = this.queue
    this.queue = []
    for (const q of queued) {
      clearTimeout(q.timer)
      this.dispatch(q.frame, q.action, q.opts, q.resolve, q.reject)
    }
  }

  private handleClose(ws: WebSocketLike): void {
    if (ws !== this.ws) return
    ws.onclose = ws.onmessage = ws.onerror = ws.onopen = null
    try {
      ws.close()
    } catch {
      /* already closed */
    }
    this.ws = null
    this.stopPing()
    // Replies to requests already written cannot arrive on a new connection.
    this.failPending()
    if (this.stopped) return
    this.scheduleReconnect()
  }

  private scheduleReconnect(): void {
    this.setState('reconnecting')
    const exp = Math.min(this.opts.backoffMax, this.opts.backoffBase * 2 ** this.attempt)
    // Full jitter in the upper half: consoles restarted together do not reconnect in step.
    const delay = Math.round(exp / 2 + (this.opts.random() * exp) / 2)
    this.attempt++
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null
      if (!this.stopped) this.open()
    }, delay)
  }

  // --- requests ------------------------------------------------------------------------------

  request<T = unknown>(action: string, params?: unknown, opts: RequestOptions = {}): Promise<T> {
    const frame = JSON.stringify(params === undefined ? { action } : { action, params })
    return new Promise<T>((resolve, reject) => {
      const res = resolve as (d: unknown) => void
      const canSend = this.ws?.readyState === OPEN && (this.state === 'ready' || opts.early)
      if (canSend) return this.dispatch(frame, action, opts, res, reject)
      if (this.stopped || this.state === 'closed' || this.state === 'idle') {
        return reject(new DisconnectedError(action))
      }
      // Waits for the connection (and the restore) within the request's own time-out.
      const q: Queued = {
        frame,
        action,
        opts,
        resolve: res,
        reject,
        timer: setTimeout(() => {
          this.queue = this.queue.filter((x) => x !== q)
          reject(new TimeoutError(action))
        }, opts.timeout ?? this.opts.requestTimeout),
      }
      if (opts.early) {
        // Hooks run before the queue is flushed; their early requests wait only for the open.
        this.earlyQueue.push(q)
      } else {
        this.queue.push(q)
      }
    })
  }

  private earlyQueue: Queued[] = []

  private dispatch(
    frame: string,
    action: string,
    opts: RequestOptions,
    resolve: (d: unknown) => void,
    reject: (e: Error) => void,
  ): void {
    const ws = this.ws
    if (!ws || ws.readyState !== OPEN) return reject(new DisconnectedError(action))
    const p: Pending = {
      action,
      resolve,
      reject,
      errorsOnly: !!opts.errorsOnly,
      timer: setTimeout(() => {
        this.removePending(p)
        if (p.errorsOnly) return
        reject(new TimeoutError(action))
      }, opts.timeout ?? this.opts.requestTimeout),
    }
    let list = this.pending.get(action)
    if (!list) this.pending.set(action, (list = []))
    list.push(p)
    try {
      ws.send(frame)
    } catch {
      this.removePending(p)
      clearTimeout(p.timer)
      return reject(new DisconnectedError(action))
    }
    if (p.errorsOnly) resolve(undefined)
  }

  private removePending(p: Pending): void {
    const list = this.pending.get(p.action)
    if (!list) return
    const i = list.indexOf(p)
    if (i >= 0) list.splice(i, 1)
    if (!list.length) this.pending.delete(p.action)
  }

  // --- incoming ------------------------------------------------------------------------------

  private handleFrame(text: string): void {
    let env: Envelope
    try {
      env = JSON.parse(text)
    } catch {
      return
    }
    if (!env || typeof env.action !== 'string') return
    const list = this.pending.get(env.action)
    if (list?.length) {
      // A plain request takes the first envelope under its name; a request that replies only on
      // failure takes only a failure, so pushes of the same name (a sent message) pass on.
      const i = list.findIndex((p) => !p.errorsOnly || env.code !== 0)
      if (i >= 0) {
        const p = list[i]
        list.splice(i, 1)
        if (!list.length) this.pending.delete(env.action)
        clearTimeout(p.timer)
        if (env.code === 0) p.resolve(env.data)
        else {
          const err = new ServerError(env.action, env.code, env.msg ?? '', env.data)
          if (p.errorsOnly) this.emitLateError(err)
          else p.reject(err)
        }
        return
      }
    }
    if (env.action === 'sys.requestLimit') {
      this.emitLateError(new ServerError(env.action, env.code, env.msg ?? ''))
    }
    const set = this.handlers.get(env.action)
    if (set) for (const h of [...set]) h(env.data, env)
  }

  private emitLateError(err: ServerError): void {
    for (const l of [...this.errorListeners]) l(err)
  }

  // --- internals -----------------------------------------------------------------------------

  private setState(s: SocketState): void {
    if (this.state === s) return
    this.state = s
    if (s === 'ready' || s === 'restoring') this.flushEarly()
    for (const l of [...this.stateListeners]) l(s)
  }

  private flushEarly(): void {
    const early = this.earlyQueue
    this.earlyQueue = []
    for (const q of early) {
      clearTimeout(q.timer)
      this.dispatch(q.frame, q.action, q.opts, q.resolve, q.reject)
    }
  }

  private startPing(): void {
    this.stopPing()
    this.pingTimer = setInterval(() => {
      this.request('ping', undefined, { early: true, timeout: Math.min(10000, this.opts.pingInterval) }).catch(
        (e) => {
          if (e instanceof TimeoutError) this.reconnectNow()
        },
      )
    }, this.opts.pingInterval)
  }

  private stopPing(): void {
    if (this.pingTimer) clearInterval(this.pingTimer)
    this.pingTimer = null
  }

  private clearTimers(): void {
    this.stopPing()
    if (this.reconnectTimer) clearTimeout(this.reconnectTimer)
    this.reconnectTimer = null
  }

  private failPending(): void {
    for (const list of this.pending.values()) {
      for (const p of list) {
        clearTimeout(p.timer)
        if (!p.errorsOnly) p.reject(new DisconnectedError(p.action))
      }
    }
    this.pending.clear()
  }

  private failAll(): void {
    this.failPending()
    for (const q of [...this.queue, ...this.earlyQueue]) {
      clearTimeout(q.timer)
      q.reject(new DisconnectedError(q.action))
    }
    this.queue = []
    this.earlyQueue = []
  }
}
