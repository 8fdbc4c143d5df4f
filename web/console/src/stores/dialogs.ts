// The agent's dialogs: the live list kept by the server's pushes, the open dialog's transcript, and
// the messages the agent is sending. After a reconnect both the list and the transcript are read
// again, so nothing said while the socket was down is missing.
import { defineStore } from 'pinia'
import { markRaw } from 'vue'
import { dialogsApi, type DialogRef } from '@/api/dialogs'
import { resourcesApi } from '@/api/resources'
import type { Msg, Resource, SimpleInfo } from '@/api/types'
import { MsgTypeDialog, MsgTypeOp } from '@/api/types'
import { socket } from '@/net'
import { useAuthStore } from './auth'
import { pageHidden } from '@/utils/notify'
import { activityOf, applyUpdate, fromVisitor, lastMsgId, mergeMsg, unreadOf } from './transcript'

export interface Outgoing {
  localId: number
  content: string
  resource?: Resource
  state: 'sending' | 'failed'
  // Written to a connection (not only waiting for one): after a reconnect it may have to go again.
  written?: boolean
  error?: string
  at: number
}

export type DialogEvent =
  | { kind: 'new'; dialog: SimpleInfo }
  | { kind: 'message'; dialog: SimpleInfo; msg: Msg }

let localIds = 0
// Messages pushed while a switch is in flight belong to either dialog: they are held and merged
// with the transcript the switch returns.
let held: Msg[] | null = null

export const useDialogsStore = defineStore('dialogs', {
  state: () => ({
    byId: {} as Record<string, SimpleInfo>,
    loaded: false,
    openId: '',
    open: null as DialogRef | null,
    transcript: [] as Msg[],
    loadingTranscript: false,
    // The open dialog has ended (closed by the agent or expired).
    openEnded: false,
    outgoing: [] as Outgoing[],
    count: 0,
    // Listeners for new dialogs and visitor messages (sound, desktop notification).
    listeners: markRaw(new Set<(e: DialogEvent) => void>()),
  }),
  getters: {
    list(s): SimpleInfo[] {
      return Object.values(s.byId).sort((a, b) => activityOf(b) - activityOf(a))
    },
    unread(s) {
      return (id: string) => (id === s.openId ? 0 : s.byId[id] ? unreadOf(s.byId[id]) : 0)
    },
    totalUnread(s): number {
      let n = 0
      for (const d of Object.values(s.byId)) if (d.dialogId !== s.openId) n += unreadOf(d)
      return n
    },
    current(s): SimpleInfo | null {
      return s.byId[s.openId] ?? null
    },
  },
  actions: {
    install() {
      held = null
      socket.on('session.new', (d) => {
        this.byId[d.dialogId] = d
        this.emit({ kind: 'new', dialog: d })
      })
      socket.on('session.update', (u) => {
        const d = this.byId[u.dialogId]
        if (!d) {
          // A dialog this list does not know (a reassignment): read the list again.
          this.loadList().catch(() => {
            // The next reconnect or update reads it again.
          })
          return
        }
        const next = applyUpdate(d, u)
        if (u.dialogId === this.openId) next.lastReadCounter = next.msgCounter
        this.byId[u.dialogId] = next
        // The open dialog is on screen only while the page is looked at.
        const onScreen = u.dialogId === this.openId && !pageHidden()
        if (!onScreen && u.msg && u.msg.msgId !== d.lastMsg?.msgId && fromVisitor(u.msg, d.visitorId))
          this.emit({ kind: 'message', dialog: next, msg: u.msg })
      })
      socket.on('session.close', (id) => {
        delete this.byId[id]
        if (id === this.openId) this.openEnded = true
      })
      socket.on('dialog.msg', (m) => {
        if (held) {
          held.push(m)
          return
        }
        this.receive(m)
      })
      socket.onLateError((e) => {
        if (e.action === 'dialog.msg' || e.action === 'dialog.resMsg') this.failOutgoing(e.message)
      })
      socket.onRestore(async () => {
        const auth = useAuthStore()
        if (!auth.user) return
        await this.loadList()
        if (this.open) await this.reopen()
      })
    },

    _hold(on: boolean): Msg[] {
      const h = held ?? []
      held = on ? [] : null
      return h
    },

    onEvent(l: (e: DialogEvent) => void) {
      this.listeners.add(l)
      return () => this.listeners.delete(l)
    },

    emit(e: DialogEvent) {
      for (const l of this.listeners) l(e)
    },

    receive(m: Msg) {
      if (!this.openId) return
      if (m.type === MsgTypeOp && m.code === 'closeDialogWindow') this.openEnded = true
      mergeMsg(this.transcript, m)
      this.confirmOwn(m)
    },

    // A message of this agent came back: it is no longer pending.
    confirmOwn(m: Msg) {
      const me = useAuthStore().user?.uniqueId
      if (!me || m.type !== MsgTypeDialog || m.sendClient?.uniqueId !== me) return
      const i = this.outgoing.findIndex((o) =>
        m.code === 'res' ? o.resource?.resourceId === m.resource?.resourceId : !o.resource && o.content === m.content,
      )
      if (i >= 0) this.outgoing.splice(i, 1)
    },

    async loadList() {
      const rows = (await dialogsApi.list()) ?? []
      const next: Record<string, SimpleInfo> = {}
      for (const d of rows) next[d.dialogId] = d
      if (this.openId && next[this.openId]) next[this.openId].lastReadCounter = next[this.openId].msgCounter
      if (this.openId && !next[this.openId]) this.openEnded = true
      this.byId = next
      this.loaded = true
    },

    async refreshCount() {
      this.count = await dialogsApi.count()
    },

    async openDialog(id: string) {
      const d = this.byId[id]
      if (!d) return
      if (id === this.openId && !this.openEnded) return
      this.openId = id
      this.open = { dialogId: d.dialogId, sessionId: d.sessionId }
      this.openEnded = false
      this.transcript = []
      this.outgoing = []
      await this.reopen()
    },

    // Reads the open dialog's whole transcript (after opening it, or after a reconnect).
    async reopen() {
      const ref = this.open
      if (!ref) return
      this.loadingTranscript = true
      this._hold(true)
      let msgs: Msg[] | null
      try {
        msgs = await dialogsApi.open(ref, socket.state === 'restoring')
      } catch (e) {
        this._hold(false)
        this.loadingTranscript = false
        if (this.open === ref) this.openEnded = true
        throw e
      }
      const held = this._hold(false)
      this.loadingTranscript = false
      if (this.open !== ref) return
      const list = (msgs ?? []).slice()
      const last = lastMsgId(list)
      for (const m of held) {
        // Only what the new dialog said after the transcript was taken.
        if (m.sendClient?.forceDialogId && m.sendClient.forceDialogId !== ref.dialogId && m.sendClient.uniqueId !== useAuthStore().user?.uniqueId) continue
        if (m.msgId && m.msgId <= last) continue
        mergeMsg(list, m)
      }
      this.transcript = list
      for (const m of list) this.confirmOwn(m)
      const d = this.byId[ref.dialogId]
      if (d) d.lastReadCounter = d.msgCounter
      // What was being sent when the connection broke and is not in the transcript goes again.
      for (const o of this.outgoing.filter((x) => x.state === 'sending' && x.written)) void this.deliver(o)
    },

    async closeView() {
      this.openId = ''
      this.open = null
      this.transcript = []
      this.outgoing = []
      this.openEnded = false
      try {
        await dialogsApi.leave()
      } catch {
        // Leaving is only a courtesy: the next switch replaces the open dialog anyway.
      }
    },

    async deliver(o: Outgoing) {
      const ref = this.open
      if (!ref) return
      o.state = 'sending'
      o.error = undefined
      o.written = false
      try {
        if (o.resource?.resourceId) await dialogsApi.sendResource(ref, o.resource.resourceId)
        else await dialogsApi.sendText(ref, o.content)
        o.written = true
      } catch (e) {
        const x = this.outgoing.find((y) => y.localId === o.localId)
        if (x) {
          x.state = 'failed'
          x.error = e instanceof Error ? e.message : String(e)
        }
      }
    },

    async sendText(text: string) {
      const content = text.trim()
      if (!content || !this.open) return
      const o: Outgoing = { localId: ++localIds, content, state: 'sending', at: Date.now() }
      this.outgoing.push(o)
      await this.deliver(this.outgoing[this.outgoing.length - 1])
    },

    async sendUpload(kind: 'image' | 'file', name: string, dataUrl: string) {
      if (!this.open) return
      const o: Outgoing = { localId: ++localIds, content: name, state: 'sending', at: Date.now() }
      this.outgoing.push(o)
      const item = this.outgoing[this.outgoing.length - 1]
      try {
        item.resource =
          kind === 'image' ? await resourcesApi.uploadImg(dataUrl, 'dialog') : await resourcesApi.uploadFile(name, dataUrl, 'dialog')
      } catch (e) {
        item.state = 'failed'
        item.error = e instanceof Error ? e.message : String(e)
        return
      }
      await this.deliver(item)
    },

    retry(localId: number) {
      const o = this.outgoing.find((x) => x.localId === localId)
      if (o) void this.deliver(o)
    },

    discard(localId: number) {
      this.outgoing = this.outgoing.filter((x) => x.localId !== localId)
    },

    // A refusal of a sent message (say, "请不要重复发送") arrives after the send resolved.
    failOutgoing(message: string) {
      const o = this.outgoing.find((x) => x.state === 'sending')
      if (o) {
        o.state = 'failed'
        o.error = message
      }
    },

    async assume() {
      if (!this.open) return
      const uid = await dialogsApi.assume(this.open)
      const d = this.byId[this.open.dialogId]
      if (d) d.principalUniqueId = uid
    },

    async close() {
      if (!this.open) return
      await dialogsApi.close(this.open)
    },
  },
})
