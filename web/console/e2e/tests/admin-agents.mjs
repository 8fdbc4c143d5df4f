// Agents and roles in the console: accounts created, refused in the server's words, edited and
// deleted; roles with their application grants and members; a role still held cannot go.
import { adminSession, asAgent, axeSettled, choose, confirmBox, shot, toast } from '../lib/admin.mjs'
import { loginWs } from '../lib/setup.mjs'
import { eq, ok } from '../lib/assert.mjs'

test('agents: create, refuse a taken mobile number, edit, delete', async ({ browser }) => {
  const { server, env, page } = await adminSession(browser, { path: '/admin/agents' })
  try {
    await page.getByRole('cell', { name: env.agents[0].username, exact: true }).waitFor()
    eq(await axeSettled(page), [], 'serious or critical accessibility violations on the agent list')
    await shot(page, 'admin-agents-list')

    const dlg = page.getByRole('dialog', { name: '新建客服' })
    await page.getByRole('button', { name: '新建客服' }).click()
    await dlg.getByLabel('用户名').fill('agent9')
    await dlg.getByLabel('昵称').fill('客服小九')
    await dlg.getByLabel('手机号').fill(env.agents[0].phoneNumber)
    await dlg.getByLabel('密码').fill('Agent#9pass')
    await dlg.getByRole('button', { name: '保存' }).click()
    await toast(page, '该手机号已存在')
    await shot(page, 'admin-agents-refused')
    eq(await dlg.getByLabel('用户名').inputValue(), 'agent9', 'the form keeps what was typed')

    await dlg.getByLabel('手机号').fill('13911112222')
    await dlg.getByRole('button', { name: '保存' }).dblclick()
    await toast(page, '客服账号已创建')
    await page.getByRole('cell', { name: 'agent9', exact: true }).waitFor()
    // The new agent logs in with the password given, in the role chosen, with a made avatar.
    const ws = await loginWs(server, 'agent9', 'Agent#9pass')
    eq(ws.me.loginRole?.roleId, env.roleId, 'the new agent works in the role chosen')
    ws.close()
    const found = await asAgent(server, env.agents[0], (c) => c.request('manager.search', { keywords: 'agent9', p: 1, limit: 10 }))
    eq(found.rows.length, 1, 'accounts made by a double click')
    ok(found.rows[0].avatarRid > 0, 'an avatar was made from the nickname')

    const row = page.locator('.el-table__row').filter({ hasText: 'agent9' })
    await row.getByRole('button', { name: '编辑客服 agent9' }).click()
    const edit = page.getByRole('dialog', { name: '编辑客服：agent9' })
    await edit.getByLabel('昵称').fill('客服九号')
    // The server restarts while the form is open: what was typed stays, and the save goes through
    // once the console is back.
    await server.restart()
    await page.locator('.kiv-reconnect').waitFor({ state: 'detached', timeout: 30000 })
    eq(await edit.getByLabel('昵称').inputValue(), '客服九号', 'the form keeps what was typed across a reconnect')
    await edit.getByRole('button', { name: '保存' }).click()
    await toast(page, '客服资料已保存')
    await row.getByText('客服九号').waitFor()
    // Saving without a password kept it.
    ;(await loginWs(server, 'agent9', 'Agent#9pass')).close()

    await row.getByRole('button', { name: '删除客服 agent9' }).click()
    await confirmBox(page, '删除')
    await toast(page, '客服账号已删除')
    await row.waitFor({ state: 'detached' })
    eq(page.errors, [], 'page errors')
  } finally {
    await server.dispose()
  }
}, { timeout: 180000 })

test('roles: create with grants, refuse a reserved code, members, a held role stays', async ({ browser }) => {
  const { server, env, page } = await adminSession(browser, { path: '/admin/agents' })
  try {
    await page.getByRole('tab', { name: '角色与权限' }).click()
    await page.getByRole('cell', { name: '接待客服', exact: true }).waitFor()
    eq(await axeSettled(page), [], 'serious or critical accessibility violations on the role list')

    await page.getByRole('button', { name: '新建角色' }).click()
    const dlg = page.getByRole('dialog', { name: '新建角色' })
    await dlg.getByLabel('角色名称').fill('管理员')
    await dlg.getByLabel('角色编码').fill('admin')
    await dlg.getByRole('button', { name: '保存' }).click()
    await toast(page, '不能使用保留角色名称(admin)')
    await dlg.getByLabel('角色名称').fill('售前客服')
    await dlg.getByLabel('角色编码').fill('presales')
    await dlg.getByRole('button', { name: '保存' }).dblclick()
    await toast(page, '角色已创建')
    // The new role's applications are offered at once.
    const grants = page.getByRole('dialog', { name: '应用权限：售前客服' })
    await grants.getByText('接待工作台').click()
    await grants.getByText('渠道管理').click()
    await shot(page, 'admin-roles-grants')
    await grants.getByRole('button', { name: '保存' }).click()
    await toast(page, '应用权限已保存')
    const roles = await asAgent(server, env.agents[0], (c) => c.request('role.list'))
    eq(roles.filter((r) => r.role === 'presales').length, 1, 'roles made by a double click')
    const presales = roles.find((r) => r.role === 'presales')
    const apps = await asAgent(server, env.agents[0], (c) => c.request('role.getRoleApps', { roleId: presales.roleId }))
    eq(apps.useIds.map((id) => apps.apps.find((a) => a.appId === id).appName).sort(), ['channels', 'customer'], 'granted applications')

    // Members: agent1 joins the role and leaves it again.
    const row = page.locator('.el-table__row').filter({ hasText: '售前客服' })
    await row.getByRole('button', { name: '成员' }).click()
    const drawer = page.locator('.el-drawer')
    await drawer.getByText('该角色还没有成员').waitFor()
    await choose(page, '要加入角色的客服', env.agents[0].username)
    await drawer.getByRole('button', { name: '加入' }).click()
    await toast(page, '已加入角色')
    await drawer.getByRole('cell', { name: new RegExp(env.agents[0].username) }).first().waitFor()
    await shot(page, 'admin-roles-members')
    await drawer.getByRole('button', { name: `移出 ${env.agents[0].username}` }).click()
    await confirmBox(page, '移出')
    await drawer.getByText('该角色还没有成员').waitFor()
    await drawer.locator('.el-drawer__close-btn').click()

    // The reception role is held by agent1: the server refuses, in its words.
    await page.locator('.el-table__row').filter({ hasText: '接待客服' }).getByRole('button', { name: '删除角色 接待客服' }).click()
    await confirmBox(page, '删除')
    await toast(page, '不能删除该角色')
    await row.getByRole('button', { name: '删除角色 售前客服' }).click()
    await confirmBox(page, '删除')
    await toast(page, '角色已删除')
    await row.waitFor({ state: 'detached' })
    eq(page.errors, [], 'page errors')
  } finally {
    await server.dispose()
  }
}, { timeout: 180000 })
