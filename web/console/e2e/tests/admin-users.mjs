// Users and contacts: a contact added (refused in the server's words first), a visit recorded with
// the next contact time, marked important, handed to a colleague; the user edited and deleted.
import { adminSession, asAgent, axeSettled, confirmBox, shot, toast } from '../lib/admin.mjs'
import { eq, ok } from '../lib/assert.mjs'

async function pickDate(page, label, text) {
  const input = page.getByRole('combobox', { name: label }).or(page.getByLabel(label)).first()
  await input.click()
  await input.fill(text)
  await input.press('Enter')
  await input.press('Tab')
}

test('contacts and users: add, record a visit, mark, hand over, edit, delete', async ({ browser }) => {
  const { server, env, page } = await adminSession(browser, { path: '/users' })
  try {
    await page.getByText('这个列表里还没有联系人').waitFor()
    eq(await axeSettled(page), [], 'serious or critical accessibility violations on the contact list')

    await page.getByRole('button', { name: '新建联系人' }).click()
    const dlg = page.getByRole('dialog', { name: '新建联系人' })
    await dlg.getByLabel('昵称').fill('张三')
    await dlg.getByLabel('手机号').fill('12345')
    await dlg.getByRole('button', { name: '保存' }).click()
    await toast(page, '手机号格式验证失败')
    await dlg.getByLabel('手机号').fill('13812345678')
    await dlg.getByLabel('职位').fill('采购经理')
    await dlg.getByRole('button', { name: '保存' }).dblclick()
    await toast(page, '联系人已保存')
    const row = page.locator('.el-table__row').filter({ hasText: '张三' })
    await row.waitFor()
    eq(await row.count(), 1, 'contacts listed after a double click')

    await row.click()
    const drawer = page.locator('.el-drawer')
    await drawer.getByText('创建联系人').waitFor()
    await drawer.getByLabel('沟通内容').fill('介绍了新产品')
    await drawer.getByRole('button', { name: '记录' }).click()
    await toast(page, '请设定下次拜访时间')
    await pickDate(page, '下次联系时间', '2027-01-05 10:00:00')
    await drawer.getByRole('button', { name: '记录' }).click()
    await toast(page, '活动已记录')
    await drawer.getByText('介绍了新产品').waitFor()
    await drawer.getByRole('button', { name: '标为重要' }).click()
    await toast(page, '已标为重要')
    eq(await axeSettled(page), [], 'serious or critical accessibility violations on a contact')
    await shot(page, 'admin-contact')

    await page.locator('.el-select').filter({ has: page.getByRole('combobox', { name: '转交给' }) }).click()
    await page.locator('.el-select-dropdown:visible .el-select-dropdown__item').filter({ hasText: env.agents[0].username }).click()
    await drawer.getByRole('button', { name: '转交', exact: true }).click()
    await confirmBox(page, '转交')
    await toast(page, '联系人已转交')
    await row.waitFor({ state: 'detached' })
    const theirs = await asAgent(server, env.agents[0], (c) => c.request('contact.findContactList', { key: 'customer', keywords: '', p: 1, limit: 10 }))
    ok(theirs.rows?.some((r) => r.nickname === '张三' && r.contact?.nextContactTime > 0), 'the colleague now owns the contact')

    // The user behind the contact.
    await page.getByRole('tab', { name: '用户' }).click()
    await page.getByLabel('搜索用户').fill('138')
    await page.getByRole('button', { name: '搜索' }).click()
    const urow = page.locator('.el-table__row').filter({ hasText: '13812345678' })
    await urow.click()
    const ud = page.locator('.el-drawer').filter({ hasText: '用户详情' })
    await ud.getByLabel('备注').fill('老客户')
    await ud.getByRole('button', { name: '保存' }).click()
    await toast(page, '用户资料已保存')
    await ud.waitFor({ state: 'hidden' })
    eq(await axeSettled(page), [], 'serious or critical accessibility violations on the user list')
    await shot(page, 'admin-users')
    await urow.click()
    await ud.getByRole('button', { name: '删除用户' }).click()
    await confirmBox(page, '删除')
    await toast(page, '用户已删除')
    await urow.waitFor({ state: 'detached' })
    eq(page.errors, [], 'page errors')
  } finally {
    await server.dispose()
  }
}, { timeout: 180000 })
