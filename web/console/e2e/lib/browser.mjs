// Debian's chromium driven by playwright-core, and the console's pages as a user works them.
import { chromium } from 'playwright-core'
import { readFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { captchaClicks } from './setup.mjs'

const require = createRequire(import.meta.url)
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8')

export function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run', '--autoplay-policy=no-user-gesture-required'],
  })
}

export async function newPage(browser, server) {
  const context = await browser.newContext({ viewport: { width: 1366, height: 800 }, locale: 'zh-CN', baseURL: server.url })
  const page = await context.newPage()
  page.errors = []
  page.on('pageerror', (e) => page.errors.push(String(e)))
  return page
}

export const shotDir = process.env.KIV_SHOTS || '/tmp/kiv-console-shots'

export async function shot(page, name) {
  await page.screenshot({ path: `${shotDir}/${name}.png`, fullPage: false })
}

// Clicks the captcha's characters where they are shown, whatever size the image is shown at.
export async function solveCaptcha(page, server) {
  const img = page.locator('img.main')
  await img.waitFor()
  const src = await img.getAttribute('src')
  const clicks = await captchaClicks(server, src)
  const box = await img.boundingBox()
  const size = await img.evaluate((el) => ({ w: el.naturalWidth, h: el.naturalHeight }))
  // Through the locator, so a click waits while something else (a closing dialog's mask) is on top.
  for (const c of clicks) {
    await img.click({ position: { x: (c.x * box.width) / size.w, y: (c.y * box.height) / size.h } })
  }
}

export async function login(page, server, username, password, { shotName } = {}) {
  await page.goto('/ui/#/login')
  await page.getByLabel('用户名').fill(username)
  await page.getByLabel('密码', { exact: true }).fill(password)
  await solveCaptcha(page, server)
  if (shotName) await shot(page, shotName)
  await page.getByRole('button', { name: '登录' }).click()
}

// axe-core inside the page: the serious and critical violations.
export async function axe(page) {
  // A menu still fading out is drawn half transparent, and its contrast would count: let the
  // finite transitions and animations end first (spinners loop for ever and are left alone).
  await page.waitForFunction(
    () => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity),
    null,
    { timeout: 5000 },
  ).catch(() => {})
  await page.evaluate(axeSource)
  const res = await page.evaluate(async () => {
    // eslint-disable-next-line no-undef
    const r = await axe.run(document, { resultTypes: ['violations'] })
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.slice(0, 3).map((n) => n.target.join(' ')) }))
  })
  return res.filter((v) => v.impact === 'serious' || v.impact === 'critical')
}
