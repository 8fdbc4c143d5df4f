// Installation: the status of the system and the wizard's steps.
import { socket } from '@/net'
import type { AppRecord } from './types'

export interface SystemStatus {
  sid: string
  status: number
  installed: boolean
}

export interface InstallInfo {
  canIUseMySQL: boolean
  canIUseRedis: boolean
  config: Record<string, any>
}

export const installApi = {
  status: () => socket.request<SystemStatus>('systems.status', undefined, { early: true }),
  check: (code: string) => socket.request<InstallInfo>('install', { code }),
  mysqlCheck: (code: string, config: Record<string, unknown>) =>
    socket.request<string>('install.mySQLCheck', { code, config }, { timeout: 30000 }),
  redisCheck: (code: string, config: Record<string, unknown>) =>
    socket.request<string>('install.redisCheck', { code, config }, { timeout: 30000 }),
  saveApps: (code: string, apps: AppRecord[]) => socket.request<string>('install.saveApps', { code, apps }),
  saveSuperAdmin: (code: string, superAdmin: string, password: string) =>
    socket.request<string>('install.saveSuperAdmin', { code, superAdmin, password }),
}
