// Tickets: the administrator creates one for an agent, who is told at once, opens it from the
// notice, accepts, replies, finishes and closes it; a repeated assignment is refused in the
// server's words; a new unassigned ticket is announced to agents.
import { adminSession, asAgent, axeSettled, choose, confirmBox, shot, toast } from '../lib/admin.mjs'
import { login, newPage } from '../lib/browser.mjs'
import { eq, ok } from '../lib/assert.mjs'

test('tickets: create, live notice, accept, reply, finish, close, reopen', async ({ browser }) => {
  const { server, env, page } = await adminSession(browser, { path: '/tickets', agents: 2 })
  try {
    // The reception role is granted every application of the console, tickets among them.
    await asAgent(server, env.agents[0], async (c) => {
      const apps = await c.request('app.list')
      await c.request('role.saveRoleApps', { roleId: env.roleId, appIds: apps.map((a) => a.appId) })
    })
    const agent = await newPage(browser, server)
    await login(agent, server, env.agents[0].username, env.agents[0].password)
    await agent.getByRole('navigation', { name: '应用导航' }).waitFor()

    await page.getByRole('heading', { name: '工单' }).waitFor()
    eq(await axeSettled(page), [], 'serious or critical accessibility violations on the ticket list')
    await page.getByRole('button', { name: '新建工单' }).click()
    const dlg = page.getByRole('dialog', { name: '新建工单' })
    await dlg.getByLabel('标题').fill('退货申请：订单 20261231001')
    await dlg.getByLabel('内容').fill('客户要求退货，请跟进')
    await choose(page, '指派客服', env.agents[0].username)
    await dlg.getByRole('button', { name: '创建' }).dblclick()
    await toast(page, '工单已创建')
    const drawer = page.locator('.el-drawer')
    await drawer.getByText('创建工单').waitFor()

    // The agent is told, and the notice opens the ticket.
    const notice = agent.locator('.el-notification').filter({ hasText: '有工单指派给您' })
    await notice.waitFor()
    await notice.click()
    const ad = agent.locator('.el-drawer')
    await ad.getByText('退货申请').first().waitFor()
    await ad.getByRole('button', { name: '接受工单' }).click()
    await toast(agent, '已接受工单')
    await ad.getByLabel('回复内容').fill('已联系客户，安排取件')
    await ad.getByRole('button', { name: '回复', exact: true }).click()
    await toast(agent, '回复已添加')
    await ad.getByRole('button', { name: '处理完成' }).click()
    await toast(agent, '处理完成成功')
    eq(await axeSettled(agent), [], 'serious or critical accessibility violations on a ticket')
    await shot(agent, 'admin-ticket')
    await ad.getByRole('button', { name: '关闭工单' }).click()
    await confirmBox(agent, '关闭')
    await ad.getByRole('button', { name: '重新打开' }).waitFor()
    await ad.getByText('已联系客户，安排取件').waitFor()

    // Assigning the same agent again: the server's refusal.
    await page.reload()
    await page.getByRole('button', { name: '全部工单' }).click()
    await page.locator('.el-table__row').filter({ hasText: '退货申请' }).click()
    await choose(page, '指派给客服', env.agents[0].username)
    await drawer.getByRole('button', { name: '指派', exact: true }).first().click()
    await toast(page, '请不要重复指派')
    await shot(page, 'admin-tickets')
    const created = await asAgent(server, env.agents[1], (c) => c.request('ticket.findByKey', { key: 'all', p: 1, limit: 10 }))
    eq(created.rows.length, 1, 'tickets made by a double click')
    ok(created.rows[0].ticketStatus === 2 && created.rows[0].processStatus === 1, 'closed and processed')

    // A ticket without an assignee is announced to every agent with the application.
    await page.keyboard.press('Escape')
    await page.getByRole('button', { name: '新建工单' }).click()
    await dlg.getByLabel('标题').fill('发票开具')
    await dlg.getByRole('button', { name: '创建' }).click()
    await toast(page, '工单已创建')
    await agent.locator('.el-notification').filter({ hasText: '发票开具' }).waitFor()
    eq(page.errors.concat(agent.errors), [], 'page errors')
  } finally {
    await server.dispose()
  }
}, { timeout: 180000 })
