// The profile table in chromium against the stand-in daemon: the time from the
// inventory's last reply to the first frame showing the table, for 3 profiles (the
// anchor: the screen's fixed cost), 1,000 and 10,000; and the longest frame while the
// 10,000-row table scrolls from top to bottom a screenful per frame (with its 95th
// percentile frame, which a busy machine's stalls move less); and the longest frame
// from selecting every row by the header's check box to the selection bar's first
// frame, for 3 profiles (the anchor) and 10,000.
//
// usage (the browser tests' environment): node tests/bench/profiles_table.bench.mjs

import { InventoryModel, connectedHost, launchBrowser, openPage, profileItem, until } from "../browser/support.mjs";

const ROUNDS = 5;
const session = await launchBrowser();

const profiles = (count) => Array.from({ length: count }, (_, i) =>
  profileItem(`00000000-0000-4000-8000-${String(i).padStart(12, "0")}`, `Profile ${i}`, i % 10 === 0 ? "running" : "stopped"));

// In the page before it loads: the moment the first row is in the document, and the
// end of the frame that drew it (a task queued from that frame's callback runs after
// its paint).
const WATCH_FIRST_FRAME = `
new MutationObserver((_, observer) => {
  if (!document.querySelector(".profile-table tbody tr[data-id]")) return;
  observer.disconnect();
  requestAnimationFrame(() => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => (window.__firstTableFrame = performance.timeOrigin + performance.now());
    channel.port2.postMessage(0);
  });
}).observe(document, { childList: true, subtree: true });`;

async function firstFrame(count) {
  const model = new InventoryModel({ profiles: profiles(count) });
  let lastReply = 0;
  const read = model.routes()["GET /v1/inventory/profiles"];
  const { host } = connectedHost({
    model,
    routes: {
      "GET /v1/inventory/profiles": (req) => {
        const answer = read(req);
        lastReply = Date.now();
        return answer;
      },
    },
  });
  const opened = await openPage(session, "program", host, { viewport: { width: 1440, height: 900 } },
    { beforeLoad: (page) => page.addInitScript(WATCH_FIRST_FRAME) });
  const drawn = await until(() => opened.page.evaluate(() => window.__firstTableFrame), "the table's first frame", 60_000);
  return { ms: drawn - lastReply, opened };
}

async function longestScrollFrame(page) {
  return page.evaluate(() => new Promise((resolve) => {
    const area = document.querySelector(".profile-table-scroll");
    let last = performance.now();
    const frames = [];
    const step = (at) => {
      frames.push(at - last);
      last = at;
      if (area.scrollTop + area.clientHeight >= area.scrollHeight - 1) {
        frames.sort((a, b) => a - b);
        resolve({ longest: frames.at(-1), p95: frames[Math.floor(frames.length * 0.95)] });
        return;
      }
      area.scrollTop += area.clientHeight;
      requestAnimationFrame(step);
    };
    requestAnimationFrame((at) => {
      last = at;
      requestAnimationFrame(step);
    });
  }));
}

/** The longest frame from the header check box's click to two frames after the
 *  selection bar appeared. */
async function longestSelectAllFrame(page) {
  return page.evaluate(() => new Promise((resolve) => {
    const box = document.querySelector(".profile-table thead input[type=checkbox]");
    let last;
    let after = -1;
    let longest = 0;
    const step = (at) => {
      if (last === undefined) box.click();
      else longest = Math.max(longest, at - last);
      last = at;
      if (after < 0 && document.querySelector(".selection-bar")) after = 0;
      if (after >= 0 && (after += 1) > 2) return resolve(longest);
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  }));
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const results = [];
for (const count of [3, 1000, 10000]) {
  const times = [];
  const scrolls = [];
  const p95s = [];
  const selects = [];
  for (let round = 0; round < ROUNDS; round += 1) {
    const { ms, opened } = await firstFrame(count);
    times.push(ms);
    if (count === 10000) {
      await until(async () => /^10,?000 profiles/.test(await opened.page.locator(".profiles-footer").textContent()), "the footer", 60_000);
      const frames = await longestScrollFrame(opened.page);
      scrolls.push(frames.longest);
      p95s.push(frames.p95);
    }
    if (count !== 1000) {
      await until(async () => /^[\d,]+ profiles/.test(await opened.page.locator(".profiles-footer").textContent()), "the footer", 60_000);
      selects.push(await longestSelectAllFrame(opened.page));
    }
    await opened.close();
  }
  results.push([`data to first table frame, ${count} profiles`, median(times), Math.min(...times), Math.max(...times)]);
  if (selects.length) results.push([`longest frame selecting all ${count} profiles`, median(selects), Math.min(...selects), Math.max(...selects)]);
  if (scrolls.length) {
    results.push(["longest frame scrolling 10000 profiles", median(scrolls), Math.min(...scrolls), Math.max(...scrolls)]);
    results.push(["95th percentile frame, same scroll", median(p95s), Math.min(...p95s), Math.max(...p95s)]);
  }
}
console.log(`${"benchmark".padEnd(44)} ${"median ms".padStart(10)} ${"min".padStart(8)} ${"max".padStart(8)}  (${ROUNDS} rounds)`);
for (const [name, mid, low, high] of results) {
  console.log(`${name.padEnd(44)} ${mid.toFixed(1).padStart(10)} ${low.toFixed(1).padStart(8)} ${high.toFixed(1).padStart(8)}`);
}
await session.close();
process.exit(0);
