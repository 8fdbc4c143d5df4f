// The administration pages as the super administrator works them.
import { KivServer } from './server.mjs'
import { ADMIN, install, loginWs, seed } from './setup.mjs'
export { ADMIN }
import { axe, login, newPage, shot } from './browser.mjs'

// A fresh server with one reception role, agents and a channel, and the super administrator's page.
export async function adminSession(browser, { agents = 1, path = '/' } = {}) {
  const server = new KivServer()
  await server.start()
  await install(server)
  const env = await seed(server, { agents })
  const page = await newPage(browser, server)
  await login(page, server, ADMIN.username, ADMIN.password)
  await page.getByRole('navigation', { name: '应用导航' }).waitFor()
  if (path !== '/') await page.goto(`/ui/#${path}`)
  return { server, env, page }
}

// The server's state as a plain client sees it, for checking what the page stored: through a
// seeded agent, since the administrator's own second login would end the page's session.
export async function asAgent(server, agent, fn) {
  const ws = await loginWs(server, agent.username, agent.password)
  try {
    return await fn(ws)
  } finally {
    ws.close()
  }
}

// The toast the page shows (the server's words for a refusal).
export async function toast(page, text, timeout = 10000) {
  try {
    await page.locator('.el-message').filter({ hasText: text }).first().waitFor({ timeout })
  } catch {
    const shown = await page.locator('.el-message').allTextContents()
    throw new Error(`no message "${text}"; shown: ${JSON.stringify(shown)}`)
  }
}

// Picks an option of an Element Plus select found by its accessible name.
export async function choose(page, label, option) {
  const box = page.getByRole('combobox', { name: label }).first()
  await page.locator('.el-select').filter({ has: box }).first().click()
  // The select's own list (its aria-controls), not another select's list that is still fading out.
  const list = page.locator(`[id="${await box.getAttribute('aria-controls')}"]`)
  await list.locator('.el-select-dropdown__item').filter({ hasText: option }).first().click()
}

export async function confirmBox(page, button) {
  const box = page.locator('.el-message-box')
  await box.waitFor()
  await box.getByRole('button', { name: button, exact: true }).last().click()
  await box.waitFor({ state: 'detached' })
}

export { shot }

// An input's value once it is `want` (a form filled from the server lands a moment after it shows),
// or what it holds when the time is up.
export async function valueOf(locator, want, timeout = 10000) {
  const until = Date.now() + timeout
  let v = await locator.inputValue()
  while (v !== want && Date.now() < until) {
    await new Promise((r) => setTimeout(r, 50))
    v = await locator.inputValue()
  }
  return v
}

// axe-core once the passing messages are gone (they fade in and out, which axe reads as low contrast).
export async function axeSettled(page) {
  await page.locator('.el-message').first().waitFor({ state: 'detached', timeout: 15000 }).catch(() => {})
  await page.waitForTimeout(300)
  return axe(page)
}
