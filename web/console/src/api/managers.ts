// Agents: their accounts, their roles, and the agent's own default role and preferences.
import { socket } from '@/net'
import type { Page, Resource, RoleRecord } from './types'

// An agent's account with its user row and avatar.
export interface ManagerInfo {
  managerId: number
  uid: number
  username: string
  roleId: number
  nickname?: string
  phoneNumber?: string
  email?: string
  realName?: string
  gender?: number
  avatarRid?: number
  avatar?: Resource | null
  createdAt?: number
}

// The account form: a new agent needs a password; an existing one keeps it when left empty.
export interface AccountForm {
  uid?: number
  username: string
  password?: string
  nickname: string
  phoneNumber: string
  avatarRid: number
  gender?: number
  realName?: string
  email?: string
}

export type Role = RoleRecord

export interface UiSettings {
  stats?: string[]
  menuFold?: boolean
  layout?: string
  latestApp?: string
}

export interface SelectOption {
  label: string
  value: number
}

export const managersApi = {
  // `exd` of the page lists the uids holding `roleId`.
  search: (keywords: string, p: number, limit: number, roleId = 0) =>
    socket.request<Page<ManagerInfo> & { exd?: number[] | null }>('manager.search', { keywords, roleId, p, limit }),
  // The agents whose default role receives visitors.
  customers: (p: number, limit: number) => socket.request<Page<ManagerInfo>>('manager.customerList', { p, limit }),
  byUids: (uids: number[]) => socket.request<Page<ManagerInfo>>('manager.findCustomerByUid', uids.map(String)),
  save: (roleId: number, account: AccountForm) => socket.request<null>('account.save', { roleId, account }),
  remove: (managerId: number) => socket.request<null>('account.delete', { managerId }),
  roles: () => socket.request<RoleRecord[] | null>('manager.roles'),
  roleOptions: (role: string) => socket.request<SelectOption[] | null>('manager.roleUsersSelectOptions', { role }),
  updateUi: (s: UiSettings) => socket.request<UiSettings>('ui.update', s),
}
