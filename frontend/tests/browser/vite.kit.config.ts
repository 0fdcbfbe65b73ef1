import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

// The kit's gallery page for the browser tests: built into the test build's folder,
// never into the embedded output.
export default defineConfig({
  root: fileURLToPath(new URL("./harness", import.meta.url)),
  logLevel: "warn",
  build: {
    outDir: process.env.VORN_FRONTEND_OUT_DIR,
    emptyOutDir: true,
    target: "es2022",
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      input: fileURLToPath(new URL("./harness/kit.html", import.meta.url)),
      // The data cache's "use client" markers mean nothing to a page without a server.
      onLog(level, log, handler) {
        if (log.code !== "MODULE_LEVEL_DIRECTIVE") handler(level, log);
      },
    },
  },
});
