// Runs the browser tests against the real kiv (KIV_BIN), one server per test, and prints a summary.
// node e2e/run.mjs [name filter]      node e2e/run.mjs --bench
import { mkdirSync } from 'node:fs'
import { readdir } from 'node:fs/promises'
import { fileURLToPath, pathToFileURL } from 'node:url'
import { dirname, join } from 'node:path'
import { launch, shotDir } from './lib/browser.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const args = process.argv.slice(2)
const bench = args.includes('--bench')
const filter = args.find((a) => !a.startsWith('--')) ?? ''
mkdirSync(shotDir, { recursive: true })

const tests = []
globalThis.test = (name, fn, opts = {}) => tests.push({ name, fn, ...opts })
const dir = join(here, bench ? 'bench' : 'tests')
for (const f of (await readdir(dir)).filter((x) => x.endsWith('.mjs')).sort()) await import(pathToFileURL(join(dir, f)).href)

const browser = await launch()
let passed = 0
let failed = 0
for (const t of tests) {
  if (filter && !t.name.includes(filter)) continue
  const started = Date.now()
  try {
    await Promise.race([
      t.fn({ browser }),
      new Promise((_, rej) => setTimeout(() => rej(new Error('timed out')), t.timeout ?? 120000)),
    ])
    passed++
    console.log(`ok   ${t.name} (${Date.now() - started} ms)`)
  } catch (e) {
    failed++
    console.log(`FAIL ${t.name} (${Date.now() - started} ms)\n     ${e?.stack ?? e}`)
  }
}
await browser.close()
console.log(`${passed} passed, ${failed} failed`)
process.exit(failed ? 1 : 0)
