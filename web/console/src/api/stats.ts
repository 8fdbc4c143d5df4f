// Statistics: the daily business figures of a period beside the period before, and the server's
// live samples.
import { socket } from '@/net'
import type { ClientInfo } from './types'

export interface DayFigures {
  dialog: number
  contact: number
  ticket: number
  ticketFinish: number
  ticketNotAccept: number
  activities: number
  telephoneVisit: number
  msgVisit: number
  emailVisit: number
  meetVisit: number
  actVisit: number
}

export interface StatData {
  main: Partial<DayFigures>
  contrast: Partial<DayFigures>
}

// One sample of the server's health, taken every 15 seconds.
export interface Sample {
  timestamp: string
  svrCPUUsage: number
  svrMemoryPct: number
  loadAverage: number[]
  CPUUsage: number
  memoryUsage: number
  memoryUsagePct: number
  threadCount: number
  goroutines: number
  heapAlloc: number
  heapInuse: number
  loginCount: number
  guestCount: number
  connections: number
  sentRate: number
  recvRate: number
}

export const statsApi = {
  period: (key: string) => socket.request<{ clients: ClientInfo[] | null; stats: StatData }>('sysStats', { key }),
  // The stored samples; later ones arrive as "subscriber" pushes on the topic "sys:status".
  samples: () => socket.request<Sample[] | null>('sys:status'),
}
