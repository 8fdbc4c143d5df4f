// Pages: installation, login, and the shell with the modules the agent's role grants.
import { createRouter, createWebHashHistory, type RouteRecordRaw } from 'vue-router'
import { watch } from 'vue'
import Login from '@/views/Login.vue'
import { useAuthStore } from '@/stores/auth'
import { useSystemStore } from '@/stores/system'
import { modules } from '@/modules'
import { setPageTitle } from '@/utils/title'

const routes: RouteRecordRaw[] = [
  { path: '/install', name: 'install', component: () => import('@/views/Install.vue'), meta: { title: '安装' } },
  { path: '/login', name: 'login', component: Login, meta: { title: '登录' } },
  {
    path: '/',
    component: () => import('@/views/Shell.vue'),
    meta: { auth: true },
    children: [
      { path: '', name: 'home', component: () => import('@/views/Home.vue') },
      ...modules.map(
        (m): RouteRecordRaw => ({ path: m.path, name: m.appName, component: m.component, meta: { app: m.appName, title: m.name } }),
      ),
      // Every agent's own settings: no application needed.
      { path: 'me', name: 'me', component: () => import('@/views/admin/me/MySettings.vue'), meta: { title: '个人设置' } },
      { path: ':rest(.*)*', name: 'notFound', component: () => import('@/views/NotFound.vue'), meta: { title: '页面不存在' } },
    ],
  },
]

// The server serves only the files of the tree (no fallback page), so the route lives in the hash.
export const router = createRouter({ history: createWebHashHistory(), routes })

// Waits until the first status and login attempt are known.
function booted(): Promise<void> {
  const sys = useSystemStore()
  const auth = useAuthStore()
  if (sys.installed !== null && auth.booted) return Promise.resolve()
  return new Promise((resolve) => {
    const stop = watch(
      () => sys.installed !== null && auth.booted,
      (ok) => {
        if (ok) {
          stop()
          resolve()
        }
      },
    )
  })
}

// The modules the agent may use: those of the login role; the super administrator uses all.
export function grantedModules() {
  const auth = useAuthStore()
  if (auth.user?.isSuperAdmin) return modules
  const apps = new Set(auth.apps)
  return modules.filter((m) => apps.has(m.appName))
}

router.beforeEach(async (to) => {
  await booted()
  const sys = useSystemStore()
  const auth = useAuthStore()
  if (!sys.installed) return to.name === 'install' ? true : { name: 'install' }
  if (to.name === 'install') return { name: auth.loggedIn ? 'home' : 'login' }
  if (to.matched.some((r) => r.meta.auth) && !auth.loggedIn) {
    return to.name === 'login' ? true : { name: 'login', query: to.fullPath !== '/' ? { redirect: to.fullPath } : {} }
  }
  if (to.name === 'login' && auth.loggedIn) return { name: 'home' }
  const app = to.meta.app as string | undefined
  if (app && !grantedModules().some((m) => m.appName === app)) return { name: 'home' }
  return true
})

router.afterEach((to) => setPageTitle((to.meta.title as string | undefined) ?? ''))
