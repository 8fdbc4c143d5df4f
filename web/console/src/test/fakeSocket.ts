// A stand-in for the browser's WebSocket that a test drives by hand.
export class FakeWebSocket {
  static all: FakeWebSocket[] = []
  readyState = 0
  sent: { action: string; params?: any }[] = []
  onopen: ((ev: Event) => unknown) | null = null
  onclose: ((ev: CloseEvent) => unknown) | null = null
  onmessage: ((ev: MessageEvent) => unknown) | null = null
  onerror: ((ev: Event) => unknown) | null = null

  constructor(readonly url: string) {
    FakeWebSocket.all.push(this)
  }

  static last(): FakeWebSocket {
    return FakeWebSocket.all[FakeWebSocket.all.length - 1]
  }

  send(frame: string) {
    this.sent.push(JSON.parse(frame))
  }

  close() {
    this.readyState = 3
  }

  // --- driven by the test ---
  open() {
    this.readyState = 1
    this.onopen?.(new Event('open'))
  }

  drop() {
    this.readyState = 3
    this.onclose?.({} as CloseEvent)
  }

  push(env: Record<string, unknown>) {
    this.onmessage?.({ data: JSON.stringify(env) } as MessageEvent)
  }

  // Answers the oldest unanswered request of that action.
  reply(action: string, data?: unknown, code = 0, msg = '') {
    this.push({ action, code, ...(msg ? { msg } : {}), ...(data === undefined ? {} : { data }) })
  }

  sentActions(): string[] {
    return this.sent.map((s) => s.action)
  }
}
