import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";
import { flagUrls } from "../../scripts/flag-urls.ts";
import { fontFaces } from "../../scripts/font-faces.ts";

// A test-only page that hands the shell's modules to the browser tests. Built into
// the test build's folder, never into the embedded output.
export default defineConfig({
  root: fileURLToPath(new URL("./harness", import.meta.url)),
  logLevel: "warn",
  plugins: [fontFaces(), flagUrls()],
  build: {
    outDir: process.env.VORN_FRONTEND_OUT_DIR,
    emptyOutDir: true,
    target: "es2022",
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
});
