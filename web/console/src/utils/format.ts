// Small display helpers.
import type { ClientInfo, Msg, SimpleInfo } from '@/api/types'

export function visitorName(d: Pick<SimpleInfo, 'startUser' | 'visitorId'>): string {
  const u = d.startUser
  const n = u?.user?.nickname || u?.nickname || ''
  // Every visitor is called "访客" until the site names them: the id's tail tells them apart.
  return n && n !== '访客' ? n : `访客 ${d.visitorId.slice(-4)}`
}

export function regionOf(d: SimpleInfo): string {
  return d.visitorRegion?.area || d.startUser?.ipLocation || ''
}

export function senderName(c: ClientInfo | undefined): string {
  return c?.user?.nickname || c?.nickname || ''
}

export function preview(m: Msg | null | undefined): string {
  if (!m) return ''
  if (m.code === 'res') return m.resource?.mimeType?.startsWith('image/') ? '[图片]' : '[文件]'
  if (m.code === 'options') return m.content || '[选项]'
  return m.content ?? ''
}

const pad = (n: number) => String(n).padStart(2, '0')

export function clock(iso: string | number): string {
  const d = new Date(typeof iso === 'number' ? iso * 1000 : iso)
  if (Number.isNaN(d.getTime())) return ''
  const now = new Date()
  const hm = `${pad(d.getHours())}:${pad(d.getMinutes())}`
  if (d.toDateString() === now.toDateString()) return hm
  return `${d.getMonth() + 1}-${d.getDate()} ${hm}`
}

export function dateTime(unix: number): string {
  const d = new Date(unix * 1000)
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`
}

export function duration(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000))
  if (s < 60) return `${s}秒`
  const m = Math.floor(s / 60)
  if (m < 60) return `${m}分${pad(s % 60)}秒`
  const h = Math.floor(m / 60)
  return `${h}小时${pad(m % 60)}分`
}

export function fileSize(n?: number): string {
  if (!n) return ''
  if (n < 1024) return `${n} B`
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`
  return `${(n / 1024 / 1024).toFixed(1)} MB`
}

export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e)
}
