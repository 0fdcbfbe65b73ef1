// Creating profiles in number: what the form hands over, the preview the daemon
// answers (trusted only when every field holds), the bodies of the items, and the
// batches they are sent in. An uncertain batch stops the sending, so no profile is
// ever created twice.

import { isDateTime } from "./folders";
import {
  creationLaunch, creationOverrides, namePattern, splitTags, type CreationLaunch, type CreationOverrides,
} from "./form_rules";
import type { ProfileFormValues } from "./form_values";

export const BATCH_SIZE = 25;
export const COUNT_MAX = 1000;
export const COUNT_OUT_OF_BOUNDS = "bulk count out of bounds";
export const CONTEXT_CHANGED = "Profile creation context changed before dispatch";

/** What the profile form hands to the review. */
export interface CountCreateRequest {
  count: string;
  namePattern: string;
  os: "linux" | "windows";
  localFolderId: string | null;
  tags: string;
  proxyId: string;
  identityMode: "synthetic";
  /** Carried to every created profile. */
  notes: string;
  overrides: CreationOverrides;
  launch: CreationLaunch;
  canvas: "real" | "noise";
}

export function countCreateRequest(values: ProfileFormValues, count: string, windowRatio: unknown): CountCreateRequest {
  return {
    count: count.trim(),
    namePattern: namePattern(values.name),
    os: values.platform === "linux" ? "linux" : "windows",
    localFolderId: values.localFolderId,
    tags: values.tags,
    proxyId: values.proxyId,
    identityMode: "synthetic",
    notes: values.notes.trim(),
    overrides: creationOverrides(values, windowRatio),
    launch: creationLaunch(values),
    canvas: values.canvas,
  };
}

export interface PreviewBody {
  count: number;
  name_pattern: string;
  os: "linux" | "windows";
  local_folder_id: string | null;
  tags: string[];
  proxy_id: string | null;
  identity: { mode: "synthetic" };
}

export function previewBody(request: CountCreateRequest): PreviewBody {
  return {
    count: Number(request.count),
    name_pattern: request.namePattern,
    os: request.os,
    local_folder_id: request.localFolderId,
    tags: splitTags(request.tags),
    proxy_id: request.proxyId || null,
    identity: { mode: request.identityMode },
  };
}

export const ISSUE_CODES = [
  "bulk.name_pattern_invalid", "bulk.duplicate_name", "profile.name_taken", "identity.captured_source_invalid", "auth.rate_limited",
] as const;
export type IssueCode = (typeof ISSUE_CODES)[number];
const ISSUE_FIELDS: ReadonlySet<string> = new Set(["name_pattern", "names", "identity.profile_ref"]);

export interface PreviewIssue {
  code: IssueCode;
  field: string;
  row: number | null;
  message: string;
}

export interface PreviewReply {
  requested: number;
  names: Array<{ row: number; name: string; available: boolean }>;
  local_folder: { local_folder_id: string; name: string; metadata_version: number } | null;
  tags: string[];
  proxy: { proxy_id: string; type: string; last_check: unknown } | null;
  identity: { mode: "synthetic"; profile_ref: null; distinct: "per_profile"; fresh_identities_required: number };
  allowed: boolean;
  errors: PreviewIssue[];
  warnings: PreviewIssue[];
}

type Json = Record<string, unknown>;
const isObject = (value: unknown): value is Json => typeof value === "object" && value !== null && !Array.isArray(value);
const isText = (value: unknown): value is string => typeof value === "string";
const safeInt = (value: unknown): value is number => Number.isSafeInteger(value);
const codePoints = (text: string) => [...text].length;

const UUID = /^(?:urn:uuid:)?([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})$/i;
/** A UUID without its "urn:uuid:" prefix, lower-cased; undefined when it is none. */
export const bareUuid = (value: unknown): string | undefined => (isText(value) ? UUID.exec(value)?.[1]?.toLowerCase() : undefined);
const sameId = (echoed: unknown, sent: string | null) => (sent === null ? echoed === null : bareUuid(echoed) === bareUuid(sent));

const PROXY_TYPES: ReadonlySet<unknown> = new Set(["http", "https", "socks5", "socks4"]);

function validCheck(check: unknown): boolean {
  if (check === null) return true;
  return isObject(check) && typeof check.ok === "boolean" && (check.country === null || isText(check.country))
    && (check.latency_ms === null || safeInt(check.latency_ms)) && isDateTime(check.at);
}

const validIssue = (requested: number) => (issue: unknown): boolean =>
  isObject(issue) && (ISSUE_CODES as readonly unknown[]).includes(issue.code) && ISSUE_FIELDS.has(issue.field as string)
  && (issue.row === null || (safeInt(issue.row) && issue.row >= 1 && issue.row <= requested)) && isText(issue.message);

/** The preview reply, when it answers exactly the body that was sent. */
export function acceptPreview(reply: unknown, sent: PreviewBody): PreviewReply | undefined {
  if (!isObject(reply)) return undefined;
  const { requested, names, local_folder: folder, tags, proxy, identity, allowed, errors, warnings } = reply;
  if (!safeInt(requested) || requested < 1 || requested > COUNT_MAX || requested !== sent.count) return undefined;
  if (!Array.isArray(names) || names.length !== requested) return undefined;
  if (!names.every((entry, i) => isObject(entry) && entry.row === i + 1 && isText(entry.name) && typeof entry.available === "boolean")) return undefined;
  if (folder !== null && !(isObject(folder) && bareUuid(folder.local_folder_id) && isText(folder.name)
    && safeInt(folder.metadata_version) && folder.metadata_version > 0)) return undefined;
  if (!sameId(folder === null ? null : (folder as Json).local_folder_id, sent.local_folder_id)) return undefined;
  if (!Array.isArray(tags) || tags.length !== sent.tags.length || !tags.every((tag, i) => tag === sent.tags[i])) return undefined;
  if (!tags.every((tag) => codePoints(tag) >= 1 && codePoints(tag) <= 40) || new Set(tags).size !== tags.length) return undefined;
  if (proxy !== null && !(isObject(proxy) && bareUuid(proxy.proxy_id) && PROXY_TYPES.has(proxy.type) && validCheck(proxy.last_check))) return undefined;
  if (!sameId(proxy === null ? null : (proxy as Json).proxy_id, sent.proxy_id)) return undefined;
  if (!isObject(identity) || identity.mode !== "synthetic" || identity.mode !== sent.identity.mode || identity.profile_ref !== null
    || identity.distinct !== "per_profile" || identity.fresh_identities_required !== requested) return undefined;
  if (!Array.isArray(errors) || !Array.isArray(warnings)) return undefined;
  if (!errors.every(validIssue(requested)) || !warnings.every(validIssue(requested))) return undefined;
  if (allowed !== (errors.length === 0)) return undefined;
  return reply as unknown as PreviewReply;
}

/** What "Copy details" copies. */
export const previewDetails = (reply: PreviewReply) => JSON.stringify({
  requested: reply.requested, allowed: reply.allowed, identity: reply.identity, errors: reply.errors, warnings: reply.warnings,
}, null, 2);

export interface CountItem {
  name: string;
  local_folder_id: string | null;
  tags: string[];
  network: { proxy_id: string | null };
  overrides: CreationOverrides;
  identity: { mode: "synthetic"; canvas?: "noise" };
  notes?: string;
  launch: CreationLaunch;
}

/** One creation body per previewed name, in row order. */
export function countItems(request: CountCreateRequest, sent: PreviewBody, reply: PreviewReply): CountItem[] {
  return reply.names.map(({ name }) => {
    const item: CountItem = {
      name,
      local_folder_id: sent.local_folder_id,
      tags: [...sent.tags],
      network: { proxy_id: sent.proxy_id },
      overrides: { ...request.overrides, platform: request.os },
      identity: request.canvas === "noise" ? { ...sent.identity, canvas: "noise" } : { ...sent.identity },
      launch: { ...request.launch, start_urls: [...request.launch.start_urls] },
    };
    if (request.launch.extensions) item.launch.extensions = [...request.launch.extensions];
    if (request.notes !== "") item.notes = request.notes;
    return item;
  });
}

export type BatchOutcome = { kind: "answered"; created: string[]; errors: ReadonlyMap<number, string> } | { kind: "unconfirmed" };

/** A batch reply, when it is exactly {created, errors} and accounts for every item:
 *  ids that are UUIDs, distinct and new; error rows distinct and within the batch. */
export function acceptBatchReply(reply: unknown, size: number, seen: ReadonlySet<string>): BatchOutcome {
  const unconfirmed = { kind: "unconfirmed" } as const;
  if (!isObject(reply) || Object.keys(reply).length !== 2 || !Array.isArray(reply.created) || !Array.isArray(reply.errors)) return unconfirmed;
  const created = reply.created.map(bareUuid);
  if (created.some((id) => id === undefined || seen.has(id)) || new Set(created).size !== created.length) return unconfirmed;
  const errors = new Map<number, string>();
  for (const error of reply.errors) {
    if (!isObject(error) || !safeInt(error.row) || error.row < 1 || error.row > size || errors.has(error.row) || !isText(error.message)) return unconfirmed;
    errors.set(error.row, error.message);
  }
  if (created.length + errors.size !== size) return unconfirmed;
  return { kind: "answered", created: created as string[], errors };
}

export type ResultStatus = "not_submitted" | "pending" | "succeeded" | "failed" | "unconfirmed";
export interface ResultRow {
  row: number;
  name: string;
  status: ResultStatus;
  id?: string;
  message?: string;
}

export interface CountProgress {
  requested: number;
  attempted: number;
  succeeded: number;
  failed: number;
  remaining: number;
  pending: number;
  unconfirmed: number;
  cancelled: boolean;
}

export interface BatchHooks {
  /** Sends one batch; the dispatch itself refuses when the scope changed. */
  send: (items: CountItem[]) => Promise<unknown>;
  cancelled: () => boolean;
  /** Whether the dialog and the scope are still those the submission began with. */
  current: () => boolean;
  report: (progress: CountProgress, rows: readonly ResultRow[]) => void;
}

/** Sends the items in batches of 25, one after another, and settles every row. */
export async function submitInBatches(items: readonly CountItem[], hooks: BatchHooks): Promise<{ progress: CountProgress; rows: ResultRow[] }> {
  if (items.length < 1 || items.length > COUNT_MAX) throw new Error(COUNT_OUT_OF_BOUNDS);
  const progress: CountProgress = {
    requested: items.length, attempted: 0, succeeded: 0, failed: 0, remaining: items.length, pending: 0, unconfirmed: 0, cancelled: false,
  };
  const rows: ResultRow[] = items.map((item, i) => ({ row: i + 1, name: item.name, status: "not_submitted" }));
  const report = () => hooks.report({ ...progress }, rows.map((row) => ({ ...row })));
  const seen = new Set<string>();
  for (let start = 0; start < items.length; start += BATCH_SIZE) {
    if (hooks.cancelled() || !hooks.current()) {
      progress.cancelled = true;
      break;
    }
    const batch = items.slice(start, start + BATCH_SIZE);
    progress.attempted += batch.length;
    progress.remaining -= batch.length;
    progress.pending = batch.length;
    for (let i = 0; i < batch.length; i += 1) rows[start + i]!.status = "pending";
    report();
    let outcome: BatchOutcome;
    try {
      outcome = acceptBatchReply(await hooks.send(batch), batch.length, seen);
    } catch {
      outcome = { kind: "unconfirmed" };
    }
    progress.pending = 0;
    if (outcome.kind === "unconfirmed") {
      for (let i = 0; i < batch.length; i += 1) rows[start + i]!.status = "unconfirmed";
      progress.unconfirmed += batch.length;
      report();
      break;
    }
    const ids = outcome.created[Symbol.iterator]();
    for (let i = 0; i < batch.length; i += 1) {
      const row = rows[start + i]!;
      const message = outcome.errors.get(i + 1);
      if (message !== undefined) {
        row.status = "failed";
        row.message = message;
        progress.failed += 1;
      } else {
        row.status = "succeeded";
        row.id = ids.next().value!;
        seen.add(row.id);
        progress.succeeded += 1;
      }
    }
    report();
  }
  return { progress, rows };
}

export type ProgressHeading = "waiting" | "title_review" | "cancelled" | "complete" | "preview";

/** The heading's catalog key, under "count_create.". */
export function progressHeading(progress: CountProgress): ProgressHeading {
  if (progress.pending > 0) return "waiting";
  if (progress.unconfirmed > 0) return "title_review";
  if (progress.cancelled) return "cancelled";
  if (progress.remaining === 0) return "complete";
  return "preview";
}

/** The help line's catalog key, under "count_create.". */
export function progressHelp(progress: CountProgress): "unconfirmed_help" | "cancel_wait" | "results_help" {
  if (progress.unconfirmed > 0) return "unconfirmed_help";
  if (progress.cancelled && progress.pending > 0) return "cancel_wait";
  return "results_help";
}
