import { defineConfig, type Plugin } from 'vite'
import vue from '@vitejs/plugin-vue'
import Components from 'unplugin-vue-components/vite'
import { ElementPlusResolver } from 'unplugin-vue-components/resolvers'
import { fileURLToPath } from 'node:url'
import { gzipSync } from 'node:zlib'

// Pre-compressed copies of the larger files, which the server sends to browsers that accept gzip.
function gzipCopies(minBytes = 4096): Plugin {
  return {
    name: 'kiv-gzip-copies',
    apply: 'build',
    enforce: 'post',
    generateBundle(_opts, bundle) {
      for (const [name, item] of Object.entries(bundle)) {
        if (!/\.(js|css|svg|html|json)$/.test(name)) continue
        const src = item.type === 'chunk' ? item.code : item.source
        const bytes = typeof src === 'string' ? Buffer.from(src) : Buffer.from(src)
        if (bytes.length < minBytes) continue
        this.emitFile({ type: 'asset', fileName: `${name}.gz`, source: gzipSync(bytes, { level: 9 }) })
      }
    },
  }
}

export default defineConfig({
  base: '/ui/',
  plugins: [
    vue(),
    Components({ resolvers: [ElementPlusResolver({ importStyle: 'css' })], dts: false }),
    gzipCopies(),
  ],
  resolve: { alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) } },
  build: {
    target: 'es2020',
    assetsInlineLimit: 2048,
    chunkSizeWarningLimit: 600,
    rollupOptions: {
      output: {
        entryFileNames: 'js/[name]-[hash].js',
        chunkFileNames: 'js/[name]-[hash].js',
        assetFileNames: (info) => {
          const n = info.names?.[0] ?? ''
          if (n.endsWith('.css')) return 'css/[name]-[hash][extname]'
          if (/\.(png|jpe?g|gif|svg|webp|ico)$/.test(n)) return 'img/[name]-[hash][extname]'
          if (/\.(woff2?|ttf|eot)$/.test(n)) return 'fonts/[name]-[hash][extname]'
          return 'media/[name]-[hash][extname]'
        },
      },
    },
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
})
