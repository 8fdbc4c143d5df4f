// Logging in: the captcha's refusal, two agents side by side, and the same agent forcing the login
// on a second device, which tells the first why it was logged out.
import { KivServer } from '../lib/server.mjs'
import { install, seed, Visitor } from '../lib/setup.mjs'
import { axe, login, newPage, shot, solveCaptcha } from '../lib/browser.mjs'
import { eq } from '../lib/assert.mjs'

test('login: wrong clicks and a wrong password are refused in the server words', async ({ browser }) => {
  const server = new KivServer()
  await server.start()
  try {
    await install(server)
    const env = await seed(server)
    const page = await newPage(browser, server)
    await page.goto('/ui/')
    await page.getByLabel('用户名').waitFor()
    eq(await axe(page), [], 'serious or critical accessibility violations on the login page')

    // Clicks in the corner hit nothing.
    await page.getByLabel('用户名').fill(env.agents[0].username)
    await page.getByLabel('密码', { exact: true }).fill('wrong-password')
    const img = page.locator('img.main')
    await img.waitFor()
    // Through the locator: it waits until the image is where the click lands.
    for (let i = 0; i < 4; i++) await img.click({ position: { x: 3 + i, y: 3 } })
    await page.getByRole('button', { name: '登录' }).click()
    await page.getByText('验证失败，请重新点击').waitFor()

    // Right clicks, wrong password.
    await solveCaptcha(page, server)
    await page.getByRole('button', { name: '登录' }).click()
    await page.getByText('用户名或密码错误').waitFor()
    await shot(page, 'login-refused')
  } finally {
    await server.dispose()
  }
})

test('login: two agents share the visitors; a forced login ends the other device', async ({ browser }) => {
  const server = new KivServer()
  await server.start()
  const visitors = []
  try {
    await install(server)
    const env = await seed(server, { agents: 2 })
    const a = await newPage(browser, server)
    const b = await newPage(browser, server)
    await login(a, server, env.agents[0].username, env.agents[0].password)
    await login(b, server, env.agents[1].username, env.agents[1].password)
    for (const p of [a, b]) await p.getByRole('heading', { name: '接待工作台' }).waitFor({ state: 'attached' })
    for (let i = 0; i < 4; i++) {
      const v = await Visitor.start(server, env.sid)
      visitors.push(v)
      v.say(`访客${i}的问题`)
    }
    // Round robin: each agent gets some of the dialogs, and none gets another's.
    await a.waitForFunction(() => document.querySelectorAll('.list .item').length >= 1)
    await b.waitForFunction(() => document.querySelectorAll('.list .item').length >= 1)
    await a.waitForFunction(() => window.__kiv.pinia.state.value.dialogs.loaded)
    await new Promise((r) => setTimeout(r, 500))
    const na = await a.locator('.list .item').count()
    const nb = await b.locator('.list .item').count()
    eq(na + nb, 4, 'dialogs shared between the two agents')

    // The first agent logs in again elsewhere: asked first, then forced.
    const c = await newPage(browser, server)
    await login(c, server, env.agents[0].username, env.agents[0].password)
    await c.getByText('账号已在其他设备登录', { exact: true }).waitFor()
    await shot(c, 'login-conflict')
    await c.getByRole('dialog').getByRole('button', { name: '强制登录' }).click()
    // One password attempt per passed captcha: check again, then force.
    await c.getByText('请重新完成人机验证，然后点击“强制登录”').waitFor()
    await solveCaptcha(c, server)
    // the question's own button may still be fading out
    await c.locator('button.submit', { hasText: '强制登录' }).click()
    await c.getByRole('heading', { name: '接待工作台' }).waitFor({ state: 'attached' })
    await a.getByText('您已被退出登录：已在其他设备登录').waitFor()
    // Ready to log in again on the old device: its name kept, a fresh captcha.
    await a.locator('img.main').waitFor()
    eq(await a.getByLabel('用户名').inputValue(), env.agents[0].username, 'user name kept on the old device')
    await shot(a, 'login-ended-elsewhere')
    // The old device's drop hands its untaken dialogs on to whoever is free: none is lost, each is
    // on exactly one of the two consoles.
    const ids = (p) => p.evaluate(() => [...document.querySelectorAll('.list .item')].map((e) => e.dataset.dialogId))
    let served = []
    for (let i = 0; i < 100; i++) {
      served = [...(await ids(b)), ...(await ids(c))]
      if (served.length === 4) break
      await new Promise((r) => setTimeout(r, 200))
    }
    eq(new Set(served).size, 4, 'every dialog on one console after the forced login')
    eq(served.length, 4, 'no dialog on both consoles')
  } finally {
    for (const v of visitors) v.close()
    await server.dispose()
  }
})
