import { Component, type ComponentChildren, type VNode } from 'preact';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { layout, list, defaultI18N, type Layout } from './config';
import { emojiOf, emojiCategories } from './emoji';
import type { Item } from './outbox';
import { pieces } from './text';
import { parseTime, relativeTime } from './time';
import { themeOf } from './themes';
import { fileName, kind, mine, senderName, serverUrl, type Msg } from './transcript';
import type { State, Widget } from './widget';

// Our own words, beside the channel's texts.
const T = {
  placeholder: '请输入消息…',
  input: '输入消息',
  emoji: '表情',
  picture: '发送图片',
  rateBtn: '评价',
  human: '转人工',
  minimize: '最小化',
  open: '打开在线客服',
  connecting: '正在连接…',
  reconnecting: '网络已断开，正在重新连接…',
  sending: '发送中',
  failed: '发送失败',
  retry: '重试',
  remove: '删除',
  picAlt: '图片',
  star: (n: number) => n + ' 星',
  unread: (n: number) => n + ' 条未读消息',
  earlier: '以上为之前的会话',
  robot: '智能助理',
  hello: '您好，有什么可以帮您？',
};

function useWidget(w: Widget): State {
  const [, tick] = useState(0);
  useEffect(() => w.subscribe(() => tick((n) => n + 1)), [w]);
  return w.s;
}

function useViewport(): number {
  const [vw, setVw] = useState(() => window.innerWidth);
  useEffect(() => {
    // A media query list, not a window listener: the host page keeps its own events to itself.
    const mq = window.matchMedia('(max-width: 480px)');
    const f = () => setVw(window.innerWidth);
    mq.addEventListener ? mq.addEventListener('change', f) : mq.addListener(f);
    return () => (mq.removeEventListener ? mq.removeEventListener('change', f) : mq.removeListener(f));
  }, []);
  return vw;
}

function useNow(): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 30000);
    return () => clearInterval(t);
  }, []);
  return now;
}

const icon = (d: string, size = 20) => (
  <svg width={size} height={size} viewBox="0 0 24 24" aria-hidden="true" focusable="false">
    <path d={d} fill="currentColor" />
  </svg>
);
const I = {
  chat: 'M12 3C6.5 3 2 6.8 2 11.5c0 2.6 1.4 4.9 3.6 6.5L4.8 21l3.9-1.9c1 .3 2.1.4 3.3.4 5.5 0 10-3.8 10-8.5S17.5 3 12 3z',
  min: 'M5 11h14v2H5z',
  close: 'M6.4 5 12 10.6 17.6 5 19 6.4 13.4 12l5.6 5.6-1.4 1.4L12 13.4 6.4 19 5 17.6 10.6 12 5 6.4z',
  send: 'M3 20.5 21 12 3 3.5v6.6l12 1.9-12 1.9z',
  smile: 'M12 2a10 10 0 1 0 0 20 10 10 0 0 0 0-20zm0 18a8 8 0 1 1 0-16 8 8 0 0 1 0 16zm-3.5-9a1.5 1.5 0 1 0 0-3 1.5 1.5 0 0 0 0 3zm7 0a1.5 1.5 0 1 0 0-3 1.5 1.5 0 0 0 0 3zM12 17.5c2.3 0 4.3-1.5 5-3.5H7c.7 2 2.7 3.5 5 3.5z',
  image: 'M21 19V5a2 2 0 0 0-2-2H5a2 2 0 0 0-2 2v14c0 1.1.9 2 2 2h14a2 2 0 0 0 2-2zM8.5 13.5l2.5 3 3.5-4.5 4.5 6H5l3.5-4.5z',
  star: 'M12 17.3 18.2 21l-1.6-7L22 9.2l-7.2-.6L12 2 9.2 8.6 2 9.2 7.4 14l-1.6 7z',
  person: 'M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8zm0 2c-2.7 0-8 1.3-8 4v2h16v-2c0-2.7-5.3-4-8-4z',
  file: 'M14 2H6a2 2 0 0 0-2 2v16c0 1.1.9 2 2 2h12a2 2 0 0 0 2-2V8l-6-6zm-1 7V3.5L18.5 9H13z',
};

function Text({ s }: { s: string }) {
  return (
    <>
      {pieces(s).map((p, i) =>
        'href' in p ? (
          <a key={i} href={p.href} target="_blank" rel="noopener noreferrer">
            {p.t}
          </a>
        ) : (
          p.t
        ),
      )}
    </>
  );
}

function Avatar({ name, url }: { name: string; url: string }) {
  return url ? (
    <img class="av" src={url} alt="" />
  ) : (
    <span class="av" aria-hidden="true">
      {(name || '客').slice(0, 1)}
    </span>
  );
}

interface RowProps {
  m: Msg;
  me: boolean;
  base: string;
  when: string; // relative time shown under the bubble, or empty
  onChoose: (event: string) => void;
  name: string;
  avatar: string;
}

// One message. Rows re-render only when their message or their time label changes, so a long
// transcript costs nothing on a new message.
class Row extends Component<RowProps> {
  shouldComponentUpdate(n: RowProps) {
    const p = this.props;
    return n.m !== p.m || n.when !== p.when || n.me !== p.me || n.name !== p.name || n.avatar !== p.avatar;
  }
  render({ m, me, base, when, onChoose, name, avatar }: RowProps) {
    const k = kind(m);
    if (k === 'time') return <div class="time" role="note">{m.content}</div>;
    if (k === 'tips') return <div class="tip">{m.content}</div>;
    if (k === 'notice') return <div class="tip notice">{m.content}</div>;
    let body: ComponentChildren;
    if (k === 'image') {
      const url = serverUrl(m.resource!.path, base);
      body = (
        <a class="pic" href={url} target="_blank" rel="noopener noreferrer">
          <img src={url} alt={T.picAlt} loading="lazy" />
        </a>
      );
    } else if (k === 'file') {
      const url = serverUrl(m.resource!.path, base);
      body = (
        <a class="bubble filelink" href={url} download={fileName(m.resource!)} target="_blank" rel="noopener noreferrer">
          {icon(I.file)}
          <span>{fileName(m.resource!)}</span>
        </a>
      );
    } else if (k === 'options') {
      body = (
        <div class="bubble opts">
          {m.content ? (
            <p>
              <Text s={m.content} />
            </p>
          ) : null}
          <ul>
            {m.options!.map((o, i) => (
              <li key={i}>
                <button type="button" class="opt" title={o.text || undefined} onClick={() => onChoose(o.event || '')}>
                  {o.msg || o.text}
                </button>
              </li>
            ))}
          </ul>
        </div>
      );
    } else {
      body = (
        <div class="bubble">
          <Text s={m.content || ''} />
        </div>
      );
    }
    return (
      <div class={'row ' + (me ? 'me' : 'them')}>
        {me ? null : <Avatar name={name} url={avatar} />}
        <div class="col">
          {me || !name ? null : <div class="who">{name}</div>}
          {body}
          {when ? <div class="when">{when}</div> : null}
        </div>
      </div>
    );
  }
}

function Pending({ it, w }: { it: Item; w: Widget }) {
  return (
    <div class={'row me pending' + (it.state === 'failed' ? ' failed' : '')}>
      <div class="col">
        {it.kind === 'image' ? (
          <div class="pic">{it.data ? <img src={it.data} alt={T.picAlt} /> : T.picAlt}</div>
        ) : (
          <div class="bubble">
            <Text s={it.text || ''} />
          </div>
        )}
        {it.state === 'failed' ? (
          <div class="err" role="alert">
            <span>{it.error || T.failed}</span>
            <button type="button" class="link" onClick={() => w.retry(it.id)}>
              {T.retry}
            </button>
            <button type="button" class="link" onClick={() => w.discard(it.id)}>
              {T.remove}
            </button>
          </div>
        ) : (
          <div class="when">{T.sending}</div>
        )}
      </div>
    </div>
  );
}

interface RowCtx {
  visitorId: string;
  now: number;
  fTime: string;
  robotName: string;
  robotAvatar: string;
  base: string;
  choose: (event: string) => void;
}

interface BlockProps {
  items: Msg[];
  next?: Msg; // the first message after the block: it decides whether the block's last row shows its time
  ctx: RowCtx;
  prefix: string;
}

class Block extends Component<BlockProps> {
  shouldComponentUpdate(n: BlockProps) {
    const p = this.props;
    if (n.ctx !== p.ctx || n.next !== p.next || n.items.length !== p.items.length) return true;
    for (let i = 0; i < n.items.length; i++) if (n.items[i] !== p.items[i]) return true;
    return false;
  }
  render({ items, next, ctx, prefix }: BlockProps) {
    const { visitorId, now, fTime, robotName, robotAvatar, base, choose } = ctx;
    return (
      <div class="blk">
        {items.map((m, i) => {
          const me = mine(m, visitorId);
          const nx = i + 1 < items.length ? items[i + 1] : next;
          const t = parseTime(m.sendAt);
          // A time label closes each run of messages from one side.
          const last = !nx || nx.type !== 1 || mine(nx, visitorId) !== me || parseTime(nx.sendAt) - t > 300000;
          const when = m.type === 1 && last && t > 946684800000 ? relativeTime(t, now, fTime) : '';
          const sender = m.sendClient;
          const name = me ? '' : sender ? senderName(sender) : robotName;
          const avatar = me ? '' : sender ? serverUrl(sender.user?.avatar?.path, base) : robotAvatar;
          return <Row key={prefix + (m.msgId || 'i' + i)} m={m} me={me} base={base} when={when} onChoose={choose} name={name} avatar={avatar} />;
        })}
      </div>
    );
  }
}

// Rows drawn at first, and added each time the visitor scrolls to the top of what is drawn: a long
// transcript opens as fast as a short one.
const page = 60;
const block = 20;

function Messages({ s, w, base, now }: { s: State; w: Widget; base: string; now: number }) {
  const ref = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const [limit, setLimit] = useState(page);
  const keep = useRef<{ h: number; t: number } | null>(null);
  const msgs = s.msgs.length > limit ? s.msgs.slice(-limit) : s.msgs;
  const earlierAll = s.earlier;
  const room = limit - msgs.length;
  const all = earlierAll.length && room > 0 ? (earlierAll.length > room ? earlierAll.slice(-room) : earlierAll) : null;
  const hidden = s.msgs.length - msgs.length + earlierAll.length - (all ? all.length : 0);
  const toEnd = () => {
    const el = ref.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  };
  useLayoutEffect(() => {
    const el = ref.current;
    if (el && keep.current) {
      // Earlier rows were added above: the rows the visitor was reading stay where they were.
      el.scrollTop = el.scrollHeight - keep.current.h + keep.current.t;
      keep.current = null;
    }
    toEnd();
    // Rows drawn lazily and pictures that load later change the height once more.
    const f = requestAnimationFrame(toEnd);
    return () => cancelAnimationFrame(f);
  });
  const fTime = s.i18n.fTime;
  const robotName = (s.robot && s.robot.nickname) || T.robot;
  const robotAvatar = serverUrl(s.robot?.avatar?.path, base);
  const ctx = useMemo<RowCtx>(
    () => ({ visitorId: s.visitorId, now, fTime, robotName, robotAvatar, base, choose: (e: string) => w.choose(e) }),
    [s.visitorId, now, fTime, robotName, robotAvatar, base, w],
  );
  // Rows go into blocks of a fixed number of messages, counted from the first message, so a block
  // keeps its key and its rows when earlier rows are drawn above it: only a block whose messages
  // changed is drawn again, and the browser skips laying out and painting the blocks out of view.
  const rows = (msgs: Msg[], keyPrefix: string, offset: number) => {
    const out: VNode[] = [];
    let i = 0;
    while (i < msgs.length) {
      const b = Math.floor((offset + i) / block);
      const end = Math.min(msgs.length, (b + 1) * block - offset);
      out.push(<Block key={keyPrefix + b} items={msgs.slice(i, end)} next={msgs[end]} ctx={ctx} prefix={keyPrefix} />);
      i = end;
    }
    return out;
  };
  return (
    <div
      class="log"
      ref={ref}
      role="log"
      aria-live="polite"
      aria-relevant="additions"
      tabIndex={0}
      aria-label={s.i18n.title}
      onLoadCapture={toEnd}
      onScroll={(e) => {
        const el = e.currentTarget as HTMLDivElement;
        stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < 40;
        if (el.scrollTop < 120 && hidden > 0 && !keep.current) {
          keep.current = { h: el.scrollHeight, t: el.scrollTop };
          setLimit(limit + page);
        }
      }}
    >
      {!earlierAll.length && !s.msgs.length && !s.outbox.length && !s.ended ? (
        <div class="empty">
          <p>{T.hello}</p>
        </div>
      ) : null}
      {all ? rows(all, 'e', earlierAll.length - all.length) : null}
      {all ? <div class="time">{T.earlier}</div> : null}
      {rows(msgs, 'm', s.msgs.length - msgs.length)}
      {s.outbox.map((it) => (
        <Pending key={'p' + it.id} it={it} w={w} />
      ))}
      {s.ended ? (
        <div class="ended">
          <button type="button" class="link" onClick={() => w.newDialog()}>
            {s.i18n.newDialog}
          </button>
        </div>
      ) : null}
    </div>
  );
}

function Emoji({ names, onPick }: { names: string[]; onPick: (e: string) => void }) {
  const [cat, setCat] = useState(0);
  return (
    <div class="emoji" role="dialog" aria-label={T.emoji}>
      <div class="tabs" role="tablist">
        {names.map((n, i) => (
          <button type="button" role="tab" aria-selected={i === cat} class={i === cat ? 'on' : ''} onClick={() => setCat(i)} key={i}>
            {n}
          </button>
        ))}
      </div>
      <div class="grid" role="tabpanel">
        {emojiOf(cat).map((e) => (
          <button type="button" key={e} aria-label={e} onClick={() => onPick(e)}>
            {e}
          </button>
        ))}
      </div>
    </div>
  );
}

function Rating({ s, w, done }: { s: State; w: Widget; done: () => void }) {
  return (
    <div class="rate" role="radiogroup" aria-label={s.i18n.rate}>
      <span>{s.i18n.rate}</span>
      {[1, 2, 3, 4, 5].map((n) => (
        <button
          type="button"
          role="radio"
          aria-checked={s.score === n}
          aria-label={T.star(n)}
          class={'star' + (s.score >= n ? ' on' : '')}
          onClick={() => {
            w.rate(n);
            // The chosen stars stay in sight a moment, then the panel makes room for the conversation.
            setTimeout(done, 700);
          }}
          key={n}
        >
          {icon(I.star, 22)}
        </button>
      ))}
    </div>
  );
}

function draftKey(w: Widget) {
  return 'kiv:d:' + (w as any).o.sid;
}

function Composer({ s, w, mobile }: { s: State; w: Widget; mobile: boolean }) {
  const ta = useRef<HTMLTextAreaElement>(null);
  const file = useRef<HTMLInputElement>(null);
  const [text, setTextState] = useState(() => {
    try {
      return localStorage.getItem(draftKey(w)) || '';
    } catch {
      return '';
    }
  });
  const [panel, setPanel] = useState<'' | 'emoji' | 'rate'>('');
  // What the visitor typed survives a reload: kept at once, not after the next paint, so a page left
  // right after a keystroke keeps it too.
  const setText = (t: string) => {
    setTextState(t);
    try {
      t ? localStorage.setItem(draftKey(w), t) : localStorage.removeItem(draftKey(w));
    } catch {}
  };
  useEffect(() => {
    // On a phone the keyboard would cover the conversation at once: focus goes to the window there
    // (see App), to the input only on a desktop.
    if (s.open && !mobile) ta.current?.focus({ preventScroll: true } as any);
  }, [s.open]);
  const send = () => {
    if (w.sendText(text)) setText('');
    setPanel('');
    ta.current?.focus();
  };
  const names = list(s.i18n.emojiCategoryName, defaultI18N.emojiCategoryName, emojiCategories);
  const disabled = s.ended || !!s.fatal;
  return (
    <div class="composer">
      {panel === 'emoji' ? (
        <Emoji
          names={names}
          onPick={(e) => {
            const el = ta.current;
            const at = el ? el.selectionStart : text.length;
            const end = el ? el.selectionEnd : text.length;
            setText(text.slice(0, at) + e + text.slice(end));
          }}
        />
      ) : null}
      {panel === 'rate' ? <Rating s={s} w={w} done={() => setPanel((p) => (p === 'rate' ? '' : p))} /> : null}
      <div class="tools">
        <button type="button" class="tool" aria-label={T.emoji} aria-expanded={panel === 'emoji'} onClick={() => setPanel(panel === 'emoji' ? '' : 'emoji')} disabled={disabled}>
          {icon(I.smile)}
        </button>
        <button type="button" class="tool" aria-label={T.picture} onClick={() => file.current?.click()} disabled={disabled}>
          {icon(I.image)}
        </button>
        <button type="button" class="tool" aria-label={T.rateBtn} aria-expanded={panel === 'rate'} onClick={() => setPanel(panel === 'rate' ? '' : 'rate')} disabled={disabled}>
          {icon(I.star)}
        </button>
        <button type="button" class="tool human" onClick={() => w.human()} disabled={disabled || !s.started}>
          {icon(I.person, 18)}
          <span>{T.human}</span>
        </button>
        <input
          ref={file}
          type="file"
          accept="image/*"
          hidden
          tabIndex={-1}
          aria-hidden="true"
          onChange={(e) => {
            const f = (e.currentTarget as HTMLInputElement).files;
            if (f && f[0]) w.sendPicture(f[0]);
            (e.currentTarget as HTMLInputElement).value = '';
          }}
        />
      </div>
      <div class="inputrow">
        <textarea
          ref={ta}
          rows={mobile ? 1 : 2}
          value={text}
          placeholder={T.placeholder}
          aria-label={T.input}
          disabled={disabled}
          onInput={(e) => setText((e.currentTarget as HTMLTextAreaElement).value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey && !e.isComposing && e.keyCode !== 229) {
              e.preventDefault();
              send();
            }
          }}
          onPaste={(e) => {
            const items = e.clipboardData ? Array.from(e.clipboardData.files) : [];
            const pic = items.find((f) => /^image\//.test(f.type));
            if (pic) {
              e.preventDefault();
              w.sendPicture(pic);
            }
          }}
        />
        <button type="button" class="send" aria-label={s.i18n.send} onClick={send} disabled={disabled || !text.trim()}>
          {mobile ? icon(I.send) : <span>{s.i18n.send}</span>}
        </button>
      </div>
    </div>
  );
}

function Header({ s, w, L }: { s: State; w: Widget; L: Layout }) {
  const agent = s.agent;
  const title = agent ? senderName(agent) || s.i18n.title : s.i18n.title;
  const base = (w as any).o.server;
  return (
    <header class="head">
      <Avatar name={title} url={agent ? serverUrl(agent.user?.avatar?.path, base) : ''} />
      <div class="titles">
        <h2 id="kiv-title">{title}</h2>
        {agent && s.name ? <p>{s.name}</p> : s.name && s.name !== title ? <p>{s.name}</p> : null}
      </div>
      {L.minimize ? (
        <button type="button" class="hbtn" aria-label={T.minimize} onClick={() => w.close()}>
          {icon(L.mobile ? I.close : I.min)}
        </button>
      ) : null}
    </header>
  );
}

export function App({ w, standalone }: { w: Widget; standalone: boolean }) {
  const s = useWidget(w);
  const vw = useViewport();
  const now = useNow();
  const L = layout(s.ui, vw, standalone);
  const launcher = useRef<HTMLButtonElement>(null);
  const win = useRef<HTMLElement>(null);
  useEffect(() => {
    if (s.open && L.mobile) win.current?.focus({ preventScroll: true } as any);
  }, [s.open, L.mobile]);
  const wasOpen = useRef(s.open);
  useEffect(() => {
    // Focus goes back to the launcher when the window closes.
    if (wasOpen.current && !s.open) launcher.current?.focus();
    wasOpen.current = s.open;
  }, [s.open]);
  const th = themeOf(s.ui.theme);
  const dark = s.ui.darkModel;
  const base = (w as any).o.server;
  const pos: Record<string, string> = { bottom: L.bottom };
  if (L.side === 'l') pos.left = L.edge;
  else if (L.side === 'r') pos.right = L.edge;
  const cls = ['kiv', dark ? 'dark' : 'light', L.mobile ? 'mobile' : 'desk', standalone ? 'standalone' : 'embed', 'side-' + L.side].join(' ');
  const style = Object.entries(th).map(([k, v]) => `--${k}:${v}`).join(';');
  const status = s.fatal || s.ended ? '' : s.status !== 'open' ? (s.ready ? T.reconnecting : T.connecting) : '';
  const showWindow = s.open && (s.ready || s.fatal || standalone);
  return (
    <div class={cls} style={style} onKeyDown={(e) => {
      if (e.key === 'Escape' && s.open && !standalone) {
        e.stopPropagation();
        w.close();
      }
    }}>
      {showWindow || (s.open && !s.ready) ? (
        <section
          ref={win}
          tabIndex={-1}
          class="win"
          data-ready={s.started ? '1' : undefined}
          role="dialog"
          aria-labelledby="kiv-title"
          style={L.mobile || standalone ? undefined : { ...pos, bottom: L.launcher ? `calc(${L.bottom} + 76px)` : L.bottom, width: L.width }}
        >
          {L.header || !L.mobile ? <Header s={s} w={w} L={L} /> : <h2 id="kiv-title" class="sr">{s.i18n.title}</h2>}
          {!L.header && L.mobile && L.minimize ? (
            <button type="button" class="hbtn float" aria-label={T.minimize} onClick={() => w.close()}>
              {icon(I.close)}
            </button>
          ) : null}
          {status ? <div class="status" role="status">{status}</div> : null}
          {s.fatal ? (
            <div class="fatal" role="alert">{s.fatal}</div>
          ) : (
            <>
              {s.error ? <div class="status err" role="alert">{s.error}</div> : null}
              <Messages s={s} w={w} base={base} now={now} />
              {s.notice ? <div class="notice-bar" role="alert">{s.notice}</div> : null}
              <Composer s={s} w={w} mobile={L.mobile} />
            </>
          )}
        </section>
      ) : null}
      {L.launcher && !(s.open && L.mobile) ? (
        <button
          ref={launcher}
          type="button"
          class="launcher"
          style={pos}
          aria-label={s.unread ? s.i18n.title + '，' + T.unread(s.unread) : T.open}
          aria-expanded={s.open}
          onClick={() => (s.open ? w.close() : w.open())}
        >
          {icon(s.open ? I.close : I.chat, 28)}
          {s.unread && !s.open ? <span class="badge" aria-hidden="true">{s.unread > 99 ? '99+' : s.unread}</span> : null}
        </button>
      ) : null}
    </div>
  );
}
