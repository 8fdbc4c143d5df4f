import { defineConfig, type Plugin } from 'vite';
import { gzipSync } from 'node:zlib';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

// bundle.js.gz beside bundle.js: the server sends it to browsers that accept gzip.
function gzip(): Plugin {
  let dir = 'dist';
  return {
    name: 'kiv-gzip',
    apply: 'build',
    configResolved(c) {
      dir = c.build.outDir;
    },
    closeBundle() {
      const f = join(dir, 'bundle.js');
      writeFileSync(f + '.gz', gzipSync(readFileSync(f), { level: 9 }));
    },
  };
}

export default defineConfig({
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  plugins: [gzip()],
  build: {
    target: 'es2019',
    outDir: 'dist',
    emptyOutDir: true,
    copyPublicDir: true,
    lib: { entry: 'src/main.tsx', formats: ['iife'], name: 'KivWidgetBundle', fileName: () => 'bundle.js' },
    rollupOptions: { output: { extend: false } },
  },
  server: {
    // `npm run dev`: the page and the script from Vite, "/ws" and uploads from a running server.
    proxy: {
      '/ws': { target: process.env.KIV_SERVER || 'http://127.0.0.1:1092', ws: true },
      '/uploads': process.env.KIV_SERVER || 'http://127.0.0.1:1092',
    },
  },
  test: { include: ['test/**/*.test.ts'], environment: 'node' },
} as any);
