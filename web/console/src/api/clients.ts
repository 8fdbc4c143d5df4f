// Connections: the agent's own status and visitor bans.
import { socket } from '@/net'
import type { ClientInfo } from './types'

export const clientsApi = {
  // Every admitted connection of this server.
  list: () => socket.request<ClientInfo[] | null>('clients.list'),
  changeStatus: (status: number) => socket.request<{ status: number }>('clients.changeStatus', { status }),
  ban: (uniqueId: string, banMinute: number) => socket.request<string | null>('clients.ban', { uniqueId, banMinute }),
  banInfo: (uniqueId: string) => socket.request<string | null>('clients.banInfo', { uniqueId }),
  subscribe: (topics: string[]) => socket.request<string>('subscriber', { topic: topics.join(',') }),
}
