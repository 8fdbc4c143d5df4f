// Robots, the events that start their scripts, the scripts, the message templates and the
// knowledge base.
import { socket } from '@/net'
import type { Page, Resource } from './types'

export const RobotStatusDisable = 0
export const RobotStatusEnable = 1
export const EventTypeSys = 1
export const EventTypeUser = 2
export const ScriptMsgTypeLoop = 1
export const ScriptMsgTypeDateRange = 2

export interface Robot {
  robotId: number
  channelIds: string
  language: string
  status: number
  uid: number
  scripts: string
  knowledge?: unknown
  user?: { uid?: number; nickname?: string; avatarRid?: number; gender?: number; avatar?: Resource | null } | null
}

export interface RobotForm {
  robotId?: number
  uid?: number
  nickname: string
  language: string
  avatarRid: number
  channelIds: string
  gender: number
  scripts: string
  knowledge?: unknown
}

export interface RobotEvent {
  eventId?: number
  event: string
  eventName: string
  eventType?: number
  triggerKeywords?: string
  remarks?: string
}

export interface Script {
  scriptId?: number
  bindEventId: number
  data: unknown
  createdAt?: number | null
  updatedAt?: number | null
  event?: RobotEvent | null
}

export interface MsgTemplate {
  msgId?: number
  type: number
  startAt: number
  endAt: number
  content: string
  remark?: string
  resourceId?: number
  createAt?: number
  resource?: Resource | null
}

export const robotsApi = {
  list: () => socket.request<Robot[] | null>('robot.list'),
  save: (r: RobotForm) => socket.request<null>('robot.save', r),
  setStatus: (robotId: number, status: number) => socket.request<null>('robot.changeStatus', { robotId, status }),
  remove: (robotId: number) => socket.request<null>('robot.delete', { robotId }),
  events: () => socket.request<Record<string, RobotEvent> | null>('event.allEvents'),
  saveEvent: (e: RobotEvent) => socket.request<{ eventId: number }>('event.save', e),
  scripts: (p: number, limit: number) =>
    socket.request<{ rows: Script[] | null; p: number; limit: number; count: number }>('script.pageList', { p, limit }),
  script: (scriptId: number) => socket.request<{ script: Script }>('script.detail', { scriptId }),
  saveScript: (s: Script) => socket.request<{ script: Script }>('script.update', s),
  removeScript: (scriptId: number) => socket.request<null>('script.delete', { scriptId }),
  templates: (p: number, limit: number) => socket.request<Page<MsgTemplate>>('scriptMsg.pageList', { p, limit }),
  templatesByIds: (ids: number[]) => socket.request<MsgTemplate[] | null>('scriptMsg.findByIds', ids),
  saveTemplate: (t: MsgTemplate) => socket.request<MsgTemplate>('scriptMsg.save', t),
  removeTemplate: (msgId: number) => socket.request<null>('scriptMsg.delete', { msgId }),
  // Asks the outside answering service to read the knowledge files again.
  reloadKnowledge: () => socket.request<unknown>('knowledge.reload'),
}
