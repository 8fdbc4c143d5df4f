// Live ticket notices on every page: a ticket assigned to me ("ticket.assignToMe") and a new
// unassigned ticket ("newTicket", a topic the console subscribes to again after each reconnection).
import { onBeforeUnmount, ref } from 'vue'
import { ElNotification } from 'element-plus'
import 'element-plus/es/components/notification/style/css'
import { socket } from '@/net'
import { clientsApi } from '@/api/clients'
import { onReconnected } from '../shared'

// Bumped on every notice: open ticket lists read it to load again.
export const ticketsChanged = ref(0)

export function useTicketNotices(granted: () => boolean, open: (ticketId: number) => void) {
  const subscribe = () => {
    if (granted()) clientsApi.subscribe(['newTicket']).catch(() => {})
  }
  subscribe()
  onReconnected(subscribe)
  const notify = (title: string, message: string, id: number) => {
    ticketsChanged.value++
    const n = ElNotification({
      title,
      message,
      type: 'info',
      duration: 8000,
      onClick: () => {
        n.close()
        open(id)
      },
    })
  }
  const offAssign = socket.on('ticket.assignToMe', (d) => {
    if (granted() && d?.ticket) notify('有工单指派给您', `工单 #${d.ticket}，点击查看`, d.ticket)
  })
  const offNew = socket.on('subscriber', (d) => {
    if (!granted() || !d || typeof d !== 'object' || d.topicId !== 'newTicket') return
    const t = (d.message ?? {}) as { ticketId?: number; ticketTitle?: string }
    if (t.ticketId) notify('新工单待接受', t.ticketTitle || `工单 #${t.ticketId}`, t.ticketId)
  })
  onBeforeUnmount(() => {
    offAssign()
    offNew()
  })
}
