import { describe, expect, it } from 'vitest'
import { changesOf, groups, isDuration, valuesFrom } from './settings'

const tree = {
  superAdmin: 'admin',
  maxReceptionCount: 99,
  jwtLifetime: '48h0m0s',
  jwtSecurity: '',
  dataPath: 'data',
  dialogConfig: { sessionExpire: '10m0s', assignInterval: '15s' },
  redisConfig: { store: { addr: '', db: 0, pwd: '' } },
  platforms: { dingTalk: { appKey: 'k1', appSecret: '' } },
}
const group = (n: string) => groups.find((g) => g.name === n)!

describe('settings editor', () => {
  it('reads values where the tree keeps them, secrets always empty', () => {
    const v = valuesFrom({ ...tree, jwtSecurity: 'leaked?' })
    expect(v.maxReceptionCount).toBe('99')
    expect(v['dialogConfig.sessionExpire']).toBe('10m0s')
    expect(v['platform.dingTalk.appKey']).toBe('k1')
    expect(v.jwtSecurity).toBe('')
    expect(v['mysqlConfig.logic.heartBeatTime']).toBe('') // omitted when zero
  })

  it('sends only what changed, in the kind the server reads', () => {
    const before = valuesFrom(tree)
    const now = { ...before, maxReceptionCount: ' 20 ', jwtLifetime: '24h' }
    expect(changesOf(group('basic'), before, now)).toEqual({ changes: { maxReceptionCount: 20, jwtLifetime: '24h' }, problems: [] })
    expect(changesOf(group('redis'), before, before).changes).toEqual({})
  })

  it('sends a secret only when one was typed', () => {
    const before = valuesFrom(tree)
    expect(changesOf(group('basic'), before, { ...before, jwtSecurity: '' }).changes).toEqual({})
    expect(changesOf(group('dingtalk'), before, { ...before, 'platform.dingTalk.appSecret': 's3' }).changes).toEqual({
      'platform.dingTalk.appSecret': 's3',
    })
  })

  it.each([
    ['maxReceptionCount', '3.5', '同时接待人数需要是整数'],
    ['jwtLifetime', '3600', '登录有效期的格式不正确，例如 30s、10m0s、1h30m'],
  ])('refuses %s = %s before sending', (key, value, msg) => {
    const before = valuesFrom(tree)
    const r = changesOf(group('basic'), before, { ...before, [key]: value })
    expect(r.problems).toEqual([{ key, msg }])
    expect(r.changes).toEqual({})
  })

  it.each([
    ['300ms', true], ['1h30m', true], ['-1s', true], ['0', true], ['1.5h', true], ['5', false], ['1d', false], ['', false], ['s', false],
  ])('reads %s as a duration: %s', (s, ok) => {
    expect(isDuration(s)).toBe(ok)
  })
})
