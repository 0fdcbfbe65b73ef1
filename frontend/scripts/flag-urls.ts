// Writes the flag map module from flag-icons before each build and serves it as
// "virtual:flag-urls", so that the page loads it as a chunk of its own.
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
  return {
    name: "vorn-flag-urls",
    buildStart() {
      built ??= buildFlags(PACKAGE, OUT);
      return built!.then(() => {});
    },
    resolveId: (id) => (id === ID ? join(OUT, "flag-urls.js") : undefined),
  };
}
