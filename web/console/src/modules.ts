// The console's modules: one row each. The table is the navigation (in this order), the routes
// below the shell, and the application catalogue: it is saved at installation and sent again when
// the super administrator logs in, and roles grant these applications to agents.
//
// A new page is one row here: its application key, name, icon, introduction, path and component.
// Rows with the same `group` are shown together under that name in the navigation.
import type { Component } from 'vue'
import type { AppRecord } from '@/api/types'

export interface ConsoleModule extends AppRecord {
  path: string // below the shell, without the leading slash
  component: () => Promise<Component | { default: Component }>
  group?: string // a navigation menu holding this module with the others of the same group
}

export const modules: ConsoleModule[] = [
  {
    appName: 'customer',
    name: '接待工作台',
    icon: 'ChatDotRound',
    introduce: '接待访客、处理会话',
    path: 'workspace',
    component: () => import('@/views/Workspace.vue'),
  },
  {
    appName: 'records',
    name: '会话记录',
    icon: 'Document',
    introduce: '查看历史会话记录',
    path: 'records',
    component: () => import('@/views/Records.vue'),
  },
]

export const appRecords = (): AppRecord[] =>
  modules.map(({ appName, name, icon, introduce }) => ({ appName, name, icon, introduce }))

// Navigation entries: single modules, and groups in the place of their first module.
export type NavEntry = { kind: 'link'; module: ConsoleModule } | { kind: 'group'; name: string; modules: ConsoleModule[] }

export function navEntries(list: ConsoleModule[]): NavEntry[] {
  const out: NavEntry[] = []
  const groups = new Map<string, ConsoleModule[]>()
  for (const m of list) {
    if (!m.group) {
      out.push({ kind: 'link', module: m })
      continue
    }
    let g = groups.get(m.group)
    if (!g) {
      groups.set(m.group, (g = []))
      out.push({ kind: 'group', name: m.group, modules: g })
    }
    g.push(m)
  }
  return out
}
