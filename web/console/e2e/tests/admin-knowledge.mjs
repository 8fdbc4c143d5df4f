// The knowledge base: files uploaded, listed, reloaded and deleted.
import { adminSession, axeSettled, confirmBox, shot, toast } from '../lib/admin.mjs'
import { eq } from '../lib/assert.mjs'

test('knowledge: upload, reload, delete', async ({ browser }) => {
  const { server, page } = await adminSession(browser, { path: '/admin/knowledge' })
  try {
    await page.getByText('还没有知识库文件').waitFor()
    await page.getByLabel('选择知识库文件').setInputFiles({ name: '常见问题.txt', mimeType: 'text/plain', buffer: Buffer.from('退货：七天无理由退货。\n') })
    await toast(page, '已上传 常见问题.txt')
    const row = page.locator('.el-table__row').filter({ hasText: '常见问题' })
    await row.waitFor()
    await page.getByRole('button', { name: '重新加载知识库' }).click()
    await toast(page, '已通知知识库重新加载')
    eq(await axeSettled(page), [], 'serious or critical accessibility violations on the knowledge base')
    await shot(page, 'admin-knowledge')
    await row.getByRole('button', { name: /^删除/ }).click()
    await confirmBox(page, '删除')
    await toast(page, '文件已删除')
    await row.waitFor({ state: 'detached' })
    eq(page.errors, [], 'page errors')
  } finally {
    await server.dispose()
  }
}, { timeout: 120000 })
