import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { englishCatalog as en } from "../../src/i18n/locale";
import { apiErrorFromEnvelope, InventoryReadError, UserFacingError } from "../../src/shell/api_error";
import { errorRing } from "../../src/shell/error_ring";
import { accountErrorText, errorText, loadErrorTexts, trashErrorText } from "../../src/shell/error_texts";
import { invoke } from "../../src/shell/host_bridge";

const HEX64 = "c0ffee".repeat(10) + "c0de";
const api = (status: number, code?: string, details?: unknown, message?: string) =>
  apiErrorFromEnvelope(status, { ...(code ? { error: code } : {}), ...(message ? { message } : {}), details });
const host = (code: string, status: number, details: unknown = null, message = "refused") => ({ code, message, status, details });

beforeAll(() => errorRing.registerRoute(() => "profiles"));

/** The text a rule gives, and the newest record of the ring after it (the sentinel
 *  when the rule recorded nothing). */
function run(rule: (error: unknown) => string, error: unknown) {
  errorRing.record("sentinel");
  const text = rule(error);
  const { code, httpStatus, route } = errorRing.recentErrors().at(-1)!;
  return { text, newest: code === "sentinel" ? null : { code, httpStatus, route } };
}

const recorded = (code: string, httpStatus?: number) => ({ code, httpStatus, route: "profiles" });

describe("error text", () => {
  const label100 = "Ö".repeat(30) + "x".repeat(70);
  it.each<[string, unknown, string | RegExp, ReturnType<typeof recorded> | null]>([
    ["a sentence the screen wrote", new UserFacingError("Pick a folder first."), "Pick a folder first.", null],
    ["a restricted inventory read", new InventoryReadError(api(403, "team.forbidden")), "Access restricted for this workspace.", null],
    ["another failed inventory read", new InventoryReadError(api(500, "internal")), "Profile list unavailable. Try again.", null],
    ["storage.full with its folder", api(507, "storage.full", { path: "/data" }),
      "The data folder /data is full. Free some space and try again.", recorded("storage.full", 507)],
    ["storage.full without details", api(507, "storage.full"),
      "The data folder (path not reported) is full. Free some space and try again.", recorded("storage.full", 507)],
    ["storage.full with an empty folder", api(507, "storage.full", { path: "" }), /^The data folder \(path not reported\) is full/, recorded("storage.full", 507)],
    ["storage.readonly with its folder", api(500, "storage.readonly", { path: "/data" }), /^Vorn cannot write to the data folder \/data\b/, recorded("storage.readonly", 500)],
    ["storage.readonly without details", api(500, "storage.readonly"), /^Vorn cannot write to the data folder \(path not reported\)/, recorded("storage.readonly", 500)],
    ["profile.name_taken in another letter case", api(409, "profile.name_taken", { existing: "Shop", name: "shop" }),
      "“Shop” already exists (names ignore case). Choose another name.", recorded("profile.name_taken", 409)],
    ["profile.name_taken by a trashed profile", api(409, "profile.name_taken", { trashed: true, existing: "Shop", name: "shop" }),
      "A profile with this name is in the trash. Restore or delete it first.", recorded("profile.name_taken", 409)],
    ["profile.name_taken with the same name", api(409, "profile.name_taken", { existing: "Shop", name: "Shop" }),
      "A profile with that name already exists.", recorded("profile.name_taken", 409)],
    ["profile.name_taken without details", api(409, "profile.name_taken"), "A profile with that name already exists.", recorded("profile.name_taken", 409)],
    ["launch.failed by a signal", api(500, "launch.failed", { signal: "SIGSEGV" }), "The browser crashed while starting. Try again.", recorded("launch.failed", 500)],
    ["launch.failed by a signal in small letters", api(500, "launch.failed", { signal: "sigsegv" }), "The browser could not be launched.", recorded("launch.failed", 500)],
    ["launch.failed with a signal name too long", api(500, "launch.failed", { signal: "SIGABCDEFGHIJKLM" }), "The browser could not be launched.", recorded("launch.failed", 500)],
    ["launch.failed with an exit code", api(500, "launch.failed", { exit_code: 1 }), "The browser closed while starting. Try again.", recorded("launch.failed", 500)],
    ["launch.failed with a fractional exit code", api(500, "launch.failed", { exit_code: 1.5 }), "The browser could not be launched.", recorded("launch.failed", 500)],
    ["launch.failed without details", api(500, "launch.failed"), "The browser could not be launched.", recorded("launch.failed", 500)],
    ["cookies.invalid with a message", api(400, "cookies.invalid", null, "line 3: no domain"),
      "Invalid cookie file. Use a Cookie-Editor JSON or Netscape cookies.txt export.", recorded("cookies.invalid", 400)],
    ["cookies.invalid without one", api(400, "cookies.invalid"), "The cookies aren't valid.", recorded("cookies.invalid", 400)],
    ["sync.lease_held on a PC without a name", api(409, "sync.lease_held", { held: true }), "In use only on another PC.", recorded("sync.lease_held", 409)],
    ["sync.lease_held with a blank name", api(409, "sync.lease_held", { held: true, device_label: "   " }), "In use only on another PC.", recorded("sync.lease_held", 409)],
    ["sync.lease_held on a named PC", api(409, "sync.lease_held", { held: true, device_label: "  Office  " }), "In use only on Office.", recorded("sync.lease_held", 409)],
    ["sync.lease_held with a 100-character name", api(409, "sync.lease_held", { held: true, device_label: label100 }),
      `In use only on ${label100.slice(0, 80)}.`, recorded("sync.lease_held", 409)],
    ["sync.lease_held not held", api(409, "sync.lease_held", { held: "yes" }), "Wait for the current sync to finish.", recorded("sync.lease_held", 409)],
    ["sync.conflict of a changed generation", api(409, "sync.conflict", { reason: "sync.generation_changed" }), "Sync just changed. Try again.", recorded("sync.conflict", 409)],
    ["sync.locked by another vault key", api(423, "sync.locked", { reason: "sync.vault_key_mismatch" }), en["sync.block.vault_mismatch"], recorded("sync.locked", 423)],
    ["sync.quota_exceeded with a reference", api(413, "sync.quota_exceeded", { correlation_id: "q-7" }),
      `${en["sync.error.quota_exceeded"]} Quote q-7 if you contact support.`, recorded("sync.quota_exceeded", 413)],
    ["sync.profile_deleted with a reference it does not quote", api(410, "sync.profile_deleted", { correlation_id: "q-7" }),
      en["sync.error.profile_deleted"], recorded("sync.profile_deleted", 410)],
    ["team.forbidden with a reference", api(403, "team.forbidden", { correlation_id: "req_42" }),
      "You can't make this change. Quote req_42 if you contact support.", recorded("team.forbidden", 403)],
    ["team.forbidden with a reference of a space", api(403, "team.forbidden", { correlation_id: "a b" }), "You can't make this change.", recorded("team.forbidden", 403)],
    ["team.forbidden with a reference too long", api(403, "team.forbidden", { correlation_id: "r".repeat(129) }), "You can't make this change.", recorded("team.forbidden", 403)],
    ["team.forbidden with a 128-character reference", api(403, "team.forbidden", { correlation_id: "r".repeat(128) }),
      `You can't make this change. Quote ${"r".repeat(128)} if you contact support.`, recorded("team.forbidden", 403)],
    ["an unknown team-family code", api(400, "invite.weird"), "The change did not go through. Reload the team and try again.", recorded("invite.weird", 400)],
    ["an unknown sync code", api(500, "sync.weird"), "Something went wrong in Vorn. Try again.", recorded("sync.weird", 500)],
    ["a sync recovery code", api(400, "sync.recovery_outdated"), en["sync.recover.error.outdated"], recorded("sync.recovery_outdated", 400)],
    ["an account-service code", api(429, "auth.rate_limited"), "Too many attempts. Wait a few minutes and try again.", recorded("auth.rate_limited", 429)],
    ["a gateway failure", api(503), "Vorn's background service isn't responding. Try again in a moment.", recorded("http_503", 503)],
    ["a server failure", api(500), "Something went wrong. Try again.", recorded("http_500", 500)],
    ["a transient daemon failure", apiErrorFromEnvelope(500, "socket hang up"), "Vorn could not be reached. Check your connection and try again.", recorded("http_500", 500)],
    ["a host error of status 0", host("x.unknown", 0), "Vorn could not be reached. Check your connection and try again.", recorded("x.unknown", 0)],
    ["a command this build does not offer", host("command.unavailable", 0), "Something went wrong. Try again.", recorded("command.unavailable", 0)],
    ["a host team error with a reference", host("ownership.conflict", 409, { correlation_id: "id1" }),
      `${en["team.error.ownership_conflict"]} Quote id1 if you contact support.`, recorded("ownership.conflict", 409)],
    ["a host sync error of status 0", host("sync.weird", 0), "Something went wrong in Vorn. Try again.", recorded("sync.weird", 0)],
    ["a host error of the tables", host("storage.full", 500, { path: "/mnt/v" }), "The data folder /mnt/v is full. Free some space and try again.", recorded("storage.full", 500)],
    ["a host error of no table, timed out", host("daemon.busy", 500, null, "the daemon timed out"), "This is taking longer than usual. Try again.", recorded("daemon.busy", 500)],
    ["an error that mentions a timeout", new Error("request timeout"), "This is taking longer than usual. Try again.", null],
    ["an error that mentions timeouts", new Error("timeouts"), "Something went wrong. Try again.", null],
    ["the daemon's request timed out", new Error("api_request failed: daemon request timed out"), "This is taking longer than usual. Try again.", null],
    ["the daemon unreachable", new Error("api_request failed: cannot connect to the daemon"), "Vorn's background service isn't responding. Try again in a moment.", null],
    ["a fetch that could not be sent", new TypeError("daemon not connected"), "Vorn's background service isn't responding. Try again in a moment.", null],
    ["a bare text", `timeout after ${HEX64}`, "This is taking longer than usual. Try again.", null],
    ["nothing", undefined, "Something went wrong. Try again.", null],
    ["a number", 42, "Something went wrong. Try again.", null],
    ["an object without a code", { message: "boom", status: 0 }, "Something went wrong. Try again.", null],
    ["an object without a prototype", Object.create(null), "Something went wrong. Try again.", null],
  ])("%s", (_name, error, text, newest) => {
    const result = run(errorText, error);
    if (typeof text === "string") expect(result.text).toBe(text);
    else expect(result.text).toMatch(text);
    expect(result.newest).toEqual(newest);
  });

  it("reads the desktop-only rejection of the bridge outside the host", async () => {
    const rejection = await invoke("cloud_me").catch((error: unknown) => error);
    expect(errorText(rejection)).toBe("Available in the desktop app.");
  });
});

describe("the code tables", () => {
  // Every code reads its catalog text, so a code or key misspelt on either side shows.
  const API_CODES = [
    "validation_failed", "unauthorized", "not_found", "profile.not_found", "profile.name_taken", "profile.ambiguous_name",
    "profile.already_running", "profile.not_running", "profile.running", "profile.folder_in_use", "profile.folder_denied",
    "profile.trashed", "profile.not_trashed", "proxy.not_found", "proxy.in_use", "proxy.change_ip_failed",
    "proxy.change_ip_refused", "proxy.unreachable", "browser.not_found", "browser.not_installed", "browser.in_use",
    "browser.is_default", "browser.install_failed", "browser.store_unavailable", "browser.download_interrupted",
    "browser.checksum_mismatch", "job.not_found", "identity.generation_failed", "identity.platform_unavailable",
    "identity.change_pending", "launch.failed", "launch.timeout", "launch.sandbox_unavailable", "launch.engine_too_old",
    "launch.engine_capability_missing", "launch.persona_too_large", "launch.option_unsupported", "launch.persona_rejected",
    "cookies.invalid", "cookies.cdp_failed", "cookies.empty", "cookies.too_large", "extension.not_found",
    "extension.invalid", "extension.in_use", "extension.exists", "storage.full", "storage.readonly", "storage.io", "internal",
  ];
  it("gives each of the 50 daemon codes its \"api.\" text", () => {
    expect(new Set(API_CODES).size).toBe(50);
    for (const code of API_CODES) {
      const key = `api.${code}`;
      expect(en[key], key).toBeDefined();
      expect(errorText(api(400, code, { path: "/d" })), code).toBe(en[key].replace("{path}", "/d"));
    }
  });

  it("gives the 11 codes with their own key their texts", () => {
    const own: Array<[string, string]> = [
      ["profile.authority_unknown", "This profile needs review first. Choose Keep on this computer."],
      ["profile.start_unavailable", "This profile can't start right now. Try again in a moment."],
      ["profile.claimed", "This profile is in use on another computer."],
      ["folder.conflict", "The folder or profile changed. Refresh and review it before trying again."],
      ["device.key_conflict", "Vorn can't register this computer. Contact support."],
      ["device.kx_conflict", "This computer's keys differ from your account's. Sign in through the Vorn app on this computer, or use your sync recovery code."],
      ["workspace.suspended", "This account is suspended. Contact support."],
      ["auth.native.unauthorized", "Sign in again to do this."],
      ["rate_limited", "Too many attempts. Wait a few minutes and try again."],
      ["network", "Vorn could not be reached. Check your connection and try again."],
      ["conflict", "Something changed in the meantime. Try again."],
    ];
    for (const [code, text] of own) expect(errorText(api(409, code)), code).toBe(text);
  });

  it("gives the 30 sync codes and the 8 team codes their keys' texts", () => {
    const keys: Array<[string, string]> = [
      ["sync.pending_key", "sync.error.profile_access"], ["sync.mapping_missing", "sync.error.mapping_missing"],
      ["sync.locked", "sync.block.locked"], ["sync.vault_unavailable", "sync.error.vault_unavailable"],
      ["sync.quota_exceeded", "sync.error.quota_exceeded"], ["sync.object_too_large", "sync.error.object_too_large"],
      ["sync.invalid_bundle", "sync.error.invalid_bundle"], ["sync.bundle_unsupported", "sync.error.bundle_unsupported"],
      ["sync.checksum_mismatch", "api.internal"], ["sync.upload_incomplete", "cloud.network"],
      ["sync.upload_expired", "cloud.unknown_bare"], ["sync.transfer_expired", "sync.transfers.cannot_accept"],
      ["sync.conflict", "cloud.unknown_bare"], ["sync.key_version", "sync.block.pending_key"],
      ["sync.key_change_pending", "sync.block.key_change_pending"], ["sync.unsupported_cookie", "api.internal"],
      ["sync.cookies_unreadable", "sync.error.cookies_unreadable"], ["sync.cookies_held", "sync.error.cookies_held"],
      ["sync.cookies_dropped", "sync.error.cookies_dropped"], ["sync.replace_not_allowed", "sync.error.replace_not_allowed"],
      ["sync.lease_held", "sync.block.operation_running"], ["sync.lease_lost", "cloud.unknown_bare"],
      ["sync.profile_deleted", "sync.error.profile_deleted"], ["sync.store_unavailable", "cloud.network"],
      ["sync.transfer_conflict", "cloud.unknown_bare"], ["sync.idempotency_conflict", "cloud.unknown_bare"],
      ["sync.claim_required", "cloud.unknown_bare"], ["sync.envelope_unconfirmed", "sync.block.pending_key"],
      ["sync.resource_limit", "sync.error.resource_limit"], ["sync.invalid_response", "api.internal"],
      ["team.forbidden", "team.error.forbidden"], ["team.member_exists", "team.error.member_exists"],
      ["invite.invalid", "team.error.invite_invalid"], ["invite.expired", "team.error.invite_expired"],
      ["invite.email_mismatch", "team.error.invite_email_mismatch"], ["invite.pending", "team.error.invite_pending"],
      ["ownership.conflict", "team.error.ownership_conflict"], ["ownership.invalid", "team.error.ownership_invalid"],
    ];
    expect(new Set(keys.map(([code]) => code)).size).toBe(38);
    for (const [code, key] of keys) {
      expect(en[key], key).toBeDefined();
      expect(errorText(api(409, code)), code).toBe(en[key]);
      expect(errorText(host(code, 409)), `${code} from the host`).toBe(en[key]);
    }
  });
});

describe("trash error text", () => {
  it.each<[string, unknown, string, ReturnType<typeof recorded> | null]>([
    ["held on another computer", api(409, "sync.lease_held", { held: true }), "This profile is kept on another computer.", recorded("sync.lease_held", 409)],
    ["in use on another computer", api(409, "sync.lease_held"), "This profile is in use on another computer.", recorded("sync.lease_held", 409)],
    ["changed on another computer", api(409, "sync.conflict", { reason: "sync.generation_changed" }),
      "This profile changed on another computer. Wait for it to sync, then try again.", recorded("sync.conflict", 409)],
    ["a transfer under way", api(409, "sync.transfer_conflict"), "Wait for the current sync to finish.", recorded("sync.transfer_conflict", 409)],
    ["sync locked by another vault key", api(423, "sync.locked", { reason: "sync.vault_key_mismatch" }), en["sync.block.vault_mismatch"], recorded("sync.locked", 423)],
    ["sync locked", api(423, "sync.locked"), "Sync is locked on this computer. Sign out and back in to unlock it.", recorded("sync.locked", 423)],
    ["sync access pending", api(409, "sync.pending_key"), "Confirm or recover this computer's sync access first.", recorded("sync.pending_key", 409)],
    ["a running profile", api(409, "profile.running"), "Stop the profile before changing it.", recorded("profile.running", 409)],
    ["offline, from the host", host("sync.store_unavailable", 0), "Connect to the internet to move a Cloud profile to Trash.", recorded("sync.store_unavailable", 0)],
    ["a code outside them", api(404, "profile.not_found"), "That profile no longer exists. The list has been refreshed.", recorded("profile.not_found", 404)],
    ["no code at all", new Error("api_request failed: cannot connect to the daemon"), "Vorn's background service isn't responding. Try again in a moment.", null],
  ])("%s", (_name, error, text, newest) => {
    expect(run(trashErrorText, error)).toEqual({ text, newest });
  });
});

describe("account error text", () => {
  afterEach(() => vi.restoreAllMocks());

  it.each<[string, unknown, string, ReturnType<typeof recorded> | null]>([
    ["a weak password with suggestions", host("auth.weak_password", 400, { suggestions: [7, "", "Add another word or two."] }),
      "This password is too easy to guess. Add another word or two.", recorded("auth.weak_password", 400)],
    ["a weak password without suggestions", host("auth.weak_password", 400, { suggestions: [] }),
      "This password is too easy to guess. Choose a longer one.", recorded("auth.weak_password", 400)],
    ["wrong credentials", host("auth.invalid_credentials", 401), "Email or password is incorrect.", recorded("auth.invalid_credentials", 401)],
    ["an ended session", host("auth.refresh_invalid", 401), "Your session ended. Sign in again.", recorded("auth.refresh_invalid", 401)],
    ["a recovery file out of date", host("sync.recovery_outdated", 400), en["sync.recover.error.outdated"], recorded("sync.recovery_outdated", 400)],
    ["no connection", host("http.failed", 0), "Vorn could not be reached. Check your connection and try again.", recorded("http.failed", 0)],
  ])("%s", (_name, error, text, newest) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(run(accountErrorText, error)).toEqual({ text, newest });
    expect(warn).not.toHaveBeenCalled();
  });

  it("warns of an unmapped code, its secrets redacted, and says so plainly", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(run(accountErrorText, host("auth.weird", 418, null, `teapot ${HEX64}`))).toEqual({
      text: "Vorn couldn't do that right now. Try again in a minute.",
      newest: recorded("auth.weird", 418),
    });
    expect(warn.mock.calls).toEqual([["[cloud] unmapped failure auth.weird (HTTP 418): teapot <redacted>"]]);
  });

  it("reads the desktop-only rejection of the bridge outside the host", async () => {
    const rejection = await invoke("cloud_me").catch((error: unknown) => error);
    expect(accountErrorText(rejection)).toBe("Available in the desktop app.");
  });
});

describe("load-error texts", () => {
  const SERVICE = "Vorn's background service isn't running. Try again in a moment.";
  const NETWORK = "No connection. Check your internet and try again.";
  const SERVER = "Vorn's servers had a problem. Try again in a moment.";
  const OTHER = "Try again. If it keeps happening, copy the diagnostics.";
  const daemonDown = new Error("api_request failed: cannot connect to the daemon");
  it.each<[string, Parameters<typeof loadErrorTexts>, { title: string; body: string }]>([
    ["a transient inventory read", ["proxies", new InventoryReadError(daemonDown)], { title: "Couldn't load proxies", body: SERVICE }],
    ["another inventory read", ["profiles", new InventoryReadError(api(500, "internal"))], { title: "Couldn't load profiles", body: OTHER }],
    ["no connection", ["team", apiErrorFromEnvelope(0, null)], { title: "Couldn't load your team", body: NETWORK }],
    ["the account service unreachable", ["sync_status", api(500, "cloud.network")], { title: "Couldn't load sync status", body: NETWORK }],
    ["a gateway failure", ["trash", api(502)], { title: "Couldn't load the trash", body: SERVICE }],
    ["a daemon's own 503", ["extensions", api(503, "storage.busy")], { title: "Couldn't load extensions", body: SERVICE }],
    ["a server failure", ["browser_versions", api(500)], { title: "Couldn't load browser versions", body: SERVER }],
    ["a missing item", ["workspace", api(404)], { title: "Couldn't load this workspace", body: OTHER }],
    ["a transient failure", ["sync_access", daemonDown], { title: "Couldn't load sync access", body: SERVICE }],
    ["the service's text as reason", ["sync_conflicts", en["api.network"]], { title: "Couldn't load sync conflicts", body: SERVICE }],
    ["the network's text as reason", ["sync_profiles", en["cloud.network"]], { title: "Couldn't load synced profiles", body: NETWORK }],
    ["the unknown text as reason", ["sync_transfers", en["api.unknown"]], { title: "Couldn't load profile transfers", body: OTHER }],
    ["the default reason", ["profiles", "Try again in a moment."], { title: "Couldn't load profiles", body: OTHER }],
    ["the caller's own reason", ["profiles", "The folder list is being rebuilt."], { title: "Couldn't load profiles", body: "The folder list is being rebuilt." }],
    ["a title of the caller's", [undefined, undefined, "Couldn't load your team."], { title: "Couldn't load your team", body: OTHER }],
    ["neither", [undefined, undefined], { title: "Couldn't load this", body: OTHER }],
  ])("%s", (_name, args, texts) => {
    expect(loadErrorTexts(...args)).toEqual(texts);
  });
});
