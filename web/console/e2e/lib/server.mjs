// A real kiv process for one test: its own free port, data directory and configuration.
import { spawn } from 'node:child_process'
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'

export function kivPath() {
  const p = process.env.KIV_BIN
  if (!p) throw new Error('KIV_BIN must name the built kiv executable')
  return resolve(p)
}

export function freePort() {
  return new Promise((res, rej) => {
    const s = createServer()
    s.once('error', rej)
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => res(port))
    })
  })
}

function config(port, { superAdmin = '', sessionExpire = '10m0s' } = {}) {
  return `sid: kive2e
port: ${port}
isTest: true
superAdmin: "${superAdmin}"
jwtSecurity: fedcba9876543210fedcba9876543210
jwtLifetime: 48h0m0s
maxReceptionCount: 99
subscribeChannel: rsc
msgQueueName: rsq
msgMaxLength: 1000
pushServer: ""
pushTimeout: 5s
pushToken: 0123456789abcdef0123456789abcdef
cachePrefix: kive2e
dataPath: data
pluginMaxExTime: 10s
dialog:
  opInterval: 35s
  idleInterval: 40s
  sessionExpire: ${sessionExpire}
  guardInterval: 200ms
  assignInterval: 15s
redis:
  store:
    addr: ""
mysql:
  logic:
    enable: 0
`
}

export class KivServer {
  constructor() {
    this.dir = mkdtempSync(join(tmpdir(), 'kiv-e2e-'))
    this.output = ''
    this.proc = null
  }

  get url() {
    return `http://127.0.0.1:${this.port}`
  }

  get wsUrl() {
    return `ws://127.0.0.1:${this.port}/ws`
  }

  async start(opts = {}) {
    if (!this.port) this.port = await freePort()
    if (!this.configWritten) {
      writeFileSync(join(this.dir, 'config.yaml'), config(this.port, opts))
      this.configWritten = true
    }
    this.proc = spawn(kivPath(), ['-c', join(this.dir, 'config.yaml')], { cwd: this.dir, stdio: ['ignore', 'pipe', 'pipe'] })
    const add = (b) => {
      this.output += b.toString()
      if (this.output.length > 4e6) this.output = this.output.slice(-2e6)
    }
    this.proc.stdout.on('data', add)
    this.proc.stderr.on('data', add)
    const deadline = Date.now() + 20000
    while (Date.now() < deadline) {
      if (this.proc.exitCode !== null) throw new Error(`kiv exited: ${this.output.slice(-2000)}`)
      try {
        const r = await fetch(`${this.url}/ui/`)
        if (r.ok) return this
      } catch {
        /* not listening yet */
      }
      await new Promise((r) => setTimeout(r, 100))
    }
    throw new Error('kiv did not start in time')
  }

  // The installation code the server printed (it prints it when the status is asked).
  installCode() {
    // eslint-disable-next-line no-control-regex
    const plain = this.output.replace(/\x1b\[[0-9;]*m/g, '')
    const m = [...plain.matchAll(/您的安装授权码[\s\S]*?\b([0-9a-f]{32,})\b/g)]
    return m.length ? m[m.length - 1][1] : ''
  }

  async stop() {
    const p = this.proc
    if (!p || p.exitCode !== null) return
    const done = new Promise((r) => p.once('exit', r))
    p.kill('SIGKILL')
    await done
    this.proc = null
  }

  async restart() {
    await this.stop()
    await this.start()
  }

  async dispose() {
    await this.stop()
    if (!process.env.KIV_E2E_KEEP) rmSync(this.dir, { recursive: true, force: true })
  }
}
