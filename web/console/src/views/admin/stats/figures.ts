// The periods and figures the statistics page compares, and the change between two sums.
import type { DayFigures } from '@/api/stats'

export const periods = [
  { key: 'today', label: '今天', before: '昨天' },
  { key: 'yesterday', label: '昨天', before: '前天' },
  { key: 'week', label: '本周', before: '上周' },
  { key: 'lastWeek', label: '上周', before: '上上周' },
  { key: 'month', label: '本月', before: '上月' },
  { key: 'lastMonth', label: '上月', before: '前一个月' },
  { key: 'quarter', label: '本季度', before: '上季度' },
  { key: 'lastQuarter', label: '上季度', before: '前一个季度' },
  { key: 'year', label: '今年', before: '去年' },
  { key: 'lastYear', label: '去年', before: '前年' },
] as const

export const figures: { key: keyof DayFigures; label: string; group: 'service' | 'visit' }[] = [
  { key: 'dialog', label: '会话', group: 'service' },
  { key: 'contact', label: '新增联系人', group: 'service' },
  { key: 'ticket', label: '新建工单', group: 'service' },
  { key: 'ticketFinish', label: '已处理工单', group: 'service' },
  { key: 'ticketNotAccept', label: '未接受工单', group: 'service' },
  { key: 'activities', label: '联系人活动', group: 'service' },
  { key: 'telephoneVisit', label: '电话拜访', group: 'visit' },
  { key: 'msgVisit', label: '消息拜访', group: 'visit' },
  { key: 'emailVisit', label: '邮件拜访', group: 'visit' },
  { key: 'meetVisit', label: '见面拜访', group: 'visit' },
  { key: 'actVisit', label: '其他活动', group: 'visit' },
]

// The change from the earlier sum to this one, as the card shows it.
export function change(now: number, before: number): { text: string; dir: 'up' | 'down' | 'same' } {
  const a = Number(now) || 0
  const b = Number(before) || 0
  if (a === b) return { text: '持平', dir: 'same' }
  if (b === 0) return { text: `+${a}`, dir: 'up' }
  const pct = Math.round(((a - b) / b) * 1000) / 10
  return { text: `${pct > 0 ? '+' : ''}${pct}%`, dir: a > b ? 'up' : 'down' }
}

// The newest samples kept for the live chart, oldest first, without repeats.
export function keepSamples<T extends { timestamp: string }>(list: T[], more: T[], max = 30): T[] {
  const seen = new Set(list.map((s) => s.timestamp))
  const out = [...list, ...more.filter((s) => !seen.has(s.timestamp))]
  out.sort((x, y) => Date.parse(x.timestamp) - Date.parse(y.timestamp))
  return out.slice(-max)
}
