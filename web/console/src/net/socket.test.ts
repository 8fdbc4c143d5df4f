import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { DisconnectedError, ServerError, Socket, TimeoutError } from './socket'
import { FakeWebSocket } from '@/test/fakeSocket'

function make(opts: Partial<ConstructorParameters<typeof Socket>[0]> = {}) {
  return new Socket({
    url: 'ws://test/ws',
    createSocket: (u) => new FakeWebSocket(u) as never,
    requestTimeout: 1000,
    pingInterval: 25000,
    backoffBase: 400,
    backoffMax: 3200,
    random: () => 1,
    ...opts,
  })
}

async function ready(s: Socket) {
  s.connect()
  FakeWebSocket.last().open()
  await vi.advanceTimersByTimeAsync(0)
  expect(s.state).toBe('ready')
  return FakeWebSocket.last()
}

beforeEach(() => {
  vi.useFakeTimers()
  FakeWebSocket.all = []
})
afterEach(() => vi.useRealTimers())

describe('requests and replies', () => {
  it('matches replies by action name, in order within one name', async () => {
    const s = make()
    const ws = await ready(s)
    const a1 = s.request('session.list')
    const b = s.request('session.count')
    const a2 = s.request('session.list')
    ws.reply('session.count', 7)
    ws.reply('session.list', ['first'])
    ws.reply('session.list', ['second'])
    await expect(b).resolves.toBe(7)
    await expect(a1).resolves.toEqual(['first'])
    await expect(a2).resolves.toEqual(['second'])
    expect(ws.sent).toEqual([{ action: 'session.list' }, { action: 'session.count' }, { action: 'session.list' }])
  })

  it("rejects with the server's own words", async () => {
    const s = make()
    const ws = await ready(s)
    const p = s.request('dialog.close', { dialogId: 'a', sessionId: 'b' })
    ws.reply('dialog.close', undefined, 2, '没有权限执行该操作')
    const err = await p.catch((e) => e)
    expect(err).toBeInstanceOf(ServerError)
    expect(err).toMatchObject({ code: 2, message: '没有权限执行该操作', action: 'dialog.close' })
  })

  it('times out, and a late reply is not taken by the next request', async () => {
    const s = make()
    const ws = await ready(s)
    const pushed = vi.fn()
    s.on('session.close', pushed)
    const p = s.request('session.close').catch((e) => e)
    await vi.advanceTimersByTimeAsync(1001)
    expect(await p).toBeInstanceOf(TimeoutError)
    ws.reply('session.close', 'late')
    expect(pushed).toHaveBeenCalledWith('late', expect.anything())
  })

  it('routes pushes through the typed table', async () => {
    const s = make()
    const ws = await ready(s)
    const got: string[] = []
    const off = s.on('session.close', (id) => got.push(id))
    ws.push({ code: 0, action: 'session.close', data: 'd1' })
    off()
    ws.push({ code: 0, action: 'session.close', data: 'd2' })
    expect(got).toEqual(['d1'])
  })

  it('a request that replies only on failure lets the pushed message through', async () => {
    const s = make()
    const ws = await ready(s)
    const late = vi.fn()
    const pushed = vi.fn()
    s.onLateError(late)
    s.on('dialog.msg', pushed)
    await s.request('dialog.msg', { msg: 'hi' }, { errorsOnly: true })
    ws.push({ code: 0, action: 'dialog.msg', data: { content: 'hi' } })
    expect(pushed).toHaveBeenCalledOnce()
    await s.request('dialog.msg', { msg: 'hi' }, { errorsOnly: true })
    ws.reply('dialog.msg', undefined, 4, '请不要重复发送')
    expect(late).toHaveBeenCalledWith(expect.objectContaining({ code: 4, message: '请不要重复发送' }))
    expect(pushed).toHaveBeenCalledOnce()
  })

  it('reports the rate limit, which comes under its own name', async () => {
    const s = make()
    const ws = await ready(s)
    const late = vi.fn()
    s.onLateError(late)
    ws.push({ action: 'sys.requestLimit', code: 1012, msg: '您请求太频繁了' })
    expect(late).toHaveBeenCalledWith(expect.objectContaining({ message: '您请求太频繁了' }))
  })
})

describe('reconnection', () => {
  it('backs off with jitter up to the cap', async () => {
    const delays: number[] = []
    const s = make({ random: () => 0.5 })
    await ready(s)
    for (let i = 0; i < 5; i++) {
      const before = FakeWebSocket.all.length
      FakeWebSocket.last().drop()
      expect(s.state).toBe('reconnecting')
      let waited = 0
      while (FakeWebSocket.all.length === before) {
        await vi.advanceTimersByTimeAsync(10)
        waited += 10
      }
      delays.push(waited)
    }
    // 3/4 of 400, 800, 1600, 3200, then capped at 3200.
    expect(delays).toEqual([300, 600, 1200, 2400, 2400])
  })

  it('fails requests in flight, and sends queued ones after the session is restored', async () => {
    const s = make()
    const ws1 = await ready(s)
    const calls: string[] = []
    s.onRestore(async (first) => {
      calls.push(first ? 'login(first)' : 'login(again)')
      const r = await s.request('login', { token: 't' }, { early: true })
      calls.push(`logged in ${r}`)
    })
    const inFlight = s.request('session.list').catch((e) => e)
    ws1.drop()
    expect(await inFlight).toBeInstanceOf(DisconnectedError)

    // Asked while the socket is down: waits for the reconnection and the re-login.
    const queued = s.request('dialog.switch', { dialogId: 'x' })
    await vi.advanceTimersByTimeAsync(400)
    const ws2 = FakeWebSocket.last()
    expect(ws2).not.toBe(ws1)
    ws2.open()
    await vi.advanceTimersByTimeAsync(0)
    expect(s.state).toBe('restoring')
    expect(ws2.sentActions()).toEqual(['login'])
    ws2.reply('login', 'ok')
    await vi.advanceTimersByTimeAsync(0)
    expect(calls).toEqual(['login(again)', 'logged in ok'])
    expect(s.state).toBe('ready')
    expect(ws2.sentActions()).toEqual(['login', 'dialog.switch'])
    ws2.reply('dialog.switch', [])
    await expect(queued).resolves.toEqual([])
  })

  it('runs the restore hooks on the first connection too', async () => {
    const s = make()
    const seen: boolean[] = []
    s.onRestore((first) => {
      seen.push(first)
    })
    await ready(s)
    FakeWebSocket.last().drop()
    await vi.advanceTimersByTimeAsync(400)
    FakeWebSocket.last().open()
    await vi.advanceTimersByTimeAsync(0)
    expect(seen).toEqual([true, false])
  })

  it('pings every 25 s and reconnects when a ping goes unanswered', async () => {
    const s = make()
    const ws = await ready(s)
    await vi.advanceTimersByTimeAsync(25000)
    expect(ws.sentActions()).toEqual(['ping'])
    ws.reply('ping', undefined, 0, 'pong')
    await vi.advanceTimersByTimeAsync(25000)
    expect(ws.sentActions()).toEqual(['ping', 'ping'])
    await vi.advanceTimersByTimeAsync(10000)
    expect(s.state).toBe('reconnecting')
  })

  it('stays closed after close()', async () => {
    const s = make()
    await ready(s)
    s.close()
    await vi.advanceTimersByTimeAsync(10000)
    expect(FakeWebSocket.all).toHaveLength(1)
    await expect(s.request('session.list')).rejects.toBeInstanceOf(DisconnectedError)
  })
})
