// Screenshots of every page at desktop and phone size (not part of the suite).
import { launch } from './lib/browser.mjs'
import { adminSession } from './lib/admin.mjs'
import { Visitor } from './lib/setup.mjs'
const out = process.env.TOUR || '/tmp/wdtour'
const browser = await launch()
const { server, env, page } = await adminSession(browser, { agents: 2 })
console.log('server', server.url, 'sid', env.sid)
const v = await Visitor.start(server, env.sid)
v.say('你好，我想咨询一下订单的物流情况，已经三天没有更新了')
const paths = ['/', '/workspace', '/records', '/users', '/tickets', '/stats', '/admin/robots', '/admin/knowledge', '/admin/channels', '/admin/agents', '/admin/system', '/me', '/nope']
for (const [w, h, tag] of [[1366, 768, 'd'], [390, 844, 'm']]) {
  await page.setViewportSize({ width: w, height: h })
  for (const p of paths) {
    await page.goto(`/ui/#${p}`)
    await page.waitForTimeout(1500)
    await page.screenshot({ path: `${out}/${tag}-${p.replace(/\//g, '_') || 'home'}.png` })
  }
}
for (const [w, h, tag] of [[1366, 768, 'd'], [390, 844, 'm']]) {
  const ctx = await browser.newContext({ viewport: { width: w, height: h }, locale: 'zh-CN', isMobile: tag === 'm', hasTouch: tag === 'm' })
  const wp = await ctx.newPage()
  await wp.goto(`${server.url}/client/entry.html?id=${env.sid}`)
  await wp.waitForTimeout(2500)
  await wp.screenshot({ path: `${out}/${tag}-widget-open.png` })
  await wp.locator('kiv-chat textarea').fill('你好，我的订单 20260101 一直没有发货，能帮我看看吗？')
  await wp.locator('kiv-chat textarea').press('Enter')
  await wp.waitForTimeout(2500)
  await wp.screenshot({ path: `${out}/${tag}-widget-sent.png` })
  await wp.goto(`${server.url}/client/entry.html?id=nope`)
  await wp.waitForTimeout(2000)
  await wp.screenshot({ path: `${out}/${tag}-widget-bad.png` })
  await wp.goto(`${server.url}/client/entryIe.html?id=${env.sid}`)
  await wp.waitForTimeout(2000)
  await wp.screenshot({ path: `${out}/${tag}-widget-ie.png` })
  await ctx.close()
}
if (process.env.TOUR_HOLD) { console.log('holding'); await new Promise((r) => setTimeout(r, Number(process.env.TOUR_HOLD))) }
await browser.close()
await server.dispose()
process.exit(0)
