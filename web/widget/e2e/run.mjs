// End-to-end tests of the visitor widget: Debian's chromium (playwright-core) on a hostile host
// page embedding /client/bundle.js from a real kiv, agents and the answering service driven here.
// Screenshots of the main states go to $KIV_SHOTS (default: the temp folder).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { deflateSync } from 'node:zlib';
import { Kiv, Peer, agent, browser, hostSite, pushServer, takeDialog, tmp, until, sleep } from './lib.mjs';

const require = createRequire(import.meta.url);
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
if (process.env.KIV_SHOTS) mkdirSync(process.env.KIV_SHOTS, { recursive: true });

let push, kiv, site, chrome;
before(async () => {
  push = await pushServer();
  kiv = await Kiv.create(push);
  site = await hostSite(kiv);
  chrome = await browser();
});
after(async () => {
  await chrome?.close();
  site?.close();
  await kiv?.dispose();
  push?.close();
});

// A PNG of w×h pixels; big ones are noise so that they stay big.
function png(w, h, noise = false) {
  const crcT = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (b) => {
    let c = 0xffffffff;
    for (const x of b) c = crcT[(c ^ x) & 255] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (t, d) => {
    const l = Buffer.alloc(4);
    l.writeUInt32BE(d.length);
    const td = Buffer.concat([Buffer.from(t), d]);
    const c = Buffer.alloc(4);
    c.writeUInt32BE(crc(td));
    return Buffer.concat([l, td, c]);
  };
  const raw = Buffer.alloc(h * (w * 3 + 1));
  for (let y = 0; y < h; y++)
    for (let x = 0; x < w; x++) {
      const o = y * (w * 3 + 1) + 1 + x * 3;
      raw[o] = noise ? (Math.random() * 256) | 0 : 40 + ((x * 200) / w) | 0;
      raw[o + 1] = noise ? (Math.random() * 256) | 0 : 120;
      raw[o + 2] = noise ? (Math.random() * 256) | 0 : 200 - ((y * 150) / h) | 0;
    }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr), chunk('IDAT', deflateSync(raw, { level: 0 })), chunk('IEND', Buffer.alloc(0))]);
}

const W = (page) => ({
  launcher: page.locator('kiv-chat .launcher'),
  win: page.locator('kiv-chat .win'),
  input: page.locator('kiv-chat textarea'),
  log: page.locator('kiv-chat .log'),
  text: (t) => page.locator('kiv-chat .log').getByText(t, { exact: true }),
});

async function axe(page, label) {
  // Evaluated, not added as a <script>: the hostile page's `* { all: unset }` would print its text.
  await page.evaluate((src) => (0, eval)(src), axeSource);
  const r = await page.evaluate(async () => {
    const res = await window.axe.run(document.querySelector('kiv-chat'), { resultTypes: ['violations'] });
    return res.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')).slice(0, 3) }));
  });
  const bad = r.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  assert.deepEqual(bad, [], `${label}: accessibility violations ${JSON.stringify(bad)}`);
}

async function send(page, text) {
  const w = W(page);
  await w.input.fill(text);
  await w.input.press('Enter');
}

// The whole visitor journey on one page: robot options, agent chat, picture, rating, unread badge
// while closed, the end of the dialog and a new one.
async function journey(ctxOpts, sid, label, { mobile }) {
  const ctx = await chrome.newContext(ctxOpts);
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const a = await agent(kiv, 0);
  const w = W(page);
  try {
    await page.goto(site.url(sid));
    await w.launcher.waitFor();
    const box = await w.launcher.boundingBox();
    assert.ok(box.width >= 44 && box.height >= 44, `${label}: launcher is ${box.width}×${box.height}`);
    await w.launcher.click();
    await page.locator('kiv-chat .win[data-ready]').waitFor();
    if (mobile) {
      const wb = await w.win.boundingBox();
      const vp = page.viewportSize();
      assert.deepEqual([wb.x, wb.y, wb.width, wb.height], [0, 0, vp.width, vp.height], `${label}: the window fills the screen`);
    }
    await page.screenshot({ path: tmp(`widget-${label}-open-empty.png`) });
    // The window opened: the robot hears "kiv:visible".
    await until('kiv:visible', () => push.reports.some((r) => r.event === 'event.msg' && r.payload?.key === 'kiv:visible'));

    // Robot options (shaped as the robot sends them), answered by choosing one.
    await send(page, '菜单');
    const { ids } = await takeDialog(a);
    await w.text('请选择您要咨询的问题').waitFor();
    const opt = page.locator('kiv-chat .opt', { hasText: '订单查询' });
    await opt.click();
    await w.text('您选择了 menu/root/order').waitFor();

    // The agent answers: it takes the dialog, its name is shown in the header.
    a.send('dialog.msg', { ...ids, msg: '您好，我是客服，请看 https://example.com/help 。<b>不是粗体</b>' });
    await w.text('客服1 为您服务').waitFor();
    await page.locator('kiv-chat .head h2', { hasText: '客服1' }).waitFor();
    const link = page.locator('kiv-chat .bubble a[href="https://example.com/help"]');
    assert.equal(await link.getAttribute('rel'), 'noopener noreferrer');
    assert.equal(await page.locator('kiv-chat .bubble b').count(), 0, 'agent text is never HTML');

    // Visitor text reaches the agent; Shift+Enter makes a new line.
    await w.input.fill('第一行');
    await w.input.press('Shift+Enter');
    await w.input.type('第二行');
    await w.input.press('Enter');
    await a.msg('第一行\n第二行');

    // A picture, picked; one that is too big is refused with the channel's text.
    await page.locator('kiv-chat input[type=file]').setInputFiles({ name: 'p.png', mimeType: 'image/png', buffer: png(64, 48) });
    const pic = await a.wait((m) => m.action === 'dialog.msg' && m.data?.code === 'res', 'the picture');
    assert.match(pic.data.resource.path, /^\/uploads\/images\//);
    await page.locator('kiv-chat .row.me .pic img[src*="/uploads/images/"]').waitFor();
    await page.locator('kiv-chat input[type=file]').setInputFiles({ name: 'big.png', mimeType: 'image/png', buffer: png(900, 900, true) });
    await page.locator('kiv-chat .notice-bar', { hasText: '文件不能超过2M' }).waitFor();

    // Rating.
    await page.locator('kiv-chat .tool[aria-label="评价"]').click();
    await page.locator('kiv-chat .star[aria-label="5 星"]').click();
    await w.text('评分已更新').waitFor();
    await until('score.update', () => push.reports.some((r) => r.event === 'score.update' && r.payload?.score === 5));

    // Asking for a human is an event the server takes (the dialog is already with an agent here).
    await page.locator('kiv-chat .tool.human').click();

    await page.screenshot({ path: tmp(`widget-${label}-conversation.png`) });
    await axe(page, label);

    // Closed window: agent messages count as unread on the launcher.
    await page.keyboard.press('Escape');
    await w.win.waitFor({ state: 'detached' });
    a.send('dialog.msg', { ...ids, msg: '还在吗？' });
    await page.locator('kiv-chat .launcher .badge', { hasText: '1' }).waitFor();
    assert.match(await w.launcher.getAttribute('aria-label'), /1 条未读消息/);
    await page.screenshot({ path: tmp(`widget-${label}-closed-unread.png`) });
    if (process.env.DBG) console.log(await page.evaluate(() => { const h=document.querySelector('kiv-chat'); const l=h.shadowRoot.querySelector('.launcher'); const r=l.getBoundingClientRect(); return {vv:[visualViewport.offsetLeft,visualViewport.offsetTop,visualViewport.scale,visualViewport.width,visualViewport.height], sw:document.documentElement.scrollWidth, sh:document.documentElement.scrollHeight, iw: innerWidth, r: [r.x,r.y,r.width], hit: document.elementFromPoint(r.x+30,r.y+30)?.tagName, sx: scrollX, sy: scrollY}; }));
    await w.launcher.click();
    await w.text('还在吗？').waitFor();
    assert.equal(await page.locator('kiv-chat .badge').count(), 0);

    // The agent ends the dialog: the closing notice and the link to a new dialog.
    const closed = await a.call('dialog.close', ids);
    assert.equal(closed.code, 0);
    await page.locator('kiv-chat .ended button', { hasText: '会话已结束, 点此开启新会话' }).waitFor({ timeout: 60000 });
    await w.text('会话已结束').waitFor();
    await page.screenshot({ path: tmp(`widget-${label}-ended.png`) });
    await page.locator('kiv-chat .ended button').click();
    await page.locator('kiv-chat .win[data-ready]').waitFor();
    await send(page, '新的问题');
    const again = await a.wait((m) => m.action === 'session.new', 'the new session');
    assert.notEqual(again.data.sessionId, ids.sessionId);
    assert.deepEqual(errors, []);
  } finally {
    await a.close();
    await ctx.close();
  }
}

test('desktop: a hostile host page embeds the widget; robot, agent, picture, rating, end', async () => {
  await journey({ viewport: { width: 1280, height: 800 } }, kiv.channels.pc, 'desktop', { mobile: false });
});

test('phone: 375×667 with view h5 fills the screen and does the same', async () => {
  await journey(
    { viewport: { width: 375, height: 667 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 },
    kiv.channels.h5,
    'phone',
    { mobile: true },
  );
});

test('a reload resumes the same dialog and keeps the draft', async () => {
  const ctx = await chrome.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await ctx.newPage();
  const w = W(page);
  try {
    await page.goto(site.url(kiv.channels.pc));
    await w.launcher.click();
    await page.locator('kiv-chat .win[data-ready]').waitFor();
    await send(page, '刷新之前说的话');
    await w.text('刷新之前说的话').waitFor();
    await page.locator('kiv-chat .pending').waitFor({ state: 'detached' });
    await w.input.fill('还没发出的草稿');
    await page.reload();
    await w.launcher.click();
    await page.locator('kiv-chat .win[data-ready]').waitFor();
    await w.text('刷新之前说的话').waitFor();
    assert.equal(await w.text('刷新之前说的话').count(), 1);
    assert.equal(await w.input.inputValue(), '还没发出的草稿');
  } finally {
    await ctx.close();
  }
});

test('the server restarts mid-dialog: the widget reconnects and what was typed meanwhile arrives once', async () => {
  const ctx = await chrome.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await ctx.newPage();
  const w = W(page);
  let a = await agent(kiv, 1);
  try {
    await page.goto(site.url(kiv.channels.pc));
    await w.launcher.click();
    await page.locator('kiv-chat .win[data-ready]').waitFor();
    await send(page, '重启之前');
    await w.text('重启之前').waitFor();
    await a.close();
    await kiv.stop();
    await page.locator('kiv-chat .status', { hasText: '正在重新连接' }).waitFor();
    await send(page, '断线时输入的话');
    await page.locator('kiv-chat .pending', { hasText: '断线时输入的话' }).waitFor();
    await page.screenshot({ path: tmp('widget-desktop-offline.png') });
    await kiv.start();
    a = await agent(kiv, 1);
    // The agent of the new dialog sees the message once.
    const { ids } = await takeDialog(a).catch(async () => ({ ids: null }));
    await page.locator('kiv-chat .pending').waitFor({ state: 'detached', timeout: 40000 });
    await w.text('断线时输入的话').waitFor();
    assert.equal(await w.text('断线时输入的话').count(), 1);
    if (ids) {
      const sw = await a.call('dialog.switch', ids);
      const n = (sw.data || []).filter((m) => m.content === '断线时输入的话').length;
      assert.equal(n, 1, 'the server holds the message once');
    }
    // What was said before the restart is still on the screen.
    await w.text('重启之前').waitFor();
  } finally {
    await a.close();
    await ctx.close();
  }
});

test('dark mode: every message kind, readable', async () => {
  const ctx = await chrome.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: 'dark' });
  const page = await ctx.newPage();
  const w = W(page);
  const a = await agent(kiv, 0);
  try {
    await page.goto(site.url(kiv.channels.dark));
    await w.launcher.click();
    await page.locator('kiv-chat .win[data-ready]').waitFor();
    await send(page, '菜单');
    const { ids } = await takeDialog(a);
    await w.text('请选择您要咨询的问题').waitFor();
    a.send('dialog.msg', { ...ids, msg: '您好！这是一个链接 www.example.com' });
    await page.locator('kiv-chat input[type=file]').setInputFiles({ name: 'p.png', mimeType: 'image/png', buffer: png(120, 80) });
    await page.locator('kiv-chat .row.me .pic img[src*="/uploads/"]').waitFor();
    await send(page, '😀👍');
    await until('kiv:mc', () => push.reports.some((r) => r.event === 'event.msg' && r.payload?.key === 'kiv:mc'));
    await page.locator('kiv-chat .tool[aria-label="表情"]').click();
    await page.locator('kiv-chat .emoji .grid button').first().waitFor();
    await page.screenshot({ path: tmp('widget-dark-conversation.png') });
    await axe(page, 'dark');
    await page.locator('kiv-chat .emoji .grid button').nth(1).click();
    assert.equal(await w.input.inputValue(), '😁');
  } finally {
    await a.close();
    await ctx.close();
  }
});

test('a page element opens the chat instead of the launcher; the host API opens and closes it', async () => {
  const ctx = await chrome.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await ctx.newPage();
  const w = W(page);
  try {
    await page.goto(site.url(kiv.channels.target, '&plain=1'));
    await page.locator('#open-chat').click();
    await page.locator('kiv-chat .win[data-ready]').waitFor();
    assert.equal(await w.launcher.count(), 0);
    await page.evaluate(() => window.KivChat.close());
    await w.win.waitFor({ state: 'detached' });
    await page.evaluate(() => {
      window.KivChat.identify('buid-42', '王先生');
      window.KivChat.open();
    });
    await page.locator('kiv-chat .win[data-ready]').waitFor();
    await until('visitor.update', () => push.reports.some((r) => r.event === 'visitor.update' && r.payload?.nickname === '王先生'));
    // One global only.
    const globals = await page.evaluate(() => Object.keys(window).filter((k) => /kiv/i.test(k)));
    assert.deepEqual(globals, ['KivChat']);
  } finally {
    await ctx.close();
  }
});

test('the standalone page: the channel texts, an unknown channel shows the server refusal, 320 px and 200 % zoom', async () => {
  const ctx = await chrome.newContext({ viewport: { width: 320, height: 568 }, isMobile: true, hasTouch: true });
  const page = await ctx.newPage();
  try {
    await page.goto(`${kiv.base}/client/entry.html?id=nope`);
    await page.locator('kiv-chat .fatal', { hasText: '获取渠道信息失败' }).waitFor();
    await page.goto(`${kiv.base}/client/entry.html?id=${kiv.channels.texts}`);
    await page.locator('kiv-chat .win[data-ready]').waitFor();
    await page.locator('kiv-chat .send[aria-label="Send"]').waitFor();
    await page.locator('kiv-chat h2', { hasText: 'Help desk' }).waitFor();
    const meta = await page.locator('meta[name=viewport]').getAttribute('content');
    assert.doesNotMatch(meta, /maximum-scale|user-scalable/);
    await page.locator('kiv-chat textarea').fill('hello');
    await page.locator('kiv-chat textarea').press('Enter');
    await page.locator('kiv-chat .when', { hasText: 'now' }).waitFor();
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
    assert.equal(overflow, false, 'nothing sticks out at 320 px');
    await page.screenshot({ path: tmp('widget-standalone-320.png') });
    // The old browsers' page: the polyfill, then the same bundle, from our own tree only.
    const loaded = [];
    page.on('response', (r) => loaded.push(`${r.status()} ${new URL(r.url()).pathname}`));
    await page.goto(`${kiv.base}/client/entryIe.html?id=${kiv.channels.texts}`);
    await page.locator('kiv-chat .win[data-ready]').waitFor();
    // (200 or, from the cache of the page before, 304)
    for (const f of ['polyfill.min.js', 'bundle.js']) assert.ok(loaded.some((l) => /^(200|304) /.test(l) && l.endsWith(`/client/${f}`)), `${f}: ${loaded.join(', ')}`);
    assert.ok(!loaded.some((l) => /^[45]\d\d /.test(l)), `nothing missing: ${loaded.join(', ')}`);
  } finally {
    await ctx.close();
  }
  // 200 % zoom of a 1280×800 desktop is a 640×400 CSS viewport at twice the pixels.
  const z = await chrome.newContext({ viewport: { width: 640, height: 400 }, deviceScaleFactor: 2 });
  const p2 = await z.newPage();
  try {
    await p2.goto(site.url(kiv.channels.pc));
    await p2.locator('kiv-chat .launcher').click();
    await p2.locator('kiv-chat .win[data-ready]').waitFor();
    // Measured once it has slid in, not halfway through.
    await p2.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
    const b = await p2.locator('kiv-chat .win').boundingBox();
    assert.ok(b.y >= 0 && b.x >= 0 && b.x + b.width <= 640 && b.height >= 200, `window fits at 200 %: ${JSON.stringify(b)}`);
    assert.ok(await p2.locator('kiv-chat .send').isVisible());
    await p2.screenshot({ path: tmp('widget-zoom-200.png') });
  } finally {
    await z.close();
  }
});

// The robot engine's own options: material set up through the console actions, then a visitor
// greeted on opening, choosing an option, and typing a keyword.
test('the robot greets with options, a choice opens the next node, a keyword its script', async () => {
  const admin = await agent(kiv, 0);
  const ctx = await chrome.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await ctx.newPage();
  const w = W(page);
  try {
    const ev = await admin.call('event.save', { event: 'kiv:visible', eventName: '打开窗口', eventType: 1, triggerKeywords: '' });
    assert.equal(ev.code, 0, JSON.stringify(ev));
    const script = (eventId, data) => admin.call('script.update', { bindEventId: eventId, data });
    const greet = await script(ev.data.eventId, {
      key: 'root',
      msg: '您好，我是小K，请选择',
      options: [
        { key: 'a', msg: '物流查询', text: '查看包裹到哪了', options: [{ key: 'a1', msg: '国内快递' }, { key: 'a2', msg: '国际快递' }] },
        { key: 'b', msg: '退换货', text: '七天无理由退换' },
        // A question: the visitor's next text answers it, and the robot replies with afm.
        { key: 'c', msg: '留言', text: '请留下您的问题', afp: 2, afm: '已收到您的留言' },
      ],
    });
    const price = await admin.call('event.save', { event: 'price', eventName: '价格', eventType: 2, triggerKeywords: '价格 多少钱' });
    const answer = await script(price.data.eventId, { key: 'root', text: '价格请看官网' });
    assert.equal(greet.code, 0, JSON.stringify(greet));
    assert.equal(answer.code, 0, JSON.stringify(answer));
    const list = await admin.call('channel.list');
    const ch = list.data.find((c) => c.sid === kiv.channels.robot);
    const saved = await admin.call('robot.save', {
      nickname: '小K',
      channelIds: String(ch.channelId),
      scripts: `${greet.data.script.scriptId},${answer.data.script.scriptId}`,
    });
    assert.equal(saved.code, 0, JSON.stringify(saved));

    await page.goto(site.url(kiv.channels.robot));
    await w.launcher.click();
    await w.text('您好，我是小K，请选择').waitFor();
    await page.locator('kiv-chat .row.them .who', { hasText: '小K' }).first().waitFor();
    const first = page.locator('kiv-chat .opt', { hasText: '物流查询' });
    assert.equal(await first.getAttribute('title'), '查看包裹到哪了');
    await first.click();
    // The chosen node offers its own options.
    await page.locator('kiv-chat .opt', { hasText: '国际快递' }).waitFor();
    await send(page, '多少钱');
    await w.text('价格请看官网').waitFor();
    // An option that asks a question: the typed answer carries its node.
    await page.locator('kiv-chat .opt', { hasText: '留言' }).click();
    await w.text('请留下您的问题').waitFor();
    await send(page, '我想退款');
    await w.text('已收到您的留言').waitFor();
    // Closing and opening again does not greet twice.
    await page.keyboard.press('Escape');
    await w.launcher.click();
    await sleep(800);
    assert.equal(await w.text('您好，我是小K，请选择').count(), 1);
    await page.screenshot({ path: tmp('widget-robot.png') });
  } finally {
    await admin.close();
    await ctx.close();
  }
});
