// The widget's state and its conversation with the server; the view only reads the state and calls
// the methods here.
import { defaultI18N, defaultUI, parseI18N, parseUI, type I18N, type UI } from './config';
import * as ob from './outbox';
import { Socket, type Envelope, type Status } from './socket';
import { merge, load, kind, mine, type Msg, type Sender } from './transcript';
import { meaningless } from './text';
import { parseTime } from './time';

export interface State {
  ready: boolean; // "initialize" answered
  fatal: string; // "initialize" refused: the server's text
  name: string;
  ui: UI;
  i18n: I18N;
  open: boolean;
  status: Status;
  started: boolean; // the session runs
  starting: boolean;
  error: string; // "session.start" refused: the server's text
  visitorId: string;
  dialogId: string;
  sessionId: string;
  msgs: Msg[];
  earlier: Msg[]; // a previous session's messages, still shown after the server lost that session
  outbox: ob.Item[];
  agent: Sender | null;
  robot: { nickname?: string; avatar?: { path?: string } | null } | null;
  ended: boolean;
  unread: number;
  notice: string; // a passing local notice (a picture too big)
  score: number;
}

export interface Options {
  sid: string;
  server: string; // the server's base address, e.g. https://host
  standalone: boolean;
  storage?: Storage | null;
  view: () => 'pc' | 'h5';
}

export const maxPicture = 2 * 1024 * 1024;

function store(s: Storage | null | undefined, key: string, v?: string | null): string {
  try {
    if (!s) return '';
    if (v === undefined) return s.getItem(key) || '';
    if (v === null) s.removeItem(key);
    else s.setItem(key, v);
  } catch {}
  return '';
}

export class Widget {
  s: State;
  private socket: Socket;
  private subs = new Set<() => void>();
  private seq = 1;
  private identity?: { uid: string; nickname: string };
  private unreadCbs = new Set<(n: number) => void>();
  // The full-window page starts open, so open() never runs there: it greets on its first session.
  private wantVisible: boolean;
  private ackTimer?: ReturnType<typeof setInterval>;
  onAgentMessage?: () => void; // the view plays the sound / blinks the title

  constructor(private o: Options) {
    this.wantVisible = o.standalone;
    const visitorId = store(o.storage, this.key('v'));
    let outbox: ob.Item[] = [];
    try {
      outbox = JSON.parse(store(o.storage, this.key('q')) || '[]');
      if (!Array.isArray(outbox)) outbox = [];
    } catch {}
    for (const i of outbox) this.seq = Math.max(this.seq, i.id + 1);
    // The look of the last visit, so the launcher is drawn at once in the channel's colours and place.
    let cached: { ui?: unknown; i18n?: unknown; ch?: string } | null = null;
    try {
      cached = JSON.parse(store(o.storage, this.key('u')) || 'null');
    } catch {}
    this.s = {
      ready: false,
      fatal: '',
      name: '',
      ui: cached ? parseUI(cached.ui) : defaultUI,
      i18n: cached ? parseI18N(cached.i18n) : defaultI18N,
      open: o.standalone,
      status: 'closed',
      started: false,
      starting: false,
      error: '',
      visitorId,
      dialogId: '',
      sessionId: '',
      msgs: [],
      earlier: [],
      outbox,
      agent: null,
      robot: null,
      ended: false,
      unread: 0,
      notice: '',
      score: 0,
    };
    const ws = o.server.replace(/^http/, 'ws') + '/ws';
    this.socket = new Socket(ws, (e) => this.push(e), (st) => this.status(st));
  }

  private key(k: string) {
    return 'kiv:' + k + ':' + this.o.sid;
  }

  subscribe(f: () => void) {
    this.subs.add(f);
    return () => this.subs.delete(f);
  }

  private set(p: Partial<State>) {
    const before = this.s.unread;
    this.s = { ...this.s, ...p };
    if (p.outbox) store(this.o.storage, this.key('q'), JSON.stringify(ob.persistable(this.s.outbox)));
    if (this.s.unread !== before) for (const f of this.unreadCbs) f(this.s.unread);
    for (const f of this.subs) f();
  }

  start() {
    if (!this.o.sid) {
      this.set({ fatal: '获取渠道信息失败' });
      return;
    }
    this.socket.connect();
    this.ackTimer = setInterval(() => {
      const q = ob.expire(this.s.outbox, Date.now());
      if (q.some((x, i) => x !== this.s.outbox[i])) {
        this.set({ outbox: q });
        this.flush();
      }
    }, 5000);
  }

  // ---------------------------------------------------------------- host page API
  open() {
    if (this.s.open) return;
    this.set({ open: true, unread: 0 });
    this.wantVisible = true;
    if (this.s.ready && !this.s.started) this.startSession();
    else this.visible();
  }

  close() {
    if (!this.o.standalone && this.s.open) this.set({ open: false });
  }

  onUnread(f: (n: number) => void) {
    this.unreadCbs.add(f);
    f(this.s.unread);
    return () => this.unreadCbs.delete(f);
  }

  identify(uid: string, nickname: string) {
    this.identity = { uid: String(uid ?? ''), nickname: String(nickname ?? '') };
    if (this.s.started) this.event('updateStartUser', this.identity);
  }

  seen() {
    if (this.s.unread) this.set({ unread: 0 });
  }

  // ---------------------------------------------------------------- connection
  private async status(st: Status) {
    this.set({ status: st });
    if (st === 'closed') {
      this.set({ outbox: ob.requeue(this.s.outbox), starting: false, started: false });
      return;
    }
    if (st !== 'open') return;
    if (!this.s.ready) {
      const r = await this.socket.call('initialize', { id: this.o.sid });
      if (r.code === -1) return; // lost again; the reconnect retries
      if (r.code !== 0) {
        store(this.o.storage, this.key('u'), null);
        this.set({ fatal: r.msg || '获取渠道信息失败' });
        this.socket.stop();
        return;
      }
      const d = r.data || {};
      store(this.o.storage, this.key('u'), JSON.stringify({ ui: d.ui, i18n: d.i18n, ch: d.ch }));
      this.set({ ready: true, name: String(d.ch || ''), ui: parseUI(d.ui), i18n: parseI18N(d.i18n) });
      if (this.s.ui.visible || this.o.standalone) this.open();
    }
    this.socket.opened();
    // A visitor who has a session (an earlier page, a reconnect) gets it back at once; a first-time
    // visitor starts one when the window opens.
    if (!this.s.ended && (this.s.open || this.s.visitorId || this.s.outbox.length)) this.startSession();
  }

  private async startSession() {
    if (this.s.starting || this.s.started || this.s.ended || this.socket.status !== 'open') return;
    this.set({ starting: true, error: '' });
    const p: Record<string, unknown> = { sid: this.o.sid, visitorId: this.s.visitorId, view: this.o.view() };
    if (this.identity?.uid) p.buid = this.identity.uid;
    const r = await this.socket.call('session.start', p);
    if (r.code !== 0) {
      this.set({ starting: false, error: r.code === -1 ? '' : r.msg || '开启会话失败' });
      return;
    }
    const d = r.data || {};
    const dialogId = String(d.dialogId || '');
    const sessionId = String(d.sessionId || '');
    const sw = await this.socket.call('dialog.switch', { dialogId, sessionId });
    if (sw.code === -1) {
      this.set({ starting: false });
      return;
    }
    const msgs = load(sw.data);
    // The same session comes back after a drop: its transcript replaces ours. A new one (the server
    // restarted and lost the old): what the visitor saw stays above it.
    const same = dialogId === this.s.dialogId && sessionId === this.s.sessionId;
    const earlier = same || !this.s.sessionId ? this.s.earlier : this.s.earlier.concat(this.s.msgs);
    let agent: Sender | null = d.customer || null;
    for (const m of msgs) if (kind(m) === 'agent') agent = m.sendClient!;
    this.set({
      starting: false,
      started: true,
      dialogId,
      sessionId,
      msgs,
      earlier,
      agent,
      robot: d.robot || null,
      error: '',
    });
    if (this.identity) this.event('updateStartUser', this.identity);
    this.visible();
    this.flush();
  }

  // "kiv:visible" (the robot's greeting) once per session: opening the window again, or the same
  // session after a reload, does not greet the visitor twice.
  private visible() {
    if (this.wantVisible && this.s.started && this.s.open) {
      this.wantVisible = false;
      if (store(this.o.storage, this.key('g')) === this.s.sessionId) return;
      store(this.o.storage, this.key('g'), this.s.sessionId);
      this.event('kiv:visible');
    }
  }

  private push(e: Envelope) {
    switch (e.action) {
      case 'visitorId':
        if (e.data && e.data.visitorId) {
          store(this.o.storage, this.key('v'), String(e.data.visitorId));
          this.set({ visitorId: String(e.data.visitorId) });
        }
        return;
      case 'dialog.msg':
      case 'dialog.resMsg':
      case 'resource.uploadImg':
        if (e.code !== 0) {
          this.set({ outbox: ob.refuse(this.s.outbox, e.code, e.msg || '') });
          this.flush();
          return;
        }
        if (e.action === 'dialog.msg' && e.data) this.message(e.data as Msg);
        return;
      case 'sys.ended':
        this.set({ ended: true, started: false });
        this.socket.stop();
        return;
    }
  }

  private message(m: Msg) {
    const k = kind(m);
    // Answers of the outside service may come without a time (the zero time): they arrive now.
    if (!(parseTime(m.sendAt) > 946684800000)) m = { ...m, sendAt: new Date().toISOString() };
    if (k === 'agent') {
      this.set({ agent: m.sendClient! });
      return;
    }
    if (k === 'none') return;
    if (k === 'options') this.answering = '';
    const p: Partial<State> = { msgs: merge(this.s.msgs, m) };
    if (mine(m, this.s.visitorId)) {
      p.outbox = ob.confirm(this.s.outbox, m, this.s.visitorId);
      this.set(p);
      this.flush();
      return;
    }
    const hidden = typeof document !== 'undefined' && document.hidden;
    if (m.type === 1 && (!this.s.open || hidden)) {
      if (!this.s.open) p.unread = this.s.unread + 1;
      this.set(p);
      this.onAgentMessage?.();
      return;
    }
    this.set(p);
  }

  // ---------------------------------------------------------------- sending
  private event(event: string, args: Record<string, unknown> = {}) {
    if (!this.s.started) return;
    this.socket.send('dialog.event', { ...args, dialogId: this.s.dialogId, sessionId: this.s.sessionId, event });
  }

  sendText(text: string): boolean {
    const t = text.replace(/^\s+|\s+$/g, '');
    if (!t) return false;
    // The first text after choosing an option answers that option's node (a question the robot
    // asked: a phone number, a ticket's subject); a node that offered options instead asked nothing.
    const replyEvent = this.answering;
    this.answering = '';
    const item: ob.Item = { id: this.seq++, kind: 'text', text: t, state: 'queued', event: replyEvent };
    this.set({ outbox: this.s.outbox.concat(item) });
    if (meaningless(t)) this.mcPending = true;
    this.flush();
    return true;
  }
  private mcPending = false;

  // A picture picked or pasted; refused locally above 2 MB with the channel's text.
  sendPicture(file: Blob) {
    if (file.size > maxPicture) {
      this.note(this.s.i18n.fileTooBig);
      return;
    }
    if (!/^image\//.test(file.type)) return;
    const r = new FileReader();
    r.onload = () => {
      const item: ob.Item = { id: this.seq++, kind: 'image', data: String(r.result), state: 'queued' };
      this.set({ outbox: this.s.outbox.concat(item) });
      this.flush();
    };
    r.readAsDataURL(file);
  }

  private noteTimer?: ReturnType<typeof setTimeout>;
  note(text: string) {
    clearTimeout(this.noteTimer);
    this.set({ notice: text });
    this.noteTimer = setTimeout(() => this.set({ notice: '' }), 4000);
  }

  retry(id: number) {
    this.set({ outbox: ob.retry(this.s.outbox, id) });
    this.socket.now();
    this.flush();
  }

  discard(id: number) {
    this.set({ outbox: this.s.outbox.filter((i) => i.id !== id) });
  }

  private answering = ''; // the full key of the option chosen last, until the visitor answers it

  choose(event: string) {
    if (!event) return;
    this.answering = event;
    this.event(event);
  }

  human() {
    this.event('humanCustomer');
  }

  rate(score: number) {
    this.set({ score });
    this.event('score', { score });
  }

  newDialog() {
    this.set({ ended: false, msgs: [], earlier: [], agent: null, dialogId: '', sessionId: '', score: 0 });
    this.wantVisible = true;
    this.socket.now();
    this.socket.connect();
  }

  // Sends the first queued item when nothing is in flight and the session runs.
  private async flush() {
    if (!this.s.started || this.socket.status !== 'open') return;
    const it = ob.next(this.s.outbox);
    if (!it) return;
    const base = { dialogId: this.s.dialogId, sessionId: this.s.sessionId };
    this.set({ outbox: ob.mark(this.s.outbox, it.id, { state: 'sending', sentAt: Date.now() }) });
    if (it.kind === 'text') {
      this.socket.send('dialog.msg', { ...base, msg: it.text, event: it.event || '' });
      if (this.mcPending && meaningless(it.text || '')) {
        this.mcPending = false;
        this.event('kiv:mc');
      }
      return;
    }
    let rid = it.resourceId;
    if (!rid) {
      const r = await this.socket.call('resource.uploadImg', { data: it.data, use: 'dialog' }, 60000);
      if (r.code === -1) return; // connection lost: requeued by the drop
      if (r.code !== 0 || !r.data || !r.data.resourceId) {
        this.set({ outbox: ob.refuse(this.s.outbox, r.code, r.msg || '') });
        this.flush();
        return;
      }
      rid = Number(r.data.resourceId);
      this.set({ outbox: ob.mark(this.s.outbox, it.id, { resourceId: rid, sentAt: Date.now() }) });
    }
    this.socket.send('dialog.resMsg', { ...base, resourceId: rid });
  }
}
