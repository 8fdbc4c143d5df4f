// Pure helpers over the dialog list and the open transcript, shared by the store and its tests.
import type { Msg, SessionUpdate, SimpleInfo } from '@/api/types'
import { MsgTypeDialog, MsgTypeOp } from '@/api/types'

export function unreadOf(d: Pick<SimpleInfo, 'msgCounter' | 'lastReadCounter'>): number {
  return Math.max(0, (d.msgCounter ?? 0) - (d.lastReadCounter ?? 0))
}

// The time a dialog last moved, for ordering the list (newest first).
export function activityOf(d: SimpleInfo): number {
  const t = d.lastMsg?.sendAt ? Date.parse(d.lastMsg.sendAt) : NaN
  return Number.isFinite(t) ? t : d.createdAt * 1000
}

export function applyUpdate(d: SimpleInfo, u: SessionUpdate): SimpleInfo {
  return {
    ...d,
    msgCounter: u.msgCounter,
    principalUniqueId: u.principalUniqueId,
    visitorRegion: u.visitorRegion ?? d.visitorRegion,
    lastReadCounter: u.lastReadCounter,
    lastMsg: u.msg ?? d.lastMsg,
  }
}

// Whether a message was said by the visitor of the dialog.
export function fromVisitor(m: Msg | null | undefined, visitorId: string): boolean {
  return !!m && m.type === MsgTypeDialog && m.sendClient?.uniqueId === visitorId
}

export type MergeOutcome = 'added' | 'replaced' | 'duplicate' | 'ignored'

// Adds a pushed message to a transcript in place. Messages with a number are kept once; a message
// carrying a replacement key replaces the text of the earlier one with that key (the waiting tip).
export function mergeMsg(list: Msg[], m: Msg): MergeOutcome {
  // Refresh pings of the dialog carry nothing to show.
  if (m.type === MsgTypeOp && m.code === 'update') return 'ignored'
  if (m.uniqueId) {
    const i = list.findIndex((x) => x.uniqueId === m.uniqueId)
    if (i >= 0) {
      list[i] = { ...list[i], ...m }
      return 'replaced'
    }
  }
  if (m.msgId) {
    // Usually the newest: look from the end.
    for (let i = list.length - 1; i >= 0; i--) {
      const id = list[i].msgId ?? 0
      if (id === m.msgId) return 'duplicate'
      if (id && id < m.msgId) {
        list.splice(i + 1, 0, m)
        return 'added'
      }
    }
    list.unshift(m)
    return 'added'
  }
  list.push(m)
  return 'added'
}

export function lastMsgId(list: Msg[]): number {
  for (let i = list.length - 1; i >= 0; i--) if (list[i].msgId) return list[i].msgId!
  return 0
}
