// Statistics: the period's figures as the server sums them, beside the period before, and the live
// server samples growing as the server pushes them.
import { adminSession, asAgent, axeSettled, shot } from '../lib/admin.mjs'
import { eq } from '../lib/assert.mjs'

test('statistics: period figures and live samples', async ({ browser }) => {
  const { server, env, page } = await adminSession(browser, { path: '/stats' })
  try {
    await page.getByRole('heading', { name: '统计' }).waitFor()
    await page.locator('.el-radio-button').filter({ hasText: /^本月$/ }).click()
    const want = await asAgent(server, env.agents[0], (c) => c.request('sysStats', { key: 'month' }))
    await page.locator('[data-figure="dialog"] .value').filter({ hasText: String(want.stats.main.dialog ?? 0) }).waitFor()
    await page.locator('[data-figure="dialog"] .cmp').filter({ hasText: '上月' }).waitFor()
    // The comparison chart is drawn.
    await page.locator('.chart canvas').first().waitFor()
    // The stored samples, then one more pushed by the server (every 15 s).
    await page.getByText('本进程内存').first().waitFor()
    const before = await page.locator('.chart.small').getAttribute('data-samples')
    await page.waitForFunction((n) => Number(document.querySelector('.chart.small')?.getAttribute('data-samples')) > Number(n), before, { timeout: 40000 })
    eq(await axeSettled(page), [], 'serious or critical accessibility violations on the statistics')
    await shot(page, 'admin-stats')
    eq(page.errors, [], 'page errors')
  } finally {
    await server.dispose()
  }
}, { timeout: 120000 })
