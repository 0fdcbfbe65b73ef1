import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The embedded asset table serves exactly what this build writes: index.html and
// every other file as assets/<name>-<hash>.<ext>, one entry script as a module
// followed by its style sheet, and no shared chunks.
export default defineConfig({
  plugins: [react()],
  clearScreen: false,
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    outDir: process.env.VORN_FRONTEND_OUT_DIR ?? "dist",
    emptyOutDir: true,
    target: "es2022",
    assetsInlineLimit: 4096,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  test: {
    environment: "happy-dom",
    include: ["tests/unit/**/*.test.{ts,tsx}"],
  },
});
