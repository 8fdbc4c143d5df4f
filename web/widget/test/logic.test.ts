import { describe, expect, it } from 'vitest';
import { defaultI18N, defaultUI, layout, parseI18N, parseUI } from '../src/config';
import * as ob from '../src/outbox';
import { backoff } from '../src/socket';
import { meaningless, pieces } from '../src/text';
import { relativeTime, parseTime } from '../src/time';
import { themeOf, themes } from '../src/themes';
import { fileName, kind, load, merge, mine, serverUrl, type Msg } from '../src/transcript';

describe('texts and links', () => {
  it.each([
    ['plain', 'hello', [{ t: 'hello' }]],
    ['markup stays text', '<img src=x onerror=alert(1)>', [{ t: '<img src=x onerror=alert(1)>' }]],
    [
      'a link inside',
      '看 https://a.example/x?y=1 吧',
      [{ t: '看 ' }, { t: 'https://a.example/x?y=1', href: 'https://a.example/x?y=1' }, { t: ' 吧' }],
    ],
    ['sentence end', 'see www.a.com.', [{ t: 'see ' }, { t: 'www.a.com', href: 'http://www.a.com' }, { t: '.' }]],
    ['CJK punctuation ends it', 'https://a.cn，好', [{ t: 'https://a.cn', href: 'https://a.cn' }, { t: '，好' }]],
    ['no script scheme', 'javascript:alert(1)', [{ t: 'javascript:alert(1)' }]],
  ])('%s', (_, s, want) => expect(pieces(s)).toEqual(want));

  it.each([
    ['???', true],
    ['。。。', true],
    ['😀😀', true],
    ['ok', false],
    ['好', false],
    ['123', false],
    ['  ', false],
  ])('meaningless(%j) = %s', (s, want) => expect(meaningless(s)).toBe(want));
});

describe('relative times', () => {
  const now = Date.parse('2024-04-22T12:00:00Z');
  it.each([
    [0, defaultI18N.fTime, '刚刚'],
    [59, defaultI18N.fTime, '刚刚'],
    [60 * 5, defaultI18N.fTime, '5分钟前'],
    [3600 * 3, defaultI18N.fTime, '3小时前'],
    [86400 * 2, defaultI18N.fTime, '2天前'],
    [-30, defaultI18N.fTime, '刚刚'],
    [60 * 5, 'just now,minutes ago,hours ago,days ago', '5 minutes ago'],
    [3600, 'now,min', '1小时前'], // a short list takes the defaults for what it lacks
  ])('%i s with %j', (ago, f, want) => expect(relativeTime(now - ago * 1000, now, f)).toBe(want));

  it('reads the server time with nine fraction digits', () => {
    expect(parseTime('2024-04-22T19:28:57.123456789+08:00')).toBe(Date.parse('2024-04-22T11:28:57.123Z'));
    expect(parseTime('')).toBeNaN();
  });
});

describe('UI and I18N records', () => {
  it('takes defaults for what is missing or malformed', () => {
    expect(parseUI(null)).toEqual(defaultUI);
    expect(parseUI('not json')).toEqual(defaultUI);
    const u = parseUI('{"b":"30","p":"5vw","s":"x","w":"400px;color:red","view":"h5","topBar":false,"darkModel":1}');
    expect(u).toMatchObject({ b: '30px', p: '5vw', s: 'r', w: '369px', view: 'h5', topBar: false, darkModel: true });
    expect(parseI18N({ send: 'Send', title: 5 })).toEqual({ ...defaultI18N, send: 'Send' });
  });

  it('opens by a page element only when it names one', () => {
    expect(parseUI({ t: 1, targetId: '#chat' })).toMatchObject({ t: 1, targetId: 'chat' });
    expect(parseUI({ t: 1 }).t).toBe(0);
  });

  const ui = (p: object) => parseUI(p);
  it.each([
    ['desktop', {}, 1280, false, { mobile: false, launcher: true, header: true, minimize: true, side: 'r', edge: '20px', width: '369px' }],
    ['phone, responsive', {}, 375, false, { mobile: true, launcher: true, header: true }],
    ['phone, not responsive', { responsive: false }, 375, false, { mobile: false }],
    ['h5 on a desktop', { view: 'h5' }, 1280, false, { mobile: true }],
    ['h5 without top bar', { view: 'h5', topBar: false }, 375, false, { mobile: true, header: false }],
    ['desktop keeps its header', { topBar: false }, 1280, false, { header: true }],
    ['centred', { s: 'c', p: '40px' }, 1280, false, { side: 'c', edge: '0' }],
    ['page element opens', { t: 1, targetId: 'x' }, 1280, false, { launcher: false }],
    ['no minimise button', { minimize: false }, 1280, false, { minimize: false }],
    ['standalone page', {}, 1280, true, { mobile: false, launcher: false, minimize: false, width: '100%' }],
    ['standalone on a phone', {}, 320, true, { mobile: true, launcher: false }],
  ])('%s', (_, p, vw, standalone, want) => expect(layout(ui(p), vw, standalone)).toMatchObject(want));

  it('knows its themes and falls back to blue', () => {
    expect(themeOf('green')['kiv-p']).toBe(themes.green.p);
    expect(themeOf('nope')['kiv-p']).toBe(themes.blue.p);
  });

  // White text on every theme colour must stay readable (WCAG AA, 4.5:1).
  it.each(Object.entries(themes))('%s has readable white text', (_, t) => {
    const lum = (hex: string) => {
      const c = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
      return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
    };
    expect(1.05 / (lum(t.p) + 0.05)).toBeGreaterThanOrEqual(4.5);
  });
});

describe('message kinds', () => {
  const me = 'V1';
  it.each<[string, Msg, string]>([
    ['visitor text', { type: 1, content: 'hi', sendClient: { uniqueId: me } }, 'text'],
    ['empty text', { type: 1, content: '' }, 'none'],
    ['picture', { type: 1, code: 'res', resource: { mimeType: 'image/png', path: '/uploads/a.png' } }, 'image'],
    ['picture by extension', { type: 1, code: 'res', resource: { path: '/uploads/a.JPG' } }, 'image'],
    ['file', { type: 1, code: 'res', resource: { mimeType: 'application/pdf', path: '/uploads/a.pdf' } }, 'file'],
    ['resource without path', { type: 1, code: 'res', resource: { resourceId: 0 } }, 'none'],
    ['options', { type: 1, code: 'options', content: 'q', options: [{ msg: 'a', event: 'e/root/a' }] }, 'options'],
    ['options without any', { type: 1, code: 'options', content: 'q' }, 'text'],
    ['tip', { type: 2, code: 'tips', content: '排队中' }, 'tips'],
    ['empty tip', { type: 2, code: 'tips', content: '' }, 'none'],
    ['time marker', { type: 2, code: 'time', content: '2024-04-22 19:28:57' }, 'time'],
    ['closing warning', { type: 2, content: '会话即将结束' }, 'notice'],
    ['agent change', { type: 3, code: 'customerChange', sendClient: { uniqueId: '7', nickname: 'A' } }, 'agent'],
    ['refresh', { type: 3, code: 'update' }, 'none'],
    ['event', { type: 7, code: 'x/root' }, 'none'],
  ])('%s', (_, m, want) => expect(kind(m)).toBe(want));

  it('tells the visitor apart', () => {
    expect(mine({ type: 1, sendClient: { uniqueId: me } }, me)).toBe(true);
    expect(mine({ type: 1, sendClient: { uniqueId: '7' } }, me)).toBe(false);
    expect(mine({ type: 1 }, me)).toBe(false);
    expect(mine({ type: 1, sendClient: { uniqueId: '' } }, '')).toBe(false);
  });

  it('replaces the waiting tip in place and numbered messages by number', () => {
    let l: Msg[] = [];
    l = merge(l, { msgId: 1, type: 1, content: 'a' });
    l = merge(l, { msgId: 2, type: 2, code: 'tips', uniqueId: 'waitQueue', content: '等待 2 人' });
    l = merge(l, { msgId: 3, type: 1, content: 'b' });
    l = merge(l, { msgId: 4, type: 2, code: 'tips', uniqueId: 'waitQueue', content: '等待 1 人' });
    expect(l.map((m) => m.content)).toEqual(['a', '等待 1 人', 'b']);
    expect(l[1].msgId).toBe(2);
    l = merge(l, { msgId: 3, type: 1, content: 'b' });
    expect(l).toHaveLength(3);
    l = merge(l, { type: 2, content: '会话即将结束' });
    l = merge(l, { type: 2, content: '会话即将结束' }); // unnumbered notices are not merged
    expect(l).toHaveLength(5);
    expect(load([{ msgId: 1, type: 1, content: 'x' }, null, 'junk', { msgId: 1, type: 1, content: 'y' }])).toEqual([
      { msgId: 1, type: 1, content: 'y' },
    ]);
    expect(load(null)).toEqual([]);
  });

  it('names files and builds server addresses safely', () => {
    expect(fileName({ path: '/uploads/files/2024/ab12.pdf', extData: '{"oriName":"报价.pdf"}' })).toBe('报价.pdf');
    expect(fileName({ path: '/uploads/files/2024/ab12.pdf', extData: 'bad' })).toBe('ab12.pdf');
    expect(serverUrl('/uploads/a.png', 'https://kiv.example:1092')).toBe('https://kiv.example:1092/uploads/a.png');
    expect(serverUrl('javascript:alert(1)', 'https://kiv.example')).toBe('');
    expect(serverUrl(undefined, 'https://kiv.example')).toBe('');
  });
});

describe('outgoing queue', () => {
  const me = 'V1';
  const text = (id: number, t: string): ob.Item => ({ id, kind: 'text', text: t, state: 'queued' });
  const echo = (content: string, uid = me): Msg => ({ type: 1, content, sendClient: { uniqueId: uid } });

  it('sends one at a time in order, confirmed by its echo', () => {
    let q = [text(1, 'a'), text(2, 'b')];
    expect(ob.next(q)!.id).toBe(1);
    q = ob.mark(q, 1, { state: 'sending' });
    expect(ob.next(q)).toBeUndefined();
    expect(ob.confirm(q, echo('b'), me)).toBe(q); // not the one in flight
    expect(ob.confirm(q, echo('a', '7'), me)).toBe(q); // the agent said the same
    q = ob.confirm(q, echo('a'), me);
    expect(q.map((i) => i.id)).toEqual([2]);
    expect(ob.next(q)!.id).toBe(2);
  });

  it('takes the duplicate answer as delivered and keeps other refusals with their text', () => {
    let q = ob.mark([text(1, 'a'), text(2, 'b')], 1, { state: 'sending' });
    expect(ob.refuse(q, 4, '请不要重复发送').map((i) => i.id)).toEqual([2]);
    q = ob.refuse(q, 1, '会话已结束');
    expect(q[0]).toMatchObject({ state: 'failed', error: '会话已结束' });
    expect(ob.next(q)!.id).toBe(2); // a refused message does not hold back the next one
    q = ob.retry(q, 1);
    expect(q[0]).toMatchObject({ state: 'queued', error: undefined });
  });

  it('sends again what was in flight when the connection dropped or no answer came', () => {
    let q = ob.mark([text(1, 'a')], 1, { state: 'sending', sentAt: 1000 });
    expect(ob.requeue(q)[0].state).toBe('queued');
    expect(ob.expire(q, 1000 + ob.ackTimeout)[0].state).toBe('sending');
    expect(ob.expire(q, 1001 + ob.ackTimeout)[0].state).toBe('queued');
  });

  it('confirms a picture by its resource id', () => {
    const pic: ob.Item = { id: 1, kind: 'image', data: 'data:image/png;base64,xx', resourceId: 9, state: 'sending' };
    const res = (rid: number): Msg => ({ type: 1, code: 'res', resource: { resourceId: rid }, sendClient: { uniqueId: me } });
    expect(ob.confirm([pic], res(8), me)).toHaveLength(1);
    expect(ob.confirm([pic], res(9), me)).toHaveLength(0);
    expect(ob.confirms({ ...pic, resourceId: undefined }, res(0), me)).toBe(false);
    // A picture refused as duplicate is not a duplicate: it stays, failed.
    expect(ob.refuse([pic], 4, 'x')[0].state).toBe('failed');
  });

  it('keeps across a reload what can be sent again', () => {
    const q: ob.Item[] = [
      { ...text(1, 'a'), state: 'sending' },
      { id: 2, kind: 'image', data: 'data:...', state: 'queued' },
      { id: 3, kind: 'image', data: 'data:...', resourceId: 4, state: 'failed', error: 'x' },
    ];
    expect(ob.persistable(q)).toEqual([
      { ...text(1, 'a'), state: 'queued', data: undefined },
      { id: 3, kind: 'image', data: undefined, resourceId: 4, state: 'failed', error: 'x' },
    ]);
  });
});

describe('reconnect back-off', () => {
  it('grows, is capped and spread by jitter', () => {
    expect(backoff(0, 0)).toBe(250);
    expect(backoff(0, 1)).toBe(500);
    expect(backoff(3, 0.5)).toBe(3000);
    expect(backoff(20, 1)).toBe(30000);
    expect(backoff(20, 0)).toBe(15000);
  });
});
