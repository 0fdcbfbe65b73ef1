import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { brotliCompressSync, constants } from "node:zlib";
import { launchBrowser, openPage, until } from "./support.mjs";

let session;
before(async () => {
  session = await launchBrowser();
});
after(async () => {
  await session?.close();
});

/** The harness page, recording every request for the flag map and flag files. */
async function flagPage(routeTable) {
  const context = await session.browser.newContext();
  const page = await context.newPage();
  const requests = [];
  page.on("request", (r) => {
    const name = /\/assets\/([a-z-]+)-[\w-]{8}\.(js|svg)$/.exec(r.url());
    if (name && name[1] !== "harness" && name[1] !== "index") requests.push(`${name[1]}.${name[2]}`);
  });
  if (routeTable) await page.route(/\/assets\/flag-urls-[\w-]{8}\.js$/, routeTable);
  await page.goto(`${session.servers.harness.origin}/index.html`);
  await page.waitForSelector("html[data-ready=true]");
  const draw = (id, labels) => page.evaluate(([id, labels]) => window.__vornHarness.flags(id, labels), [id, labels]);
  return { page, requests, draw, close: () => context.close() };
}

const labelsOf = (page, id) =>
  page.$$eval(`#${id} .country-label`, (labels) =>
    labels.map((label) => {
      const flag = label.querySelector(".flag");
      const img = flag.querySelector("img");
      return {
        image: img ? (img.src.startsWith("data:") ? "inline" : new URL(img.src).pathname.replace(/-[\w-]{8}\.svg$/, ".svg")) : flag.querySelector("svg") ? "globe" : "empty",
        name: flag.getAttribute("aria-label"),
        code: label.querySelector(".country-code")?.textContent ?? null,
        codeFont: label.querySelector(".country-code") ? getComputedStyle(label.querySelector(".country-code")).fontFamily : null,
        text: label.querySelector(".truncate")?.textContent ?? null,
        order: [...label.children].map((c) => c.className),
      };
    }),
  );

describe("flags in chromium", () => {
  it("draws the cases once the table arrives; nothing is requested before the first valid code", async () => {
    const { page, requests, draw, close } = await flagPage();
    await draw("invalid", [["123", "Somewhere"]]);
    await page.waitForSelector("#invalid .flag svg");
    assert.deepEqual(requests, []);
    await draw("cases", [[" DE ", "Berlin"], ["de-DE", "Germany"], ["eu", "Europe"], ["zz", "Nowhere"], ["xx", "Unknown"], ["ad", "Andorra"]]);
    // Drawn before the table arrived, each image appears without a reload.
    await page.waitForFunction(() => document.querySelectorAll("#cases img").length === 4);
    const labels = await labelsOf(page, "cases");
    assert.deepEqual(labels.map((l) => [l.image, l.name]), [
      ["inline", "Germany"], ["empty", "DE-DE"], ["inline", "European Union"], ["empty", "Unknown Region"], ["inline", "XX"],
      ["/assets/ad.svg", null],
    ]);
    const [invalid] = await labelsOf(page, "invalid");
    assert.equal(invalid.image, "globe");
    assert.equal(invalid.code, "123");
    assert.match(invalid.codeFont, /^"?Geist Mono"?|monospace/);
    assert.deepEqual(invalid.order, ["flag", "country-code", "truncate"]);
    await until(() => requests.includes("ad.svg"), "the separate flag");
    assert.deepEqual(requests, ["flag-urls.js", "ad.svg"]);
    await close();
  });

  it("the flag map is a chunk of its own within 50 KB compressed", async () => {
    const { page, draw, close } = await flagPage();
    const loaded = page.waitForResponse(/\/assets\/flag-urls-[\w-]{8}\.js$/);
    await draw("one", [["de", "Germany"]]);
    const body = await (await loaded).body();
    const compressed = brotliCompressSync(body, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
    console.log(`flag map: ${body.length} bytes, ${compressed} bytes Brotli q11`);
    assert.ok(compressed <= 50 * 1024, `${compressed} bytes`);
    await close();
  });

  it("a screen of inline flags makes no request beyond the table", async () => {
    const { page, requests, draw, close } = await flagPage();
    const inline = ["de", "fr", "it", "nl", "se", "jp", "us", "gb", "ca", "ch", "at", "be", "eu", "xx"];
    await draw("screen", inline.map((c) => [c, c]));
    await page.waitForFunction((n) => document.querySelectorAll("#screen img").length === n, inline.length);
    await page.evaluate(() => Promise.all([...document.images].map((i) => i.decode())));
    assert.deepEqual(requests, ["flag-urls.js"]);
    await close();
  });

  it("a table that fails to load is requested once; flags stay empty and names stay", async () => {
    let served = 0;
    const { page, requests, draw, close } = await flagPage((route) => {
      served += 1;
      return route.abort();
    });
    await draw("first", [["de", "Germany"]]);
    await until(() => served === 1, "the table's request");
    await draw("later", [["fr", "France"], ["eu", "Europe"]]);
    await page.waitForSelector("#later .country-label");
    // A flag drawn after the failure neither loads nor waits: it asks nobody.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(served, 1);
    assert.deepEqual(requests, ["flag-urls.js"]);
    assert.deepEqual((await labelsOf(page, "later")).map((l) => [l.image, l.text]), [["empty", "France"], ["empty", "Europe"]]);
    await close();
  });

  it("the gallery shows the component looks and the 271 codes with their labels in both themes", async () => {
    const artifacts = process.env.VORN_ARTIFACTS_DIR;
    for (const theme of ["dark", "light"]) {
      const { page, close } = await flagPage();
      await page.setViewportSize({ width: 1280, height: 900 });
      await page.evaluate((t) => window.__vornHarness.gallery(t), theme);
      await page.waitForFunction(() => {
        const images = [...document.querySelectorAll("#gallery .flag img")];
        // arab, asean, cefta and eac are in the table but are no flag codes: globes.
        return images.length === 267 && images.every((i) => i.complete);
      });
      const counts = await page.evaluate(() => ({
        labels: document.querySelectorAll("#gallery .country-label").length,
        images: [...document.querySelectorAll("#gallery .flag img")].filter((i) => i.complete && i.naturalWidth > 0).length,
        globes: document.querySelectorAll("#gallery .flag svg").length,
      }));
      assert.deepEqual(counts, { labels: 271, images: 267, globes: 4 });
      const sections = await page.$$eval("#gallery section[id]", (all) => all.map((s) => s.id));
      assert.deepEqual(sections, ["g-controls", "g-buttons", "g-status", "g-tables", "g-layers", "g-hero", "g-motion"]);
      if (artifacts) {
        mkdirSync(artifacts, { recursive: true });
        await page.screenshot({ path: path.join(artifacts, `frontend-gallery-${theme}.png`), fullPage: true });
      }
      await close();
    }
  });
});
