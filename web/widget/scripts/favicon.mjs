// Draws Kiv's icon (a white speech bubble on a blue rounded square) as public/favicon.ico with
// 16, 32 and 48 pixel PNG images. Run once by hand; the result is committed.
import { deflateSync } from 'node:zlib';
import { writeFileSync } from 'node:fs';

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc = (b) => {
  let c = 0xffffffff;
  for (const x of b) c = crcTable[(c ^ x) & 255] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type), data]);
  const c = Buffer.alloc(4);
  c.writeUInt32BE(crc(td));
  return Buffer.concat([len, td, c]);
}
function png(n) {
  const raw = Buffer.alloc(n * (n * 4 + 1));
  const S = 4; // supersampling
  for (let y = 0; y < n; y++) {
    raw[y * (n * 4 + 1)] = 0;
    for (let x = 0; x < n; x++) {
      let bg = 0, fg = 0;
      for (let sy = 0; sy < S; sy++)
        for (let sx = 0; sx < S; sx++) {
          const u = (x + (sx + 0.5) / S) / n, v = (y + (sy + 0.5) / S) / n;
          const r = 0.22, dx = Math.max(r - u, 0, u - (1 - r)), dy = Math.max(r - v, 0, v - (1 - r));
          if (dx * dx + dy * dy > r * r) continue;
          bg++;
          // bubble: an ellipse with a tail at the lower left
          const ex = (u - 0.5) / 0.32, ey = (v - 0.46) / 0.24;
          const tail = u > 0.27 && u < 0.42 && v > 0.6 && v < 0.8 && v - 0.6 < (0.42 - u) * 1.4;
          if (ex * ex + ey * ey <= 1 || tail) fg++;
        }
      const a = bg / (S * S), f = bg ? fg / bg : 0;
      const o = y * (n * 4 + 1) + 1 + x * 4;
      raw[o] = Math.round(0x1a + (255 - 0x1a) * f);
      raw[o + 1] = Math.round(0x5f + (255 - 0x5f) * f);
      raw[o + 2] = Math.round(0xd0 + (255 - 0xd0) * f);
      raw[o + 3] = Math.round(255 * a);
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(n, 0);
  ihdr.writeUInt32BE(n, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}
const sizes = [16, 32, 48];
const imgs = sizes.map(png);
const head = Buffer.alloc(6 + 16 * sizes.length);
head.writeUInt16LE(0, 0);
head.writeUInt16LE(1, 2);
head.writeUInt16LE(sizes.length, 4);
let off = head.length;
sizes.forEach((n, i) => {
  const e = 6 + 16 * i;
  head[e] = n;
  head[e + 1] = n;
  head.writeUInt16LE(1, e + 4);
  head.writeUInt16LE(32, e + 6);
  head.writeUInt32LE(imgs[i].length, e + 8);
  head.writeUInt32LE(off, e + 12);
  off += imgs[i].length;
});
writeFileSync(new URL('../public/favicon.ico', import.meta.url), Buffer.concat([head, ...imgs]));
writeFileSync('/tmp/kiv-favicon-48.png', imgs[2]);
