// The logged-in agent: login by password or kept token, re-login after a reconnect, logout, and
// the notice when another device took the account over.
import { defineStore } from 'pinia'
import { authApi, LoginConflict } from '@/api/auth'
import { appsApi } from '@/api/apps'
import { clientsApi } from '@/api/clients'
import { managersApi } from '@/api/managers'
import type { LoginRecord } from '@/api/types'
import { socket, ServerError } from '@/net'
import { appRecords } from '@/modules'

const tokenKey = 'kiv.console.token'

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null
  } catch {
    return null
  }
}

export function keptToken(): string {
  return storage()?.getItem(tokenKey) ?? ''
}

export const useAuthStore = defineStore('auth', {
  state: () => ({
    user: null as LoginRecord | null,
    status: 0,
    // Why the session ended, when the server ended it ("sys.error"): shown on the login page.
    endedReason: '',
    // Whose session the server ended: the login page offers the name again.
    lastUsername: '',
    // The first restore after the page loaded has finished (logged in or not).
    booted: false,
    // The agent's own avatar (not part of the login record).
    avatar: '',
    avatarOf: 0,
  }),
  getters: {
    loggedIn: (s) => !!s.user,
    apps: (s) => s.user?.apps?.map((a) => a.appName) ?? [],
  },
  actions: {
    // Wires the store to the socket; called once at start.
    install() {
      socket.onRestore(async (first) => {
        try {
          // Read each time: the kept token is not reactive state.
          const token = keptToken()
          if (!token) return
          // After a reconnect the server may still hold this console's previous connection.
          await this.loginWithToken(token, !first)
        } finally {
          this.booted = true
        }
      })
      socket.on('sys.error', (_data, env) => {
        this.endSession(env.msg || '已在其他设备登录')
      })
    },

    setUser(u: LoginRecord) {
      this.user = u
      this.status = u.onlineStatus ?? 0
      this.endedReason = ''
      storage()?.setItem(tokenKey, u.token)
    },

    async loginWithToken(token: string, force = false) {
      try {
        this.setUser(await authApi.loginByToken(token, force))
      } catch (e) {
        if (e instanceof ServerError && e.code !== LoginConflict) storage()?.removeItem(tokenKey)
        throw e
      }
      await this.afterLogin()
    },

    async login(username: string, password: string, force = false) {
      this.setUser(await authApi.login(username, password, force))
      await this.afterLogin()
    },

    // The application catalogue follows the console: the super administrator sends its modules.
    async afterLogin() {
      const uid = this.user?.uid
      // Read once per account: a re-login after a reconnect knows it already.
      if (uid && uid !== this.avatarOf) {
        this.avatarOf = uid
        managersApi
          .byUids([uid])
          .then((p) => {
            if (this.user?.uid === uid) this.avatar = p.rows?.[0]?.avatar?.path ?? ''
          })
          .catch(() => {
            // The initial of the name stands in.
          })
      }
      if (this.user?.isSuperAdmin) {
        try {
          await appsApi.update(appRecords())
        } catch {
          // Not fatal: the catalogue is sent again at the next login.
        }
      }
    },

    async setStatus(status: number) {
      const r = await clientsApi.changeStatus(status)
      this.status = r.status
      if (this.user) this.user.onlineStatus = r.status
    },

    async logout() {
      try {
        await authApi.logout()
      } catch {
        // The session ends here whatever the server answered.
      }
      this.clear()
      // The server closes the logged-out connection; a fresh one serves the login page.
      socket.reconnectNow()
    },

    endSession(reason: string) {
      this.lastUsername = this.user?.username ?? ''
      this.clear()
      this.endedReason = reason
    },

    clear() {
      this.user = null
      this.avatar = ''
      this.avatarOf = 0
      storage()?.removeItem(tokenKey)
    },
  },
})
