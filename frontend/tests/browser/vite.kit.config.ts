import { fileURLToPath } from "node:url";
import { mergeConfig } from "vite";
import harness from "./vite.harness.config.ts";

// The kit's gallery page for the browser tests, built like the harness into the test
// build's folder, never into the embedded output.
export default mergeConfig(harness, {
  build: {
    rollupOptions: {
      input: fileURLToPath(new URL("./harness/kit.html", import.meta.url)),
      // The data cache's "use client" markers mean nothing to a page without a server.
      onLog(level: string, log: { code?: string }, handler: (level: string, log: unknown) => void) {
        if (log.code !== "MODULE_LEVEL_DIRECTIVE") handler(level, log);
      },
    },
  },
});
