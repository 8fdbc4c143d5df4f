// Tickets: the lists by key, creating one, and the events that move it.
import { socket } from '@/net'
import type { Page } from './types'
import type { User } from './users'

export interface Ticket {
  ticketId?: number
  ticketTitle: string
  ticketStatus?: number
  processStatus?: number
  createUid?: number
  source?: number
  sourceData?: string
  ticketData?: string
  relationType?: number
  relationData?: unknown
  assignUid?: number
  assignRole?: string
  acceptUid?: number
  acceptedAt?: number
  deadline: number
  createdYmd?: number
  createdAt?: number
  lastRid?: number
  // the creator's user row
  nickname?: string
  avatar?: { path?: string } | null
}

export interface TicketEvent {
  ticketEventId?: number
  ticketId: number
  eventType: number
  eventData?: string
  processUid?: number
  processAt?: number
  nickname?: string
  avatar?: { path?: string } | null
}

export const TicketSourceCustomer = 2
export const TicketStatusOpen = 1
export const TicketStatusClose = 2

export const Ev = {
  create: 10,
  accept: 11,
  close: 16,
  reopen: 17,
  assignRole: 20,
  assignUid: 21,
  unprocessed: 30,
  finished: 31,
  noProcess: 32,
  reply: 40,
} as const

export const eventLabel = (t: number): string =>
  ({
    10: '创建工单',
    11: '接受工单',
    16: '关闭工单',
    17: '重新打开',
    20: '指派给角色',
    21: '指派给客服',
    30: '设为未处理',
    31: '处理完成',
    32: '无需处理',
    40: '回复',
  } as Record<number, string>)[t] ?? `事件 ${t}`

export const processLabel = (s?: number) => (s === 1 ? '已处理' : s === 2 ? '无需处理' : '未处理')

// The lists the console offers, by the server's keys.
export const ticketLists = [
  { key: 'waitAssign', label: '待我接受' },
  { key: 'pending', label: '我处理中' },
  { key: 'assignToMe', label: '指派给我' },
  { key: 'myCreate', label: '我创建的' },
  { key: '#noAccept', label: '无人接受' },
  { key: '#deadlineExpire', label: '已超期' },
  { key: 'completed', label: '我已完成' },
  { key: 'solution', label: '我无需处理' },
  { key: '#statusOpen', label: '全部未关闭' },
  { key: 'all', label: '全部工单' },
] as const

export const ticketsApi = {
  list: (key: string, p: number, limit: number, val?: number) =>
    socket.request<Page<Ticket> & { exd?: User[] | null }>('ticket.findByKey', { key, val, p, limit }),
  save: (t: Ticket) => socket.request<number>('ticket.save', t),
  addEvent: (e: TicketEvent) =>
    socket.request<{ ticketEventId: number; ticketChangeData: { name?: string; value?: unknown }[] | null }>('ticket.addEvent', e),
  events: (ticketId: number, p: number, limit: number) =>
    socket.request<Page<TicketEvent> & { exd?: User[] | null }>('ticket.eventData', { ticketId, p, limit }),
}
