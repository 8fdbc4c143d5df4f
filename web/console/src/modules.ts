// The console's modules. The list is the application catalogue: it is saved at installation and
// sent again when the super administrator logs in, and roles grant these applications to agents.
import type { AppRecord } from '@/api/types'
import { adminModules } from '@/views/admin/routes'

export interface ConsoleModule extends AppRecord {
  path: string // where the navigation leads
}

export const modules: ConsoleModule[] = [
  { appName: 'customer', name: '接待工作台', icon: 'ChatDotRound', introduce: '接待访客、处理会话', path: '/workspace' },
  { appName: 'records', name: '会话记录', icon: 'Document', introduce: '查看历史会话记录', path: '/records' },
  ...adminModules,
]

export const appRecords = (): AppRecord[] =>
  modules.map(({ appName, name, icon, introduce }) => ({ appName, name, icon, introduce }))
