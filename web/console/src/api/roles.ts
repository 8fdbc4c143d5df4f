<<<<<<< HEAD
// Roles: their codes and names, the applications they grant and the agents who hold them.
import { socket } from '@/net'
import type { AppRecord, Page } from './types'
import type { ManagerInfo, Role } from './managers'

export const rolesApi = {
  list: () => socket.request<Role[] | null>('role.list'),
  get: (roleId: number) => socket.request<Role>('role.getByRoleId', { roleId }),
  save: (r: Role) => socket.request<Role>('role.saveRole', r),
  remove: (roleId: number) => socket.request<string>('role.delRole', { roleId }),
  apps: (roleId: number) => socket.request<{ apps: AppRecord[] | null; useIds: number[] | null }>('role.getRoleApps', { roleId }),
  saveApps: (roleId: number, appIds: number[]) => socket.request<string>('role.saveRoleApps', { roleId, appIds }),
  members: (roleId: number, p: number, limit: number) =>
    socket.request<Page<ManagerInfo>>('role.userPageList', { roleId, p, limit }),
  addMember: (roleId: number, uid: number) => socket.request<null>('role.addRoleUser', { roleId, uid }),
  removeMember: (roleId: number, uid: number) => socket.request<null>('role.delRoleUser', { roleId, uid }),
=======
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
>>>>>>> console
}
