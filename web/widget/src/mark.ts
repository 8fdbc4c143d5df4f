// Timeline marks for the benchmarks (script start, launcher drawn); nothing else reads them.
export function mark(name: string) {
  try {
    performance.mark(name);
  } catch {}
}
