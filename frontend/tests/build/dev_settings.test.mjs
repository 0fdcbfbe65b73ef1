// A production build made with the development server's daemon settings in its
// environment holds no trace of them, nor the direct events path they serve.

import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, it } from "node:test";
import { fileURLToPath } from "node:url";
import { build } from "vite";

const root = fileURLToPath(new URL("../..", import.meta.url));
const out = mkdtempSync(join(tmpdir(), "vorn-dist-"));
after(() => rmSync(out, { recursive: true, force: true }));

const files = (dir) =>
  readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? files(join(dir, e.name)) : [join(dir, e.name)]));

it("a production build holds neither development setting", async () => {
  const token = randomBytes(16).toString("hex");
  process.env.VITE_VORND_TOKEN = token;
  process.env.VITE_VORND_BASE_URL = "http://127.0.0.1:27999";
  await build({ root, logLevel: "error", build: { outDir: out, emptyOutDir: true } });
  const texts = files(out).map((f) => [f, readFileSync(f, "latin1")]);
  assert.ok(texts.some(([f]) => f.endsWith(".js")), "the build wrote a script");
  for (const needle of [token, "127.0.0.1:27999", "VORND", "/v1/events"]) {
    const holding = texts.filter(([, text]) => text.includes(needle)).map(([f]) => f);
    assert.deepEqual(holding, [], `no file holds ${needle}`);
  }
});
