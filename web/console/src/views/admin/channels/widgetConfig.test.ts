import { describe, expect, it } from 'vitest'
import {
  checkUI, defaultI18N, defaultUI, embedSnippet, i18nFromStored, i18nToStore, previewOverlay, uiFromStored, uiToStore,
} from './widgetConfig'
import { widgetLink } from '@/api/channels'

describe('appearance editor', () => {
  it('completes a stored record with the defaults and drops what the widget cannot read', () => {
    expect(uiFromStored(null)).toEqual(defaultUI)
    const ui = uiFromStored({ s: 'x', t: '1', theme: '', view: 'h5', topBar: 'no', b: 12 })
    expect(ui).toMatchObject({ s: 'r', t: 1, theme: 'blue', view: 'h5', topBar: true, b: '12' })
  })

  it.each([
    [{ b: '10px' }, []],
    [{ b: '10' }, []], // written with px when stored
    [{ b: '10em' }, ['b']],
    [{ p: 'left' }, ['p']],
    [{ p: 'left', s: 'c' as const }, []], // centred: the edge distance is not used
    [{ w: '30vw' }, []],
    [{ w: '-3px' }, ['w']],
    [{ t: 1, targetId: '' }, ['targetId']],
    [{ t: 1, targetId: '#contact-us' }, []],
    [{ t: 1, targetId: 'a b' }, ['targetId']],
  ])('checks %j', (patch, keys) => {
    expect(checkUI({ ...defaultUI, ...patch }).map((p) => p.key)).toEqual(keys)
  })

  it('stores lengths with their unit and the element id without #', () => {
    expect(uiToStore({ ...defaultUI, b: ' 12 ', w: '400', t: 1, targetId: '#chat' })).toMatchObject({ b: '12px', w: '400px', targetId: 'chat' })
  })

  it('gives the preview the edited look, opening by its icon', () => {
    const o = previewOverlay({ ...defaultUI, theme: 'green', s: 'l', t: 1, targetId: 'x' }, { ...defaultI18N, title: '  ' }, '官网')
    expect(o.ui).toMatchObject({ theme: 'green', s: 'l', t: 0, targetId: '' })
    expect(o.i18n.title).toBe('在线客服')
    expect(o.ch).toBe('官网')
  })
})

describe('texts editor', () => {
  it('shows the defaults for missing or empty texts, in the stored order', () => {
    const t = i18nFromStored({ title: '官网客服', send: '', extra: 'x' })
    expect(t.title).toBe('官网客服')
    expect(t.send).toBe('发送')
    expect(Object.keys(t)).toEqual(Object.keys(defaultI18N))
    expect(Object.keys(t)).toHaveLength(16)
  })

  it('stores an emptied text as its default', () => {
    expect(i18nToStore({ ...defaultI18N, busy: '  ', title: ' 你好 ' })).toMatchObject({ busy: defaultI18N.busy, title: '你好' })
  })
})

describe('embedding', () => {
  it('builds the chat page link and the snippet from the channel key', () => {
    expect(widgetLink('abc123', 'https://kf.example.com')).toBe('https://kf.example.com/client/entry.html?id=abc123')
    expect(embedSnippet('http://h:1092', 'a&b')).toBe('<script async src="http://h:1092/client/bundle.js?id=a%26b"></script>')
  })
})
