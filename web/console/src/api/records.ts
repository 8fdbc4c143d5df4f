// Stored dialog records.
import { socket } from '@/net'
import type { ClientInfo, DialogRecord, Msg, Page } from './types'

export interface RecordQuery {
  createdYmd?: number
  uid?: number
  visitorId?: string
  p?: number
  limit?: number
}

export const recordsApi = {
  pageList: (q: RecordQuery) => socket.request<Page<DialogRecord>>('records.pageList', q),
  findRecords: (q: { uid?: number; visitorId?: string; p?: number; limit?: number }) =>
    socket.request<Page<DialogRecord>>('records.findRecords', q),
  findByIds: (ids: number[]) =>
    socket.request<{ user: ClientInfo | null; msgList: Msg[] } | null>('records.findByIds', { ids: ids.join(',') }),
}
