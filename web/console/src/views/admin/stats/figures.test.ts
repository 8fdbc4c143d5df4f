import { describe, expect, it } from 'vitest'
import { change, keepSamples } from './figures'

describe('period comparison', () => {
  it.each([
    [10, 10, '持平', 'same'],
    [5, 0, '+5', 'up'],
    [0, 4, '-100%', 'down'],
    [15, 10, '+50%', 'up'],
    [1, 3, '-66.7%', 'down'],
  ])('%d after %d is %s', (now, before, text, dir) => {
    expect(change(now, before)).toEqual({ text, dir })
  })
})

describe('live samples', () => {
  const s = (t: number) => ({ timestamp: new Date(t * 1000).toISOString() })
  it('adds pushed samples in time order, once each, keeping the newest', () => {
    const list = keepSamples([s(1), s(2)], [s(2), s(4), s(3)])
    expect(list.map((x) => Date.parse(x.timestamp) / 1000)).toEqual([1, 2, 3, 4])
    expect(keepSamples(list, [s(5)], 3).length).toBe(3)
  })
})
