import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { launchBrowser, openPage } from "./support.mjs";

let session;
before(async () => {
  session = await launchBrowser();
});
after(async () => {
  await session?.close();
});

/** The program's page under `options`, with the theme applied and the page mounted. */
async function programPage(options = {}, theme = "dark") {
  const opened = await openPage(session, "program", null, options);
  await opened.page.waitForSelector("#root > *");
  await opened.page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
  return opened;
}

// A token's colour as drawn on a 1 x 1 canvas, "#rrggbb".
const readTokens = (page, names) =>
  page.evaluate((names) => {
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 1;
    const context = canvas.getContext("2d", { willReadFrequently: true });
    const style = getComputedStyle(document.documentElement);
    return Object.fromEntries(
      names.map((name) => {
        context.clearRect(0, 0, 1, 1);
        context.fillStyle = style.getPropertyValue(name).trim();
        context.fillRect(0, 0, 1, 1);
        const [r, g, b] = context.getImageData(0, 0, 1, 1).data;
        return [name, `#${[r, g, b].map((v) => v.toString(16).padStart(2, "0")).join("")}`];
      }),
    );
  }, names);

describe("design tokens", () => {
  for (const [theme, bg, hairline, weight] of [
    ["dark", "#1d1e1d", "#353736", "340"],
    ["light", "#ffffff", "#d3d5d3", "400"],
  ]) {
    it(`${theme}: surface colours and the body's weight and face`, async () => {
      const { page, violations, close } = await programPage({}, theme);
      assert.deepEqual(await readTokens(page, ["--bg", "--hairline"]), { "--bg": bg, "--hairline": hairline });
      const body = await page.evaluate(() => {
        const style = getComputedStyle(document.body);
        return { weight: style.fontWeight, family: style.fontFamily };
      });
      assert.equal(body.weight, weight);
      assert.match(body.family, /^"?Geist"?,/);
      assert.deepEqual(violations, []);
      await close();
    });
  }

  it("the direction factor and the glow's corner follow dir", async () => {
    const { page, close } = await programPage();
    const read = () =>
      page.evaluate(() => {
        const style = getComputedStyle(document.documentElement);
        return [style.getPropertyValue("--dir").trim(), style.getPropertyValue("--hero-glow-pos").trim()];
      });
    assert.deepEqual(await read(), ["1", "100% 0%"]);
    await page.evaluate(() => document.documentElement.setAttribute("dir", "rtl"));
    assert.deepEqual(await read(), ["-1", "0% 0%"]);
    await close();
  });
});

describe("typefaces", () => {
  it("characters of one Chinese subset load only that file of the thirteen", async () => {
    const { page, close } = await programPage();
    const requested = [];
    page.on("request", (r) => {
      const name = /\/assets\/(noto-sans-sc-[a-z0-9]+)-[\w-]{8}\.woff2$/.exec(r.url())?.[1];
      if (name) requested.push(name);
    });
    // U+4EE3 and U+4E2D lie in the first span, U+3002 in the punctuation file.
    await page.evaluate(async () => {
      const p = document.body.appendChild(document.createElement("p"));
      p.textContent = "代中";
      void p.offsetWidth;
      await document.fonts.ready;
    });
    assert.deepEqual(requested, ["noto-sans-sc-0"]);
    const faces = await page.evaluate(() =>
      [...document.fonts].map((f) => `${f.family} ${f.weight} ${f.display} ${f.status}`),
    );
    assert.equal(faces.length, 19);
    assert.deepEqual([...new Set(faces.map((f) => f.split(" ").slice(0, -1).join(" ")))].sort(), [
      "Geist 100 900 block", "Geist Mono 100 900 block", "Noto Sans SC 100 900 block",
    ].sort());
    await close();
  });
});
