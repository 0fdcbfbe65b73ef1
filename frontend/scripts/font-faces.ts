// The @font-face rules of the committed typefaces, in the manifest's order, as a style
// sheet module the page imports as "virtual:font-faces.css".
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import type { Plugin } from "vite";

const FONTS = join(dirname(fileURLToPath(import.meta.url)), "../src/styles/fonts/");
const ID = "virtual:font-faces.css";
// A path in the fonts folder, so that the rules' relative addresses resolve there.
const RESOLVED = `${FONTS}faces.css`;

export interface FontFace {
  name: string;
  file: string;
  family: string;
  weight: string;
  display: string;
  unicodeRange: string | null;
}

export function fontFaceRules(faces: readonly FontFace[]): string {
  return faces
    .map((face) => {
      const lines = [
        `font-family: ${JSON.stringify(face.family)}`,
        `src: url("./${face.file}") format("woff2")`,
        `font-weight: ${face.weight}`,
        "font-style: normal",
        `font-display: ${face.display}`,
      ];
      if (face.unicodeRange) lines.push(`unicode-range: ${face.unicodeRange}`);
      return `@font-face {\n  ${lines.join(";\n  ")};\n}\n`;
    })
    .join("");
}

export function fontFaces(): Plugin {
  return {
    name: "vorn-font-faces",
    resolveId: (id) => (id === ID ? RESOLVED : undefined),
    load(id) {
      if (id !== RESOLVED) return undefined;
      const manifest = `${FONTS}fonts.json`;
      this.addWatchFile(manifest);
      return fontFaceRules(JSON.parse(readFileSync(manifest, "utf8")) as FontFace[]);
    },
  };
}
