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
}
