// System settings (super administrator), the status and the peer servers.
import { socket } from '@/net'

export type ConfigTree = Record<string, unknown>

export const systemApi = {
  configs: () => socket.request<ConfigTree>('systems.configs'),
  // Keys are the setting paths ("dialogConfig.sessionExpire"); values as the server expects them.
  update: (changes: Record<string, unknown>) => socket.request<string>('systems.updates', changes),
  peers: () => socket.request<unknown[] | null>('systems.agents'),
}
