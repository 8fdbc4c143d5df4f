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
  {
    appName: 'users',
    name: '用户与联系人',
    icon: 'Avatar',
    introduce: '用户资料、我的联系人及其拜访记录',
    path: 'users',
    component: () => import('@/views/admin/users/Users.vue'),
  },
  {
    appName: 'tickets',
    name: '工单',
    icon: 'Tickets',
    introduce: '创建、指派、接受和处理工单',
    path: 'tickets',
    component: () => import('@/views/admin/tickets/Tickets.vue'),
  },
  {
    appName: 'stats',
    name: '统计',
    icon: 'DataLine',
    introduce: '业务数据的周期对比与服务器实时状态',
    path: 'stats',
    component: () => import('@/views/admin/stats/Stats.vue'),
  },
  {
    appName: 'robots',
    name: '机器人',
    icon: 'Cpu',
    introduce: '机器人、话术脚本、触发事件与消息模板',
    path: 'admin/robots',
    component: () => import('@/views/admin/robots/Robots.vue'),
    group: '管理',
  },
  {
    appName: 'knowledge',
    name: '知识库',
    icon: 'Collection',
    introduce: '机器人问答所用的知识库文件',
    path: 'admin/knowledge',
    component: () => import('@/views/admin/robots/Knowledge.vue'),
    group: '管理',
  },
  {
    appName: 'channels',
    name: '渠道管理',
    icon: 'Connection',
    introduce: '渠道、接待客服、挂件外观与嵌入',
    path: 'admin/channels',
    component: () => import('@/views/admin/channels/Channels.vue'),
    group: '管理',
  },
  {
    appName: 'agents',
    name: '客服与角色',
    icon: 'User',
    introduce: '客服账号、角色及其应用权限',
    path: 'admin/agents',
    component: () => import('@/views/admin/agents/Agents.vue'),
    group: '管理',
  },
  {
    appName: 'system',
    name: '系统设置',
    icon: 'Setting',
    introduce: '系统配置、在线连接与系统状态',
    path: 'admin/system',
    component: () => import('@/views/admin/system/System.vue'),
    group: '管理',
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
