// Pushes the server sends on its own, by action name, with the type of their data.
import type { Msg, SessionUpdate, SimpleInfo } from '@/api/types'

export interface PushMap {
  'session.new': SimpleInfo
  'session.update': SessionUpdate
  'session.close': string
  'dialog.msg': Msg
  'sys.error': unknown
  'sys.ban': string | null
  subscriber: { message: unknown; topicId: string }
  'sys.requestLimit': unknown
  // A ticket was assigned to this agent.
  'ticket.assignToMe': { ticket: number }
}
