// The named colour themes a channel's `theme` may name; anything else is "blue". Each primary keeps
// white text on it readable (contrast 4.5:1 or better) in light and dark mode.
export const themes: Record<string, { p: string; pd: string; pl: string }> = {
  blue: { p: '#1a5fd0', pd: '#154ca6', pl: '#e8f0fd' },
  green: { p: '#13773a', pd: '#0f5f2e', pl: '#e6f4ea' },
  purple: { p: '#6a3fc6', pd: '#55329e', pl: '#f0ebfb' },
  orange: { p: '#b34a00', pd: '#8f3b00', pl: '#fdf0e6' },
  red: { p: '#c0262d', pd: '#9a1e24', pl: '#fdeaea' },
  teal: { p: '#0b7285', pd: '#095b6a', pl: '#e3f4f6' },
  black: { p: '#2b2f36', pd: '#16181c', pl: '#eceef1' },
};

export const themeNames = Object.keys(themes);

export function themeOf(name: string): Record<string, string> {
  const t = themes[name] || themes.blue;
  return { 'kiv-p': t.p, 'kiv-pd': t.pd, 'kiv-pl': t.pl };
}
