// The agent's dialogs: the list, opening one, sending, taking and closing.
import { socket } from '@/net'
import type { Msg, SimpleInfo } from './types'

export interface DialogRef {
  dialogId: string
  sessionId: string
}

export const dialogsApi = {
  list: () => socket.request<SimpleInfo[] | null>('session.list', undefined, { early: true }),
  count: () => socket.request<number>('session.count'),
  open: (d: DialogRef, early = false) =>
    socket.request<Msg[] | null>('dialog.switch', { dialogId: d.dialogId, sessionId: d.sessionId }, { early }),
  leave: () => socket.request<null>('dialog.switch', {}),
  // A sent message comes back as "dialog.msg"; only a refusal is a reply.
  sendText: (d: DialogRef, msg: string) =>
    socket.request<void>('dialog.msg', { ...d, msg, event: '' }, { errorsOnly: true, timeout: 5000 }),
  sendResource: (d: DialogRef, resourceId: number) =>
    socket.request<void>('dialog.resMsg', { ...d, resourceId }, { errorsOnly: true, timeout: 5000 }),
  assume: (d: DialogRef) => socket.request<string>('dialog.assume', { ...d }),
  close: (d: DialogRef) => socket.request<null>('dialog.close', { ...d }),
}
