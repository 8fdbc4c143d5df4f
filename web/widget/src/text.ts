// A chat text cut into plain pieces and links; the view renders pieces as text nodes, never as HTML.
export type Piece = { t: string } | { t: string; href: string };

const linkRe = /\b(?:https?:\/\/|www\.)[^\s<>"'\u3000-\u303f\uff01-\uff0f\uff1a-\uff20]+/gi;

export function pieces(s: string): Piece[] {
  const out: Piece[] = [];
  let last = 0;
  for (const m of s.matchAll(linkRe)) {
    let url = m[0];
    // Punctuation that ends a sentence is not part of the address.
    const trail = /[.,;:!?)\]}]+$/.exec(url);
    if (trail) url = url.slice(0, -trail[0].length);
    const at = m.index!;
    if (at > last) out.push({ t: s.slice(last, at) });
    out.push({ t: url, href: /^www\./i.test(url) ? 'http://' + url : url });
    last = at + url.length;
  }
  if (last < s.length) out.push({ t: s.slice(last) });
  return out;
}

// No letter, digit or CJK character at all: "meaningless" input the robot may answer ("kiv:mc").
export function meaningless(s: string): boolean {
  return s.trim() !== '' && !/[\p{L}\p{N}]/u.test(s);
}
