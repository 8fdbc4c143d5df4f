// What the administration pages share: paged lists that reload after a reconnection, actions that
// run once however often they are clicked, confirmations, and the server's refusals as messages.
import { onBeforeUnmount, onMounted, reactive, ref, watch, type Ref } from 'vue'
import { ElMessage, ElMessageBox } from 'element-plus'
import { resourcesApi } from '@/api/resources'
import type { Resource } from '@/api/types'
import { useSystemStore } from '@/stores/system'
import { errorText } from '@/utils/format'
import { letterAvatar } from './agents/avatar'

export interface PageResult<T> {
  rows?: T[] | null
  count?: number
}

// A paged list. Only the newest load lands (a slow earlier page never overwrites a later one), and
// the page is read again when the connection comes back, so nothing shown is stale after an outage.
export function usePaged<T>(loader: (p: number, limit: number) => Promise<PageResult<T> | null | undefined>, limit = 20) {
  const page = reactive({ p: 1, limit, count: 0 })
  const rows = ref([]) as Ref<T[]>
  const loading = ref(false)
  const error = ref('')
  let seq = 0
  async function load() {
    const mine = ++seq
    loading.value = true
    try {
      const r = await loader(page.p, page.limit)
      if (mine !== seq) return
      rows.value = (r?.rows ?? []) as T[]
      page.count = r?.count ?? rows.value.length
      error.value = ''
      // The last row of a page was deleted: show the page before it.
      if (!rows.value.length && page.p > 1 && page.count > 0) {
        page.p = Math.max(1, Math.ceil(page.count / page.limit))
        return load()
      }
    } catch (e) {
      if (mine === seq) error.value = errorText(e)
    } finally {
      if (mine === seq) loading.value = false
    }
  }
  function first() {
    page.p = 1
    return load()
  }
  onReconnected(load)
  return { page, rows, loading, error, load, first }
}

// A list read whole: on mount and again after a reconnection, its refusal shown as a message.
export function useLoaded(loader: () => Promise<unknown>) {
  const loading = ref(false)
  async function load() {
    loading.value = true
    try {
      await loader()
    } catch (e) {
      showError(e)
    } finally {
      loading.value = false
    }
  }
  onMounted(load)
  onReconnected(load)
  return { loading, load }
}

// Every row of a paged list, for a picker that offers them all (at most 20 pages of `limit`).
export async function fetchAll<T>(pager: (p: number, limit: number) => Promise<PageResult<T>>, limit = 100): Promise<T[]> {
  const all: T[] = []
  for (let p = 1; p <= 20; p++) {
    const r = await pager(p, limit)
    all.push(...(r.rows ?? []))
    if (!r.rows?.length || (r.count !== undefined && all.length >= r.count)) break
  }
  return all
}

// Runs `fn` again each time the connection is ready after it was lost.
export function onReconnected(fn: () => unknown) {
  const sys = useSystemStore()
  let lost = false
  const stop = watch(
    () => sys.socketState,
    (s) => {
      if (s === 'ready') {
        if (lost) void fn()
        lost = false
      } else if (s === 'reconnecting') lost = true
    },
  )
  onBeforeUnmount(stop)
}

// A submit that runs once at a time: a second click while the first is on its way does nothing.
// The form stays as it is when the server refuses (its words are shown), so nothing typed is lost.
export function useAction() {
  const busy = ref(false)
  async function run<R>(fn: () => Promise<R>, done?: string): Promise<R | undefined> {
    if (busy.value) return undefined
    busy.value = true
    try {
      const r = await fn()
      if (done) ElMessage.success(done)
      return r
    } catch (e) {
      ElMessage.error({ message: errorText(e), showClose: true, duration: 6000 })
      return undefined
    } finally {
      busy.value = false
    }
  }
  return { busy, run }
}

// Asks before something that cannot be undone; true when the administrator confirmed.
export async function confirmDanger(message: string, title: string, confirm = '删除'): Promise<boolean> {
  try {
    await ElMessageBox.confirm(message, title, {
      type: 'warning',
      confirmButtonText: confirm,
      cancelButtonText: '取消',
      confirmButtonClass: 'el-button--danger',
    })
    return true
  } catch {
    return false
  }
}

// The form of a dialog or drawer that creates a row or edits one: `fill` makes its fields from the
// row (none: a new one). `submit` saves through an action; on success it closes and `after` runs.
export function useEditor<R, F extends object>(fill: (row?: R) => F) {
  const open = ref(false)
  const form = reactive(fill()) as F
  function edit(row?: R) {
    Object.assign(form, fill(row))
    open.value = true
  }
  async function submit<T>(act: ReturnType<typeof useAction>, fn: () => Promise<T>, done: string, after: () => unknown): Promise<T | undefined> {
    const r = await act.run(fn, done)
    if (r) {
      open.value = false
      await after()
    }
    return r
  }
  return { open, form, edit, submit }
}

// Asks first, then runs `fn` through the action; true once it is done.
export async function confirmRun(
  act: ReturnType<typeof useAction>,
  ask: { message: string; title: string; confirm?: string },
  fn: () => Promise<unknown>,
  done: string,
): Promise<boolean> {
  if (!(await confirmDanger(ask.message, ask.title, ask.confirm))) return false
  return !!(await act.run(() => fn().then(() => true), done))
}

// A file chosen in a file input, read and uploaded through the action. The input is cleared, so
// picking the same file again still uploads it.
export function useFilePick(
  act: ReturnType<typeof useAction>,
  upload: (file: File, dataUrl: string) => Promise<Resource>,
  picked: (r: Resource, file: File) => void,
) {
  const input = ref<HTMLInputElement>()
  async function pick(ev: Event) {
    const el = ev.target as HTMLInputElement
    const file = el.files?.[0]
    el.value = ''
    if (!file) return
    const r = await act.run(async () => upload(file, await readDataUrl(file)))
    if (r?.resourceId) picked(r, file)
  }
  return { input, pick }
}

// A picture uploaded for `kind` (an avatar, a channel's icon).
export function useImagePick(kind: string, act: ReturnType<typeof useAction>, picked: (rid: number, path: string) => void) {
  return useFilePick(act, (_f, data) => resourcesApi.uploadImg(data, kind), (r) => picked(r.resourceId!, r.path ?? ''))
}

// Without a picture of its own, an account gets one made from its nickname.
export async function ensureAvatar(f: { avatarRid: number; avatarPath: string; nickname: string }) {
  if (f.avatarRid || !f.nickname.trim()) return
  const r = await resourcesApi.uploadImg(letterAvatar(f.nickname), 'avatar')
  f.avatarRid = r.resourceId ?? 0
  f.avatarPath = r.path ?? ''
}

export function showError(e: unknown) {
  ElMessage.error({ message: errorText(e), showClose: true, duration: 6000 })
}

// A picked image as a data URL, for "resource.uploadImg".
export function readDataUrl(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader()
    r.onload = () => resolve(String(r.result))
    r.onerror = () => reject(new Error('读取文件失败'))
    r.readAsDataURL(file)
  })
}
