// The system pages: settings refused in the server's words and saved to the file, secrets written
// only; a visitor's connection banned and unbanned; the status; an agent's own settings.
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { adminSession, axeSettled, confirmBox, shot, toast, valueOf } from '../lib/admin.mjs'
import { login, newPage } from '../lib/browser.mjs'
import { Visitor } from '../lib/setup.mjs'
import { eq, ok } from '../lib/assert.mjs'

test('system: settings, connections with a ban, status', async ({ browser }) => {
  const { server, env, page } = await adminSession(browser, { path: '/admin/system' })
  const visitor = await Visitor.start(server, env.sid)
  try {
    const count = page.getByLabel('同时接待人数')
    await count.waitFor()
    eq(await valueOf(count, '99'), '99', 'the setting as the server has it')
    eq(await page.getByLabel('登录签名密钥').inputValue(), '', 'a secret is never shown')
    eq(await axeSettled(page), [], 'serious or critical accessibility violations on the settings')
    await shot(page, 'admin-system-settings')

    const save = page.getByRole('button', { name: '保存基本设置' })
    await count.fill('2')
    await save.click()
    await toast(page, '同时接待人数太小会增加访客排队时间')
    await page.getByLabel('登录有效期').fill('3600')
    await save.click()
    await page.getByRole('alert').filter({ hasText: '登录有效期的格式不正确' }).waitFor()
    await page.getByLabel('登录有效期').fill('24h')
    await count.fill('20')
    await page.getByLabel('登录签名密钥').fill('0123456789abcdef0123456789abcdef-new')
    await save.dblclick()
    await toast(page, '基本设置已保存')
    const file = readFileSync(join(server.dir, 'config.yaml'), 'utf8')
    ok(/maxReceptionCount: 20\b/.test(file), 'the count is written to the file')
    ok(/jwtLifetime: 24h0m0s/.test(file), 'the lifetime is written to the file')
    ok(file.includes('0123456789abcdef0123456789abcdef-new'), 'the new secret is written to the file')
    eq(await page.getByLabel('登录签名密钥').inputValue(), '', 'the secret typed is not shown back')
    eq(await valueOf(page.getByLabel('登录有效期'), '24h0m0s'), '24h0m0s', 'the lifetime as the server writes it')

    // Connections: the visitor is listed and banned, then unbanned.
    await page.getByRole('tab', { name: '在线连接' }).click()
    const row = page.locator('.el-table__row').filter({ hasText: visitor.visitorId })
    await row.waitFor()
    eq(await axeSettled(page), [], 'serious or critical accessibility violations on the connections')
    await row.getByRole('button', { name: '禁言', exact: true }).click()
    const dlg = page.getByRole('dialog', { name: /禁言/ })
    await dlg.getByLabel('禁言分钟数').fill('5')
    await dlg.getByRole('button', { name: '禁言' }).click()
    const banned = await visitor.ws.waitFor('sys.ban', (_d, e) => e.msg === '对不起，您已经被禁言了')
    ok(banned.data, 'the visitor is told until when')
    await row.getByText(/禁言至/).waitFor()
    await dlg.waitFor({ state: 'hidden' })
    await shot(page, 'admin-system-clients')
    await row.getByRole('button', { name: '解除禁言' }).click()
    await confirmBox(page, '解除')
    await visitor.ws.waitFor('sys.ban', (_d, e) => e.msg === '您的禁言解除了')
    await row.getByRole('button', { name: '禁言', exact: true }).waitFor()

    await page.getByRole('tab', { name: '系统状态' }).click()
    await page.getByText('kive2e').first().waitFor()
    eq(await axeSettled(page), [], 'serious or critical accessibility violations on the status')
    await shot(page, 'admin-system-status')
    eq(page.errors, [], 'page errors')
  } finally {
    visitor.close()
    await server.dispose()
  }
}, { timeout: 180000 })

test('my settings: an agent sets the default role and the start page', async ({ browser }) => {
  const { server, env, page: adminPage } = await adminSession(browser)
  try {
    await adminPage.context().close()
    const page = await newPage(browser, server)
    await login(page, server, env.agents[0].username, env.agents[0].password)
    await page.getByRole('link', { name: '个人设置' }).click()
    await page.getByRole('heading', { name: '个人设置' }).waitFor()
    eq(await axeSettled(page), [], 'serious or critical accessibility violations on my settings')
    await page.getByRole('button', { name: '保存默认角色' }).click()
    await toast(page, '默认角色已保存')
    await page.locator('.el-select').filter({ has: page.getByRole('combobox', { name: '登录后打开' }) }).click()
    await page.locator('.el-select-dropdown:visible .el-select-dropdown__item').filter({ hasText: '会话记录' }).click()
    await page.getByRole('button', { name: '保存偏好' }).click()
    await toast(page, '偏好已保存')
    await shot(page, 'admin-me')
    // The next visit starts on the page chosen.
    await page.goto('/ui/#/')
    await page.reload()
    await page.getByRole('heading', { name: '会话记录' }).waitFor()
    eq(page.errors, [], 'page errors')
  } finally {
    await server.dispose()
  }
}, { timeout: 120000 })
