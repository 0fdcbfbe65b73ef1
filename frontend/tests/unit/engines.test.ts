import { QueryClient } from "@tanstack/react-query";
import { afterEach, describe, expect, it, vi } from "vitest";
import { renderHook } from "@testing-library/react";
import { installTracker, useRereadOnReconnect } from "../../src/engines/install";
import { availableKey, installedKey } from "../../src/engines/queries";
import { channelOf, lastCheckText } from "../../src/engines/section";
import {
  createInstallStore, mergeJob, progressPercent, requested, spokenStatus, type InstallProgress,
} from "../../src/engines/progress";
import { gateProfiles, inUseCounts, removalBlocker, startGate } from "../../src/engines/rules";
import { engineSummary } from "../../src/engines/summary";
import { compareVersions, newestFirst, shortVersion, type InstalledBrowser } from "../../src/engines/versions";
import type { ProfileInventoryItem } from "../../src/shell/daemon_paths";
import { dispatchDaemonEvent, registerInstallTracker } from "../../src/shell/event_dispatch";

const T0 = Date.UTC(2026, 0, 5, 10, 0, 0);
const MB = 1_000_000;
const browser = (version: string, fields: Partial<InstalledBrowser> = {}): InstalledBrowser => ({ version, ...fields });
const profile = (id: string, state: string, lifecycleVersion?: string, pinned?: string | null): ProfileInventoryItem => ({
  profile: { id, name: id, browser_version: pinned },
  lifecycle: { state, ...(lifecycleVersion ? { browser_version: lifecycleVersion } : {}) },
});

afterEach(() => {
  vi.useRealTimers();
  registerInstallTracker(undefined);
});

describe("version order and display", () => {
  it.each([
    ["120.0.6099.109-vorn.3", "120.0.6099.109-vorn.2", 1],
    ["120.0.6099.109-vorn.3", "120.0.6099.109", 1],
    ["120.0.6099.109-vorn.2", "120.0.6099.109", 1],
    ["121.0", "120.9.9.9", 1],
    ["120.0", "120", 0],
    ["nightly", "1.0", -1],
    ["1.0", "nightly-2", 1],
    ["build-10", "build-9", 1],
  ])("%s against %s is %i", (a, b, sign) => {
    expect(compareVersions(a, b)).toBe(sign);
    expect(compareVersions(b, a)).toBe(-sign || 0);
  });

  it("lists newest first", () => {
    expect(newestFirst([browser("120.9.9.9"), browser("odd"), browser("121.0")]).map((b) => b.version)).toEqual(["121.0", "120.9.9.9", "odd"]);
  });

  it.each([
    [["120.0.1", "121.0.2"], ["120", "121"]],
    [["121.0.1", "121.0.2"], ["121.0.1", "121.0.2"]],
    [["121.0.1", "121.0.2", "122.0.1"], ["121.0.1", "121.0.2", "122"]],
  ])("shows %j as %j", (installed, shown) => {
    const items = installed.map((v) => browser(v));
    expect(installed.map((v) => shortVersion(v, items))).toEqual(shown);
  });
});

describe("the current engine", () => {
  it.each([
    ["an update", ["121.0.2"], "122.0.1", "update_available", { kind: "update", version: "122.0.1" }],
    ["the release installed", ["122.0.1"], "122.0.1", "installed", undefined],
    ["an older release", ["122.0.1"], "121.0.9", "installed", undefined],
    ["nothing installed", [], "122.0.1", "not_installed", { kind: "install", version: "122.0.1" }],
  ])("with %s", (_name, installed, available, status, action) => {
    const summary = engineSummary(installed.map((v) => browser(v)), { version: available }, undefined, "linux-x64");
    expect([summary.status, summary.action]).toEqual([status, action]);
  });

  it("an install in progress, then a failed reinstall to retry", () => {
    const installed = [browser("121.0.2")];
    const running = requested("122.0.1", T0);
    expect(engineSummary(installed, { version: "122.0.1" }, running)).toMatchObject({ status: "installing", version: "122.0.1", action: undefined });
    const failed: InstallProgress = { ...requested("121.0.2", T0, true), phase: "error", error: "The download was damaged. Try again.", errorDetail: "sha mismatch" };
    expect(engineSummary(installed, { version: "122.0.1" }, failed)).toMatchObject({
      status: "failed", action: { kind: "retry", version: "121.0.2", replace: true },
      error: "The download was damaged. Try again.", errorDetail: "sha mismatch",
    });
  });
});

describe("following an install", () => {
  /** A store fed by the page's dispatch, as the application root registers it. */
  function tracked() {
    vi.useFakeTimers({ now: T0 });
    const store = createInstallStore();
    const announced: Array<string | undefined> = [];
    store.onTransition((_before, after) => announced.push(after?.phase));
    registerInstallTracker(installTracker(store));
    const cache = new QueryClient();
    const send = (event: Record<string, unknown>, replayed = false) =>
      dispatchDaemonEvent({ cache, scope: () => "s", toast: () => 0 }, { type: "browser.install", at: new Date(Date.now()).toISOString(), ...event }, { replayed });
    return { store, announced, send };
  }

  it("measures the download speed and drops it after the download", () => {
    const { store, send } = tracked();
    send({ version: "122.0.1", phase: "download", bytes: 40 * MB, total: 100 * MB });
    vi.advanceTimersByTime(1000);
    send({ version: "122.0.1", phase: "download", bytes: 50 * MB });
    expect(store.get()).toMatchObject({ phase: "download", bytes: 50 * MB, total: 100 * MB });
    expect(store.get()!.speedBps).toBeCloseTo(10 * MB);
    vi.advanceTimersByTime(500);
    send({ version: "122.0.1", phase: "verify" });
    expect(store.get()).toMatchObject({ phase: "verify", speedBps: undefined });
  });

  it("ignores another version's events within a run, unless it starts a new one", () => {
    const { store, send } = tracked();
    store.set({ ...requested("122.0.1", T0), jobId: "job-1" });
    send({ version: "121.0.9", phase: "download", bytes: 5 });
    expect(store.get()).toMatchObject({ version: "122.0.1", phase: "requested", jobId: "job-1" });
    send({ version: "121.0.9", phase: "resolve" });
    expect(store.get()).toMatchObject({ version: "121.0.9", phase: "resolve", jobId: "job-1" });
  });

  it("ignores an event six minutes old with nothing installing, and automatic updates always", () => {
    const { store, send } = tracked();
    send({ version: "122.0.1", phase: "download", at: new Date(T0 - 360_000).toISOString() });
    expect(store.get()).toBeUndefined();
    send({ version: "122.0.1", phase: "download", auto: true });
    expect(store.get()).toBeUndefined();
    send({ version: "122.0.1", phase: "download", at: new Date(T0 - 240_000).toISOString() });
    expect(store.get()).toMatchObject({ phase: "download" });
  });

  it("a replayed event changes the value but announces nothing; a live one announces", () => {
    const { store, announced, send } = tracked();
    send({ version: "122.0.1", phase: "download" }, true);
    send({ version: "122.0.1", phase: "error", code: "browser.disk_full", message: "no space" }, true);
    expect(store.get()).toMatchObject({ phase: "error", errorCode: "browser.disk_full" });
    expect(announced).toEqual([]);
    send({ version: "122.0.1", phase: "resolve" });
    expect(announced).toEqual(["resolve"]);
  });

  it.each([
    ["the code in the details", { error: "browser.install_failed", message: "sha256 differs", details: { code: "browser.checksum_mismatch" } },
      "browser.checksum_mismatch", "The download was damaged. Try again."],
    ["the error's own code", { error: "browser.disk_full", message: "ENOSPC" }, "browser.disk_full",
      "There isn't enough disk space for the browser. Free some space and try again."],
    ["an unknown code", { error: "browser.weird" }, "browser.weird", "The browser install failed."],
  ])("a job answering error with %s", (_name, error, code, text) => {
    const value = mergeJob({ ...requested("122.0.1", T0), jobId: "j" }, { status: "error", error }, T0 + 10);
    expect([value.phase, value.errorCode, value.error]).toEqual(["error", code, text]);
    expect(value.errorDetail).toBe((error as { message?: string }).message);
  });

  it("a job answering done takes the installed size; running changes nothing", () => {
    const value = { ...requested("122.0.1", T0), jobId: "j", phase: "download" as const, bytes: 5, total: 10, speedBps: 3 };
    expect(mergeJob(value, { status: "running", bytes: 7 }, T0 + 1)).toBe(value);
    expect(mergeJob(value, { status: "done", browser: { size_bytes: 300 } }, T0 + 1)).toMatchObject({ phase: "done", bytes: 300, total: 300, speedBps: undefined });
  });
});

describe("progress", () => {
  const at = (fields: Partial<InstallProgress>): InstallProgress => ({ ...requested("122.0.1", T0), ...fields });
  it.each([
    ["62 of 100 bytes", at({ phase: "download", bytes: 62, total: 100 }), 62, "Installing 122.0.1: Downloading 50%"],
    ["done", at({ phase: "done", bytes: 62, total: 100 }), 100, "Installing 122.0.1: Done 100%"],
    ["error", at({ phase: "error", bytes: 62, total: 100 }), undefined, "Installing 122.0.1: Failed"],
    ["no total", at({ phase: "download", bytes: 62 }), "indeterminate", "Installing 122.0.1: Downloading"],
    ["past the total", at({ phase: "extract", bytes: 130, total: 100 }), 100, "Installing 122.0.1: Extracting 100%"],
    ["no version", { ...at({ phase: "resolve" }), version: undefined }, "indeterminate", "Finding the current version: Finding the version"],
  ])("%s", (_name, value, percent, spoken) => {
    expect(progressPercent(value)).toBe(percent);
    expect(spokenStatus(value)).toBe(spoken);
  });
  it("none without a value", () => expect(progressPercent(undefined)).toBeUndefined());
});

describe("removal and the start gate", () => {
  const two = [browser("122.0.1", { default: true }), browser("121.0.2")];
  it.each([
    ["the default of two", "122.0.1", two, [], undefined],
    ["the last one", "122.0.1", [two[0]!], [], "The only installed version"],
    ["one in use", "121.0.2", two, [profile("a", "running", "121.0.2"), profile("b", "starting", "121.0.2"), profile("c", "stopped", "121.0.2")],
      "In use by 2 running profile(s)"],
    ["with a running profile that names no version", "121.0.2", two, [profile("a", "running")], "Profile list unavailable. Try again."],
  ])("removing %s", (_name, version, installed, items, reason) => {
    expect(removalBlocker(version, installed, inUseCounts(items), undefined)).toBe(reason);
  });

  it("removing what is installing, or with the inventory unknown", () => {
    expect(removalBlocker("121.0.2", two, new Map(), requested("121.0.2", T0))).toBe("Still installing");
    expect(removalBlocker("121.0.2", two, inUseCounts(undefined), undefined)).toBe("Profile list unavailable. Try again.");
  });

  const unnamed: InstallProgress = { ...requested("x", T0), version: undefined };
  it.each([
    ["the list unknown", "120.0.1", undefined, undefined, undefined],
    ["pinned and installed", "121.0.2", two, undefined, undefined],
    ["pinned, missing, an unnamed install running", "120.0.1", two, unnamed, "Vorn Browser is installing…"],
    ["pinned, missing, its own install running", "120.0.1", two, requested("120.0.1", T0), "Vorn Browser is installing…"],
    ["pinned, missing, another install running", "120.0.1", two, requested("122.0.5", T0), "Vorn Browser 120.0.1 isn't installed. Open Settings."],
    ["pinned, missing, nothing running", "120.0.1", two, undefined, "Vorn Browser 120.0.1 isn't installed. Open Settings."],
    ["default, nothing installed, installing", null, [], requested("122.0.1", T0), "Vorn Browser is installing…"],
    ["default, nothing installed", null, [], { ...requested("122.0.1", T0), phase: "error" as const }, "No browser installed. Open Settings."],
    ["default, installed", null, two, undefined, undefined],
  ])("%s", (_name, pinned, installed, progress, reason) => {
    expect(startGate(pinned, installed, progress)).toBe(reason);
  });

  it("splits profiles into launchable and blocked ones", () => {
    const items = [profile("a", "stopped", undefined, "120.0.1"), profile("b", "stopped", undefined, null), profile("c", "stopped")];
    const byId = new Map(items.map((item) => [item.profile.id, item]));
    const { launchable, blocked } = gateProfiles(["a", "b", "c"], (id) => byId.get(id), two, undefined);
    expect(launchable).toEqual(["b", "c"]);
    expect([...blocked]).toEqual([["a", { reason: "Vorn Browser 120.0.1 isn't installed. Open Settings.", sync: false }]]);
  });
});

describe("the section's update texts", () => {
  const now = T0;
  it.each([
    ["reading", { fetching: true, dataAt: now - 10, errorAt: 0 }, "Checking…"],
    ["never read", { fetching: false, dataAt: 0, errorAt: 0 }, "Not yet"],
    ["read 30 s ago", { fetching: false, dataAt: now - 30_000, errorAt: 0 }, "Just now"],
    ["read 5 minutes ago", { fetching: false, dataAt: now - 300_000, errorAt: 0 }, "5m ago"],
    ["failed after a read", { fetching: false, dataAt: now - 600_000, errorAt: now - 120_000 }, "Check failed 2m ago"],
  ])("last check %s", (_name, read, text) => expect(lastCheckText(read, now)).toBe(text));

  it.each([["beta", "beta"], [{ channel: "beta" }, "beta"], [{ channel: "stable" }, "stable"], [undefined, "stable"]])(
    "the beta record %j reads as %s", (record, channel) => expect(channelOf(record)).toBe(channel));
});

describe("when the daemon connection comes back", () => {
  /** The installed lists read, the store's release read or not, and a hook that follows the connection. */
  function follow(availableRead: boolean) {
    const cache = new QueryClient();
    cache.setQueryData(installedKey(false), []);
    cache.setQueryData(installedKey(true), []);
    if (availableRead) cache.setQueryData(availableKey, { version: "122.0.1" });
    else cache.getQueryCache().build(cache, { queryKey: availableKey });
    const hook = renderHook(({ generation, connected }) => useRereadOnReconnect(cache, generation, connected),
      { initialProps: { generation: 1 as number | undefined, connected: true } });
    const stale = () => [installedKey(false), installedKey(true), availableKey].map((key) => cache.getQueryState(key)?.isInvalidated === true);
    return { hook, stale };
  }

  it.each([
    [true, [true, true, false]],
    [false, [true, true, true]],
  ])("reads the installed lists again (the release read before: %s)", (availableRead, stale) => {
    const { hook, stale: staleNow } = follow(availableRead);
    expect(staleNow()).toEqual([false, false, false]);
    hook.rerender({ generation: undefined, connected: false });
    expect(staleNow()).toEqual([false, false, false]);
    hook.rerender({ generation: 2, connected: true });
    expect(staleNow()).toEqual(stale);
  });

  it("a new generation without a visible loss counts as coming back", () => {
    const { hook, stale } = follow(true);
    hook.rerender({ generation: 2, connected: true });
    expect(stale()).toEqual([true, true, false]);
  });
});
