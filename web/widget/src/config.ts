// The channel's look (UI) and texts (I18N) as "initialize" returns them, with the defaults for
// whatever a channel left out, and the layout they give on a viewport of a given width.

export interface UI {
  b: string;
  p: string;
  s: 'l' | 'c' | 'r';
  t: number;
  w: string;
  view: 'pc' | 'h5';
  theme: string;
  topBar: boolean;
  visible: boolean;
  minimize: boolean;
  targetId: string;
  darkModel: boolean;
  responsive: boolean;
}

export interface I18N {
  busy: string;
  rate: string;
  send: string;
  wait: string;
  close: string;
  fTime: string;
  rated: string;
  sorry: string;
  title: string;
  assign: string;
  closed: string;
  switch: string;
  offline: string;
  newDialog: string;
  fileTooBig: string;
  emojiCategoryName: string;
}

export const defaultUI: UI = {
  b: '10px',
  p: '20px',
  s: 'r',
  t: 0,
  w: '369px',
  view: 'pc',
  theme: 'blue',
  topBar: true,
  visible: false,
  minimize: true,
  targetId: '',
  darkModel: false,
  responsive: true,
};

export const defaultI18N: I18N = {
  busy: '人工客服繁忙，还需等待 %d 人',
  rate: '评个分吧',
  send: '发送',
  wait: '客服处理中，请稍候',
  close: '会话即将结束，感谢您的来访',
  fTime: '刚刚,分钟前,小时前,天前',
  rated: '评分已更新',
  sorry: '非常抱歉，请留下您的联系方式，我们会第一时间联系您',
  title: '在线客服',
  assign: '为您服务',
  closed: '会话已结束',
  switch: '已转人工客服，请耐心等待',
  offline: '暂无客服在线，请留言亲～',
  newDialog: '会话已结束, 点此开启新会话',
  fileTooBig: '文件不能超过2M',
  emojiCategoryName: '人物,自然,对象,地点,符号',
};

// A CSS length as the back office stores it ("10px", "5vw", "3%"); anything else falls back.
const lengthRe = /^\d+(\.\d+)?(px|vw|vh|%|em|rem)?$/;
function length(v: unknown, fallback: string): string {
  if (typeof v === 'number' && isFinite(v) && v >= 0) return v + 'px';
  if (typeof v !== 'string') return fallback;
  const s = v.trim();
  if (!lengthRe.test(s)) return fallback;
  return /\d$/.test(s) ? s + 'px' : s;
}

function bool(v: unknown, fallback: boolean): boolean {
  if (typeof v === 'boolean') return v;
  if (v === 1 || v === '1' || v === 'true') return true;
  if (v === 0 || v === '0' || v === 'false') return false;
  return fallback;
}

function text(v: unknown, fallback: string): string {
  return typeof v === 'string' ? v : fallback;
}

// The stored column may arrive as an object, as JSON text, or as null.
function record(v: unknown): Record<string, unknown> {
  if (typeof v === 'string') {
    try {
      v = JSON.parse(v);
    } catch {
      return {};
    }
  }
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}

export function parseUI(raw: unknown): UI {
  const r = record(raw);
  const d = defaultUI;
  const s = r.s === 'l' || r.s === 'c' || r.s === 'r' ? r.s : d.s;
  const t = Number(r.t) === 1 ? 1 : 0;
  const targetId = text(r.targetId, '').replace(/^#/, '').trim();
  return {
    b: length(r.b, d.b),
    p: length(r.p, d.p),
    s,
    // Opening by a page element needs the element's id; without one the launcher stays.
    t: t === 1 && targetId ? 1 : 0,
    w: length(r.w, d.w),
    view: r.view === 'h5' ? 'h5' : 'pc',
    theme: text(r.theme, d.theme),
    topBar: bool(r.topBar, d.topBar),
    visible: bool(r.visible, d.visible),
    minimize: bool(r.minimize, d.minimize),
    targetId,
    darkModel: bool(r.darkModel, d.darkModel),
    responsive: bool(r.responsive, d.responsive),
  };
}

export function parseI18N(raw: unknown): I18N {
  const r = record(raw);
  const out = { ...defaultI18N };
  for (const k of Object.keys(out) as (keyof I18N)[]) {
    if (typeof r[k] === 'string') out[k] = r[k] as string;
  }
  return out;
}

// The comma-separated lists of the texts, padded from the defaults when a channel gave fewer.
export function list(value: string, fallback: string, n: number): string[] {
  const got = value.split(/[,，]/).map((x) => x.trim());
  const def = fallback.split(',');
  const out: string[] = [];
  for (let i = 0; i < n; i++) out.push(got[i] || def[i]);
  return out;
}

export const phoneMaxWidth = 480;

export interface Layout {
  mobile: boolean; // the h5 style: full screen window, bigger touch targets
  launcher: boolean; // the floating button is shown
  header: boolean; // the top bar with title / agent
  minimize: boolean; // the minimise button
  // Where the window and the launcher sit (CSS values), unless full screen.
  side: 'l' | 'c' | 'r';
  bottom: string;
  edge: string;
  width: string;
}

// standalone: the full-window page (entry.html), which has no launcher and nothing to minimise to.
export function layout(ui: UI, viewportWidth: number, standalone: boolean): Layout {
  const narrow = viewportWidth <= phoneMaxWidth;
  const mobile = standalone ? narrow || ui.view === 'h5' : (ui.responsive && narrow) || ui.view === 'h5';
  return {
    mobile,
    launcher: !standalone && ui.t === 0,
    header: !mobile || ui.topBar,
    minimize: !standalone && ui.minimize,
    side: ui.s,
    bottom: ui.b,
    edge: ui.s === 'c' ? '0' : ui.p,
    width: standalone ? '100%' : ui.w,
  };
}
