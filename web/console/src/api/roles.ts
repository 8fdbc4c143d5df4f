// Roles: their codes and names, the applications they grant and the agents who hold them; an
// agent works in its default role after login.
import { socket } from '@/net'
import type { AppRecord, Page, RoleRecord } from './types'
import type { ManagerInfo } from './managers'

export const rolesApi = {
  list: () => socket.request<RoleRecord[] | null>('role.list'),
  get: (roleId: number) => socket.request<RoleRecord>('role.getByRoleId', { roleId }),
  save: (r: RoleRecord) => socket.request<RoleRecord>('role.saveRole', r),
  remove: (roleId: number) => socket.request<string>('role.delRole', { roleId }),
  apps: (roleId: number) => socket.request<{ apps: AppRecord[] | null; useIds: number[] | null }>('role.getRoleApps', { roleId }),
  saveApps: (roleId: number, appIds: number[]) => socket.request<string>('role.saveRoleApps', { roleId, appIds }),
  members: (roleId: number, p: number, limit: number) =>
    socket.request<Page<ManagerInfo>>('role.userPageList', { roleId, p, limit }),
  addUser: (uid: number, roleId: number) => socket.request<null>('role.addRoleUser', { uid, roleId }),
  removeUser: (uid: number, roleId: number) => socket.request<null>('role.delRoleUser', { uid, roleId }),
  // The logged-in agent's own default role, from the next login on.
  setMine: (roleId: number) => socket.request<null>('manager.setRole', { roleId }),
}
