// Channels: the sites and pages visitors come from, each with its widget link.
import { socket } from '@/net'
import type { ChannelInfo } from './types'

export interface ChannelSave {
  channelId?: number
  name: string
  iconRid: number
  priority: number // 1 robot first, 2 agent first
  managerId: number
  [k: string]: unknown
}

export const PriorityRobot = 1
export const PriorityCustomer = 2

export const channelsApi = {
  list: () => socket.request<ChannelInfo[] | null>('channel.list'),
  update: (c: ChannelSave) => socket.request<null>('channel.update', c),
}

// The page a visitor of the channel opens (the widget's entry page).
export function widgetLink(sid: string, origin = location.origin): string {
  return `${origin}/client/entry.html?id=${encodeURIComponent(sid)}`
}
