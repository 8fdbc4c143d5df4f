// Agents' accounts as the console reads them.
import { socket } from '@/net'
import type { Page, Resource } from './types'

export interface ManagerInfo {
  managerId: number
  uid: number
  username: string
  roleId: number
  nickname?: string
  avatarRid?: number
  avatar?: Resource | null
  [k: string]: unknown
}

export const managersApi = {
  byUids: (uids: number[]) => socket.request<Page<ManagerInfo>>('manager.findCustomerByUid', uids.map(String)),
}
