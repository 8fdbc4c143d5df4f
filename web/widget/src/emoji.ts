// The picker's emoji, as code point ranges per category (people, nature, objects, places, symbols):
// a few hundred bytes instead of a data file.
const ranges: [number, number][][] = [
  [[0x1f600, 0x1f64f], [0x1f44a, 0x1f450], [0x1f918, 0x1f91f]],
  [[0x1f400, 0x1f43e], [0x1f330, 0x1f344], [0x1f345, 0x1f37f]],
  [[0x1f380, 0x1f393], [0x1f4a1, 0x1f4b8], [0x1f4f7, 0x1f4fc]],
  [[0x1f680, 0x1f6c5], [0x1f3e0, 0x1f3f0]],
  [[0x2764, 0x2764], [0x1f493, 0x1f49f], [0x2705, 0x2705], [0x274c, 0x274c], [0x2753, 0x2755], [0x1f4af, 0x1f4af], [0x1f51f, 0x1f52b]],
];

export function emojiOf(category: number): string[] {
  const out: string[] = [];
  for (const [a, b] of ranges[category] || []) for (let c = a; c <= b; c++) out.push(String.fromCodePoint(c));
  return out;
}

export const emojiCategories = ranges.length;
