// Roles and the applications they grant; an agent works in its default role after login.
import { socket } from '@/net'
import type { RoleRecord } from './types'

export const rolesApi = {
  list: () => socket.request<RoleRecord[] | null>('role.list'),
  save: (r: RoleRecord) => socket.request<RoleRecord>('role.saveRole', r),
  saveApps: (roleId: number, appIds: number[]) => socket.request<string>('role.saveRoleApps', { roleId, appIds }),
  addUser: (uid: number, roleId: number) => socket.request<null>('role.addRoleUser', { uid, roleId }),
  // The logged-in agent's own default role, from the next login on.
  setMine: (roleId: number) => socket.request<null>('manager.setRole', { roleId }),
}
