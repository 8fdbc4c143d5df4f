// The administration pages and the applications that grant them.
import type { RouteRecordRaw } from 'vue-router'
import type { AppRecord } from '@/api/types'

export const adminModules: (AppRecord & { path: string })[] = [
  { appName: 'channels', name: '渠道管理', icon: 'Connection', introduce: '渠道、接待客服、挂件外观与嵌入', path: '/admin/channels' },
  { appName: 'agents', name: '客服与角色', icon: 'User', introduce: '客服账号、角色及其应用权限', path: '/admin/agents' },
  { appName: 'system', name: '系统设置', icon: 'Setting', introduce: '系统配置、在线连接与系统状态', path: '/admin/system' },
]

export const adminRoutes: RouteRecordRaw[] = [
  {
    path: 'admin/channels',
    name: 'channels',
    component: () => import('./channels/Channels.vue'),
    meta: { app: 'channels', title: '渠道管理' },
  },
  {
    path: 'admin/agents',
    name: 'agents',
    component: () => import('./agents/Agents.vue'),
    meta: { app: 'agents', title: '客服与角色' },
  },
  {
    path: 'admin/system',
    name: 'system',
    component: () => import('./system/System.vue'),
    meta: { app: 'system', title: '系统设置' },
  },
  // Every agent's own settings: no application needed.
  { path: 'me', name: 'me', component: () => import('./me/MySettings.vue'), meta: { title: '个人设置' } },
]
