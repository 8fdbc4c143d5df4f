// Preparing a server through its own actions: installation, the administrator's login through the
// real captcha, agents with the reception role, a channel, and visitors.
import { createHash } from 'node:crypto'
import { WsClient } from './wsclient.mjs'

export const ADMIN = { username: 'admin', password: 'Admin#2026' }

// The console's modules, as the console itself sends them.
export const MODULES = [
  { appName: 'customer', name: '接待工作台', icon: 'ChatDotRound', introduce: '接待访客、处理会话' },
  { appName: 'records', name: '会话记录', icon: 'Document', introduce: '查看历史会话记录' },
]

export const sha1 = (s) => createHash('sha1').update(s).digest('hex')

// Where to click for a captcha whose main image has this data URL: the middle of each box, in order.
export async function captchaClicks(server, image) {
  const key = sha1(image)
  for (let i = 0; i < 50; i++) {
    const list = await (await fetch(`${server.url}/debug/captcha`)).json()
    const hit = list.find((c) => c.image === key)
    if (hit) return hit.boxes.sort((a, b) => a.index - b.index).map((b) => ({ x: b.x + Math.round(b.width / 2), y: b.y - Math.round(b.height / 2), index: b.index }))
    await new Promise((r) => setTimeout(r, 50))
  }
  throw new Error('captcha not found on /debug/captcha')
}

export async function install(server) {
  const ws = await WsClient.open(server.wsUrl)
  const st = await ws.request('systems.status')
  if (st.installed) throw new Error('server already installed')
  let code = ''
  for (let i = 0; i < 50 && !code; i++) {
    code = server.installCode()
    if (!code) await new Promise((r) => setTimeout(r, 50))
  }
  if (!code) throw new Error('no installation code printed')
  await ws.request('install', { code })
  await ws.request('install.saveApps', { code, apps: MODULES })
  await ws.request('install.saveSuperAdmin', { code, superAdmin: ADMIN.username, password: ADMIN.password })
  ws.close()
}

export async function loginWs(server, username, password, force = false) {
  const ws = await WsClient.open(server.wsUrl)
  const cap = await ws.request('captcha')
  const dots = await captchaClicks(server, cap.image)
  await ws.request('captcha.check', { dots })
  ws.me = await ws.request('login', { username, password, force })
  return ws
}

// A 16x16 PNG as a data URL (for avatars and icons).
export const tinyPng =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAADAAAAAwCAIAAADYYG7QAAAAzklEQVR42u3OwWoBAADHYS/j4ODg4OCwww4ODg4ODjtQ+pEoRaIUyUpZslJbohTJSpGmFK0pRaIUaUqRppTaS3iLnf7fE3wGI38mbmauFi5WzjaODxwe2dvZOdg4WbtYuVk8MfMw9TEJ8BViFGEYY5Cgn6KboZPjI0/rhUaJepnaO5Uqb3XKTV7bFDsUeuQ/eR6SHZP+JjUlOSe+JLomsiX8Q/CA/4TvF69BIYUUUkghhRRSSCGFFFJIIYUUUkghhRRSSCGFFFJIIYX+L3QHV1LfREsmRO4AAAAASUVORK5CYII='

let phone = 13900000000
export async function seed(server, { agents = 1 } = {}) {
  const admin = await loginWs(server, ADMIN.username, ADMIN.password)
  await admin.request('app.update', MODULES)
  const apps = await admin.request('app.list')
  const role = await admin.request('role.saveRole', { role: 'reception', roleName: '接待客服' })
  await admin.request('role.saveRoleApps', { roleId: role.roleId, appIds: apps.map((a) => a.appId) })
  const avatar = await admin.request('resource.uploadImg', { data: tinyPng, use: 'avatar' })
  const out = []
  for (let i = 1; i <= agents; i++) {
    const account = {
      username: `agent${i}`,
      password: `Agent#${i}pass`,
      nickname: `客服小${'一二三四五六七八九十'[i - 1] ?? i}`,
      phoneNumber: String(++phone),
      avatarRid: avatar.resourceId,
    }
    await admin.request('account.save', { roleId: role.roleId, account })
    out.push(account)
  }
  const icon = await admin.request('resource.uploadImg', { data: tinyPng, use: 'icon' })
  await admin.request('channel.update', { name: '官网咨询', iconRid: icon.resourceId, priority: 1, managerId: 0 })
  const channels = await admin.request('channel.list')
  admin.close()
  const list = Array.isArray(channels) ? channels : (channels?.rows ?? [])
  return { agents: out, sid: list[0]?.sid ?? list[0]?.channel?.sid, roleId: role.roleId }
}

export class Visitor {
  static async start(server, sid, { visitorId = '', region } = {}) {
    const v = new Visitor()
    v.ws = await WsClient.open(server.wsUrl)
    const r = await v.ws.request('session.start', { sid, visitorId, view: 'pc' })
    v.dialogId = r.dialogId
    v.sessionId = r.sessionId
    v.visitorId = r.dialogId.slice(sid.length + 1)
    if (region) v.ws.send('dialog.event', { dialogId: v.dialogId, sessionId: v.sessionId, event: 'updateRegion', ...region })
    return v
  }

  say(msg) {
    this.ws.send('dialog.msg', { dialogId: this.dialogId, sessionId: this.sessionId, msg, event: '' })
  }

  // The next "dialog.msg" push whose text matches.
  heard(pred, timeout = 10000) {
    return this.ws.waitFor('dialog.msg', (m) => pred(m), timeout)
  }

  close() {
    this.ws.close()
  }
}
