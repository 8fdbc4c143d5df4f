// Nothing is lost across a reconnect: the console logs in again by token and reads the list and the
// open transcript again, whether the connection broke or the server restarted.
import { KivServer } from '../lib/server.mjs'
import { install, seed, Visitor } from '../lib/setup.mjs'
import { login, newPage, shot } from '../lib/browser.mjs'
import { ok } from '../lib/assert.mjs'

async function openFirstDialog(page, server, env) {
  await login(page, server, env.agents[0].username, env.agents[0].password)
  await page.getByRole('heading', { name: '接待工作台' }).waitFor({ state: 'attached' })
  const v = await Visitor.start(server, env.sid)
  v.say('你好')
  await page.locator(`[data-dialog-id="${v.dialogId}"]`).click()
  await page.locator('.msgs').getByText('你好').waitFor()
  // Answering takes the dialog, which also stores its record.
  await page.getByLabel('输入消息').fill('您好，请讲')
  await page.getByLabel('输入消息').press('Enter')
  await v.heard((m) => m.content === '您好，请讲')
  return v
}

test('reconnect: what the visitor said while the socket was down is shown afterwards', async ({ browser }) => {
  const server = new KivServer()
  await server.start()
  let v
  try {
    await install(server)
    const env = await seed(server)
    const page = await newPage(browser, server)
    v = await openFirstDialog(page, server, env)

    // Break the console's connection and talk while it is away.
    await page.evaluate(() => window.__kiv.socket.reconnectNow())
    v.say('断线期间的第一句')
    v.say('断线期间的第二句')
    await page.locator('.kiv-reconnect').waitFor({ timeout: 5000 }).catch(() => {})
    await page.locator('.msgs').getByText('断线期间的第二句').waitFor()
    await page.locator('.msgs').getByText('断线期间的第一句').waitFor()
    await page.locator('.kiv-reconnect').waitFor({ state: 'detached' })
    // And the dialog goes on live.
    v.say('恢复之后')
    await page.locator('.msgs').getByText('恢复之后').waitFor()
    ok((await page.locator('.msgs').getByText('你好', { exact: true }).count()) === 1, 'no message shown twice')
  } finally {
    v?.close()
    await server.dispose()
  }
})

test('reconnect: the server restarts while a dialog is open', async ({ browser }) => {
  const server = new KivServer()
  await server.start()
  let v
  let v2
  try {
    await install(server)
    const env = await seed(server)
    const page = await newPage(browser, server)
    v = await openFirstDialog(page, server, env)
    v.say('重启之前')
    await page.locator('.msgs').getByText('重启之前').waitFor()

    await server.stop()
    await page.locator('.kiv-reconnect').waitFor()
    await shot(page, 'workspace-reconnecting')
    await server.start()

    await page.locator('.kiv-reconnect').waitFor({ state: 'detached', timeout: 30000 })
    // The dialog was held in memory: it is over, and the console says so.
    await page.getByText('该会话已结束').waitFor()

    // The visitor's widget comes back with the same visitor id and goes on.
    v.close()
    v2 = await Visitor.start(server, env.sid, { visitorId: v.visitorId })
    v2.say('重启之后')
    await page.locator(`[data-dialog-id="${v2.dialogId}"]`).waitFor({ timeout: 30000 })
    await page.locator(`[data-dialog-id="${v2.dialogId}"]`).click()
    await page.locator('.msgs').getByText('重启之后').waitFor()
    // The dialog before the restart lives on as the visitor's stored record.
    await page.locator('.panel .rec').first().click()
    await page.getByRole('dialog', { name: '历史会话' }).getByText('你好', { exact: true }).waitFor()
    await shot(page, 'workspace-history-record')
  } finally {
    v?.close()
    v2?.close()
    await server.dispose()
  }
}, { timeout: 180000 })
