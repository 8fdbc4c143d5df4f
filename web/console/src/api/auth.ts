// Login: the click captcha, password or token login, logout.
import { socket } from '@/net'
import type { LoginRecord } from './types'

export interface CaptchaImages {
  image: string
  thumbImage: string
}

export interface Dot {
  x: number
  y: number
  index: number
}

export const authApi = {
  captcha: () => socket.request<CaptchaImages>('captcha', undefined, { early: true }),
  captchaCheck: (dots: Dot[]) => socket.request<null>('captcha.check', { dots }, { early: true }),
  login: (username: string, password: string, force = false) =>
    socket.request<LoginRecord>('login', { username, password, force }, { early: true }),
  loginByToken: (token: string, force = false) =>
    socket.request<LoginRecord>('login', { token, force }, { early: true }),
  logout: () => socket.request<null>('logout'),
}

// The single-login conflict: the account is logged in on another device.
export const LoginConflict = -1
