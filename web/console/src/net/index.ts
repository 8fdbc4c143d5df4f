// The one socket of the app, on the "/ws" endpoint of the server that served the page.
import { Socket } from './socket'

export { Socket, ServerError, TimeoutError, DisconnectedError } from './socket'
export type { SocketState, Envelope, RequestOptions } from './socket'

export const socket = new Socket({
  url: () => `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws`,
})
