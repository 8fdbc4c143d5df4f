// A plain WebSocket client for driving the server from a test: visitors, and the administrator
// who prepares agents and channels.
import WebSocket from 'ws'

export class WsClient {
  static async open(url) {
    const c = new WsClient()
    await c.connect(url)
    return c
  }

  connect(url) {
    this.pushes = []
    this.waiters = []
    this.pending = new Map()
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(url)
      this.ws = ws
      ws.once('open', () => resolve(this))
      ws.once('error', reject)
      ws.on('message', (buf) => this.onFrame(JSON.parse(buf.toString())))
    })
  }

  onFrame(env) {
    const q = this.pending.get(env.action)
    if (q?.length) {
      const p = q.shift()
      clearTimeout(p.timer)
      if (env.code === 0) p.resolve(env.data)
      else p.reject(Object.assign(new Error(env.msg || `code ${env.code}`), { code: env.code, env }))
      return
    }
    this.pushes.push(env)
    for (const w of [...this.waiters]) {
      if (w.action === env.action && w.pred(env.data, env)) {
        this.waiters.splice(this.waiters.indexOf(w), 1)
        clearTimeout(w.timer)
        w.resolve(env)
      }
    }
  }

  request(action, params, timeout = 10000) {
    return new Promise((resolve, reject) => {
      const p = { resolve, reject }
      p.timer = setTimeout(() => reject(new Error(`${action}: no reply`)), timeout)
      if (!this.pending.has(action)) this.pending.set(action, [])
      this.pending.get(action).push(p)
      this.ws.send(JSON.stringify(params === undefined ? { action } : { action, params }))
    })
  }

  // Sends without waiting for a reply (the server answers only refusals).
  send(action, params) {
    this.ws.send(JSON.stringify({ action, params }))
  }

  waitFor(action, pred = () => true, timeout = 10000) {
    const seen = this.pushes.find((e) => e.action === action && pred(e.data, e))
    if (seen) {
      this.pushes.splice(this.pushes.indexOf(seen), 1)
      return Promise.resolve(seen)
    }
    return new Promise((resolve, reject) => {
      const w = { action, pred, resolve }
      w.timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(w), 1)
        reject(new Error(`no push ${action} in ${timeout} ms`))
      }, timeout)
      this.waiters.push(w)
    })
  }

  close() {
    this.ws?.close()
  }
}
