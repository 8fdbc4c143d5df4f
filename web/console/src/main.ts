import { createApp } from 'vue'
import { createPinia } from 'pinia'
import 'element-plus/theme-chalk/base.css'
// Components are imported with their styles where templates use them; the services called from
// code need theirs here.
import 'element-plus/es/components/message/style/css'
import 'element-plus/es/components/message-box/style/css'
import 'element-plus/es/components/loading/style/css'
import './styles.css'
import App from './App.vue'
import { router } from './router'
import { socket } from './net'
import { useSystemStore } from './stores/system'
import { useAuthStore } from './stores/auth'
import { useDialogsStore } from './stores/dialogs'

const app = createApp(App)
const pinia = createPinia()
app.use(pinia)

// Order matters: the status, then the login, then the dialogs are restored after each connection.
useSystemStore().install()
useAuthStore().install()
useDialogsStore().install()

app.use(router)
socket.connect()
app.mount('#app')

// For the browser tests and the benchmark: the stores, reachable from the page.
;(window as unknown as { __kiv: unknown }).__kiv = { socket, pinia }
