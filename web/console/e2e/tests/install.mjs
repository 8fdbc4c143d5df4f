// The newcomer's path: a fresh server installed through the wizard in the browser, the super
// administrator logged in, made a receiving agent and given a first channel from the workspace,
// and the first visitor answered; then the records page finds the dialog.
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { KivServer } from '../lib/server.mjs'
import { axe, newPage, shot, solveCaptcha } from '../lib/browser.mjs'
import { eq, ok } from '../lib/assert.mjs'

test('install: the wizard, the quick start and a first visitor answered', async ({ browser }) => {
  const server = new KivServer()
  await server.start()
  try {
    const page = await newPage(browser, server)
    await page.goto('/ui/')
    const codeBox = page.getByLabel('安装授权码')
    await codeBox.waitFor()
    eq(await axe(page), [], 'serious or critical accessibility violations on the wizard')
    await shot(page, 'wizard-1-code')

    // A wrong code: the server's refusal, in its words.
    await codeBox.fill('0000')
    await page.getByRole('button', { name: '下一步' }).click()
    await page.getByText('对不起，你没有权限执行该操作').waitFor()
    let code = ''
    for (let i = 0; i < 50 && !code; i++) {
      code = server.installCode()
      if (!code) await new Promise((r) => setTimeout(r, 50))
    }
    await codeBox.fill(code)
    await page.getByRole('button', { name: '下一步' }).click()

    // MySQL that is not there: its error text; then back to the embedded store, which the
    // configuration must follow.
    await page.getByText('使用 MySQL + Redis').click()
    await page.getByLabel('MySQL 端口').fill('1')
    await page.getByRole('button', { name: '测试并保存 MySQL' }).click()
    const refusal = page.getByRole('alert').filter({ hasText: 'MySQL 连接失败：' })
    await refusal.waitFor()
    const mysqlError = (await refusal.textContent()).trim()
    ok(mysqlError.length > 'MySQL 连接失败：'.length && !mysqlError.includes('undefined'), `a MySQL error text (${mysqlError})`)
    await shot(page, 'wizard-2-storage-error')
    // A Redis that is not there is refused and changes nothing; a real one is taken at once, and
    // choosing the embedded store afterwards takes the server back off it.
    const redisAddr = page.getByLabel('Redis 地址（主机:端口）')
    await redisAddr.fill('127.0.0.1:1')
    await page.getByRole('button', { name: '测试并保存 Redis' }).click()
    await page.getByRole('alert').filter({ hasText: 'Redis 连接失败：' }).waitFor()
    ok(/\n {4}addr: ""\n/.test(readFileSync(join(server.dir, 'config.yaml'), 'utf8')), 'a refused Redis check writes nothing')
    if (process.env.KIV_TEST_REDIS_ADDR) {
      await redisAddr.fill(process.env.KIV_TEST_REDIS_ADDR)
      await page.getByRole('button', { name: '测试并保存 Redis' }).click()
      await page.getByRole('button', { name: '✓ Redis 已连接' }).waitFor()
      ok(readFileSync(join(server.dir, 'config.yaml'), 'utf8').includes(`addr: ${process.env.KIV_TEST_REDIS_ADDR}`), 'a passed check is in force')
    }
    await page.getByText('使用内置存储').click()
    await page.getByRole('button', { name: '下一步' }).click()
    await page.getByRole('button', { name: '保存并继续' }).waitFor()
    const cfg = readFileSync(join(server.dir, 'config.yaml'), 'utf8')
    ok(/\n    enable: 0\n/.test(cfg), 'the configuration is back on the embedded store')
    ok(/\n {4}addr: ""\n/.test(cfg), 'and on the embedded key store')
    await shot(page, 'wizard-3-modules')
    await page.getByRole('button', { name: '保存并继续' }).click()

    // The super administrator, last.
    await page.getByLabel('密码', { exact: true }).fill('Admin#2026')
    await page.getByLabel('确认密码').fill('Admin#2027')
    await page.getByRole('button', { name: '完成安装' }).click()
    await page.getByText('两次输入的密码不一致').waitFor()
    await page.getByLabel('确认密码').fill('Admin#2026')
    await shot(page, 'wizard-4-admin')
    await page.getByRole('button', { name: '完成安装' }).click()

    // The login page, with the name filled in.
    await page.getByRole('button', { name: '登录' }).waitFor()
    eq(await page.getByLabel('用户名').inputValue(), 'admin', 'user name handed over by the wizard')
    await page.getByLabel('密码', { exact: true }).fill('Admin#2026')
    await solveCaptcha(page, server)
    await page.getByRole('button', { name: '登录' }).click()

    // The quick start: the own account receives visitors, a first channel and its link.
    await page.getByRole('heading', { name: '开始接待访客' }).waitFor()
    await shot(page, 'workspace-quick-start')
    await page.getByRole('button', { name: '我来接待访客' }).click()
    await page.getByText('您的账号正在接待访客').waitFor({ timeout: 20000 })
    await page.getByRole('button', { name: '创建渠道“官网咨询”' }).click()
    const link = page.locator('a.link').first()
    await link.waitFor()
    const href = await link.getAttribute('href')
    ok(href.startsWith(`${server.url}/client/entry.html?id=`), `widget link (${href})`)

    // The first visitor, in the widget: the quick start's button opens it in a new tab.
    const [widget] = await Promise.all([
      page.context().waitForEvent('page'),
      page.getByRole('link', { name: '以访客身份打开' }).click(),
    ])
    await widget.locator('kiv-chat .win[data-ready]').waitFor()
    await widget.locator('kiv-chat textarea').fill('你好，请问在吗？')
    await widget.locator('kiv-chat textarea').press('Enter')
    await page.bringToFront()
    const item = page.locator('.list .item').first()
    await item.waitFor({ timeout: 15000 })
    await item.click()
    await page.locator('.msgs').getByText('你好，请问在吗？').waitFor()
    await page.getByLabel('输入消息').fill('您好，请问有什么可以帮您？')
    await page.getByLabel('输入消息').press('Enter')
    await widget.locator('kiv-chat .log').getByText('您好，请问有什么可以帮您？').waitFor()
    await shot(widget, 'widget-first-visitor')
    await widget.locator('kiv-chat textarea').fill('我想了解一下价格')
    await widget.locator('kiv-chat textarea').press('Enter')
    await page.locator('.msgs').getByText('我想了解一下价格').waitFor()
    await shot(page, 'workspace-first-visitor')
    const visitorId = await page.evaluate(() => {
      const st = window.__kiv.pinia.state.value.dialogs
      return st.byId[st.openId].visitorId
    })

    // The records page finds the dialog of today and shows its transcript.
    await page.getByRole('link', { name: '会话记录' }).click()
    await page.getByRole('heading', { name: '会话记录' }).waitFor()
    await page.locator('.filters .el-select').first().click()
    await page.getByRole('option', { name: '按访客ID' }).click()
    await page.getByRole('textbox', { name: '访客ID' }).fill(visitorId)
    await page.getByRole('button', { name: '查询' }).click()
    const row = page.locator('.el-table__row').first()
    await row.waitFor({ timeout: 15000 })
    await row.click()
    await page.getByLabel('聊天记录').getByText('你好，请问在吗？').waitFor()
    await shot(page, 'records')
    eq(page.errors, [], 'page errors')
  } finally {
    await server.dispose()
  }
}, { timeout: 180000 })
