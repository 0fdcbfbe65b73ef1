// The inventory of the built page against a connected host: the first reads, the
// revision poll, the hidden page, a reset of the event stream and the crash notice
// of a live event, none of a replayed one. The page's clock moves only when the test says so.

import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { InventoryModel, connectedHost, eventFrames, openPage, profileItem, sharedBrowser, until } from "./support.mjs";

const browser = sharedBrowser();
const START = Date.UTC(2026, 0, 5, 9, 0, 0);
const SHOP = "3f2a9c1e-8b3a-4d4f-8e2b-6a7f8e9d0c1b";
const MAIL = "0c1d2e3f-4a5b-4c6d-8e7f-8a9b0c1d2e3f";

describe("the inventory in chromium", () => {
  it("reads, polls, rests while hidden, reads again after a reset, and announces live crashes only", async () => {
    const model = new InventoryModel({
      profiles: [profileItem(SHOP, "Shop", "running"), profileItem(MAIL, "Mail", "running")],
      proxies: [{ id: "px1", name: "Home", host: "10.0.0.1", port: 8080 }],
    });
    const { host, daemon } = connectedHost({ model });
    const { page, deliver, violations, close } = await openPage(browser.session, "program", host, {}, {
      beforeLoad: async (p) => {
        await p.clock.install({ time: START });
        await p.clock.pauseAt(START + 1000);
      },
    });
    const reads = (path) => daemon.requests.filter((r) => r.method === "GET" && r.path === path);
    const counts = () => ({
      profiles: reads("/v1/inventory/profiles").length,
      proxies: reads("/v1/inventory/proxies").length,
      revision: reads("/v1/inventory/revision").length,
    });
    // The data cache tells its observers on a timer: the test moves the clock on in small steps.
    const ticking = (condition) => async () => (await page.clock.runFor(20), condition());

    await until(ticking(() => counts().profiles === 1 && counts().proxies === 1), "the first reads");
    assert.deepEqual(reads("/v1/inventory/profiles")[0].query, [["limit", "1000"], ["offset", "0"]]);

    // A poll's reply travels through the host in real time: each 10 s of the clock
    // waits for its poll before the next.
    await until(ticking(() => counts().revision === 1), "the first revision poll");
    for (let poll = 2; poll <= 4; poll++) {
      await page.clock.runFor(10_000);
      await until(ticking(() => counts().revision === poll), `revision poll ${poll}`);
    }
    let before = counts();

    model.change((m) => m.profiles.push(profileItem("5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b", "Ads")));
    before = counts();
    await page.clock.runFor(10_000);
    await until(ticking(() => counts().revision > before.revision), "the poll of the new revision");
    await page.clock.runFor(2_000);
    await until(ticking(() => counts().profiles > before.profiles), "a read after the revision changed");
    assert.deepEqual(reads("/v1/inventory/profiles").at(-1).query, [["limit", "1000"], ["offset", "0"]]);

    const visibility = (state) =>
      page.evaluate((state) => {
        Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
        document.dispatchEvent(new Event("visibilitychange"));
      }, state);
    await visibility("hidden");
    await page.clock.runFor(20);
    before = counts();
    await page.clock.runFor(60_000);
    assert.deepEqual([counts().revision, counts().proxies], [before.revision, before.proxies]);
    await visibility("visible");
    await page.clock.runFor(10_000);
    await until(ticking(() => counts().revision > before.revision && counts().proxies > before.proxies), "the polls back");

    await until(() => host.commandsInvoked().includes("events_subscribe"), "the event subscription");
    const frames = eventFrames();
    before = counts();
    await deliver("daemon:event-frame", frames.state("reset", "events.gap"));
    await page.clock.runFor(2000);
    await until(ticking(() => counts().profiles > before.profiles && counts().proxies > before.proxies), "the reads after the reset");

    const crashed = (id) => ({ type: "profile.state", profile_id: id, state: "crashed", exit_code: null });
    const notices = () => page.$$eval(".toast-message", (els) => els.map((el) => el.textContent));
    for (const payload of frames.replay([crashed(MAIL)])) await deliver("daemon:event-frame", payload);
    await deliver("daemon:event-frame", frames.envelope(crashed(SHOP)));
    await until(ticking(async () => (await notices()).includes("Shop crashed.")), "the crash notice");
    await page.clock.runFor(100);
    assert.deepEqual((await notices()).filter((text) => text.endsWith("crashed.")), ["Shop crashed."]);
    assert.deepEqual(violations, []);
    await close();
  });
});
