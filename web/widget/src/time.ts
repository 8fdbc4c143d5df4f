// Relative times ("刚刚", "5分钟前") from the channel's four fTime words.
import { list, defaultI18N } from './config';

export function relativeTime(then: number, now: number, fTime: string): string {
  const [justNow, minutes, hours, days] = list(fTime, defaultI18N.fTime, 4);
  const s = Math.max(0, Math.floor((now - then) / 1000));
  if (s < 60) return justNow;
  const join = (n: number, word: string) => (/^[\u2e80-\u9fff\uff00-\uffef]/.test(word) ? n + word : n + ' ' + word);
  if (s < 3600) return join(Math.floor(s / 60), minutes);
  if (s < 86400) return join(Math.floor(s / 3600), hours);
  return join(Math.floor(s / 86400), days);
}

// The server writes RFC 3339 with up to nine fraction digits; Date.parse takes three at most.
export function parseTime(v: unknown): number {
  if (typeof v !== 'string' || !v) return NaN;
  const t = Date.parse(v.replace(/(\.\d{3})\d+/, '$1'));
  return t;
}
