// Users (visitors who left contact data) and the agent's own contacts with their activities.
import { socket } from '@/net'
import type { Page, Resource } from './types'
import type { Channel } from './channels'

export interface User {
  uid?: number
  scope?: number
  businessUid?: string
  nickname?: string
  realName?: string
  phoneNumber?: string
  email?: string
  qq?: string
  wx?: string
  avatarRid?: number
  gender?: number
  channelId?: number
  remarks?: string
  createdAt?: number
  avatar?: Resource | null
  channel?: Channel | null
}

export interface Contact {
  contactId?: number
  contactUid?: number
  createUid?: number
  ownUid?: number
  isFollow?: number
  isPolicymakers?: number
  positions?: string
  contactAddress?: string
  nextContactTime?: number
  lastAid?: number
  createdAt?: number
}

export interface ContactItem {
  uid: number
  nickname: string
  isColleague: boolean
  phoneNumber: string
  email: string
  qq: string
  wx: string
  contact?: Contact | null
  avatar?: Resource | null
}

export interface Activity {
  activityId?: number
  contactId: number
  activityType: number
  activityData?: Record<string, unknown> | null
  createUid?: number
  createdAt?: number
}

export const ContactsWasFollow = 1
export const ContactsUnFollow = 2
export const ContactsWasPolicymakers = 1
export const ContactsNotPolicymakers = 2

export const ActivityTypeCreate = 10
export const ActivityTypeTransform = 12
export const ActivityTypeEdit = 15

// The activities an agent records by hand.
export const visitTypes = [
  { value: 20, label: '电话拜访' },
  { value: 21, label: '邮件拜访' },
  { value: 22, label: '消息拜访' },
  { value: 23, label: '见面拜访' },
  { value: 30, label: '其他活动' },
]

export const activityLabel = (t: number): string =>
  ({ 10: '创建联系人', 12: '转交', 15: '编辑资料' } as Record<number, string>)[t] ?? visitTypes.find((v) => v.value === t)?.label ?? `活动 ${t}`

export type ContactListKey = 'search' | 'customer' | 'important' | 'tobeContacted' | 'colleague'

export const usersApi = {
  list: (p: number, limit: number, keywords: string) =>
    socket.request<{ channels: Channel[] | null; rows: User[] | null; p: number; limit: number; count: number }>('user.list', { p, limit, keywords }),
  info: (uid: number) => socket.request<User>('user.info', { uid }),
  update: (u: User) => socket.request<null>('user.update', u),
  remove: (uid: number) => socket.request<null>('user.delete', { uid }),
}

export const contactsApi = {
  list: (key: ContactListKey, keywords: string, p: number, limit: number) =>
    socket.request<Page<ContactItem> & { exd?: User[] | null }>('contact.findContactList', { key, keywords, p, limit }),
  info: (contactUid: number) =>
    socket.request<{ contact: Contact; relationUsers: User[] | null } | null>('contact.getInfo', { contactUid }),
  save: (contact: Contact, user: User) => socket.request<{ user: User; contact: Contact }>('contact.saveContact', { contact, user }),
  update: (contactId: number, activityType: number, data: Record<string, unknown>) =>
    socket.request<null>('contact.update', { contactId, activityType, data }),
  remove: (contactId: number) => socket.request<null>('contact.delete', { contactId }),
  activities: (contactId: number, p: number, limit: number) =>
    socket.request<Page<Activity> & { exd?: User[] | null }>('cActivity.pageList', { contactId, p, limit }),
  addActivity: (a: Activity, nextContactTime: number) =>
    socket.request<{ activityId: number }>('cActivity.addActivity', { ...a, nextContactTime }),
}
