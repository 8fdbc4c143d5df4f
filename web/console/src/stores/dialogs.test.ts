import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { socket } from '@/net'
import { FakeWebSocket } from '@/test/fakeSocket'
import type { Msg, SimpleInfo } from '@/api/types'
import { useAuthStore } from './auth'
import { useDialogsStore } from './dialogs'
import { mergeMsg, unreadOf } from './transcript'

const me = { uid: 7, uniqueId: '7', username: 'a', nickname: '客服', token: 'tok', onlineStatus: 0, isSuperAdmin: false }

function info(id: string, over: Partial<SimpleInfo> = {}): SimpleInfo {
  return {
    sid: 's',
    startUser: { uniqueId: `v-${id}` },
    isNewSession: true,
    sessionParams: { sid: 's', visitorId: `v-${id}` },
    visitorRegion: { ip: '', code: '', area: '' },
    visitorId: `v-${id}`,
    dialogId: id,
    sessionId: `sess-${id}`,
    view: 'pc',
    msgCounter: 0,
    channelInfo: null,
    lastReadCounter: 0,
    lastMsg: null,
    principalUniqueId: '',
    createdAt: 1767225600,
    ...over,
  }
}

const msg = (msgId: number, content: string, from = 'v-d1', over: Partial<Msg> = {}): Msg => ({
  msgId,
  type: 1,
  content,
  uniqueId: '',
  sendAt: new Date(1767225600000 + msgId * 1000).toISOString(),
  sendClient: { uniqueId: from },
  ...over,
})

let ws: FakeWebSocket
const storage = new Map<string, string>()

async function flush() {
  await vi.advanceTimersByTimeAsync(0)
}

// The stores on the app's one socket, logged in by the kept token on a fake connection.
async function start() {
  setActivePinia(createPinia())
  useAuthStore().install()
  const dialogs = useDialogsStore()
  dialogs.install()
  storage.set('kiv.console.token', 'tok')
  socket.connect()
  ws = FakeWebSocket.last()
  ws.open()
  await flush()
  expect(ws.sent[0]).toEqual({ action: 'login', params: { token: 'tok', force: false } })
  ws.reply('login', me)
  await flush()
  ws.reply('session.list', [info('d1', { msgCounter: 3, lastReadCounter: 1 }), info('d2')])
  await flush()
  return dialogs
}

beforeEach(() => {
  vi.useFakeTimers()
  FakeWebSocket.all = []
  storage.clear()
  vi.stubGlobal('localStorage', {
    getItem: (k: string) => storage.get(k) ?? null,
    setItem: (k: string, v: string) => storage.set(k, v),
    removeItem: (k: string) => storage.delete(k),
  })
  socket.reset()
  socket.configure({ url: 'ws://test/ws', createSocket: (u) => new FakeWebSocket(u) as never, random: () => 0 })
})

afterEach(() => {
  socket.close()
  vi.unstubAllGlobals()
  vi.useRealTimers()
})

describe('dialog list', () => {
  it('follows session.new, session.update and session.close, with unread counts', async () => {
    const d = await start()
    expect(d.list.map((x) => x.dialogId).sort()).toEqual(['d1', 'd2'])
    expect(d.unread('d1')).toBe(2)

    const events: string[] = []
    d.onEvent((e) => events.push(`${e.kind}:${e.dialog.dialogId}`))
    ws.push({ code: 0, action: 'session.new', data: info('d3') })
    expect(d.byId.d3).toBeTruthy()

    const m = msg(4, '在吗', 'v-d3')
    ws.push({ code: 0, action: 'session.update', data: { dialogId: 'd3', msgCounter: 1, principalUniqueId: '', visitorRegion: { ip: '1.1.1.1', code: '', area: '杭州' }, lastReadCounter: 0, msg: m } })
    expect(d.unread('d3')).toBe(1)
    expect(d.byId.d3.lastMsg?.content).toBe('在吗')
    expect(d.byId.d3.visitorRegion.area).toBe('杭州')
    // Newest activity first.
    expect(d.list[0].dialogId).toBe('d3')
    expect(d.totalUnread).toBe(3)
    expect(events).toEqual(['new:d3', 'message:d3'])

    ws.push({ code: 0, action: 'session.close', data: 'd3' })
    expect(d.byId.d3).toBeUndefined()
    expect(d.totalUnread).toBe(2)
  })

  it('reads the list again for an update about an unknown dialog', async () => {
    await start()
    ws.push({ code: 0, action: 'session.update', data: { dialogId: 'zz', msgCounter: 1, principalUniqueId: '', visitorRegion: null, lastReadCounter: 0, msg: null } })
    await flush()
    expect(ws.sentActions().filter((a) => a === 'session.list')).toHaveLength(2)
  })

  it('counts nothing unread in the open dialog', async () => {
    const d = await start()
    const opening = d.openDialog('d1')
    await flush()
    ws.reply('dialog.switch', [msg(1, 'a'), msg(2, 'b'), msg(3, 'c')])
    await opening
    expect(d.unread('d1')).toBe(0)
    const events: string[] = []
    d.onEvent((e) => events.push(`${e.kind}:${e.dialog.dialogId}`))
    ws.push({ code: 0, action: 'session.update', data: { dialogId: 'd1', msgCounter: 4, principalUniqueId: '', visitorRegion: null, lastReadCounter: 3, msg: msg(4, 'd') } })
    expect(d.unread('d1')).toBe(0)
    // On screen: no notice. The agent in another tab: the open dialog's message is announced too.
    expect(events).toEqual([])
    vi.stubGlobal('document', { visibilityState: 'hidden', hasFocus: () => false })
    ws.push({ code: 0, action: 'session.update', data: { dialogId: 'd1', msgCounter: 5, principalUniqueId: '', visitorRegion: null, lastReadCounter: 4, msg: msg(5, 'e') } })
    expect(events).toEqual(['message:d1'])
    d.closeView()
    expect(d.unread('d1')).toBe(0) // the server counted it read when it was delivered
  })
})

describe('transcript', () => {
  it('holds messages pushed during a switch and merges them without duplicates', async () => {
    const d = await start()
    const opening = d.openDialog('d1')
    await flush()
    // Pushed before the switch reply: one also in the transcript, one newer, one from another dialog.
    ws.push({ code: 0, action: 'dialog.msg', data: msg(3, 'c') })
    ws.push({ code: 0, action: 'dialog.msg', data: msg(4, 'd') })
    ws.push({ code: 0, action: 'dialog.msg', data: msg(9, 'other', 'v-d2', { sendClient: { uniqueId: 'v-d2', forceDialogId: 'd2' } }) })
    ws.reply('dialog.switch', [msg(1, 'a'), msg(2, 'b'), msg(3, 'c')])
    await opening
    expect(d.transcript.map((m) => m.content)).toEqual(['a', 'b', 'c', 'd'])
    ws.push({ code: 0, action: 'dialog.msg', data: msg(5, 'e') })
    ws.push({ code: 0, action: 'dialog.msg', data: msg(5, 'e') })
    expect(d.transcript.map((m) => m.content)).toEqual(['a', 'b', 'c', 'd', 'e'])
  })

  it('after a reconnect, logs in again and shows what was said while the socket was down', async () => {
    const d = await start()
    const opening = d.openDialog('d1')
    await flush()
    ws.reply('dialog.switch', [msg(1, 'a')])
    await opening

    // The agent types while the connection is down: the message waits, it is not lost.
    ws.drop()
    const sending = d.sendText('马上为您处理')
    await vi.advanceTimersByTimeAsync(500)
    const ws2 = FakeWebSocket.last()
    expect(ws2).not.toBe(ws)
    ws2.open()
    await flush()
    expect(ws2.sent[0]).toEqual({ action: 'login', params: { token: 'tok', force: true } })
    ws2.reply('login', me)
    await flush()
    ws2.reply('session.list', [info('d1', { msgCounter: 3, lastReadCounter: 1 }), info('d2')])
    await flush()
    expect(ws2.sentActions()).toEqual(['login', 'session.list', 'dialog.switch'])
    ws2.reply('dialog.switch', [msg(1, 'a'), msg(2, '有人吗'), msg(3, '我等着')])
    await flush()
    await sending
    expect(d.transcript.map((m) => m.content)).toEqual(['a', '有人吗', '我等着'])
    expect(ws2.sentActions()).toEqual(['login', 'session.list', 'dialog.switch', 'dialog.msg'])
    expect(d.outgoing.map((o) => o.state)).toEqual(['sending'])
    ws2.push({ code: 0, action: 'dialog.msg', data: msg(4, '马上为您处理', '7') })
    expect(d.outgoing).toEqual([])
    expect(d.unread('d1')).toBe(0)
  })

  it('sends again what was written just before the connection broke and never arrived', async () => {
    const d = await start()
    const opening = d.openDialog('d1')
    await flush()
    ws.reply('dialog.switch', [msg(1, 'a')])
    await opening
    await d.sendText('第一条')
    await d.sendText('第二条')
    ws.drop()
    await vi.advanceTimersByTimeAsync(500)
    const ws2 = FakeWebSocket.last()
    ws2.open()
    await flush()
    ws2.reply('login', me)
    await flush()
    ws2.reply('session.list', [info('d1')])
    await flush()
    // The server got the first one before the break, not the second.
    ws2.reply('dialog.switch', [msg(1, 'a'), msg(2, '第一条', '7')])
    await flush()
    expect(ws2.sent.filter((f) => f.action === 'dialog.msg').map((f) => f.params.msg)).toEqual(['第二条'])
    expect(d.outgoing.map((o) => o.content)).toEqual(['第二条'])
  })

  it("marks a refused message failed with the server's words", async () => {
    const d = await start()
    const opening = d.openDialog('d1')
    await flush()
    ws.reply('dialog.switch', [])
    await opening
    await d.sendText('hi')
    ws.reply('dialog.msg', undefined, 4, '请不要重复发送')
    expect(d.outgoing).toMatchObject([{ state: 'failed', error: '请不要重复发送' }])
  })

  it('ends the open dialog when the server closes it', async () => {
    const d = await start()
    const opening = d.openDialog('d1')
    await flush()
    ws.reply('dialog.switch', [])
    await opening
    ws.push({ code: 0, action: 'session.close', data: 'd1' })
    expect(d.openEnded).toBe(true)
  })
})

describe('helpers', () => {
  it('unread never goes below zero', () => {
    expect(unreadOf({ msgCounter: 2, lastReadCounter: 5 })).toBe(0)
  })

  it('a message with a replacement key replaces the earlier one', () => {
    const list: Msg[] = [msg(1, 'a'), { ...msg(2, '排队中，前面还有 3 人'), type: 2, uniqueId: 'waitQueue' }]
    expect(mergeMsg(list, { ...msg(3, '排队中，前面还有 2 人'), type: 2, uniqueId: 'waitQueue' })).toBe('replaced')
    expect(list.map((m) => m.content)).toEqual(['a', '排队中，前面还有 2 人'])
    expect(mergeMsg(list, { type: 3, code: 'update', uniqueId: '', sendAt: '' })).toBe('ignored')
  })
})
