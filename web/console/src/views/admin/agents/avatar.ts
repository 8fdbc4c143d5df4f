// A default avatar for an agent who has none: the first character of the name on a colour taken
// from the name, as a PNG data URL the server stores like any upload.
const colours = ['#1d4ed8', '#047857', '#7c3aed', '#b45309', '#be123c', '#0e7490', '#334155']

export function colourOf(name: string): string {
  let h = 0
  for (const ch of name) h = (h * 31 + ch.codePointAt(0)!) >>> 0
  return colours[h % colours.length]
}

export function letterAvatar(name: string, size = 128): string {
  const c = document.createElement('canvas')
  c.width = c.height = size
  const g = c.getContext('2d')!
  g.fillStyle = colourOf(name)
  g.fillRect(0, 0, size, size)
  g.fillStyle = '#fff'
  g.font = `${Math.round(size * 0.5)}px "PingFang SC", "Microsoft YaHei", sans-serif`
  g.textAlign = 'center'
  g.textBaseline = 'middle'
  g.fillText([...(name.trim() || '客')][0], size / 2, size / 2 + size * 0.03)
  return c.toDataURL('image/png')
}
