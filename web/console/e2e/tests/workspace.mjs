// An agent answers visitors in the workspace: the dialog arrives live, is read, answered, a picture
// goes out, the visitor's reply appears, the dialog is closed; plus accessibility and screenshots.
import { KivServer } from '../lib/server.mjs'
import { install, seed, Visitor } from '../lib/setup.mjs'
import { axe, login, newPage, shot } from '../lib/browser.mjs'
import { eq, ok } from '../lib/assert.mjs'

const picture = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAADAAAAAwCAIAAADYYG7QAAAAzklEQVR42u3OwWoBAADHYS/j4ODg4OCwww4ODg4ODjtQ+pEoRaIUyUpZslJbohTJSpGmFK0pRaIUaUqRppTaS3iLnf7fE3wGI38mbmauFi5WzjaODxwe2dvZOdg4WbtYuVk8MfMw9TEJ8BViFGEYY5Cgn6KboZPjI0/rhUaJepnaO5Uqb3XKTV7bFDsUeuQ/eR6SHZP+JjUlOSe+JLomsiX8Q/CA/4TvF69BIYUUUkghhRRSSCGFFFJIIYUUUkghhRRSSCGFFFJIIYX+L3QHV1LfREsmRO4AAAAASUVORK5CYII=',
  'base64',
)

async function ready() {
  const server = new KivServer()
  await server.start()
  await install(server)
  const env = await seed(server, { agents: 2 })
  return { server, env }
}

test('workspace: a visitor is answered live, with a picture, then the dialog is closed', async ({ browser }) => {
  const { server, env } = await ready()
  const visitors = []
  try {
    const page = await newPage(browser, server)
    await login(page, server, env.agents[0].username, env.agents[0].password, { shotName: 'login-captcha' })
    try {
      await page.getByRole('heading', { name: '接待工作台' }).waitFor({ state: 'attached', timeout: 10000 })
    } catch (e) {
      await shot(page, 'login-failed')
      throw e
    }
    await page.getByText('暂无会话').waitFor()

    // The agent's own status, kept by the server.
    await page.getByRole('button', { name: /切换在线状态/ }).click()
    await page.getByRole('menuitem', { name: '忙碌' }).click()
    await page.locator('.me .status').getByText('忙碌').waitFor()
    await page.getByRole('button', { name: /切换在线状态/ }).click()
    await page.getByRole('menuitem', { name: '在线' }).click()
    await page.locator('.me .status').getByText('在线').waitFor()
    await page.getByRole('menuitem', { name: '忙碌' }).waitFor({ state: 'hidden' })

    const bad = await axe(page)
    eq(bad, [], 'serious or critical accessibility violations on the empty workspace')

    // A few visitors so the list is busy; the first one is the one we answer.
    const regions = ['上海', '北京', '广州', '杭州']
    for (const [i, area] of regions.entries()) {
      const v = await Visitor.start(server, env.sid, { region: { ip: `10.0.0.${i + 1}`, code: '', area } })
      visitors.push(v)
      v.say(i === 0 ? '你好，我的订单还没有发货' : `您好，我是${area}的客户，想咨询一下`)
    }
    const v = visitors[0]
    const item = page.locator(`[data-dialog-id="${v.dialogId}"]`)
    await item.waitFor()
    await page.waitForFunction((id) => document.querySelector(`[data-dialog-id="${id}"] .badge`)?.textContent?.trim() === '1', v.dialogId)
    await page.locator('.list .item').nth(3).waitFor()
    // The visitors' waiting time ticks in the list.
    await item.locator('.wait').getByText(/等待 \d+秒/).waitFor()
    await shot(page, 'workspace-busy-list')

    // Reading it clears the unread count and shows the whole transcript.
    await item.click()
    await page.locator('.msgs').getByText('你好，我的订单还没有发货').waitFor()
    await page.locator('.msgs').getByText('已转人工客服，请耐心等待').waitFor()
    // No unread badge on the open dialog.
    await item.locator('.badge').waitFor({ state: 'detached' })

    // The answer goes out with Enter; Shift+Enter makes a new line.
    const box = page.getByLabel('输入消息')
    await box.fill('您好，我帮您查一下')
    await box.press('Shift+Enter')
    await box.type('请稍等')
    await box.press('Enter')
    const heard = await v.heard((m) => m.type === 1 && m.content === '您好，我帮您查一下\n请稍等')
    eq(heard.data.sendClient?.uniqueId, String(await page.evaluate(() => window.__kiv.pinia.state.value.auth.user.uniqueId)), 'sender of the answer')
    await page.locator('.row.mine').getByText('请稍等').waitFor()
    // The answer is no longer pending once echoed.
    await page.locator('.pending').first().waitFor({ state: 'detached' })

    // The visitor's reply appears live.
    v.say('好的，谢谢！订单号是 20261231001')
    await page.locator('.row.visitor').getByText('订单号是 20261231001').waitFor()

    // A picture, picked from disk.
    await page.locator('input[type=file][accept^="image"]').setInputFiles({ name: 'shot.png', mimeType: 'image/png', buffer: picture })
    const pic = await v.heard((m) => m.code === 'res')
    ok(pic.data.resource?.path?.startsWith('/uploads/images/'), 'the visitor receives the picture')
    await page.locator('.row.mine .pic img').waitFor()
    const loaded = await page.locator('.row.mine .pic img').evaluate((img) => img.complete && img.naturalWidth > 0)
    ok(loaded, 'the picture loads from /uploads')

    // A file, picked from disk, arrives as a resource and shows as a download.
    await page.locator('input[type=file]:not([accept])').setInputFiles({ name: '发货单.txt', mimeType: 'text/plain', buffer: Buffer.from('订单 20261231001 已发货\n') })
    const file = await v.heard((m) => m.code === 'res' && !m.resource?.mimeType?.startsWith('image/'))
    ok(file.data.resource?.path?.startsWith('/uploads/'), 'the visitor receives the file')
    await page.locator('.row.mine .file a').waitFor()

    // The visitor panel shows where the visitor is.
    await page.locator('.panel').getByText('上海').first().waitFor()
    const bad2 = await axe(page)
    eq(bad2, [], 'serious or critical accessibility violations on the workspace with an open dialog')
    await shot(page, 'workspace-open-dialog')

    // Closing asks first; then the visitor is told and the dialog leaves the list.
    await page.getByRole('button', { name: '结束会话' }).click()
    await page.getByRole('dialog').getByRole('button', { name: '结束会话' }).click()
    await v.ws.waitFor('sys.ended', () => true, 60000)
    await item.waitFor({ state: 'detached', timeout: 60000 })
    await page.getByText('该会话已结束').waitFor()
    eq(page.errors, [], 'page errors')
  } finally {
    for (const v of visitors) v.close()
    await server.dispose()
  }
}, { timeout: 180000 })

test('workspace: the agent looking elsewhere hears and sees new dialogs and messages', async ({ browser }) => {
  const { server, env } = await ready()
  let v
  try {
    const page = await newPage(browser, server)
    // Notifications allowed, sounds counted, and the console's window in the background.
    await page.addInitScript(() => {
      window.__notices = []
      window.__chimes = 0
      class FakeNotification {
        static permission = 'granted'
        static requestPermission = async () => 'granted'
        constructor(title, opts) {
          window.__notices.push({ title, body: opts?.body ?? '' })
        }
        close() {}
      }
      window.Notification = FakeNotification
      const Real = window.AudioContext
      window.AudioContext = class extends Real {
        createOscillator() {
          window.__chimes++
          return super.createOscillator()
        }
      }
      document.hasFocus = () => false
    })
    await login(page, server, env.agents[0].username, env.agents[0].password)
    await page.getByRole('heading', { name: '接待工作台' }).waitFor({ state: 'attached' })
    // On another page of the console.
    await page.getByRole('link', { name: '会话记录' }).click()
    await page.getByRole('heading', { name: '会话记录' }).waitFor()

    v = await Visitor.start(server, env.sid)
    v.say('有人在吗')
    await page.waitForFunction(() => window.__notices.some((n) => n.title === '新的访客会话'))
    await page.waitForFunction(() => /^(【新消息】)?\(1\) /.test(document.title))
    v.say('我想咨询退货')
    await page.waitForFunction(() => window.__notices.some((n) => n.body === '我想咨询退货'))
    ok((await page.evaluate(() => window.__chimes)) >= 2, 'a chime for each')

    // An address the console does not have: its 404 page inside the shell.
    await page.goto('/ui/#/no-such-page')
    await page.getByText('您访问的页面不存在').waitFor()
    await page.getByRole('button', { name: '返回首页' }).click()
    await page.getByRole('heading', { name: '接待工作台' }).waitFor({ state: 'attached' })

    // Clicking the notice's dialog in the list clears the count in the title.
    await page.locator(`[data-dialog-id="${v.dialogId}"]`).click()
    await page.waitForFunction(() => !/\(\d+\)/.test(document.title))
    // Taking the dialog over asks first.
    await page.locator('.bar').getByRole('button', { name: '接入会话' }).click()
    await page.getByRole('dialog').getByRole('button', { name: '接入会话' }).click()
    await page.locator('.bar .state').getByText('接待中').waitFor()
    eq(page.errors, [], 'page errors')
  } finally {
    v?.close()
    await server.dispose()
  }
}, { timeout: 120000 })

test('workspace: a long transcript opens at its newest messages, older ones on request', async ({ browser }) => {
  const { server, env } = await ready()
  let v
  try {
    const page = await newPage(browser, server)
    await login(page, server, env.agents[0].username, env.agents[0].password)
    await page.getByRole('heading', { name: '接待工作台' }).waitFor({ state: 'attached', timeout: 10000 })
    v = await Visitor.start(server, env.sid)
    const n = 260
    for (let i = 0; i < n; i++) {
      v.say(`第${i}条`)
      if (i % 50 === 49) await new Promise((r) => setTimeout(r, 50))
    }
    await page.waitForFunction(
      ([id, want]) => (window.__kiv.pinia.state.value.dialogs.byId[id]?.msgCounter ?? 0) >= want,
      [v.dialogId, n],
      { timeout: 30000 },
    )
    await page.locator(`[data-dialog-id="${v.dialogId}"]`).click()
    const msgs = page.locator('.msgs')
    await msgs.getByText(`第${n - 1}条`, { exact: true }).waitFor()
    // Only the newest page is laid out; the rest is one click (or a scroll to the top) away.
    eq(await msgs.getByText('第0条', { exact: true }).count(), 0, 'oldest message laid out at once')
    const earlier = msgs.getByRole('button', { name: /显示更早的消息（还有 \d+ 条）/ })
    await earlier.waitFor()
    // The transcript scrolls inside its pane: the newest message and the composer are in view.
    const inView = async (l) => {
      const b = await l.boundingBox()
      return !!b && b.y >= 0 && b.y + b.height <= 800
    }
    ok(await inView(page.getByLabel('输入消息')), 'composer in view')
    ok(await inView(msgs.getByText(`第${n - 1}条`, { exact: true })), 'newest message in view')
    await shot(page, 'workspace-long-transcript')
    // A message arriving meanwhile joins without pushing the shown ones out.
    const rows = await msgs.locator('.row').count()
    v.say('新来的一条')
    await msgs.getByText('新来的一条').waitFor()
    eq(await msgs.locator('.row').count(), rows + 1, 'messages laid out after a new one')
    // Clicked where it is (a pointer click would first scroll it into view, which loads a page itself).
    await earlier.dispatchEvent('click')
    await msgs.getByText(`第${n - 150}条`, { exact: true }).waitFor({ state: 'attached' })
    eq(await msgs.getByText('第0条', { exact: true }).count(), 0, 'one page more per click')
    // Scrolling to the top brings the next page.
    await page.locator('.conv .scroll').evaluate((el) => { el.scrollTop = 0 })
    await msgs.getByText('第0条', { exact: true }).waitFor({ state: 'attached' })
    await earlier.waitFor({ state: 'detached' })
    ok((await msgs.getByText('第1条', { exact: true }).count()) === 1, 'each message once')
    eq(page.errors, [], 'page errors')
  } finally {
    v?.close()
    await server.dispose()
  }
}, { timeout: 120000 })
