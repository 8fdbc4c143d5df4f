// The records the console reads and sends, in the server's JSON form.

export interface Page<T> {
  p: number
  max: number
  limit: number
  count: number
  rows?: T[]
  exd?: unknown
}

export interface Resource {
  resourceId?: number
  scenes?: string
  mimeType?: string
  path?: string
  extData?: { ext?: string; name?: string; size?: number; width?: number; height?: number; oriName?: string } | null
  createdAt?: number
}

// A connection in its JSON form.
export interface ClientInfo {
  user?: UserInfo
  appId?: string
  groupId?: string
  uniqueId?: string
  nickname?: string
  isLogin?: boolean
  forceDialogId?: string
  ipAddress?: string
  ipLocation?: string
  ipHost?: string
  ipPort?: number
  roles?: string[]
  connectionTime?: string
  lastRequestTime?: string
  lastHeartbeatTime?: string
}

export interface UserInfo {
  uniqueId?: string
  businessUid?: string
  groupId?: string
  roles?: string[]
  nickname?: string
  avatar?: { cdn?: string; path?: string; mimeType?: string; scenes?: string } | null
  onlineStatus?: number
  ban?: string
}

export interface MsgOption {
  msg: string
  text: string
  event: string
}

export const MsgTypeDialog = 1
export const MsgTypeSys = 2
export const MsgTypeOp = 3

export interface Msg {
  msgId?: number
  dialogId?: string
  type?: number
  code?: string
  content?: string
  replyEvent?: string
  uniqueId: string
  resource?: Resource
  sendClient?: ClientInfo
  sendAt: string
  options?: MsgOption[]
}

export interface RegionParams {
  ip: string
  code: string
  area: string
}

export interface SessionParams {
  sid: string
  visitorId: string
  view?: string
  uid?: number
  buid?: string
}

export interface ChannelInfo {
  channelId?: number
  sid?: string
  name?: string
  icon?: Resource | null
  [k: string]: unknown
}

export interface SimpleInfo {
  sid: string
  startUser: ClientInfo | null
  isNewSession: boolean
  sessionParams: SessionParams
  visitorRegion: RegionParams
  visitorId: string
  dialogId: string
  sessionId: string
  view: string
  msgCounter: number
  channelInfo: ChannelInfo | null
  lastReadCounter: number
  lastMsg: Msg | null
  ban?: string
  principalUniqueId: string
  createdAt: number
}

export interface SessionUpdate {
  dialogId: string
  msgCounter: number
  principalUniqueId: string
  visitorRegion: RegionParams
  lastReadCounter: number
  msg: Msg | null
}

export interface AppRecord {
  appId?: number
  appName: string
  name: string
  icon: string
  introduce: string
}

export interface RoleRecord {
  roleId?: number
  role?: string
  roleName?: string
  [k: string]: unknown
}

export const UserStatusOnline = 0
export const UserStatusBusy = 1
export const UserStatusLeaving = 2

export interface LoginRecord {
  uid: number
  serverId: string
  uniqueId: string
  username: string
  nickname: string
  isSuperAdmin: boolean
  onlineStatus: number
  group: string
  loginRole: RoleRecord
  token: string
  apps?: AppRecord[]
  roles?: RoleRecord[]
  uiSettings?: Record<string, unknown>
}

export interface DialogRecord {
  dialogRecordID: number
  uid: number
  visitorId: string
  channelId: number
  dialogId: string
  sessionId: string
  answering: number
  robotId: number
  customerUid: number
  customerUser: ClientInfo | null
  startUser: ClientInfo | null
  dialogMsg: Msg[] | null
  visitorView: string
  visitorRegion: RegionParams | null
  businessUid: string
  businessNickname: string
  createdYmd: number
  startAt: number
  endAt: number
  score: number
  channel?: ChannelInfo | null
}
