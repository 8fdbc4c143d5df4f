// Sound and desktop notifications for new dialogs and messages not on screen.
let audio: AudioContext | null = null

const soundKey = 'kiv.console.sound'

export function soundOn(): boolean {
  try {
    return globalThis.localStorage?.getItem(soundKey) !== 'off'
  } catch {
    return true
  }
}

export function setSound(on: boolean): void {
  try {
    globalThis.localStorage?.setItem(soundKey, on ? 'on' : 'off')
  } catch {
    // Private mode: the choice lasts for this page only.
  }
  if (on) chime()
}

// The agent looks at another tab or window.
export function pageHidden(): boolean {
  return typeof document !== 'undefined' && (document.visibilityState !== 'visible' || !document.hasFocus())
}

// A short two-tone chime made on the spot: no file to load.
export function chime(): void {
  if (!soundOn()) return
  try {
    audio ??= new AudioContext()
    const t = audio.currentTime
    for (const [i, f] of [880, 1320].entries()) {
      const o = audio.createOscillator()
      const g = audio.createGain()
      o.frequency.value = f
      g.gain.setValueAtTime(0.0001, t + i * 0.12)
      g.gain.exponentialRampToValueAtTime(0.2, t + i * 0.12 + 0.02)
      g.gain.exponentialRampToValueAtTime(0.0001, t + i * 0.12 + 0.25)
      o.connect(g).connect(audio.destination)
      o.start(t + i * 0.12)
      o.stop(t + i * 0.12 + 0.3)
    }
  } catch {
    // No audio device or not allowed yet: the notification still shows.
  }
}

export function canNotify(): boolean {
  return typeof Notification !== 'undefined'
}

export function notifyPermission(): NotificationPermission | 'unsupported' {
  return canNotify() ? Notification.permission : 'unsupported'
}

export async function askNotify(): Promise<NotificationPermission | 'unsupported'> {
  if (!canNotify()) return 'unsupported'
  if (Notification.permission === 'default') return Notification.requestPermission()
  return Notification.permission
}

export function desktop(title: string, body: string, tag: string, onClick?: () => void): void {
  if (!canNotify() || Notification.permission !== 'granted') return
  // Only when the agent is looking elsewhere: on screen the list already shows it.
  if (document.visibilityState === 'visible' && document.hasFocus()) return
  try {
    const n = new Notification(title, { body, tag, icon: '/ui/favicon.ico' })
    n.onclick = () => {
      window.focus()
      onClick?.()
      n.close()
    }
  } catch {
    // Some browsers allow notifications only from a service worker.
  }
}
