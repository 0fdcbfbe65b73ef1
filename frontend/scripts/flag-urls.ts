// Writes the flag map module from flag-icons before each build and serves it as
// "virtual:flag-urls", so that the page loads it as a chunk of its own. A build
// also emits that chunk by itself: the embedded table carries the flag map and its
// images whether or not a screen of this build imports it yet.
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import type { Plugin } from "vite";
// @ts-expect-error: a plain script without declarations
import { buildFlags } from "./build-flags.mjs";

const HERE = dirname(fileURLToPath(import.meta.url));
const PACKAGE = join(HERE, "../node_modules/flag-icons");
const OUT = join(HERE, "../generated/flags");
const ID = "virtual:flag-urls";

export function flagUrls(): Plugin {
  let built: Promise<unknown> | undefined;
  let building = false;
  return {
    name: "vorn-flag-urls",
    configResolved(config) {
      building = config.command === "build";
    },
    async buildStart() {
      built ??= buildFlags(PACKAGE, OUT);
      await built;
      // Kept whole: a page that imports the map later reads FLAG_URLS from it.
      if (building) this.emitFile({ type: "chunk", id: ID, name: "flag-urls", preserveSignature: "strict" });
    },
    resolveId: (id) => (id === ID ? join(OUT, "flag-urls.js") : undefined),
  };
}
