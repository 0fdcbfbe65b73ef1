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

/** The harness's gallery under playwright's context `options`, in `dir`. */
async function gallery({ dir = "ltr", theme = "dark", ...options } = {}) {
  const opened = await openPage(session, "harness", null, { viewport: { width: 1280, height: 900 }, ...options });
  const { page } = opened;
  await page.waitForSelector("html[data-ready=true]");
  await page.evaluate(([d, t]) => {
    document.documentElement.dir = d;
    return window.__vornHarness.gallery(t, false);
  }, [dir, theme]);
  return opened;
}

// Freezes the animation of `selector` (and its `pseudo` element, or null) at its start
// or end and returns the computed `properties` there. An entrance without a forwards
// fill is gone once over: it is started again to be sampled.
const sampleAnimation = (page, selector, pseudo, at, properties) =>
  page.evaluate(([selector, pseudo, at, properties]) => {
    const element = document.querySelector(selector);
    const find = () => element.getAnimations({ subtree: true }).find((a) => (a.effect.pseudoElement ?? null) === pseudo);
    if (!find()) {
      element.style.setProperty("animation-name", "none", "important");
      void getComputedStyle(element).animationName;
      element.style.removeProperty("animation-name");
    }
    const animation = find();
    animation.pause();
    animation.currentTime = at === "start" ? 0 : animation.effect.getComputedTiming().endTime;
    const style = getComputedStyle(element, pseudo);
    return Object.fromEntries(properties.map((p) => [p, style.getPropertyValue(p)]));
  }, [selector, pseudo, at, properties]);

const translateX = (transform) => (transform === "none" ? 0 : Number(/matrix\(([^)]+)\)/.exec(transform)[1].split(",")[4]));

describe("component looks", () => {
  it("keep the metrics of boxes, tables, layers and the hero", async () => {
    const { page, close } = await gallery();
    const metrics = await page.evaluate(() => {
      const q = (s) => document.querySelector(s);
      const size = (e) => [Math.round(e.getBoundingClientRect().width), Math.round(e.getBoundingClientRect().height)];
      const pseudo = (e, p) => [getComputedStyle(e, p).width, getComputedStyle(e, p).height];
      const widths = (table) => [...q(table).querySelectorAll("col")].filter((c) => c.className).map((c) => `${c.className} ${Math.round(c.getBoundingClientRect().width)}`);
      return {
        check: [size(q(".check")), pseudo(q(".check"), "::before"), getComputedStyle(q(".check")).margin],
        radioDot: pseudo(q(".radio:checked"), "::after"),
        profileRows: [size(q(".profile-table th"))[1], size(q(".profile-table tbody tr"))[1]],
        profileColumns: widths(".profile-table"),
        engineColumns: widths(".engine-table"),
      };
    });
    assert.deepEqual(metrics, {
      check: [[24, 24], ["16px", "16px"], "-4px"],
      radioDot: ["8px", "8px"],
      profileRows: [40, 36],
      profileColumns: ["col-check 44", "col-menu 52"],
      engineColumns: ["col-version 144", "col-size 104", "col-installed 128", "col-in-use 112", "col-menu 52"],
    });

    // The hero drops its art column at 759px and keeps it at 760px.
    const art = (width) =>
      page.evaluate((w) => {
        document.querySelector("#g-hero").style.width = `${w}px`;
        return getComputedStyle(document.querySelector(".hero-art")).display;
      }, width);
    assert.deepEqual([await art(760), await art(759)], ["block", "none"]);
    assert.equal(await page.evaluate(() => document.querySelector(".hero-card").getBoundingClientRect().height), 128);

    // The skip link waits above the top until focused, then shows on the top layer.
    const skip = () => page.$eval(".skip-link", (e) => [e.getBoundingClientRect().bottom > 0, e.getBoundingClientRect().height, getComputedStyle(e).zIndex]);
    assert.deepEqual(await skip(), [false, 32, "70"]);
    await page.focus(".skip-link");
    await page.waitForFunction(() => document.querySelector(".skip-link").getBoundingClientRect().top >= 0);
    assert.deepEqual(await skip(), [true, 32, "70"]);

    // The toast region: 56px above the bottom, 16px plus the scroll bar from the end,
    // 380px wide or the viewport less 32px.
    const region = (width) =>
      page.evaluate(async (w) => {
        document.documentElement.style.setProperty("--sbw", "10px");
        const r = document.body.appendChild(document.createElement("section"));
        r.className = "toast-region";
        r.innerHTML = '<div class="toast">t</div>';
        const box = r.getBoundingClientRect();
        r.remove();
        return [innerHeight - box.bottom, innerWidth - box.right, Math.round(box.width), w];
      }, width);
    assert.deepEqual(await region(1280), [56, 26, 380, 1280]);
    await page.setViewportSize({ width: 360, height: 900 });
    assert.deepEqual((await region(360)).slice(0, 3), [56, 26, 328]);
    await close();
  });

  for (const [dir, sign] of [["ltr", 1], ["rtl", -1]]) {
    it(`${dir}: switches, drawers, panels, toasts, ticks and the progress band move towards the inline end`, async () => {
      const { page, close } = await gallery({ dir });
      const thumb = await page.$eval('.switch[aria-checked="true"]', (e) => {
        const s = getComputedStyle(e, "::after");
        return { transform: s.transform, start: s.getPropertyValue(getComputedStyle(e).direction === "rtl" ? "right" : "left") };
      });
      assert.equal(translateX(thumb.transform), 16 * sign);
      assert.equal(thumb.start, "2px");

      await page.evaluate(() => {
        document.body.insertAdjacentHTML("beforeend", '<div class="toast toast-out" id="leaving">bye</div><dialog class="dialog drawer" id="drawer" open>d</dialog>');
      });
      const moves = {
        drawer: translateX((await sampleAnimation(page, "#drawer", null, "start", ["transform"])).transform),
        panel: translateX((await sampleAnimation(page, ".panel-in", null, "start", ["transform"])).transform),
        toastOut: translateX((await sampleAnimation(page, "#leaving", null, "end", ["transform"])).transform),
      };
      assert.deepEqual(moves, { drawer: 24 * sign, panel: 12 * sign, toastOut: 16 * sign });
      const drawer = await page.$eval("#drawer", (e) => {
        for (const a of e.getAnimations()) a.finish();
        return [e.getBoundingClientRect().toJSON(), innerWidth, innerHeight];
      });
      assert.equal(drawer[0].height, drawer[2]);
      assert.equal(sign === 1 ? drawer[1] - drawer[0].right : drawer[0].left, 0);

      // The tick is uncovered from the inline start: the inset on the end side starts at 100%.
      const tick = await sampleAnimation(page, ".check:checked", "::after", "start", ["clip-path"]);
      const [, right, , left] = /inset\((.+)\)/.exec(tick["clip-path"])[1].split(/\s+(?![^(]*\))/);
      assert.deepEqual(sign === 1 ? [right, left] : [left, right], ["100%", "0%"], tick["clip-path"]);

      // The band starts wholly beyond the track's inline start.
      await sampleAnimation(page, ".progress-band", null, "start", []);
      const [band, track] = await page.$eval(".progress-band", (b) => [b.getBoundingClientRect().toJSON(), b.parentElement.getBoundingClientRect().toJSON()]);
      assert.ok(sign === 1 ? band.right <= track.left : band.left >= track.right, JSON.stringify([band, track]));
      await close();
    });
  }

  it("buttons shrink when pressed, the primary glows and a link's underline shows on hover", async () => {
    const { page, close } = await gallery();
    for (const [selector, scale] of [[".btn-primary", "0.97"], [".btn-icon", "0.92"]]) {
      await page.hover(selector);
      await page.mouse.down();
      await page.waitForFunction(([s, k]) => getComputedStyle(document.querySelector(s)).transform.startsWith(`matrix(${k},`), [selector, scale]);
      await page.mouse.up();
    }
    await page.hover(".btn-primary");
    await page.waitForFunction(() => {
      const probe = document.body.appendChild(document.createElement("i"));
      probe.style.boxShadow = "var(--glow-primary)";
      const glow = getComputedStyle(probe).boxShadow;
      probe.remove();
      return glow !== "none" && getComputedStyle(document.querySelector(".btn-primary")).boxShadow === glow;
    });
    await page.hover(".btn-link");
    await page.waitForFunction(() => {
      const s = getComputedStyle(document.querySelector(".btn-link"));
      return s.textDecorationColor === s.color && s.textUnderlineOffset === "2px";
    });
    await page.waitForFunction(() => getComputedStyle(document.querySelector(".btn-link .btn-trail")).transform === "matrix(1, 0, 0, 1, 2, 0)");
    await close();
  });

  it("under reduced motion the gallery's entrances fade in place, transitions last .01ms, bands and skeletons rest", async () => {
    const { page, close } = await gallery({ reducedMotion: "reduce" });
    const looks = await page.evaluate(() => {
      const all = (s) => [...document.querySelectorAll(`#gallery ${s}`)];
      const entrances = all(".page-in, .pane-in, .panel-in, .fade-in, .layer-in, .layer-in-up, .toast, .dialog").map((e) => {
        const s = getComputedStyle(e);
        return `${s.animationName} ${s.animationDuration}`;
      });
      const transitions = [
        getComputedStyle(document.querySelector(".btn")).transitionDuration,
        getComputedStyle(document.querySelector(".switch"), "::after").transitionDuration,
        getComputedStyle(document.querySelector(".check"), "::before").transitionDuration,
        getComputedStyle(document.querySelector(".segmented-thumb")).transitionDuration,
      ].flatMap((d) => d.split(", ").map((v) => Number.parseFloat(v) * 1000));
      const band = document.querySelector(".progress-band");
      const [b, t] = [band.getBoundingClientRect(), band.parentElement.getBoundingClientRect()];
      const skeleton = getComputedStyle(document.querySelector(".skeleton"));
      const spinner = getComputedStyle(document.querySelector(".spinner"));
      const probe = document.body.appendChild(document.createElement("i"));
      probe.style.color = "var(--raised-2)";
      return {
        entrances: [...new Set(entrances)],
        count: entrances.length,
        transitions: [...new Set(transitions)],
        band: [getComputedStyle(band).animationName, Math.abs((b.left + b.right) / 2 - (t.left + t.right) / 2) < 0.5],
        skeleton: [skeleton.backgroundImage, skeleton.backgroundColor === getComputedStyle(probe).color],
        spinner: [spinner.animationName, spinner.animationDuration, spinner.animationIterationCount],
        breathe: getComputedStyle(document.querySelector(".gate-breathe")).animationName,
      };
    });
    assert.deepEqual(looks, {
      entrances: ["rm-fade 0.15s"],
      count: 11,
      transitions: [0.01],
      band: ["none", true],
      skeleton: ["none", true],
      spinner: ["spin", "1e-05s", "1"],
      breathe: "none",
    });
    // A dialog still fades in but does not rise.
    assert.deepEqual(await sampleAnimation(page, "#gallery .dialog", null, "start", ["opacity", "transform"]), { opacity: "0", transform: "none" });
    await close();
  });

  it("in forced colours draw with the system's colours", async () => {
    const { page, close } = await gallery({ forcedColors: "active" });
    const { system, drawn } = await page.evaluate(() => {
      const system = {};
      for (const name of ["Canvas", "CanvasText", "ButtonText", "Highlight", "GrayText"]) {
        const probe = document.body.appendChild(document.createElement("i"));
        probe.style.cssText = `color: ${name}; forced-color-adjust: none`;
        system[name] = getComputedStyle(probe).color;
      }
      const q = (s) => document.querySelector(s);
      const style = (s, p) => getComputedStyle(q(s), p);
      document.body.insertAdjacentHTML("beforeend", '<nav><a href="#" aria-current="page">Profiles</a></nav><button aria-pressed="true">Pin</button><div role="listbox">l</div>');
      return {
        system,
        drawn: {
          dot: style(".dot-ok").backgroundColor,
          check: [style(".check", "::before").backgroundColor, style(".check", "::before").borderTopColor],
          checked: style(".check:checked", "::before").backgroundColor,
          highlighted: ['.profile-table tr[aria-selected="true"]', '[aria-current="page"]', 'button[aria-pressed="true"]:not(.segmented > *)', ".segmented-thumb", ".tabs-indicator"]
            .map((s) => style(s).backgroundColor),
          outlined: ['[role="menu"]', ".dialog", '[role="listbox"]', ".skip-link"].map((s) => `${style(s).outlineWidth} ${style(s).outlineColor}`),
          progress: [style(".progress").backgroundColor, style(".progress-fill").backgroundColor],
        },
      };
    });
    // Highlight and GrayText must differ from the ground, or the check proves nothing.
    assert.equal(new Set([system.Canvas, system.Highlight, system.GrayText]).size, 3, JSON.stringify(system));
    const outline = `1px ${system.CanvasText}`;
    assert.deepEqual(drawn, {
      dot: system.CanvasText,
      check: [system.Canvas, system.ButtonText],
      checked: system.Highlight,
      highlighted: Array(5).fill(system.Highlight),
      outlined: Array(4).fill(outline),
      progress: [system.GrayText, system.Highlight],
    });
    await close();
  });
});
