// The channel's widget settings as the editors see them: the stored records completed with the
// defaults the server and widget use, checked before saving, and what the preview frame is given.
import type { ChannelI18N, ChannelUI } from '@/api/channels'
import { defaultI18N as widgetI18N, defaultUI as widgetUI } from '@widget/config'

// The widget's own defaults: one record of them, kept in the widget's source.
export const defaultUI: ChannelUI = { ...widgetUI }

type TextKey = keyof typeof widgetI18N

// The widget's texts in the order the editor lists them, with what each one is for.
const fields: { key: TextKey; label: string; hint?: string }[] = [
  { key: 'title', label: '窗口标题' },
  { key: 'send', label: '发送按钮' },
  { key: 'offline', label: '无客服在线' },
  { key: 'busy', label: '排队等待', hint: '%d 是排在前面的会话数' },
  { key: 'wait', label: '等待客服接入' },
  { key: 'switch', label: '转人工' },
  { key: 'assign', label: '客服接入', hint: '显示在客服昵称和一个空格之后' },
  { key: 'sorry', label: '无法分配客服' },
  { key: 'close', label: '会话即将结束' },
  { key: 'closed', label: '会话已结束' },
  { key: 'newDialog', label: '开启新会话' },
  { key: 'rate', label: '邀请评分' },
  { key: 'rated', label: '评分之后' },
  { key: 'fileTooBig', label: '文件过大' },
  { key: 'fTime', label: '相对时间', hint: '四个词，用英文逗号隔开：刚刚、分钟前、小时前、天前' },
  { key: 'emojiCategoryName', label: '表情分类', hint: '五个分类名，用英文逗号隔开' },
]
export const i18nFields: { key: string; label: string; def: string; hint?: string }[] = fields.map((f) => ({
  ...f,
  def: widgetI18N[f.key],
}))

// The widget's record keeps the stored order of the texts (the server's default record).
export const defaultI18N: ChannelI18N = { ...widgetI18N }
const i18nOrder = Object.keys(widgetI18N)

// The colour themes the widget knows, with their main colour for the editor's swatches.
export const themes: { name: string; label: string; color: string }[] = [
  { name: 'blue', label: '蓝色', color: '#1a5fd0' },
  { name: 'green', label: '绿色', color: '#13773a' },
  { name: 'purple', label: '紫色', color: '#6a3fc6' },
  { name: 'orange', label: '橙色', color: '#b34a00' },
  { name: 'red', label: '红色', color: '#c0262d' },
  { name: 'teal', label: '青色', color: '#0b7285' },
  { name: 'black', label: '黑色', color: '#2b2f36' },
]

const bool = (v: unknown, d: boolean) => (typeof v === 'boolean' ? v : d)
const text = (v: unknown, d: string) => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : d)

// A stored appearance (perhaps partial, perhaps from an older console) completed with the defaults.
export function uiFromStored(stored: unknown): ChannelUI {
  const s = (stored && typeof stored === 'object' ? stored : {}) as Record<string, unknown>
  const side = s.s === 'l' || s.s === 'c' || s.s === 'r' ? s.s : defaultUI.s
  return {
    b: text(s.b, defaultUI.b),
    p: text(s.p, defaultUI.p),
    s: side,
    t: s.t === 1 || s.t === '1' ? 1 : 0,
    w: text(s.w, defaultUI.w),
    view: s.view === 'h5' ? 'h5' : 'pc',
    theme: text(s.theme, defaultUI.theme) || defaultUI.theme,
    topBar: bool(s.topBar, defaultUI.topBar),
    visible: bool(s.visible, defaultUI.visible),
    minimize: bool(s.minimize, defaultUI.minimize),
    targetId: text(s.targetId, ''),
    darkModel: bool(s.darkModel, defaultUI.darkModel),
    responsive: bool(s.responsive, defaultUI.responsive),
  }
}

// Stored texts over the defaults: a channel that lacks a text shows the default for it.
export function i18nFromStored(stored: unknown): ChannelI18N {
  const s = (stored && typeof stored === 'object' ? stored : {}) as Record<string, unknown>
  const out: ChannelI18N = {}
  for (const k of i18nOrder) out[k] = typeof s[k] === 'string' && s[k] !== '' ? (s[k] as string) : defaultI18N[k]
  return out
}

// Texts to store: an emptied field goes back to its default, so the widget never shows a blank.
export function i18nToStore(edited: ChannelI18N): ChannelI18N {
  const out: ChannelI18N = {}
  for (const k of i18nOrder) {
    const v = (edited[k] ?? '').trim()
    out[k] = v || defaultI18N[k]
  }
  return out
}

// A distance or width as the widget reads it: a number with px, vw or %.
const lengthRe = /^\d+(\.\d+)?(px|vw|%)$/

export function normaliseLength(v: string): string {
  const s = v.trim().replace(/\s+/g, '')
  return /^\d+(\.\d+)?$/.test(s) ? `${s}px` : s
}

export interface UIProblem {
  key: keyof ChannelUI
  msg: string
}

// What keeps the appearance from being saved, field by field.
export function checkUI(ui: ChannelUI): UIProblem[] {
  const out: UIProblem[] = []
  const len = (key: 'b' | 'p' | 'w', label: string) => {
    if (!lengthRe.test(normaliseLength(ui[key]))) out.push({ key, msg: `${label}需要是数字加单位 px、vw 或 %，例如 20px` })
  }
  len('b', '底部距离')
  if (ui.s !== 'c') len('p', '边距')
  len('w', '窗口宽度')
  if (ui.t === 1 && !/^[A-Za-z][\w:.-]*$/.test(ui.targetId.trim().replace(/^#/, ''))) {
    out.push({ key: 'targetId', msg: '请填写页面元素的 id（不带 #），例如 contact-us' })
  }
  return out
}

// The appearance as stored: lengths written with their unit, the element id without "#".
export function uiToStore(ui: ChannelUI): ChannelUI {
  return {
    ...ui,
    b: normaliseLength(ui.b),
    p: normaliseLength(ui.p),
    w: normaliseLength(ui.w),
    targetId: ui.targetId.trim().replace(/^#/, ''),
  }
}

// What the preview frame lays over the channel's saved settings: the editor's current values. The
// preview always opens by its floating icon, since the page element `targetId` names is not there.
export function previewOverlay(ui: ChannelUI, i18n: ChannelI18N, name: string) {
  const shown = uiToStore(ui)
  return { ui: { ...shown, t: 0, targetId: '' }, i18n: i18nToStore(i18n), ch: name }
}

// The snippet a site embeds (the chat page's own link is `widgetLink` of the channels API).
export function embedSnippet(origin: string, sid: string): string {
  return `<script async src="${origin}/client/bundle.js?id=${encodeURIComponent(sid)}"></script>`
}
