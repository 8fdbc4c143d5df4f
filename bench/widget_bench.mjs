// Widget figures, run by hand (`npm run bench` in web/widget with KIV_BINARY and KIV_E2E_SEED set, as for the
// e2e tests): bundle sizes, and on chromium with 4× CPU throttling (DevTools protocol) the time
// from script start to the launcher drawn, from opening the window to the transcript shown, and
// the rendering and scrolling of a 1,000-message transcript. Prints one line per figure.
import { readFileSync, existsSync } from 'node:fs';
import { gzipSync } from 'node:zlib';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Kiv, Peer, browser, hostSite, pushServer } from '../web/widget/e2e/lib.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const runs = Number(process.env.KIV_BENCH_RUNS || 7);
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const fmt = (a) => `median ${median(a).toFixed(1)} ms (min ${Math.min(...a).toFixed(1)}, max ${Math.max(...a).toFixed(1)}, n=${a.length})`;

// Sizes of the built tree.
const dist = [process.env.KIV_WIDGET_DIST, join(here, '../build/release/web/widget'), join(here, '../web/widget/dist')].find(
  (d) => d && existsSync(join(d, 'bundle.js')),
);
if (dist) {
  const size = (f) => readFileSync(join(dist, f)).length;
  const gz = (f) => gzipSync(readFileSync(join(dist, f)), { level: 9 }).length;
  console.log(`bundle.js ${size('bundle.js')} B, bundle.js.gz ${size('bundle.js.gz')} B`);
  console.log(`embedded, loaded before the visitor acts: bundle.js.gz ${size('bundle.js.gz')} B`);
  console.log(`standalone, loaded before the visitor acts: entry.html + bundle.js + favicon.ico gzipped ${gz('entry.html') + size('bundle.js.gz') + gz('favicon.ico')} B`);
  console.log(`on demand: w.ogg ${size('w.ogg')} B (first unseen message)`);
}

const push = await pushServer();
const kiv = await Kiv.create(push);
const site = await hostSite(kiv);
const chrome = await browser();
const sid = kiv.channels.pc;

async function throttled(init) {
  const ctx = await chrome.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await ctx.newPage();
  if (init) await page.addInitScript(init.f, init.arg);
  const cdp = await ctx.newCDPSession(page);
  await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
  return { ctx, page };
}

const openAndWait = (page, rows = 0) =>
  page.evaluate(
    (rows) =>
      new Promise((resolve) => {
        const root = document.querySelector('kiv-chat').shadowRoot;
        const t0 = performance.now();
        root.querySelector('.launcher').click();
        const check = () => {
          const win = root.querySelector('.win[data-ready]');
          if (win && root.querySelectorAll('.log .row').length >= rows) {
            // Drawn: the frame after the one that laid it out.
            requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0)));
          } else requestAnimationFrame(check);
        };
        check();
      }),
    rows,
  );

try {
  const launcher = [];
  const open = [];
  for (let i = 0; i < runs; i++) {
    const { ctx, page } = await throttled();
    await page.goto(site.url(sid, '&plain=1'));
    const d = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const f = () => {
            const s = performance.getEntriesByName('kiv:start')[0];
            const l = performance.getEntriesByName('kiv:launcher')[0];
            if (s && l) resolve(l.startTime - s.startTime);
            else setTimeout(f, 10);
          };
          f();
        }),
    );
    launcher.push(d);
    open.push(await openAndWait(page));
    await ctx.close();
  }
  console.log(`script start → launcher painted, 4× CPU: ${fmt(launcher)}`);
  console.log(`window open → transcript shown (session.start + dialog.switch), 4× CPU: ${fmt(open)}`);

  const standalone = [];
  for (let i = 0; i < runs; i++) {
    const { ctx, page } = await throttled();
    await page.goto(`${kiv.base}/client/entry.html?id=${sid}`);
    await page.locator('kiv-chat .win[data-ready]').waitFor();
    standalone.push(
      await page.evaluate(() => {
        const s = performance.getEntriesByName('kiv:start')[0].startTime;
        return new Promise((r) => requestAnimationFrame(() => r(performance.now() - s)));
      }),
    );
    await ctx.close();
  }
  console.log(`standalone page: script start → transcript shown (initialize + session.start + dialog.switch), 4× CPU: ${fmt(standalone)}`);

  // A dialog with 1,000 messages, written by a scripted visitor whose id the page then uses.
  const visitorId = 'benchVisitor' + Date.now();
  const v = await Peer.open(kiv);
  const st = await v.call('session.start', { sid, visitorId });
  const ids = { dialogId: st.data.dialogId, sessionId: st.data.sessionId };
  for (let i = 1; i <= 1000; i++) {
    // A visitor that stays silent for the session's expiry is gone: ping as the widget does.
    if (i % 50 === 0) v.send('ping');
    const text = i % 7 === 0 ? `第 ${i} 条，详见 https://example.com/item/${i}` : `第 ${i} 条消息：这是一段用于测试的文字`;
    v.send('dialog.msg', { ...ids, msg: text });
    await v.msg(text);
  }
  v.close();
  const render = [];
  const longTasks = [];
  const frames = [];
  for (let i = 0; i < Math.min(runs, 5); i++) {
    const { ctx, page } = await throttled({
      f: ([k, id]) => localStorage.setItem(k, id),
      arg: ['kiv:v:' + sid, visitorId],
    });
    await page.goto(site.url(sid, '&plain=1'));
    await page.locator('kiv-chat .launcher').waitFor();
    // The session starts at load for a returning visitor: wait for its transcript to arrive.
    await page.waitForTimeout(1500);
    render.push(await openAndWait(page, 60));
    // The visitor scrolls up through the whole transcript (earlier rows are drawn as it goes), then
    // down again; every long task of the page meanwhile is kept.
    const lt = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const got = [];
          const po = new PerformanceObserver((l) => got.push(...l.getEntries().map((e) => e.duration)));
          po.observe({ type: 'longtask' });
          const root = document.querySelector('kiv-chat').shadowRoot;
          const log = root.querySelector('.log');
          let frames = 0;
          const up = () => {
            log.scrollTop = Math.max(0, log.scrollTop - 400);
            if (++frames > 2000) return resolve({ got, rows: -1 });
            if (log.scrollTop > 0 || root.querySelectorAll('.log .row').length < 1000) requestAnimationFrame(up);
            else requestAnimationFrame(down);
          };
          const down = () => {
            log.scrollTop += 400;
            if (log.scrollTop + log.clientHeight < log.scrollHeight - 2 && ++frames < 4000) requestAnimationFrame(down);
            else setTimeout(() => (po.disconnect(), resolve({ got, rows: root.querySelectorAll('.log .row').length, frames })), 200);
          };
          requestAnimationFrame(up);
        }),
    );
    if (lt.rows < 1000) throw new Error('scrolling did not draw the whole transcript: ' + JSON.stringify(lt));
    frames.push(lt.frames);
    longTasks.push(lt.got.length ? Math.max(...lt.got) : 0);
    await ctx.close();
  }
  console.log(`1,000-message transcript: window open → latest rows drawn, 4× CPU: ${fmt(render)}`);
  console.log(`1,000-message transcript: scrolled to the first message and back, 400 px a frame (${median(frames)} frames), longest task over 50 ms per run: ${longTasks.map((x) => (x ? x.toFixed(0) + ' ms' : 'none')).join(', ')}`);
} finally {
  await chrome.close();
  site.close();
  await kiv.dispose();
  push.close();
}
