import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { flagUrls } from "./scripts/flag-urls.ts";
import { fontFaces } from "./scripts/font-faces.ts";

// The embedded asset table serves exactly what this build writes: index.html and
// every other file as assets/<name>-<hash>.<ext>, one entry script as a module
// followed by its style sheet, and no shared chunks.
export default defineConfig({
  plugins: [react(), fontFaces(), flagUrls()],
  clearScreen: false,
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    outDir: process.env.VORN_FRONTEND_OUT_DIR ?? "dist",
    emptyOutDir: true,
    target: "es2022",
    // The webview and chromium both draw oklch() and color-mix(): keep them as written.
    cssTarget: ["safari16.4", "chrome111"],
    assetsInlineLimit: 4096,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  test: {
    environment: "happy-dom",
    include: ["tests/unit/**/*.test.{ts,tsx}"],
    // A limit against hangs only: the suite shares the machine with the whole ctest run,
    // where the first test of a file also pays for loading its modules.
    testTimeout: 60_000,
    setupFiles: ["tests/unit/setup.ts"],
  },
});
