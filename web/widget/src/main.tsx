// Entry of bundle.js. Embedded (<script src=".../client/bundle.js?id=SID">) it renders a launcher and
// the chat window inside a shadow root of one <kiv-chat> element; on entry.html it fills the window.
// The host page gets one global, window.KivChat:
//   KivChat.open(), KivChat.close(), KivChat.toggle()
//   KivChat.identify(uid, nickname)   the visitor's identity in the host site
//   KivChat.onUnread(fn) -> unsubscribe; fn(count) on every change of the unread count
// Calls made before the script loaded may be queued as window.KivChat = {q: [["open"], ...]}.
import { render } from 'preact';
import { App } from './app';
import css from './styles.css?inline';
import { Widget } from './widget';
import { mark } from './mark';

interface Api {
  open(): void;
  close(): void;
  toggle(): void;
  identify(uid: string, nickname?: string): void;
  onUnread(fn: (n: number) => void): () => void;
  q?: unknown[][];
}

(function () {
  mark('kiv:start');
  const me = document.currentScript as HTMLScriptElement | null;
  const src = new URL(me?.src || location.href, location.href);
  const global = window as unknown as { KivChat?: Api };
  if (global.KivChat && (global.KivChat as any).__kiv) return; // loaded twice
  const params = new URLSearchParams(src.search || location.search);
  const sid = params.get('id') || '';
  const dir = src.href.replace(/[?#].*$/, '').replace(/[^/]*$/, '');
  const server = src.origin;
  const standalone = new URL(location.href).href.replace(/[?#].*$/, '').replace(/[^/]*$/, '') === dir && /\/entry(Ie)?\.html$/.test(location.pathname);
  let storage: Storage | null = null;
  try {
    storage = window.localStorage;
  } catch {}

  let view: 'pc' | 'h5' = 'pc';
  const w = new Widget({ sid, server, standalone, storage, view: () => view });

  // A short sound and, on our own page, a blinking title for messages the visitor has not seen.
  let audio: HTMLAudioElement | null = null;
  let blink: ReturnType<typeof setInterval> | undefined;
  const title = document.title;
  w.onAgentMessage = () => {
    try {
      audio = audio || new Audio(dir + 'w.ogg');
      audio.currentTime = 0;
      audio.play().catch(() => {});
    } catch {}
    if (standalone && document.hidden && !blink) {
      let on = false;
      blink = setInterval(() => {
        on = !on;
        document.title = on ? '【新消息】' + title : title;
        if (!document.hidden) {
          clearInterval(blink);
          blink = undefined;
          document.title = title;
          w.seen();
        }
      }, 1000);
    }
  };

  const host = document.createElement('kiv-chat');
  host.setAttribute('data-id', sid);
  // The host element itself must stay out of the page's rules (`* { all: unset }` and the like).
  host.setAttribute(
    'style',
    'all:initial!important;display:block!important;position:fixed!important;top:0!important;left:0!important;width:0!important;height:0!important;z-index:2147483000!important;transform:none!important;filter:none!important;',
  );
  const root = host.attachShadow({ mode: 'open' });
  const style = document.createElement('style');
  style.textContent = css;
  root.appendChild(style);
  const mount = document.createElement('div');
  root.appendChild(mount);
  (document.body || document.documentElement).appendChild(host);

  let viewport = window.innerWidth;
  view = viewport <= 480 ? 'h5' : 'pc';
  render(<App w={w} standalone={standalone} />, mount);
  // The launcher is in the tree now; the timeout after the next frame runs once that frame is
  // painted. The connection starts then, so the launcher is not kept waiting for it; a page loaded
  // in a background tab draws no frames, and connects after a moment all the same.
  let connecting = false;
  const connect = () => {
    if (!connecting) {
      connecting = true;
      w.start();
    }
  };
  requestAnimationFrame(() =>
    setTimeout(() => {
      mark('kiv:launcher');
      connect();
    }),
  );
  setTimeout(connect, 250);

  // Opening by a page element (`t` = 1): found now or once the page has built it.
  let bound = false;
  const bind = (tries: number) => {
    if (bound || w.s.ui.t !== 1) return;
    const el = document.getElementById(w.s.ui.targetId);
    if (el) {
      bound = true;
      el.addEventListener('click', (e) => {
        e.preventDefault();
        w.open();
      });
    } else if (tries > 0) setTimeout(() => bind(tries - 1), 500);
  };
  const off = w.subscribe(() => {
    if (w.s.ready) {
      off();
      view = w.s.ui.view === 'h5' || (w.s.ui.responsive && viewport <= 480) ? 'h5' : 'pc';
      bind(40);
    }
  });

  const queued = global.KivChat && Array.isArray(global.KivChat.q) ? global.KivChat.q : [];
  const api: Api & { __kiv: true } = {
    __kiv: true,
    open: () => w.open(),
    close: () => w.close(),
    toggle: () => (w.s.open ? w.close() : w.open()),
    identify: (uid, nickname = '') => w.identify(uid, nickname),
    onUnread: (fn) => w.onUnread(fn),
  };
  global.KivChat = api;
  for (const c of queued) {
    const f = (api as any)[String(c[0])];
    if (typeof f === 'function') f(...c.slice(1));
  }
})();
