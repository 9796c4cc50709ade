// Build of the web UI. The output (index.html, the main script, the stream players' scripts
// that load on demand, one style sheet, the two Inter font files, and the files of public/)
// is embedded into the program by embed.cmake.
import { defineConfig } from 'vite';

// Headers the program sends with every embedded file; the dev server copies them so the page
// is cross-origin isolated there too.
const isolation = {
  'Cross-Origin-Opener-Policy': 'same-origin',
  'Cross-Origin-Embedder-Policy': 'require-corp',
};

const logger = process.env.VEXMORA_LOGGER_URL ?? 'http://127.0.0.1:9157';

export default defineConfig({
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    target: 'es2020',
    // Nothing inlined: every font stays a file of its own, as the program's table expects.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    // hls.js alone is about 600 kB; it loads only when a preview starts.
    chunkSizeWarningLimit: 700,
  },
  server: {
    headers: isolation,
    proxy: {
      '/api': {
        target: logger,
        changeOrigin: true,
        // The program refuses state-changing requests whose Origin names another site, and the
        // dev server's origin is one; requests through the proxy carry none.
        configure: (proxy) => {
          proxy.on('proxyReq', (req) => req.removeHeader('origin'));
        },
      },
    },
  },
  preview: { headers: isolation },
});
