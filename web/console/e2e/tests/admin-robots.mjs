// Robots in the console: a greeting script with an option, a robot on the seeded channel that greets
// a visitor in the real widget, edited, switched off and deleted; an event refusal in the server's
// words; a double click on save making one robot.
import { adminSession, axeSettled, asAgent, choose, confirmBox, shot, toast } from '../lib/admin.mjs'
import { newPage, shotDir } from '../lib/browser.mjs'
import { eq, ok } from '../lib/assert.mjs'

const GREETING = '您好，我是小K，请选择'

test('robots: script with an option, a robot that greets in the widget, edit, disable, delete', async ({ browser }) => {
  const { server, env, page } = await adminSession(browser, { path: '/admin/robots' })
  const robots = () => asAgent(server, env.agents[0], (ws) => ws.request('robot.list'))
  try {
    await page.getByText('还没有机器人').waitFor()
    eq(await axeSettled(page), [], 'serious or critical accessibility violations on the robot list')
    await shot(page, 'admin-robots-list')

    // A script started when the visitor opens the window: a greeting and one option.
    await page.getByRole('tab', { name: '话术脚本' }).click()
    await page.getByRole('button', { name: '新建脚本' }).click()
    const drawer = page.locator('.el-drawer')
    await choose(page, '启动事件', 'kiv:visible')
    await drawer.getByLabel('开场消息').fill(GREETING)
    await drawer.getByRole('button', { name: '添加选项' }).click()
    await drawer.getByLabel('选项文字').fill('查看物流')
    await drawer.getByLabel('无选项时提示').fill('包裹正在路上')
    eq(await axeSettled(page), [], 'serious or critical accessibility violations on the script editor')
    await shot(page, 'admin-robots-script')
    await drawer.getByRole('button', { name: '保存脚本' }).click()
    await toast(page, '脚本已创建')
    await page.getByRole('cell', { name: GREETING }).waitFor()

    // An event key already taken: the server's refusal, the dialog kept open with what was typed.
    await page.getByRole('button', { name: '新建脚本' }).click()
    await drawer.getByRole('button', { name: '新建事件' }).click()
    const evDialog = page.getByRole('dialog', { name: '新建事件' })
    await evDialog.getByLabel('事件标识').fill('kiv:visible')
    await evDialog.getByLabel('事件名称').fill('再开一次')
    await evDialog.getByRole('button', { name: '保存' }).click()
    await toast(page, '事件标识已被占用')
    eq(await evDialog.getByLabel('事件标识').inputValue(), 'kiv:visible', 'the key typed stays after the refusal')
    await shot(page, 'admin-robots-event-refused')
    await evDialog.getByRole('button', { name: '取消' }).click()
    await drawer.getByRole('button', { name: '取消' }).click()
    await drawer.waitFor({ state: 'hidden' })

    // The message templates tab.
    await page.getByRole('tab', { name: '消息模板' }).click()
    await page.getByText('还没有消息模板').waitFor()
    eq(await axeSettled(page), [], 'serious or critical accessibility violations on the templates')
    await shot(page, 'admin-robots-templates')
    // A template with a file attached: the file's name is shown, and the template keeps it.
    await page.getByRole('button', { name: '新建模板' }).click()
    const tpl = page.getByRole('dialog', { name: '新建模板' })
    await tpl.getByLabel('消息内容').fill('下班时间请留言')
    await tpl.getByLabel('选择附件').setInputFiles({ name: '价目表.txt', mimeType: 'text/plain', buffer: Buffer.from('价目：一百元') })
    await tpl.getByText('价目表.txt').waitFor()
    await tpl.getByRole('button', { name: '保存' }).click()
    await toast(page, '模板已创建')
    await page.locator('.el-table__row').filter({ hasText: '下班时间请留言' }).getByText('附件').waitFor()
    const tpls = await asAgent(server, env.agents[0], (ws) => ws.request('scriptMsg.pageList', { p: 1, limit: 10 }))
    ok(tpls.rows.some((t) => t.content === '下班时间请留言' && t.resourceId > 0), 'the template keeps its file')

    // A robot on the seeded channel with that script; a double click on save makes one.
    await page.getByRole('tab', { name: '机器人', exact: true }).click()
    await page.getByRole('button', { name: '新建机器人' }).click()
    const dlg = page.getByRole('dialog', { name: '新建机器人' })
    await dlg.getByLabel('名称').fill('小K')
    // A multiple select keeps its list open: a click on the title closes it.
    const closeList = () => dlg.locator('.el-dialog__title').click()
    await choose(page, '接待渠道', '官网咨询')
    await closeList()
    await choose(page, '话术脚本', '打开UI界面时：您好')
    await closeList()
    eq(await axeSettled(page), [], 'serious or critical accessibility violations on the robot form')
    await shot(page, 'admin-robots-new')
    await dlg.getByRole('button', { name: '保存' }).dblclick()
    await toast(page, '机器人已创建')
    const row = page.locator('.el-table__row').filter({ hasText: '小K' })
    await row.waitFor()
    let stored = await robots()
    eq(stored.length, 1, 'robots made by a double click on save')
    const channels = await asAgent(server, env.agents[0], (ws) => ws.request('channel.list'))
    const ch = channels.find((c) => c.sid === env.sid)
    eq([stored[0].user?.nickname, stored[0].channelIds, stored[0].status], ['小K', String(ch.channelId), 1], 'stored robot')
    ok(/^\d+$/.test(stored[0].scripts), `one script bound: ${stored[0].scripts}`)
    const sw = row.getByRole('switch', { name: '启用 小K' })
    eq(await sw.getAttribute('aria-checked'), 'true', 'a new robot is enabled')
    // The switch's input is hidden under its drawn track: the track is what is clicked.
    const flip = (r) => r.locator('.el-switch').click()

    // Switched off and on again; then a visitor opening the real widget is greeted by it.
    await flip(row)
    await toast(page, '机器人已停用')
    eq((await robots())[0].status, 0, 'stored status after disabling')
    await flip(row)
    await toast(page, '机器人已启用')
    eq((await robots())[0].status, 1, 'stored status after enabling')
    await shot(page, 'admin-robots-enabled')

    const visitor = await newPage(browser, server)
    try {
      await visitor.goto(`/client/entry.html?id=${env.sid}`)
      // The full-window page: no launcher, the window open at once.
      await visitor.locator('kiv-chat .win[data-ready]').waitFor({ timeout: 15000 })
      // Greeted by the robot on the first session, without opening anything.
      const widget = visitor.locator('kiv-chat')
      await widget.getByText(GREETING).waitFor({ timeout: 15000 })
      await visitor.locator('kiv-chat .row.them .who', { hasText: '小K' }).first().waitFor()
      await visitor.locator('kiv-chat .opt', { hasText: '查看物流' }).click()
      await widget.getByText('包裹正在路上').waitFor()
      await visitor.screenshot({ path: `${shotDir}/admin-robots-visitor.png` })
    } finally {
      await visitor.context().close()
    }

    // Edited: a new name, the channel and the script kept.
    await row.getByRole('button', { name: '编辑 小K' }).click()
    const edit = page.getByRole('dialog', { name: '编辑机器人' })
    eq(await edit.getByLabel('名称').inputValue(), '小K', 'the form shows the stored name')
    await edit.getByLabel('名称').fill('小K助手')
    await edit.getByRole('button', { name: '保存' }).click()
    await toast(page, '机器人已保存')
    const renamed = page.locator('.el-table__row').filter({ hasText: '小K助手' })
    await renamed.waitFor()
    stored = await robots()
    eq([stored.length, stored[0].user?.nickname, stored[0].channelIds, stored[0].status], [1, '小K助手', String(ch.channelId), 1], 'stored after edit')

    // Disabled, then deleted after the confirmation.
    await renamed.getByRole('switch', { name: '启用 小K助手' }).waitFor({ state: 'attached' })
    await flip(renamed)
    await toast(page, '机器人已停用')
    eq((await robots())[0].status, 0, 'stored status after disabling')
    await renamed.getByRole('button', { name: '删除 小K助手' }).click()
    await confirmBox(page, '删除')
    await toast(page, '机器人已删除')
    await page.getByText('还没有机器人').waitFor()
    eq(await robots(), [], 'robots after delete')
    eq(page.errors, [], 'page errors')
  } finally {
    await server.dispose()
  }
}, { timeout: 180000 })
