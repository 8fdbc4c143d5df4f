// The window title: the page's own name, the number of unread messages in front, and a flashing
// prefix while something new waits and the agent looks at another tab or window.
const product = 'Kiv 客服系统'
let page = ''
let unread = 0
let flashing: ReturnType<typeof setInterval> | null = null
let flashOn = false

function render(): void {
  const base = page ? `${page} - ${product}` : product
  const count = unread > 0 ? `(${unread > 99 ? '99+' : unread}) ` : ''
  document.title = `${flashOn ? '【新消息】' : ''}${count}${base}`
}

export function setPageTitle(t: string): void {
  page = t
  render()
}

export function setUnreadTitle(n: number): void {
  unread = n
  render()
}

// Flashes until the page is looked at again.
export function flashTitle(): void {
  if (typeof document === 'undefined' || (document.visibilityState === 'visible' && document.hasFocus())) return
  if (flashing) return
  flashing = setInterval(() => {
    flashOn = !flashOn
    render()
  }, 1000)
  flashOn = true
  render()
}

function stopFlash(): void {
  if (flashing) clearInterval(flashing)
  flashing = null
  flashOn = false
  render()
}

if (typeof window !== 'undefined') {
  window.addEventListener('focus', stopFlash)
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') stopFlash()
  })
}
