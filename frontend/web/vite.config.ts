import { defineConfig } from 'vite';

// Fixed output names: the desktop build embeds every file of site/, and a
// stable file set keeps its asset table's inputs known at configure time.
export default defineConfig({
  build: {
    outDir: 'site',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name].js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: 'assets/[name][extname]',
      },
    },
  },
});
