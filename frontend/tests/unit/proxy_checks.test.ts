import { describe, expect, it } from "vitest";
import { checkBanner, namesText, runChecks, type CheckOutcome } from "../../src/proxies/checks";

interface Held {
  id: string;
  resolve(reply: { ok?: unknown }): void;
  reject(error: Error): void;
}

/** A check whose replies the test hands out, recording how many are open at once. */
function heldChecks() {
  const open: Held[] = [];
  let most = 0;
  const check = (id: string) =>
    new Promise<{ ok?: unknown }>((resolve, reject) => {
      open.push({ id, resolve, reject });
      most = Math.max(most, open.length);
    });
  const settle = async (how: (held: Held) => void) => {
    const held = open.shift();
    if (!held) throw new Error("no check open");
    how(held);
    await new Promise((done) => setTimeout(done, 0));
  };
  return { open, check, settle, most: () => most };
}

const ids = (count: number) => Array.from({ length: count }, (_, index) => `p${index + 1}`);

describe("the check queue", () => {
  it("keeps at most 8 checks open, and a cancel after 10 replies leaves the rest unchecked", async () => {
    const held = heldChecks();
    const started: string[] = [];
    const finished: Array<[string, CheckOutcome]> = [];
    const progress: string[] = [];
    const run = runChecks(ids(20), {
      check: held.check,
      label: (id) => id.toUpperCase(),
      onStart: (id) => started.push(id),
      onFinish: (id, outcome) => finished.push([id, outcome]),
      onProgress: ({ done, total }) => progress.push(`${done}/${total}`),
    });
    expect(held.open.map((open) => open.id)).toEqual(ids(8));
    for (let reply = 0; reply < 10; reply += 1) {
      await held.settle((open) => open.resolve({ ok: true }));
      expect(held.open.length).toBe(8);
    }
    run.cancel();
    while (held.open.length > 0) await held.settle((open) => open.resolve({ ok: false }));
    const summary = await run.done;
    expect(held.most()).toBe(8);
    expect(started).toEqual(ids(18));
    expect(summary).toEqual({ total: 18, ok: 10, failed: ids(18).slice(10).map((id) => id.toUpperCase()), skipped: [] });
    expect(finished).toHaveLength(18);
    expect(progress[0]).toBe("0/20");
    expect(progress.at(-1)).toBe("18/20");
  });

  it("uses fewer workers for fewer ids, checks each id once and sorts outcomes into ok, failed and skipped", async () => {
    const held = heldChecks();
    const run = runChecks(["a", "b", "a", "c"], { check: held.check, label: (id) => `L-${id}` });
    expect(held.open.map((open) => open.id)).toEqual(["a", "b", "c"]);
    await held.settle((open) => open.resolve({ ok: "yes" }));
    await held.settle((open) => open.reject(new Error("daemon not connected")));
    await held.settle((open) => open.resolve({ ok: true }));
    expect(await run.done).toEqual({ total: 3, ok: 1, failed: ["L-a"], skipped: ["L-b"] });
  });

  it("names failures in list order whatever order the replies came in", async () => {
    const held = heldChecks();
    const run = runChecks(["a", "b", "c"], { check: held.check, label: (id) => id });
    const [first, second, third] = held.open.splice(0);
    third.resolve({ ok: false });
    first.resolve({ ok: false });
    second.resolve({});
    expect((await run.done).failed).toEqual(["a", "b", "c"]);
  });

  it("ends at once with nothing to check", async () => {
    expect(await runChecks([], { check: () => Promise.reject(new Error("unused")), label: String }).done)
      .toEqual({ total: 0, ok: 0, failed: [], skipped: [] });
  });
});

describe("the run's banner", () => {
  it.each([
    [{ total: 1, ok: 1, failed: [], skipped: [] }, ["Checked 1 proxy. It's working."], false],
    [{ total: 20, ok: 20, failed: [], skipped: [] }, ["Checked 20 proxies. All are working."], false],
    [{ total: 3, ok: 2, failed: ["A"], skipped: [] }, ["1 of 3 proxies is not responding: A."], true],
    [
      { total: 5, ok: 0, failed: ["A", "B", "C", "D"], skipped: ["E"] },
      ["4 of 5 proxies are not responding: A, B, C and 1 more.", "Couldn't check E. Try again."],
      true,
    ],
    [{ total: 2, ok: 0, failed: [], skipped: ["A", "B"] }, ["Couldn't check A, B. Try again."], false],
  ])("%j", (summary, lines, showFailed) => {
    expect(checkBanner(summary)).toEqual({ lines, showFailed });
  });

  it.each([
    [["A"], "A"],
    [["A", "B", "C"], "A, B, C"],
    [["A", "B", "C", "D", "E", "F"], "A, B, C and 3 more"],
  ])("names %j as %j", (labels, text) => {
    expect(namesText(labels)).toBe(text);
  });
});
