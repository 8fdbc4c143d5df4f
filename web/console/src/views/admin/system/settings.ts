// The settings the server lets the super administrator change, grouped as the page shows them:
// where each is read in the configuration tree, its update key and kind, and what a save sends.

export type Kind = 'text' | 'number' | 'duration' | 'secret'

export interface Field {
  key: string // the update key of "systems.updates"
  read: string // where the value is in "systems.configs"
  label: string
  kind: Kind
  hint?: string
  min?: number
  max?: number
}

export interface Group {
  name: string
  title: string
  note?: string
  fields: Field[]
}

const f = (key: string, label: string, kind: Kind, extra: Partial<Field> = {}): Field => ({ key, read: key, label, kind, ...extra })

export const groups: Group[] = [
  {
    name: 'basic',
    title: '基本设置',
    fields: [
      f('superAdmin', '超级管理员账号', 'text', { hint: '该用户名的客服拥有全部权限' }),
      f('maxReceptionCount', '同时接待人数', 'number', { min: 3, max: 99, hint: '一位客服同时接待的会话数，3 到 99' }),
      f('jwtLifetime', '登录有效期', 'duration', { hint: '例如 48h0m0s' }),
      f('jwtSecurity', '登录签名密钥', 'secret'),
      f('dataPath', '数据目录', 'text', { hint: '修改时会先把现有数据目录复制到新位置' }),
    ],
  },
  {
    name: 'dialog',
    title: '会话',
    fields: [
      f('dialogConfig.sessionExpire', '会话有效期', 'duration', { hint: '访客会话保持有效的时间，例如 10m0s' }),
      f('dialogConfig.assignInterval', '指派间隔', 'duration', { hint: '为排队访客分配客服的间隔，须大于 5s' }),
      f('dialogConfig.opInterval', '系统消息间隔', 'duration'),
      f('dialogConfig.idleInterval', '聊天时间标记间隔', 'duration'),
      f('dialogConfig.guardInterval', '会话状态扫描间隔', 'duration'),
    ],
  },
  {
    name: 'push',
    title: '推送与消息队列',
    fields: [
      f('pushServer', '推送服务器地址', 'text'),
      f('pushToken', '推送令牌', 'secret'),
      f('pushTimeout', '推送超时', 'duration'),
      f('msgQueueName', '消息队列名称', 'text'),
      f('msgMaxLength', '消息队列容量', 'number', { min: 11 }),
      f('subscribeChannel', '消息频道名称', 'text'),
    ],
  },
  {
    name: 'redis',
    title: 'Redis',
    note: '未使用 Redis 时（地址为空）由内置存储代替。修改后需重启服务器才会连接新的地址。',
    fields: [
      f('redisConfig.store.addr', '地址', 'text', { hint: '主机:端口，例如 127.0.0.1:6379' }),
      f('redisConfig.store.username', '用户名', 'text'),
      f('redisConfig.store.pwd', '密码', 'secret'),
      f('redisConfig.store.db', '数据库编号', 'number', { min: 0 }),
      f('redisConfig.store.minIdleConns', '最小空闲连接数', 'number'),
      f('redisConfig.store.idleTimeout', '空闲超时', 'duration', { hint: '-1s 表示不关闭空闲连接' }),
    ],
  },
  {
    name: 'mysql',
    title: 'MySQL',
    note: '未启用 MySQL 时使用内置的 SQLite 数据库。修改后需重启服务器才会连接新的数据库。',
    fields: [
      f('mysqlConfig.logic.host', '主机', 'text'),
      f('mysqlConfig.logic.port', '端口', 'number'),
      f('mysqlConfig.logic.user', '用户名', 'text'),
      f('mysqlConfig.logic.password', '密码', 'secret'),
      f('mysqlConfig.logic.database', '数据库名', 'text'),
      f('mysqlConfig.logic.prefix', '表前缀', 'text'),
      f('mysqlConfig.logic.idle', '最大空闲连接数', 'number', { min: 0 }),
      f('mysqlConfig.logic.maxOpen', '最大连接数', 'number', { min: 0 }),
      f('mysqlConfig.logic.maxLifetime', '连接最长寿命', 'duration'),
      f('mysqlConfig.logic.heartBeatTime', '心跳检查间隔', 'duration'),
    ],
  },
  {
    name: 'dingtalk',
    title: '钉钉',
    fields: [
      // The update keys say "platform", the configuration tree "platforms".
      f('platform.dingTalk.appKey', 'AppKey', 'text', { read: 'platforms.dingTalk.appKey' }),
      f('platform.dingTalk.agentId', 'AgentId', 'text', { read: 'platforms.dingTalk.agentId' }),
      f('platform.dingTalk.appSecret', 'AppSecret', 'secret', { read: 'platforms.dingTalk.appSecret' }),
    ],
  },
]

export type Values = Record<string, string>

function at(tree: unknown, path: string): unknown {
  let v = tree
  for (const k of path.split('.')) {
    if (!v || typeof v !== 'object') return undefined
    v = (v as Record<string, unknown>)[k]
  }
  return v
}

// The form's values from the configuration tree. Secrets are never sent back by the server, and
// the form shows them empty: typing one replaces it, leaving it empty keeps it.
export function valuesFrom(tree: unknown): Values {
  const out: Values = {}
  for (const g of groups) {
    for (const fd of g.fields) {
      const v = fd.kind === 'secret' ? '' : at(tree, fd.read)
      out[fd.key] = v === undefined || v === null ? '' : String(v)
    }
  }
  return out
}

// Duration text as the server reads it: numbers with units h, m, s, ms, us, µs or ns, or 0.
const durationRe = /^[+-]?((\d+(\.\d*)?|\.\d+)(ns|us|µs|ms|s|m|h))+$/
export const isDuration = (s: string) => s === '0' || durationRe.test(s)

export interface Change {
  changes: Record<string, unknown>
  problems: { key: string; msg: string }[]
}

// What a save of one group sends: the changed fields only (an untouched setting, perhaps unused
// like an empty Redis address, is not sent again and cannot block the others), each in the kind
// the server expects, and secrets only when one was typed.
export function changesOf(group: Group, before: Values, now: Values): Change {
  const changes: Record<string, unknown> = {}
  const problems: Change['problems'] = []
  for (const fd of group.fields) {
    const v = (now[fd.key] ?? '').trim()
    if (fd.kind === 'secret') {
      if (v) changes[fd.key] = v
      continue
    }
    if (v === (before[fd.key] ?? '').trim()) continue
    if (fd.kind === 'number') {
      if (!/^-?\d+$/.test(v)) {
        problems.push({ key: fd.key, msg: `${fd.label}需要是整数` })
        continue
      }
      changes[fd.key] = Number(v)
    } else if (fd.kind === 'duration') {
      if (!isDuration(v)) {
        problems.push({ key: fd.key, msg: `${fd.label}的格式不正确，例如 30s、10m0s、1h30m` })
        continue
      }
      changes[fd.key] = v
    } else {
      changes[fd.key] = v
    }
  }
  return { changes, problems }
}
