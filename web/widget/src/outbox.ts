// What the visitor sent and the server has not confirmed yet. Items go out one at a time, in order;
// each is confirmed by the server's echo of it ("dialog.msg" from our own visitor id) or refused with
// a code. A refusal with code 4 is the duplicate guard answering a resend it already holds: delivered.
import type { Msg } from './transcript';

export type State = 'queued' | 'sending' | 'failed';

export interface Item {
  id: number;
  kind: 'text' | 'image';
  text?: string;
  data?: string; // the picture as a data URL, until it is uploaded
  resourceId?: number; // the uploaded picture
  event?: string; // the script node the text answers
  state: State;
  error?: string;
  sentAt?: number;
}

export const codeDuplicate = 4;
export const ackTimeout = 15000;

export function next(items: Item[]): Item | undefined {
  if (items.some((i) => i.state === 'sending')) return undefined;
  return items.find((i) => i.state === 'queued');
}

export function mark(items: Item[], id: number, patch: Partial<Item>): Item[] {
  return items.map((i) => (i.id === id ? { ...i, ...patch } : i));
}

// The echo of the item in flight, if m is one.
export function confirms(item: Item, m: Msg, visitorId: string): boolean {
  if (m.type !== 1 || !m.sendClient || m.sendClient.uniqueId !== visitorId) return false;
  if (item.kind === 'text') return (m.code || '') === '' && m.content === item.text;
  return m.code === 'res' && !!m.resource && m.resource.resourceId === item.resourceId && !!item.resourceId;
}

export function confirm(items: Item[], m: Msg, visitorId: string): Item[] {
  const s = items.find((i) => i.state === 'sending');
  return s && confirms(s, m, visitorId) ? items.filter((i) => i !== s) : items;
}

export function refuse(items: Item[], code: number, text: string): Item[] {
  const s = items.find((i) => i.state === 'sending');
  if (!s) return items;
  if (code === codeDuplicate && s.kind === 'text') return items.filter((i) => i !== s);
  return mark(items, s.id, { state: 'failed', error: text || '发送失败' });
}

// The connection dropped: whatever was in flight goes out again after the reconnect.
export function requeue(items: Item[]): Item[] {
  return items.map((i) => (i.state === 'sending' ? { ...i, state: 'queued' as State } : i));
}

// No answer in time: treat as lost and send again (a resend of a delivered text is answered code 4).
export function expire(items: Item[], now: number): Item[] {
  return items.map((i) =>
    i.state === 'sending' && i.sentAt !== undefined && now - i.sentAt > ackTimeout ? { ...i, state: 'queued' as State } : i,
  );
}

export function retry(items: Item[], id: number): Item[] {
  return items.map((i) => (i.id === id && i.state === 'failed' ? { ...i, state: 'queued' as State, error: undefined } : i));
}

// What survives a page reload: texts and uploaded pictures (a data URL may be too big to keep).
export function persistable(items: Item[]): Item[] {
  return items
    .filter((i) => i.kind === 'text' || i.resourceId)
    .map((i) => ({ ...i, data: undefined, state: i.state === 'failed' ? 'failed' : ('queued' as State) }));
}
