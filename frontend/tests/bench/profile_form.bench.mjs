// The profile form in chromium against the stand-in daemon: the time from pressing
// "Create profile" to the end of the first frame that draws the form, with no saved
// proxy (the anchor: the dialog's fixed cost) and with 1,000.
//
// usage (the browser tests' environment): node tests/bench/profile_form.bench.mjs

import { InventoryModel, connectedHost, launchBrowser, openPage, profileItem, until } from "../browser/support.mjs";

const ROUNDS = 5;
const session = await launchBrowser();
const id = (i) => `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`;
const proxies = (count) => Array.from({ length: count }, (_, i) => ({
  id: id(i), name: `Proxy ${i}`, type: "http", host: `p${i}.example`, port: 8000 + (i % 1000), tags: [],
  last_check: i % 3 === 0 ? null : { ok: i % 3 === 1, at: "2026-01-01T00:00:00Z", latency_ms: 100 + i, country: "DE" },
}));

// The press and the end of the frame that drew the form (a task queued from that
// frame's callback runs after its paint).
const OPEN_FORM = () => new Promise((resolve) => {
  const button = [...document.querySelectorAll(".profiles-page .toolbar button")].find((b) => b.textContent === "Create profile");
  const observer = new MutationObserver(() => {
    if (!document.querySelector("dialog.profile-form[open] .dialog-body")) return;
    observer.disconnect();
    requestAnimationFrame(() => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => resolve(performance.now() - pressed);
      channel.port2.postMessage(0);
    });
  });
  observer.observe(document, { childList: true, subtree: true, attributes: true });
  const pressed = performance.now();
  button.click();
});

async function openTime(count) {
  const model = new InventoryModel({ profiles: [profileItem(id(9999), "One")], proxies: proxies(count) });
  const { host } = connectedHost({ model });
  const opened = await openPage(session, "program", host, { viewport: { width: 1440, height: 900 } });
  await until(() => opened.page.locator("tbody tr[data-id]").count(), "the row", 60_000);
  // The proxies are in the cache before the press, as after the screen's first poll.
  await until(() => opened.page.evaluate(() => document.querySelector(".profiles-footer")?.textContent?.startsWith("1 profile")), "the footer", 60_000);
  const ms = await opened.page.evaluate(OPEN_FORM);
  await opened.close();
  return ms;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
console.log(`${"benchmark".padEnd(44)} ${"median ms".padStart(10)} ${"min".padStart(8)} ${"max".padStart(8)}  (${ROUNDS} rounds)`);
for (const count of [0, 1000]) {
  const times = [];
  for (let round = 0; round < ROUNDS; round += 1) times.push(await openTime(count));
  const name = `press to first form frame, ${count} proxies`;
  console.log(`${name.padEnd(44)} ${median(times).toFixed(1).padStart(10)} ${Math.min(...times).toFixed(1).padStart(8)} ${Math.max(...times).toFixed(1).padStart(8)}`);
}
await session.close();
process.exit(0);
