// The application catalogue, which follows the console's module list.
import { socket } from '@/net'
import type { AppRecord } from './types'

export const appsApi = {
  list: () => socket.request<AppRecord[] | null>('app.list'),
  update: (apps: AppRecord[]) => socket.request<null>('app.update', apps),
}
