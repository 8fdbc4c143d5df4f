// Uploads: pictures and files as data URLs.
import { socket } from '@/net'
import type { Page, Resource } from './types'

// Large uploads take longer than an ordinary request.
const uploadTimeout = 60000

export const resourcesApi = {
  uploadImg: (data: string, use = 'dialog') =>
    socket.request<Resource>('resource.uploadImg', { data, use }, { timeout: uploadTimeout }),
  uploadFile: (name: string, data: string, use = 'dialog') =>
    socket.request<Resource>('resource.uploadFile', { name, data, use }, { timeout: uploadTimeout }),
  fileList: (use: string, p: number, limit: number) =>
    socket.request<Page<Resource>>('resource.fileList', { use, p, limit }),
  // Only knowledge files may be deleted.
  delFile: (resourceId: number) => socket.request<null>('resource.delFile', { resourceId }),
}
