// Channels in the console: create one with its icon, agents, look and texts; the name refusal in
// the server's words; the live preview of the real widget; the link, snippet and poster; delete.
import { adminSession, axeSettled, asAgent, choose, confirmBox, shot, toast } from '../lib/admin.mjs'
import { tinyPng } from '../lib/setup.mjs'
import { eq, ok } from '../lib/assert.mjs'

const icon = { name: 'icon.png', mimeType: 'image/png', buffer: Buffer.from(tinyPng.split(',')[1], 'base64') }

test('channels: create with look and texts, a refused name, preview, embed, delete', async ({ browser }) => {
  const { server, env, page } = await adminSession(browser, { path: '/admin/channels' })
  try {
    await page.getByRole('heading', { name: '渠道管理' }).waitFor()
    await page.getByText('官网咨询').waitFor()
    eq(await axeSettled(page), [], 'serious or critical accessibility violations on the channel list')
    await shot(page, 'admin-channels-list')

    // A new channel: details, icon, agents.
    await page.getByRole('button', { name: '新建渠道' }).click()
    const drawer = page.locator('.el-drawer')
    await drawer.getByLabel('渠道名称').fill('售后服务')
    await drawer.getByLabel('选择渠道图标').setInputFiles(icon)
    await drawer.getByRole('img', { name: '当前图标' }).waitFor()
    await drawer.getByText('人工优先').click()
    await choose(page, '接待客服', env.agents[0].nickname)
    // Its look and texts.
    await drawer.getByRole('tab', { name: '挂件外观' }).click()
    await drawer.getByRole('radio', { name: '绿色' }).click()
    await drawer.getByText('左下角').click()
    await drawer.getByLabel('距底部').fill('24')
    await drawer.getByRole('tab', { name: '挂件文字' }).click()
    await drawer.getByLabel('窗口标题').fill('售后在线客服')
    eq(await drawer.getByLabel('发送按钮').getAttribute('placeholder'), '发送', 'the default shown for a text')
    await shot(page, 'admin-channels-new')
    await drawer.getByRole('button', { name: '保存' }).dblclick()
    await toast(page, '渠道已创建')
    await page.getByRole('cell', { name: '售后服务', exact: true }).waitFor()
    // The new channel's link and snippet are offered at once.
    const offered = page.getByRole('dialog', { name: '嵌入与分享：售后服务' })
    await offered.waitFor()
    await offered.getByRole('button', { name: '复制嵌入代码' }).click()
    await toast(page, '嵌入代码已复制')
    await offered.locator('.el-dialog__headerbtn').click()
    await offered.waitFor({ state: 'hidden' })

    const stored = await asAgent(server, env.agents[0], (ws) => ws.request('channel.list'))
    const made = stored.filter((c) => c.name === '售后服务')
    eq(made.length, 1, 'channels made by a double click on save')
    const ch = made[0]
    eq([ch.priority, ch.uiConfig.theme, ch.uiConfig.s, ch.uiConfig.b, ch.i18nConfig.title, ch.i18nConfig.send], [2, 'green', 'l', '24px', '售后在线客服', '发送'], 'stored channel')
    eq(ch.customers, [String((await asAgent(server, env.agents[0], (ws) => ws.request('manager.search', { keywords: env.agents[0].username, p: 1, limit: 10 }))).rows[0].uid)], 'receiving agents')

    // The same name again: the server's refusal, and the form keeps what was typed.
    await page.getByRole('button', { name: '新建渠道' }).click()
    await drawer.getByLabel('渠道名称').fill('售后服务')
    await drawer.getByLabel('选择渠道图标').setInputFiles(icon)
    await drawer.getByRole('img', { name: '当前图标' }).waitFor()
    await drawer.getByRole('button', { name: '保存' }).click()
    await toast(page, '渠道名称已经被使用')
    eq(await drawer.getByLabel('渠道名称').inputValue(), '售后服务', 'the name typed stays after the refusal')
    await shot(page, 'admin-channels-refused')
    await drawer.getByRole('button', { name: '取消' }).click()

    // Editing shows the real widget with the unsaved look.
    const row = page.locator('.el-table__row').filter({ hasText: '售后服务' })
    await row.getByRole('button', { name: '编辑' }).click()
    const frame = page.frameLocator('[data-testid="widget-preview"]')
    await drawer.getByRole('tab', { name: '挂件文字' }).click()
    await drawer.getByLabel('窗口标题').fill('预览中的标题')
    // Until the widget's build is embedded, /client holds a stand-in that shows its parameters.
    const standIn = (await (await fetch(`${server.url}/client/bundle.js`)).text()).includes('尚未构建')
    if (standIn) {
      await frame.locator(`#kiv-widget[data-params="?id=${ch.sid}"]`).waitFor({ timeout: 15000 })
    } else {
      await frame.getByText('预览中的标题').first().waitFor({ timeout: 15000 })
      await frame.getByText('预览中，不会开始会话').first().waitFor({ timeout: 15000 })
    }
    await page.waitForTimeout(800)
    eq(await axeSettled(page), [], 'serious or critical accessibility violations on the channel editor')
    await shot(page, 'admin-channels-preview')
    await drawer.getByRole('button', { name: '取消' }).click()
    const after = (await asAgent(server, env.agents[0], (ws) => ws.request('channel.list'))).find((c) => c.name === '售后服务')
    eq(after.i18nConfig.title, '售后在线客服', 'the preview saves nothing')

    // Embedding: link, snippet and poster.
    await row.getByRole('button', { name: '嵌入与分享' }).click()
    const dlg = page.getByRole('dialog', { name: '嵌入与分享：售后服务' })
    eq(await dlg.getByLabel('挂件链接').inputValue(), `${server.url}/client/entry.html?id=${ch.sid}`, 'widget link')
    ok((await dlg.getByLabel('嵌入代码').inputValue()).includes(`/client/bundle.js?id=${ch.sid}`), 'embed snippet')
    const poster = dlg.getByRole('img', { name: /二维码海报/ })
    await shot(page, 'admin-channels-embed')
    await poster.waitFor()
    eq(await poster.evaluate((img) => [img.naturalWidth, img.naturalHeight]), [600, 840], 'poster size')
    eq(await axeSettled(page), [], 'serious or critical accessibility violations on the embed dialog')
    await shot(page, 'admin-channels-embed')
    await dlg.locator('.el-dialog__headerbtn').click()

    // Deleting asks first.
    await row.getByRole('button', { name: '删除渠道 售后服务' }).click()
    await confirmBox(page, '删除')
    await toast(page, '渠道已删除')
    await row.waitFor({ state: 'detached' })
    ok(!(await asAgent(server, env.agents[0], (ws) => ws.request('channel.list'))).some((c) => c.name === '售后服务'), 'channel deleted')
    eq(page.errors, [], 'page errors')
  } finally {
    await server.dispose()
  }
}, { timeout: 180000 })
