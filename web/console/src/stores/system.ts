// Whether the server is installed, and the state of the connection for the banner.
import { defineStore } from 'pinia'
import { installApi } from '@/api/install'
import { socket, type SocketState } from '@/net'

export const useSystemStore = defineStore('system', {
  state: () => ({
    installed: null as boolean | null,
    sid: '',
    socketState: 'idle' as SocketState,
    // The connection was lost at least once since it was last ready.
    wasReady: false,
  }),
  getters: {
    reconnecting: (s) => s.wasReady && s.socketState !== 'ready',
  },
  actions: {
    install() {
      socket.onState((st) => {
        this.socketState = st
        if (st === 'ready') this.wasReady = true
      })
      // Registered before the login's hook: the status decides which page the console shows.
      socket.onRestore(async () => {
        await this.loadStatus()
      })
    },
    async loadStatus() {
      const s = await installApi.status()
      this.installed = s.installed
      this.sid = s.sid
    },
  },
})
