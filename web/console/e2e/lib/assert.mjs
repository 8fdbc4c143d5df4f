// Small assertions with readable failures.
export function ok(cond, what) {
  if (!cond) throw new Error(`expected: ${what}`)
}
export function eq(got, want, what) {
  if (JSON.stringify(got) !== JSON.stringify(want)) throw new Error(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`)
}
