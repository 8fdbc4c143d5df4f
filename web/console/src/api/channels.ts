// Channels: the entrances for visitors, their widget's look and texts.
import { socket } from '@/net'
import type { ChannelInfo, Resource } from './types'

export const PriorityRobot = 1
export const PriorityCustomer = 2

// The widget's appearance as the channel stores it.
export interface ChannelUI {
  b: string
  p: string
  s: 'l' | 'c' | 'r'
  t: number
  w: string
  view: 'pc' | 'h5'
  theme: string
  topBar: boolean
  visible: boolean
  minimize: boolean
  targetId: string
  darkModel: boolean
  responsive: boolean
}

export type ChannelI18N = Record<string, string>

// A channel as the server lists it: the row with its icon.
export interface Channel extends ChannelInfo {
  channelId?: number
  sid?: string
  name?: string
  introduce?: string
  iconRid?: number
  priority?: number
  managerId?: number
  customers?: string[] | null
  uiConfig?: Partial<ChannelUI> | null
  i18nConfig?: ChannelI18N | null
  icon?: Resource | null
}

// What "channel.update" stores: the channel's keys, without the joined icon.
// Without `uiConfig` or `i18nConfig` the server stores the defaults (also over stored ones).
export interface ChannelSave {
  channelId?: number
  sid?: string
  name: string
  introduce?: string
  iconRid: number
  priority: number
  managerId?: number
  customers?: string[]
  uiConfig?: ChannelUI
  i18nConfig?: ChannelI18N
}

export interface ChannelPage {
  rows: Channel[] | null
  p: number
  limit: number
  count: number
}

export const channelsApi = {
  list: () => socket.request<Channel[] | null>('channel.list'),
  page: (p: number, limit: number) => socket.request<ChannelPage>('channel.pageList', { p, limit }),
  update: (c: ChannelSave) => socket.request<null>('channel.update', c),
  remove: (channelId: number) => socket.request<null>('channel.delete', { channelId }),
}

// The page a visitor of the channel opens (the widget's entry page).
export function widgetLink(sid: string, origin = location.origin): string {
  return `${origin}/client/entry.html?id=${encodeURIComponent(sid)}`
}
