// The console's figures against the real kiv: bytes the login page and the workspace load, and how
// fast a visitor's message pushed by the server reaches the DOM with a long list and a long
// transcript open, and whether the page keeps answering meanwhile (long tasks).
import { gzipSync } from 'node:zlib'
import { writeFileSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { KivServer } from '../lib/server.mjs'
import { install, seed, Visitor } from '../lib/setup.mjs'
import { login, newPage } from '../lib/browser.mjs'

const LIST = Number(process.env.BENCH_DIALOGS || 300)
const TRANSCRIPT = Number(process.env.BENCH_MESSAGES || 500)
const PROBES = Number(process.env.BENCH_PROBES || 60)
// One agent holds at most 100 dialogs at once (maxReceptionCount): the rest of the list is made
// of copies of real dialogs in the store, which the pushes keep updating like the real ones.
const REAL = Math.min(LIST, 100)

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
const kb = (n) => `${(n / 1024).toFixed(1)} KB`
const pct = (a, p) => a.slice().sort((x, y) => x - y)[Math.min(a.length - 1, Math.floor((a.length * p) / 100))]

// JavaScript and CSS responses of a page from now on: wire bytes and gzip size of each body.
function collect(page) {
  const seen = []
  const on = async (res) => {
    const url = res.url()
    if (!/\.(js|css)(\?|$)/.test(url)) return
    try {
      const body = await res.body()
      const sizes = await res.request().sizes()
      seen.push({ url, raw: body.length, gz: gzipSync(body, { level: 9 }).length, wire: sizes.responseBodySize })
    } catch {
      /* a response that went away */
    }
  }
  page.on('response', on)
  return { seen, stop: () => page.off('response', on) }
}
const total = (list, k) => list.reduce((n, x) => n + x[k], 0)

test('bench: bytes of the login page and the workspace', async ({ browser }) => {
  const server = new KivServer()
  await server.start()
  try {
    await install(server)
    const env = await seed(server)
    const page = await newPage(browser, server)
    const loginLoad = collect(page)
    await page.goto('/ui/#/login', { waitUntil: 'networkidle' })
    loginLoad.stop()
    const ws = collect(page)
    await login(page, server, env.agents[0].username, env.agents[0].password)
    await page.getByRole('heading', { name: '接待工作台' }).waitFor({ state: 'attached' })
    await page.waitForLoadState('networkidle')
    await sleep(500)
    ws.stop()
    const lines = [
      `login page: ${loginLoad.seen.length} files, ${kb(total(loginLoad.seen, 'gz'))} gzipped (${kb(total(loginLoad.seen, 'wire'))} on the wire, ${kb(total(loginLoad.seen, 'raw'))} raw) — target ≤ 250 KB`,
      `workspace, loaded after login: ${ws.seen.length} files, ${kb(total(ws.seen, 'gz'))} gzipped (${kb(total(ws.seen, 'wire'))} on the wire) — target ≤ 200 KB`,
    ]
    for (const f of [...loginLoad.seen, ...ws.seen].sort((a, b) => b.gz - a.gz).slice(0, 8))
      lines.push(`  ${f.url.replace(server.url, '')}: ${kb(f.gz)} gz`)
    report(lines)
  } finally {
    await server.dispose()
  }
})

test('bench: a pushed message reaches the DOM with a long list and transcript open', async ({ browser }) => {
  const server = new KivServer()
  await server.start()
  const visitors = []
  try {
    await install(server)
    raiseReception(server)
    await server.restart()
    const env = await seed(server)
    const page = await newPage(browser, server)
    await login(page, server, env.agents[0].username, env.agents[0].password)
    await page.getByRole('heading', { name: '接待工作台' }).waitFor({ state: 'attached' })
    for (let i = 0; i < REAL; i++) {
      const v = await Visitor.start(server, env.sid, { region: { ip: `10.1.${i >> 8}.${i & 255}`, code: '', area: ['上海', '北京', '杭州', '深圳'][i % 4] } })
      v.say(`第${i}位访客的第一个问题`)
      visitors.push(v)
    }
    await page.waitForFunction((n) => Object.keys(window.__kiv.pinia.state.value.dialogs.byId).length >= n, REAL, { timeout: 120000 })
    // The rest of the list: copies of the real dialogs.
    await page.evaluate((n) => {
      const st = window.__kiv.pinia.state.value.dialogs
      const real = Object.values(st.byId)
      for (let i = real.length; i < n; i++) {
        const d = structuredClone(JSON.parse(JSON.stringify(real[i % real.length])))
        d.dialogId = `copy-${i}`
        d.visitorId = `copy${i}`
        d.createdAt -= i
        st.byId[d.dialogId] = d
      }
    }, LIST)
    await page.waitForFunction((n) => document.querySelectorAll('.list .item').length >= n, LIST)

    // The first visitor's long transcript.
    const v = visitors[0]
    for (let i = 0; i < TRANSCRIPT; i++) {
      v.say(`第${i}条消息：这是一条用来填满聊天记录的较长的文字，内容包括订单号 ${20260000 + i} 和一些说明。`)
      if (i % 50 === 49) await sleep(50)
    }
    await page.waitForFunction(
      ([id, n]) => (window.__kiv.pinia.state.value.dialogs.byId[id]?.msgCounter ?? 0) >= n,
      [v.dialogId, TRANSCRIPT],
      { timeout: 120000 },
    )
    // Opening it: from the click to the whole transcript in the DOM, measured in the page.
    await page.evaluate(() => {
      window.__open = { long: [] }
      new PerformanceObserver((l) => {
        for (const e of l.getEntries()) window.__open.long.push(e.duration)
      }).observe({ type: 'longtask', buffered: false })
    })
    await page.evaluate((id) => {
      window.__open.t0 = performance.now()
      document.querySelector(`[data-dialog-id="${id}"]`).click()
    }, v.dialogId)
    // The newest message laid out: the console lays out the newest page first.
    await page.waitForFunction((n) => {
      const rows = document.querySelectorAll('.msgs > li.row')
      const last = rows[rows.length - 1]
      if (!last?.textContent?.includes(`第${n - 1}条消息`)) return false
      window.__open.t1 ??= performance.now()
      return true
    }, TRANSCRIPT, { timeout: 60000, polling: 5 })
    const opened = await page.evaluate(() => window.__open)
    const switchMs = Math.round(opened.t1 - opened.t0)
    const switchLong = opened.long.length ? Math.round(Math.max(...opened.long)) : 0

    // In the page: when each probe's frame arrives, when its node is in the DOM, and long tasks.
    await page.evaluate(() => {
      const w = window
      w.__bench = { frames: {}, dom: {}, long: [] }
      const sock = w.__kiv.socket.ws
      const prev = sock.onmessage
      sock.onmessage = (ev) => {
        const m = /probe-(\d+)/.exec(String(ev.data))
        if (m && String(ev.data).includes('"dialog.msg"')) w.__bench.frames[m[1]] ??= performance.now()
        return prev.call(sock, ev)
      }
      new MutationObserver((recs) => {
        const t = performance.now()
        for (const r of recs)
          for (const n of r.addedNodes) {
            const m = /probe-(\d+)/.exec(n.textContent || '')
            if (m) w.__bench.dom[m[1]] ??= t
          }
      }).observe(document.querySelector('.msgs'), { childList: true, subtree: true })
      new PerformanceObserver((l) => {
        for (const e of l.getEntries()) w.__bench.long.push(e.duration)
      }).observe({ type: 'longtask', buffered: false })
    })
    for (let i = 0; i < PROBES; i++) {
      // Other dialogs move too: the list re-sorts and counts while the probe arrives.
      for (let k = 1; k <= 5; k++) visitors[(i * 5 + k) % visitors.length].say(`其他访客的消息 ${i}-${k}`)
      v.say(`probe-${i} 访客的新消息`)
      await sleep(120)
      // The list answers a click while this goes on.
      if (i % 10 === 5) await page.locator('.list .item').nth(50 + i).hover()
    }
    await page.waitForFunction((n) => Object.keys(window.__bench.dom).length >= n, PROBES, { timeout: 30000 })
    const r = await page.evaluate(() => window.__bench)
    const lat = Object.keys(r.dom).map((k) => r.dom[k] - r.frames[k]).filter((x) => Number.isFinite(x))
    report([
      `list ${LIST} dialogs (${REAL} live on the server), transcript ${TRANSCRIPT} messages; opening it: ${switchMs} ms to the newest message in the DOM, longest task ${switchLong} ms`,
      `push → DOM over ${lat.length} probes: p50 ${pct(lat, 50).toFixed(1)} ms, p95 ${pct(lat, 95).toFixed(1)} ms, max ${Math.max(...lat).toFixed(1)} ms — target p95 ≤ 50 ms`,
      `long tasks while pushes arrive: ${r.long.length}, longest ${r.long.length ? Math.max(...r.long).toFixed(0) : 0} ms — target none over 100 ms`,
    ])
  } finally {
    for (const v of visitors) v.close()
    await server.dispose()
  }
}, { timeout: 600000 })

function raiseReception(server) {
  const p = join(server.dir, 'config.yaml')
  writeFileSync(p, readFileSync(p, 'utf8').replace(/maxReceptionCount: \d+/, 'maxReceptionCount: 100'))
}

function report(lines) {
  for (const l of lines) console.log(`     ${l}`)
}
