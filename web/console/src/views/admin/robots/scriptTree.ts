// The robot script's tree as the editor works it: nodes addressed by their path of child indexes,
// added, removed and moved, checked before saving, and stored without empty fields.

export interface ScriptNode {
  key: string
  msg?: string
  tplMsg?: number[]
  text?: string
  options?: ScriptNode[]
  afp?: number
  afm?: string
}

export type Path = number[]

export const AfpNothing = 1
export const AfpSendMsg = 2
export const AfpBindUser = 3
export const AfpWorkOrder = 4
export const AfpSendToRESTServer = 9

// The actions on a visitor's answer the editor offers (forms are not offered by the robot).
export const afpChoices = [
  { value: AfpNothing, label: '不处理' },
  { value: AfpSendMsg, label: '回复一段文字' },
  { value: AfpBindUser, label: '把回答存为访客的联系方式' },
  { value: AfpWorkOrder, label: '创建工单' },
  { value: AfpSendToRESTServer, label: '交给外部服务处理' },
]

export const accountTypes = [
  { value: 'phone_number', label: '手机号' },
  { value: 'email', label: '邮箱' },
  { value: 'qq', label: 'QQ' },
  { value: 'wx', label: '微信号' },
]

export const newRoot = (): ScriptNode => ({ key: 'root', msg: '' })

export function nodeAt(root: ScriptNode, path: Path): ScriptNode | undefined {
  let n: ScriptNode | undefined = root
  for (const i of path) n = n?.options?.[i]
  return n
}

// A key no sibling has: "opt1", "opt2", ...
export function freeKey(siblings: ScriptNode[]): string {
  const used = new Set(siblings.map((s) => s.key))
  for (let i = 1; ; i++) if (!used.has(`opt${i}`)) return `opt${i}`
}

export function addChild(root: ScriptNode, path: Path): Path {
  const parent = nodeAt(root, path)
  if (!parent) return path
  parent.options ??= []
  parent.options.push({ key: freeKey(parent.options), msg: '' })
  return [...path, parent.options.length - 1]
}

// Removes a node with its children; the root stays. Returns the path to select afterwards.
export function removeNode(root: ScriptNode, path: Path): Path {
  if (!path.length) return path
  const parent = nodeAt(root, path.slice(0, -1))
  const i = path[path.length - 1]
  if (!parent?.options || i >= parent.options.length) return path.slice(0, -1)
  parent.options.splice(i, 1)
  if (!parent.options.length) delete parent.options
  return path.slice(0, -1)
}

// Moves a node among its siblings by `by` places; returns its new path.
export function moveNode(root: ScriptNode, path: Path, by: -1 | 1): Path {
  if (!path.length) return path
  const parent = nodeAt(root, path.slice(0, -1))
  const i = path[path.length - 1]
  const j = i + by
  if (!parent?.options || j < 0 || j >= parent.options.length) return path
  const [n] = parent.options.splice(i, 1)
  parent.options.splice(j, 0, n)
  return [...path.slice(0, -1), j]
}

export interface Problem {
  path: Path
  msg: string
}

// What keeps the script from working as meant, node by node.
export function checkTree(root: ScriptNode): Problem[] {
  const out: Problem[] = []
  const walk = (n: ScriptNode, path: Path) => {
    const where = path.length ? `选项“${n.msg || n.key}”` : '开场'
    if (!n.key.trim()) out.push({ path, msg: `${where}的标识不能为空` })
    else if (/[/\s]/.test(n.key)) out.push({ path, msg: `${where}的标识不能包含“/”或空格` })
    if (!n.msg?.trim() && !n.tplMsg?.length && !n.text?.trim() && !n.options?.length) {
      out.push({ path, msg: `${where}没有任何内容` })
    }
    if (n.afp === AfpSendMsg && !n.afm?.trim()) out.push({ path, msg: `${where}要回复的文字不能为空` })
    if (n.afp === AfpBindUser && !accountTypes.some((a) => a.value === n.afm)) {
      out.push({ path, msg: `${where}请选择要保存的联系方式类型` })
    }
    const seen = new Set<string>()
    n.options?.forEach((c, i) => {
      if (seen.has(c.key)) out.push({ path: [...path, i], msg: `选项标识“${c.key}”在同一层中重复` })
      seen.add(c.key)
      walk(c, [...path, i])
    })
  }
  walk(root, [])
  return out
}

// The tree as stored: empty fields left out, an action's argument only where it has a meaning.
export function cleanTree(n: ScriptNode): ScriptNode {
  const out: ScriptNode = { key: n.key.trim() }
  if (n.msg?.trim()) out.msg = n.msg.trim()
  if (n.tplMsg?.length) out.tplMsg = [...n.tplMsg]
  if (n.text?.trim()) out.text = n.text.trim()
  if (n.options?.length) out.options = n.options.map(cleanTree)
  if (n.afp && n.afp !== AfpNothing) out.afp = n.afp
  if ((n.afp === AfpSendMsg || n.afp === AfpBindUser) && n.afm?.trim()) out.afm = n.afm.trim()
  return out
}

// A stored tree (or nothing) as the editor's starting tree.
export function treeFrom(data: unknown): ScriptNode {
  const fix = (v: unknown): ScriptNode | null => {
    if (!v || typeof v !== 'object') return null
    const o = v as Record<string, unknown>
    const n: ScriptNode = { key: typeof o.key === 'string' ? o.key : '' }
    if (typeof o.msg === 'string') n.msg = o.msg
    if (typeof o.text === 'string') n.text = o.text
    if (Array.isArray(o.tplMsg)) n.tplMsg = o.tplMsg.map(Number).filter((x) => x > 0)
    if (typeof o.afp === 'number') n.afp = o.afp
    if (typeof o.afm === 'string') n.afm = o.afm
    if (Array.isArray(o.options)) n.options = o.options.map(fix).filter((x): x is ScriptNode => !!x)
    return n
  }
  return fix(data) ?? newRoot()
}

// The full key the robot and the widget use for a node: the event, then the keys down the path.
export function fullKey(event: string, root: ScriptNode, path: Path): string {
  const keys = [root.key]
  let n = root
  for (const i of path) {
    n = n.options![i]
    keys.push(n.key)
  }
  return [event, ...keys].join('/')
}

// The tree for the tree view: one entry per node with its path as id.
export interface TreeItem {
  id: string
  label: string
  children?: TreeItem[]
}
export function treeItems(n: ScriptNode, path: Path = []): TreeItem {
  const label = path.length ? n.msg?.trim() || `（${n.key}）` : `开场：${n.msg?.trim() || '（未填写）'}`
  return {
    id: path.join('.') || 'root',
    label,
    children: n.options?.map((c, i) => treeItems(c, [...path, i])),
  }
}
export const pathOf = (id: string): Path => (id === 'root' ? [] : id.split('.').map(Number))
