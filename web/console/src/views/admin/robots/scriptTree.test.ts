import { describe, expect, it } from 'vitest'
import {
  AfpBindUser, AfpNothing, AfpSendMsg, addChild, checkTree, cleanTree, fullKey, moveNode, newRoot, nodeAt, pathOf, removeNode, treeFrom, treeItems,
  type ScriptNode,
} from './scriptTree'

function sample(): ScriptNode {
  return {
    key: 'root',
    msg: '您好，请问需要什么帮助？',
    options: [
      { key: 'opt1', msg: '查询订单', text: '请输入订单号' },
      { key: 'opt2', msg: '留下电话', afp: AfpBindUser, afm: 'phone_number', text: '请输入手机号' },
    ],
  }
}

describe('script tree editing', () => {
  it('adds children with keys unused among their siblings and returns their path', () => {
    const t = sample()
    const p = addChild(t, [])
    expect(p).toEqual([2])
    expect(nodeAt(t, p)?.key).toBe('opt3')
    t.options![0].key = 'opt3x'
    expect(nodeAt(t, addChild(t, []))?.key).toBe('opt1')
    expect(addChild(t, [0])).toEqual([0, 0])
  })

  it('removes a node with its children, never the root, and moves within the siblings', () => {
    const t = sample()
    addChild(t, [0])
    expect(removeNode(t, [0])).toEqual([])
    expect(t.options!.map((o) => o.key)).toEqual(['opt2'])
    expect(removeNode(t, [])).toEqual([])
    expect(t.key).toBe('root')
    removeNode(t, [0])
    expect(t.options).toBeUndefined()
    const u = sample()
    expect(moveNode(u, [1], -1)).toEqual([0])
    expect(u.options!.map((o) => o.key)).toEqual(['opt2', 'opt1'])
    expect(moveNode(u, [0], -1)).toEqual([0])
  })

  it.each([
    ['a key with a slash', (t: ScriptNode) => (t.options![0].key = 'a/b'), '选项“查询订单”的标识不能包含“/”或空格'],
    ['two siblings with one key', (t: ScriptNode) => (t.options![1].key = 'opt1'), '选项标识“opt1”在同一层中重复'],
    ['an empty node', (t: ScriptNode) => (t.options![0] = { key: 'x' }), '选项“x”没有任何内容'],
    ['a reply without its text', (t: ScriptNode) => (t.options![0].afp = AfpSendMsg), '选项“查询订单”要回复的文字不能为空'],
    ['an account without its type', (t: ScriptNode) => (t.options![1].afm = 'address'), '选项“留下电话”请选择要保存的联系方式类型'],
  ])('refuses %s', (_what, spoil, msg) => {
    const t = sample()
    expect(checkTree(t)).toEqual([])
    spoil(t)
    expect(checkTree(t).map((p) => p.msg)).toEqual([msg])
  })

  it('stores no empty fields and no argument where the action takes none', () => {
    const t = sample()
    t.options![0].afp = AfpNothing
    t.options![0].afm = 'stale'
    t.options![0].tplMsg = []
    expect(cleanTree(t)).toEqual({
      key: 'root',
      msg: '您好，请问需要什么帮助？',
      options: [
        { key: 'opt1', msg: '查询订单', text: '请输入订单号' },
        { key: 'opt2', msg: '留下电话', afp: AfpBindUser, afm: 'phone_number', text: '请输入手机号' },
      ],
    })
  })

  it('reads a stored tree, dropping what is not a node', () => {
    expect(treeFrom(null)).toEqual(newRoot())
    expect(treeFrom({ key: 'root', options: [null, { key: 'a', tplMsg: ['3', 0] }, 5] })).toEqual({ key: 'root', options: [{ key: 'a', tplMsg: [3] }] })
  })

  it('names nodes by their full key and lists them for the tree view', () => {
    const t = sample()
    expect(fullKey('kiv:visible', t, [1])).toBe('kiv:visible/root/opt2')
    const items = treeItems(t)
    expect(items.id).toBe('root')
    expect(items.children!.map((c) => [c.id, c.label])).toEqual([['0', '查询订单'], ['1', '留下电话']])
    expect(pathOf('1.0')).toEqual([1, 0])
    expect(pathOf('root')).toEqual([])
  })
})
