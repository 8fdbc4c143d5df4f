// The dialog's messages as the widget keeps them: what kind each one is, which side it sits on,
// and how a pushed message joins the list (replacing by uniqueId or by number).

export interface Resource {
  resourceId?: number;
  mimeType?: string;
  path?: string;
  extData?: unknown;
  scenes?: string;
}

export interface Sender {
  uniqueId?: string;
  nickname?: string;
  user?: { nickname?: string; avatar?: Resource | null } | null;
}

export interface Option {
  msg?: string;
  text?: string;
  event?: string;
}

export interface Msg {
  msgId?: number;
  type?: number;
  code?: string;
  content?: string;
  uniqueId?: string;
  replyEvent?: string;
  resource?: Resource | null;
  sendClient?: Sender | null;
  sendAt?: string;
  options?: Option[];
}

export type Kind = 'text' | 'image' | 'file' | 'options' | 'tips' | 'time' | 'notice' | 'agent' | 'none';

export function kind(m: Msg): Kind {
  switch (m.type) {
    case 1:
      if (m.code === 'res') {
        const r = m.resource;
        if (!r || !r.path) return 'none';
        return /^image\//i.test(r.mimeType || '') || /\.(png|jpe?g|gif|webp|bmp)$/i.test(r.path) ? 'image' : 'file';
      }
      if (m.code === 'options') return m.options && m.options.length ? 'options' : m.content ? 'text' : 'none';
      return m.content ? 'text' : 'none';
    case 2:
      if (m.code === 'time') return m.content ? 'time' : 'none';
      if (m.code === 'tips') return m.content ? 'tips' : 'none';
      // The closing warning and the closing notice carry no code.
      return m.content ? 'notice' : 'none';
    case 3:
      return m.code === 'customerChange' && m.sendClient ? 'agent' : 'none';
    default:
      return 'none';
  }
}

// The visitor's own messages sit on the right; the robot's and agents' on the left.
export function mine(m: Msg, visitorId: string): boolean {
  return !!visitorId && !!m.sendClient && m.sendClient.uniqueId === visitorId;
}

export function senderName(s: Sender | null | undefined): string {
  if (!s) return '';
  return s.nickname || (s.user && s.user.nickname) || '';
}

// A pushed message into the list: a non-empty uniqueId already present replaces that message's code
// and content in place (the waiting tip counts down); a number already present replaces that
// message (a push that raced the transcript); anything else is appended.
export function merge(list: Msg[], m: Msg): Msg[] {
  if (m.uniqueId) {
    const i = list.findIndex((x) => x.uniqueId === m.uniqueId);
    if (i >= 0) {
      const out = list.slice();
      out[i] = { ...list[i], code: m.code, content: m.content };
      return out;
    }
  }
  if (m.msgId) {
    for (let i = list.length - 1; i >= 0; i--) {
      const id = list[i].msgId;
      if (id === m.msgId) {
        const out = list.slice();
        out[i] = m;
        return out;
      }
      if (id && id < m.msgId) break;
    }
  }
  return list.concat(m);
}

// The transcript as "dialog.switch" returns it, folded the same way, keeping only what is shown.
export function load(transcript: unknown): Msg[] {
  let out: Msg[] = [];
  if (!Array.isArray(transcript)) return out;
  for (const m of transcript) if (m && typeof m === 'object') out = merge(out, m as Msg);
  return out;
}

// The file name a visitor sees for a resource: the uploaded name when known, else the path's.
export function fileName(r: Resource): string {
  let ext: Record<string, unknown> = {};
  if (typeof r.extData === 'string') {
    try {
      ext = JSON.parse(r.extData) || {};
    } catch {}
  } else if (r.extData && typeof r.extData === 'object') ext = r.extData as Record<string, unknown>;
  if (typeof ext.oriName === 'string' && ext.oriName) return ext.oriName;
  return (r.path || '').split('/').pop() || '';
}

// An address the server gave (an upload path) made absolute against the server; only http(s).
export function serverUrl(path: string | undefined, base: string): string {
  if (!path) return '';
  try {
    const u = new URL(path, base);
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : '';
  } catch {
    return '';
  }
}
