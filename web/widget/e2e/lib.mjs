// The pieces of a browser test of the widget: a real kiv process prepared by kiv_e2e_seed, a push
// server standing in for the answering service (it answers "菜单" with robot options, shaped as the
// robot sends them), agents driven over WebSocket, a host site on another origin, and chromium.
import { spawn, execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';
import { chromium } from 'playwright-core';

export const need = (k) => {
  const v = process.env[k];
  if (!v) throw new Error(`${k} is not set (the built kiv and kiv_e2e_seed; see tests/CMakeLists.txt)`);
  return v;
};

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function until(what, f, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await f();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(50);
  }
}

function listen(server) {
  return new Promise((r) => server.listen(0, '127.0.0.1', () => r(server.address().port)));
}

// The answering service: every report is kept; a visitor's "菜单" gets the options message, an
// option chosen gets a text naming its key.
export async function pushServer() {
  const reports = [];
  const srv = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      let r = {};
      try {
        r = JSON.parse(body);
      } catch {}
      reports.push(r);
      let reply = '';
      if (r.event === 'msg' && r.msg && r.msg.ctx === '菜单') {
        reply = JSON.stringify({
          type: 1,
          code: 'options',
          content: '请选择您要咨询的问题',
          options: [
            { msg: '订单查询', text: '查询订单的状态', event: 'menu/root/order' },
            { msg: '售后服务', text: '', event: 'menu/root/after' },
          ],
        });
      } else if (r.event === 'event.msg' && r.payload && String(r.payload.key).startsWith('menu/')) {
        reply = JSON.stringify({ type: 1, content: '您选择了 ' + r.payload.key });
      }
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(reply);
    });
  });
  const port = await listen(srv);
  return { url: `http://127.0.0.1:${port}/push`, reports, close: () => srv.close() };
}

async function portOpen(port) {
  return new Promise((r) => {
    const s = net.connect(port, '127.0.0.1', () => (s.destroy(), r(true)));
    s.on('error', () => r(false));
  });
}

export class Kiv {
  static async create(push) {
    const dir = mkdtempSync(join(tmpdir(), 'kiv-e2e-'));
    const out = execFileSync(need('KIV_E2E_SEED'), [dir, push.url], { encoding: 'utf8' });
    const k = new Kiv();
    Object.assign(k, JSON.parse(out.trim().split('\n').pop()), { dir });
    await k.start();
    return k;
  }
  get base() {
    return `http://127.0.0.1:${this.port}`;
  }
  async start() {
    this.proc = spawn(need('KIV_BINARY'), ['-c', this.config], { cwd: this.dir, stdio: 'ignore' });
    this.exited = new Promise((r) => this.proc.on('exit', r));
    await until('kiv to listen', () => portOpen(this.port), 20000);
  }
  async stop() {
    if (!this.proc) return;
    this.proc.kill('SIGTERM');
    const t = setTimeout(() => this.proc.kill('SIGKILL'), 10000);
    await this.exited;
    clearTimeout(t);
    this.proc = null;
  }
  async dispose() {
    await this.stop();
    rmSync(this.dir, { recursive: true, force: true });
  }
}

// One WebSocket client of "/ws" (an agent console, or a scripted visitor).
export class Peer {
  static async open(kiv) {
    const p = new Peer();
    p.ws = new WebSocket(kiv.base.replace('http', 'ws') + '/ws');
    p.inbox = [];
    p.waiters = [];
    p.ws.onmessage = (e) => {
      const m = JSON.parse(e.data);
      p.inbox.push(m);
      for (const w of [...p.waiters]) w();
    };
    await new Promise((r, j) => ((p.ws.onopen = r), (p.ws.onerror = j)));
    return p;
  }
  send(action, params) {
    this.ws.send(JSON.stringify({ action, params }));
  }
  // The first message (already received or to come) passing f; it is taken out of the inbox.
  wait(f, what = 'a message', ms = 10000) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const i = this.inbox.findIndex(f);
        if (i < 0) return false;
        const [m] = this.inbox.splice(i, 1);
        this.waiters = this.waiters.filter((x) => x !== check);
        clearTimeout(t);
        resolve(m);
        return true;
      };
      const t = setTimeout(() => {
        this.waiters = this.waiters.filter((x) => x !== check);
        reject(new Error('timed out waiting for ' + what));
      }, ms);
      if (!check()) this.waiters.push(check);
    });
  }
  async call(action, params = {}) {
    this.send(action, params);
    return this.wait((m) => m.action === action && (m.code !== 0 || action !== 'dialog.msg'), 'the reply to ' + action);
  }
  msg(content) {
    return this.wait((m) => m.action === 'dialog.msg' && m.data && m.data.content === content, `"${content}"`);
  }
  // Resolves once the server has answered the close: until then it still counts this agent as
  // online and may hand it the next visitor, who would then wait for the next assignment round.
  close() {
    if (this.ws.readyState === WebSocket.CLOSED) return Promise.resolve();
    return new Promise((resolve) => {
      this.ws.addEventListener('close', () => resolve(), { once: true });
      this.ws.close();
    });
  }
}

export async function agent(kiv, i = 0) {
  const a = await Peer.open(kiv);
  const r = await a.call('login', { token: kiv.agents[i].token });
  if (r.code !== 0) throw new Error('agent login refused: ' + JSON.stringify(r));
  return a;
}

// The agent takes the visitor's dialog from its "session.new" and opens it.
export async function takeDialog(a) {
  const n = await a.wait((m) => m.action === 'session.new', 'session.new', 20000);
  const ids = { dialogId: n.data.dialogId, sessionId: n.data.sessionId };
  const sw = await a.call('dialog.switch', ids);
  if (sw.code !== 0) throw new Error('dialog.switch refused: ' + JSON.stringify(sw));
  return { ids, transcript: sw.data || [] };
}

// A host site on its own origin whose global styles try hard to break whatever it embeds.
export const hostileCss = `
  * { all: unset; }
  html { font-size: 10px; }
  div, section, header, p, ul, li, span { display: none !important; }
  button { background: red !important; color: yellow !important; font-size: 40px !important; padding: 30px !important; position: absolute !important; }
  textarea, input { display: none !important; }
  img, svg { display: none !important; }
  body { display: block; font-family: serif; color: green; line-height: 5; letter-spacing: 4px; }
  body * { transform: rotate(3deg); }
  kiv-chat { display: none !important; }
`;

export async function hostSite(kiv) {
  const srv = createServer((req, res) => {
    const u = new URL(req.url, 'http://x');
    const sid = u.searchParams.get('sid') || '';
    const css = u.searchParams.get('plain') ? '' : hostileCss;
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(`<!DOCTYPE html><html lang="zh-CN"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1"><title>客户的网站</title>
<style>${css}</style></head><body>
<h1>客户的网站</h1><p>正文内容</p><button id="open-chat" type="button">联系客服</button>
<script src="${kiv.base}/client/bundle.js?id=${encodeURIComponent(sid)}"></script>
</body></html>`);
  });
  const port = await listen(srv);
  return { url: (sid, extra = '') => `http://127.0.0.1:${port}/?sid=${encodeURIComponent(sid)}${extra}`, close: () => srv.close() };
}

export async function browser() {
  return chromium.launch({
    executablePath: process.env.KIV_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--autoplay-policy=no-user-gesture-required'],
  });
}

export function tmp(name) {
  return join(process.env.KIV_SHOTS || tmpdir(), name);
}
