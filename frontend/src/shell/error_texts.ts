// What the page says about a failure. Screens never show a raw message of the daemon
// or the host: each rule here picks a catalog sentence by the error's code, its
// details and a few patterns of its message, and records the code for diagnostics.

import { t } from "../i18n/translate";
import { InventoryReadError, isApiError, isTransient, redact, UserFacingError } from "./api_error";
import { errorRing } from "./error_ring";
import { isHostCommandError } from "./host_bridge";

/** Codes whose text is "api." + code. */
const API_CODES = new Set([
  "validation_failed", "unauthorized", "not_found",
  "profile.not_found", "profile.name_taken", "profile.ambiguous_name", "profile.already_running",
  "profile.not_running", "profile.running", "profile.folder_in_use", "profile.folder_denied",
  "profile.trashed", "profile.not_trashed",
  "proxy.not_found", "proxy.in_use", "proxy.change_ip_failed", "proxy.change_ip_refused", "proxy.unreachable",
  "browser.not_found", "browser.not_installed", "browser.in_use", "browser.is_default", "browser.install_failed",
  "browser.store_unavailable", "browser.download_interrupted", "browser.checksum_mismatch",
  "job.not_found",
  "identity.generation_failed", "identity.platform_unavailable", "identity.change_pending",
  "launch.failed", "launch.timeout", "launch.sandbox_unavailable", "launch.engine_too_old",
  "launch.engine_capability_missing", "launch.persona_too_large", "launch.option_unsupported",
  "launch.persona_rejected",
  "cookies.invalid", "cookies.cdp_failed", "cookies.empty", "cookies.too_large",
  "extension.not_found", "extension.invalid", "extension.in_use", "extension.exists",
  "storage.full", "storage.readonly", "storage.io",
  "internal",
]);

/** Codes with a key of their own. */
const OWN_KEYS = new Map([
  ["profile.authority_unknown", "api.profile.authority_unknown"],
  ["profile.start_unavailable", "api.profile.start_unavailable"],
  ["profile.claimed", "api.profile.claimed"],
  ["folder.conflict", "folders.error.conflict"],
  ["device.key_conflict", "api.device.key_conflict"],
  ["device.kx_conflict", "api.device.kx_conflict"],
  // The catalog holds the suspended account's sentence once, under the sign-in's key.
  ["workspace.suspended", "cloud.auth.account_suspended"],
  ["auth.native.unauthorized", "api.auth.native.unauthorized"],
  ["rate_limited", "cloud.auth.rate_limited"],
  ["network", "cloud.network"],
  ["conflict", "api.conflict"],
]);

const SYNC_KEYS = new Map([
  ["sync.pending_key", "sync.error.profile_access"],
  ["sync.mapping_missing", "sync.error.mapping_missing"],
  ["sync.locked", "sync.block.locked"],
  ["sync.vault_unavailable", "sync.error.vault_unavailable"],
  ["sync.quota_exceeded", "sync.error.quota_exceeded"],
  ["sync.object_too_large", "sync.error.object_too_large"],
  ["sync.invalid_bundle", "sync.error.invalid_bundle"],
  ["sync.bundle_unsupported", "sync.error.bundle_unsupported"],
  ["sync.checksum_mismatch", "api.internal"],
  ["sync.upload_incomplete", "cloud.network"],
  ["sync.upload_expired", "cloud.unknown_bare"],
  ["sync.transfer_expired", "sync.transfers.cannot_accept"],
  ["sync.conflict", "cloud.unknown_bare"],
  ["sync.key_version", "sync.block.pending_key"],
  ["sync.key_change_pending", "sync.block.key_change_pending"],
  ["sync.unsupported_cookie", "api.internal"],
  ["sync.cookies_unreadable", "sync.error.cookies_unreadable"],
  ["sync.cookies_held", "sync.error.cookies_held"],
  ["sync.cookies_dropped", "sync.error.cookies_dropped"],
  ["sync.replace_not_allowed", "sync.error.replace_not_allowed"],
  ["sync.lease_held", "sync.block.operation_running"],
  ["sync.lease_lost", "cloud.unknown_bare"],
  ["sync.profile_deleted", "sync.error.profile_deleted"],
  ["sync.store_unavailable", "cloud.network"],
  ["sync.transfer_conflict", "cloud.unknown_bare"],
  ["sync.idempotency_conflict", "cloud.unknown_bare"],
  ["sync.claim_required", "cloud.unknown_bare"],
  ["sync.envelope_unconfirmed", "sync.block.pending_key"],
  ["sync.resource_limit", "sync.error.resource_limit"],
  ["sync.invalid_response", "api.internal"],
]);

/** Sync failures worth a support contact: they quote the reference when there is one. */
const SYNC_REFERENCED = new Set(["sync.quota_exceeded", "sync.object_too_large", "sync.resource_limit"]);

const TEAM_KEYS = new Map([
  ["team.forbidden", "team.error.forbidden"],
  ["team.member_exists", "team.error.member_exists"],
  ["invite.invalid", "team.error.invite_invalid"],
  ["invite.expired", "team.error.invite_expired"],
  ["invite.email_mismatch", "team.error.invite_email_mismatch"],
  ["invite.pending", "team.error.invite_pending"],
  ["ownership.conflict", "team.error.ownership_conflict"],
  ["ownership.invalid", "team.error.ownership_invalid"],
]);

/** Account-service codes whose text is "cloud." + code. */
const ACCOUNT_CODES = new Set([
  "auth.invalid_credentials", "auth.totp_required", "auth.totp_invalid", "auth.email_unverified",
  "auth.rate_limited", "auth.turnstile_failed", "auth.email_taken", "auth.weak_password", "auth.code_invalid",
  "auth.refresh_invalid", "auth.totp_state", "auth.account_suspended",
  "device.unknown", "device.kx_conflict",
  "validation_failed", "unauthorized", "not_found", "network", "invalid_response", "host_unavailable",
]);

const RECOVERY_KEYS = new Map([
  ["sync.recovery_outdated", "sync.recover.error.outdated"],
  ["sync.recovery_same_file", "sync.recover.error.same_file"],
  ["sync.recovery_not_a_file", "sync.recover.error.not_a_file"],
  ["sync.native_recovery_failed", "sync.recover.error.other"],
]);

const STORAGE_CODES = new Set(["storage.full", "storage.readonly", "storage.io"]);
const GATEWAY_CODES = new Set(["http_502", "http_503", "http_504"]);
const REFERENCE = /^[A-Za-z0-9_-]{1,128}$/;
const SIGNAL = /^SIG[A-Z0-9]{1,12}$/;
const TIMEOUT = /\b(?:timed out|timeout)\b/i;
const DEVICE_LABEL_MAX = 80;
/** The bridge's refusal of a host command in a plain browser. */
const OUTSIDE_HOST = /is only available inside the desktop app$/;

type Details = Readonly<Record<string, unknown>>;

interface Coded {
  code: string;
  status?: number;
  message: string;
  details: Details;
}

const isRecord = (value: unknown): value is Details =>
  typeof value === "object" && value !== null && !Array.isArray(value);

const nonEmptyText = (value: unknown): value is string => typeof value === "string" && value.trim() !== "";

function codedOf(error: unknown): Coded | undefined {
  if (!isRecord(error) || typeof error.code !== "string") return undefined;
  return {
    code: error.code,
    status: typeof error.status === "number" ? error.status : undefined,
    message: typeof error.message === "string" ? error.message : "",
    details: isRecord(error.details) ? error.details : {},
  };
}

function reference(details: Details): string | undefined {
  const id = details.correlation_id;
  return typeof id === "string" && REFERENCE.test(id) ? id : undefined;
}

const isTeamFamily = (code: string) => /^(?:team|invite|ownership)\./.test(code);
const isSyncCode = (code: string) => code.startsWith("sync.");

function teamMessage({ code, details }: Coded): string | undefined {
  const key = TEAM_KEYS.get(code);
  if (!key) return undefined;
  const ref = reference(details);
  return ref ? t("team.error.with_reference", { message: t(key), reference: ref }) : t(key);
}

function deviceLabel(details: Details): string {
  const label = typeof details.device_label === "string" ? details.device_label.trim() : "";
  // Cut by code points so a label never ends in half a character.
  return label === "" ? t("sync.held.other_pc") : [...label].slice(0, DEVICE_LABEL_MAX).join("");
}

function syncMessage({ code, details }: Coded): string | undefined {
  if (code === "sync.conflict" && details.reason === "sync.generation_changed") return t("sync.error.generation_changed");
  if (code === "sync.lease_held" && details.held === true) return t("sync.held", { device: deviceLabel(details) });
  if (code === "sync.locked" && details.reason === "sync.vault_key_mismatch") return t("sync.block.vault_mismatch");
  const key = SYNC_KEYS.get(code);
  if (!key) return undefined;
  const ref = SYNC_REFERENCED.has(code) ? reference(details) : undefined;
  return ref ? t("sync.error.with_reference", { message: t(key), reference: ref }) : t(key);
}

/** The text of a code of the tables, storage texts with their folder filled in. */
function tableText({ code, details }: Coded): string | undefined {
  if (API_CODES.has(code)) {
    if (!STORAGE_CODES.has(code)) return t(`api.${code}`);
    const path = nonEmptyText(details.path) ? details.path : t("api.storage.unknown_path");
    return t(`api.${code}`, { path });
  }
  const own = OWN_KEYS.get(code) ?? RECOVERY_KEYS.get(code);
  if (own) return t(own);
  return ACCOUNT_CODES.has(code) ? t(`cloud.${code}`) : undefined;
}

function nameTakenText(details: Details): string {
  if (details.trashed === true) return t("api.profile.name_in_trash");
  const { existing, name } = details;
  if (typeof existing === "string" && typeof name === "string" && existing !== name) {
    return t("api.profile.name_taken_case", { existing });
  }
  return t("api.profile.name_taken");
}

function launchFailedText(details: Details): string {
  if (typeof details.signal === "string" && SIGNAL.test(details.signal)) return t("api.launch.failed_signal");
  if (Number.isSafeInteger(details.exit_code)) return t("api.launch.failed_exit");
  return t("api.launch.failed");
}

function apiErrorText(error: Coded, transient: boolean): string {
  const { code, message, details } = error;
  const composite = teamMessage(error) ?? syncMessage(error);
  if (composite !== undefined) return composite;
  // An envelope without a message carries its code as the message.
  if (code === "cookies.invalid" && message.trim() !== "" && message !== code) return t("api.cookies.invalid.detail");
  if (code === "profile.name_taken") return nameTakenText(details);
  if (code === "launch.failed") return launchFailedText(details);
  const text = tableText(error);
  if (text !== undefined) return text;
  if (isSyncCode(code)) return t("api.internal");
  if (isTeamFamily(code)) return t("team.error.safe_unknown");
  if (GATEWAY_CODES.has(code)) return t("api.network");
  return t(transient ? "cloud.network" : "api.unknown");
}

function hostErrorText(error: Coded): string | undefined {
  const composite = teamMessage(error) ?? syncMessage(error);
  if (composite !== undefined) return composite;
  if (isTeamFamily(error.code)) return t("team.error.safe_unknown");
  if (isSyncCode(error.code)) return t("api.internal");
  // A command this build does not offer is no network failure.
  if (error.code === "command.unavailable") return t("api.unknown");
  if (error.status === 0) return t("cloud.network");
  return tableText(error);
}

function messageText(error: unknown): string {
  const message = redact(error);
  if (OUTSIDE_HOST.test(message)) return t("cloud.host_unavailable");
  if (TIMEOUT.test(message)) return t("api.slow");
  return t(isTransient(error) ? "api.network" : "api.unknown");
}

function textOf(error: unknown): string {
  if (error instanceof UserFacingError) return error.message;
  if (error instanceof InventoryReadError) return t(error.restricted ? "inventory.restricted" : "inventory.unavailable");
  if (isApiError(error)) {
    errorRing.record(error.code, error.status);
    return apiErrorText(codedOf(error)!, isTransient(error));
  }
  if (isHostCommandError(error)) {
    errorRing.record(error.code, error.status);
    const text = hostErrorText(codedOf(error)!);
    if (text !== undefined) return text;
  }
  return messageText(error);
}

/** The sentence a screen shows for any failure; never raises. */
export function errorText(error: unknown): string {
  try {
    return textOf(error);
  } catch {
    // A value that cannot even be turned into text (an object without a prototype).
    return t("api.unknown");
  }
}

function trashText({ code, details }: Coded): string | undefined {
  switch (code) {
    case "sync.lease_held": return t(details.held === true ? "sync.trash.held" : "sync.trash.in_use");
    case "sync.conflict": return t("sync.trash.changed");
    case "sync.transfer_conflict": return t("sync.block.operation_running");
    case "sync.locked": return t(details.reason === "sync.vault_key_mismatch" ? "sync.block.vault_mismatch" : "sync.block.locked");
    case "sync.pending_key": return t("sync.block.pending_key");
    case "profile.running": return t("api.profile.running");
    case "sync.store_unavailable": return t("sync.trash.offline");
    default: return undefined;
  }
}

/** The sentence for a failed move to the trash: what the trash makes of a few
 *  codes, else the error text. */
export function trashErrorText(error: unknown): string {
  const coded = isApiError(error) || isHostCommandError(error) ? codedOf(error) : undefined;
  const text = coded && trashText(coded);
  if (text === undefined) return errorText(error);
  errorRing.record(coded!.code, coded!.status);
  return text;
}

/** The sentence of a bare failure code, as a bulk reply names one per item (for the
 *  trash, the trash's own reading first), when the tables have one. */
export function codeText(code: string, forTrash = false): string | undefined {
  const coded: Coded = { code, message: "", details: {} };
  return (forTrash ? trashText(coded) : undefined) ?? teamMessage(coded) ?? syncMessage(coded) ?? tableText(coded);
}

function weakPasswordHint(details: Details): string | undefined {
  const suggestions = Array.isArray(details.suggestions) ? (details.suggestions as unknown[]) : [];
  return suggestions.find(nonEmptyText);
}

function accountText(error: unknown): string {
  const coded = codedOf(error);
  if (coded) errorRing.record(coded.code, coded.status);
  const code = coded?.code;
  if (code !== undefined && ACCOUNT_CODES.has(code)) {
    const hint = code === "auth.weak_password" ? weakPasswordHint(coded!.details) : undefined;
    return hint ? t("cloud.auth.weak_password.hint", { hint }) : t(`cloud.${code}`);
  }
  const recovery = code !== undefined ? RECOVERY_KEYS.get(code) : undefined;
  if (recovery) return t(recovery);
  const status = (error as { status?: unknown } | null)?.status;
  if (status === 0) return t("cloud.network");
  const message = redact(error);
  if (OUTSIDE_HOST.test(message)) return t("cloud.host_unavailable");
  // The console forwarding carries this to the host log.
  console.warn(`[cloud] unmapped failure ${code ?? "none"} (HTTP ${typeof status === "number" ? status : "none"}): ${message}`);
  return t("cloud.unknown");
}

/** The sentence for a failure of an account command (sign-in, account, workspaces);
 *  never raises. */
export function accountErrorText(error: unknown): string {
  try {
    return accountText(error);
  } catch {
    return t("cloud.unknown");
  }
}

/** What a load-error panel can name as the thing that failed to load. */
export const LOAD_WHAT = [
  "profiles", "proxies", "extensions", "trash", "browser_versions", "sync_access", "sync_conflicts",
  "sync_profiles", "sync_transfers", "sync_status", "team", "workspace",
] as const;
export type LoadWhat = (typeof LOAD_WHAT)[number];

const BODIES = {
  service: "error.body.service",
  network: "error.body.network",
  server: "error.body.server",
  other: "error.body.other",
} as const;
type BodyKind = keyof typeof BODIES;

function kindOfError(error: unknown): BodyKind {
  if (error instanceof InventoryReadError) return error.transient ? "service" : "other";
  if (isApiError(error)) {
    if (error.status === 0 || error.code === "cloud.network") return "network";
    if (GATEWAY_CODES.has(error.code) || error.status === 503) return "service";
    return error.status >= 500 ? "server" : "other";
  }
  return isTransient(error) ? "service" : "other";
}

/** A reason that is one of the error texts reads as that text's kind; any other
 *  is the body as written. */
function bodyOfReason(reason: string): string {
  if (reason === t("api.network")) return t(BODIES.service);
  if (reason === t("cloud.network")) return t(BODIES.network);
  const other = ["api.unknown", "api.slow", "inventory.unavailable", "error.load.reason_default"];
  return other.some((key) => reason === t(key)) ? t(BODIES.other) : reason;
}

function loadBody(errorOrReason: unknown): string {
  if (typeof errorOrReason === "string") return errorOrReason === "" ? t(BODIES.other) : bodyOfReason(errorOrReason);
  if (errorOrReason === undefined || errorOrReason === null) return t(BODIES.other);
  try {
    return t(BODIES[kindOfError(errorOrReason)]);
  } catch {
    return t(BODIES.other);
  }
}

/** The load-error panel's title and body. The title names `what`, else is the
 *  caller's own title without its final full stop; the body comes from the error's
 *  kind, or from the caller's reason text (a known error text maps to its kind, any
 *  other is shown as written). */
export function loadErrorTexts(
  what: LoadWhat | undefined,
  errorOrReason: unknown,
  title?: string,
): { title: string; body: string } {
  const named = what !== undefined && (LOAD_WHAT as readonly string[]).includes(what);
  const heading = named
    ? t("error.load.title", { what: t(`error.what.${what}`) })
    : nonEmptyText(title)
      ? title.replace(/\.$/, "")
      : t("error.load.title", { what: t("error.load.what_default") });
  return { title: heading, body: loadBody(errorOrReason) };
}
