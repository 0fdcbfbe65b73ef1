// The profiles' local folders: the listing, checked strictly and read consistently,
// the labels every folder picker shows, the wording of folder failures, the name
// rule, the deletion's confirmation and the move of profiles one request each.

import { InventoryReadError, isApiError, unwrap } from "../shell/api_error";
import type { DaemonClient } from "../shell/daemon_client";
import type { FolderPage } from "../shell/daemon_paths";
import { errorText } from "../shell/error_texts";
import { t } from "../i18n/translate";

export const FOLDER_PAGE_LIMIT = 1000;
const MAX_FOLDER_PAGES = 100;
export const FOLDERS_FRESH_MS = 30_000;
export const FOLDER_NAME_MAX = 120;
export const FOLDER_SCHEMA = "vorn-local-folder/v1";

export interface LocalFolder {
  id: string;
  name: string;
  metadataVersion: number;
  liveCount: number;
  trashedCount: number;
  createdAt: string;
  updatedAt: string;
}

export interface FolderListing {
  folders: LocalFolder[];
  noFolder: { liveCount: number; trashedCount: number };
  total: number;
}

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const DATE_TIME = /^(\d{4})-(\d{2})-(\d{2})t(\d{2}):(\d{2}):(\d{2})(?:\.\d+)?(?:z|[+-](\d{2}):(\d{2}))$/i;

export const isFolderId = (value: unknown): value is string => typeof value === "string" && UUID_V4.test(value);
const codePoints = (text: string) => [...text].length;
const count = (value: unknown): value is number => Number.isSafeInteger(value) && (value as number) >= 0;
const hasExactly = (value: unknown, keys: readonly string[]): value is Record<string, unknown> => {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return false;
  const own = Object.keys(value);
  return own.length === keys.length && keys.every((key) => Object.hasOwn(value, key));
};

/** A date-time of the listing's form that also names a real moment. */
export function isDateTime(value: unknown): value is string {
  const match = typeof value === "string" ? DATE_TIME.exec(value) : null;
  if (!match) return false;
  const [year, month, day, hour, minute, second, offsetHours, offsetMinutes] = match.slice(1).map((part) => Number(part ?? 0));
  const days = new Date(Date.UTC(year!, month!, 0)).getUTCDate();
  return month! >= 1 && month! <= 12 && day! >= 1 && day! <= days && hour! <= 23 && minute! <= 59 && second! <= 59
    && offsetHours! <= 23 && offsetMinutes! <= 59;
}

const FOLDER_KEYS = ["schema", "local_folder_id", "name", "metadata_version", "live_profile_count", "trashed_profile_count", "created_at", "updated_at"];

/** One item of the listing, or undefined unless it has exactly the record's keys and values. */
export function folderRecord(item: unknown): LocalFolder | undefined {
  if (!hasExactly(item, FOLDER_KEYS)) return undefined;
  const { name, metadata_version: version } = item;
  const valid = item.schema === FOLDER_SCHEMA && isFolderId(item.local_folder_id)
    && typeof name === "string" && codePoints(name) >= 1 && codePoints(name) <= FOLDER_NAME_MAX
    && Number.isSafeInteger(version) && (version as number) > 0
    && count(item.live_profile_count) && count(item.trashed_profile_count)
    && isDateTime(item.created_at) && isDateTime(item.updated_at);
  if (!valid) return undefined;
  return {
    id: item.local_folder_id as string,
    name: name as string,
    metadataVersion: version as number,
    liveCount: item.live_profile_count as number,
    trashedCount: item.trashed_profile_count as number,
    createdAt: item.created_at as string,
    updatedAt: item.updated_at as string,
  };
}

/** One page of the listing, or undefined unless every part of it validates. */
export function folderPage(page: unknown): FolderListing | undefined {
  if (!hasExactly(page, ["items", "no_folder", "total"]) || !Array.isArray(page.items) || !count(page.total)) return undefined;
  const none = page.no_folder;
  if (!hasExactly(none, ["local_folder_id", "name", "live_profile_count", "trashed_profile_count"])
    || none.local_folder_id !== null || none.name !== null || !count(none.live_profile_count) || !count(none.trashed_profile_count)) {
    return undefined;
  }
  const folders = page.items.map(folderRecord);
  if (folders.some((folder) => folder === undefined)) return undefined;
  return {
    folders: folders as LocalFolder[],
    noFolder: { liveCount: none.live_profile_count as number, trashedCount: none.trashed_profile_count as number },
    total: page.total as number,
  };
}

class FolderReadFailure extends Error {}
/** The listing changed while it was read: reading it again may succeed. */
const changed = () => new InventoryReadError(new FolderReadFailure("folder listing changed"), true);
const unusable = (why: string) => new InventoryReadError(new FolderReadFailure(why), false);

const sameListing = (a: FolderListing, b: FolderListing) =>
  a.total === b.total && a.noFolder.liveCount === b.noFolder.liveCount && a.noFolder.trashedCount === b.noFolder.trashedCount
  && a.folders.length === b.folders.length
  && a.folders.every((folder, i) => {
    const other = b.folders[i]!;
    return (Object.keys(folder) as Array<keyof LocalFolder>).every((key) => folder[key] === other[key]);
  });

export type FolderPageReader = (offset: number, limit: number) => Promise<unknown>;

async function readFoldersOnce(read: FolderPageReader, current: () => boolean): Promise<{ listing: FolderListing; pages: number }> {
  const folders: LocalFolder[] = [];
  const ids = new Set<string>();
  let first: FolderListing | undefined;
  for (let pages = 1; ; pages += 1) {
    const raw = await read(folders.length, FOLDER_PAGE_LIMIT);
    if (!current()) throw unusable("folder read cancelled");
    const page = folderPage(raw);
    if (!page) throw unusable("folder listing malformed");
    if (!first) {
      first = page;
      if (Math.ceil(page.total / FOLDER_PAGE_LIMIT) > MAX_FOLDER_PAGES) throw unusable("folder listing too long");
    } else if (page.total !== first.total || page.noFolder.liveCount !== first.noFolder.liveCount
      || page.noFolder.trashedCount !== first.noFolder.trashedCount) {
      throw changed();
    }
    if (page.folders.length === 0 && folders.length < first.total) throw unusable("folder listing ended early");
    for (const folder of page.folders) {
      if (ids.has(folder.id)) throw changed();
      ids.add(folder.id);
      folders.push(folder);
    }
    if (folders.length > first.total) throw changed();
    if (folders.length === first.total) return { listing: { ...first, folders }, pages };
  }
}

/** The whole listing, page by page; a listing of several pages is read twice and
 *  both reads must agree. Every failure is an `InventoryReadError`. */
export async function readFolders(read: FolderPageReader, current: () => boolean = () => true): Promise<FolderListing> {
  try {
    const once = await readFoldersOnce(read, current);
    if (once.pages === 1) return once.listing;
    const again = await readFoldersOnce(read, current);
    if (!sameListing(once.listing, again.listing)) throw changed();
    return once.listing;
  } catch (error) {
    throw error instanceof InventoryReadError ? error : new InventoryReadError(error);
  }
}

/** The folder page reader over the daemon's listing route. */
export const folderPages = (client: DaemonClient, signal?: AbortSignal): FolderPageReader => async (offset, limit) =>
  unwrap(await client.GET("/v1/local/folders", { params: { query: { limit, offset } }, signal })) as FolderPage | undefined;

/** Each folder's label: its name, with " · " and the first 8 characters of its id
 *  when another folder shares the name or the name is one of the page's own
 *  labels, and the whole id when those 8 characters are shared too. */
export function folderLabels(folders: readonly Pick<LocalFolder, "id" | "name">[]): Map<string, string> {
  const byName = new Map<string, string[]>();
  for (const folder of folders) byName.set(folder.name, [...(byName.get(folder.name) ?? []), folder.id]);
  const own = new Set([t("folders.ungrouped"), t("folders.all")]);
  const labels = new Map<string, string>();
  for (const folder of folders) {
    const namesakes = byName.get(folder.name)!;
    if (namesakes.length === 1 && !own.has(folder.name)) {
      labels.set(folder.id, folder.name);
      continue;
    }
    const short = folder.id.slice(0, 8);
    const clash = namesakes.some((id) => id !== folder.id && id.slice(0, 8) === short);
    labels.set(folder.id, `${folder.name} · ${clash ? folder.id : short}`);
  }
  return labels;
}

export const folderFilterKey = (id: string) => `folder:${id}`;

/** The folder filter a fresh listing keeps: a folder that is gone falls back to "all". */
export function keptFolderFilter(filter: string, listing: FolderListing | undefined): string {
  if (!filter.startsWith("folder:") || !listing) return filter;
  const id = filter.slice("folder:".length);
  return listing.folders.some((folder) => folder.id === id) ? filter : "all";
}

/** A deletion whose reply does not confirm it. */
export class FolderDeletionUnconfirmedError extends Error {
  override readonly name = "FolderDeletionUnconfirmedError";
  constructor() {
    super("Folder deletion unconfirmed");
  }
}

const FOLDER_CODES: Record<string, string> = {
  "folder.not_found": "folders.error.missing",
  "folder.name_taken": "folders.error.name_taken",
  "folder.conflict": "folders.error.conflict",
};

/** A folder request's failure as the user reads it. */
export function folderErrorText(error: unknown): string {
  if (error instanceof FolderDeletionUnconfirmedError) return t("folders.delete_unconfirmed");
  const key = isApiError(error) ? FOLDER_CODES[error.code] : undefined;
  return key ? t(key) : errorText(error);
}

/** A name has 1 to 120 code points once its white-space runs are one blank and its
 *  ends are trimmed. */
export function validFolderName(name: string): boolean {
  const length = codePoints(name.replace(/\s+/g, " ").trim());
  return length >= 1 && length <= FOLDER_NAME_MAX;
}

/** Whether a DELETE reply is exactly the confirmation record of folder `id`. */
export function confirmsDeletion(reply: unknown, id: string): boolean {
  return hasExactly(reply, ["local_folder_id", "moved_to_local_folder_id", "moved_live", "moved_trashed"])
    && reply.local_folder_id === id && reply.moved_to_local_folder_id === null && count(reply.moved_live) && count(reply.moved_trashed);
}

/** What a failed deletion shows, and whether confirming again stays blocked: an
 *  unconfirmed deletion, a failure that is no daemon answer, or a 5xx may have deleted. */
export function deletionFailure(error: unknown): { text: string; blocked: boolean } {
  const uncertain = error instanceof FolderDeletionUnconfirmedError || !isApiError(error) || error.status >= 500;
  return uncertain ? { text: t("folders.delete_unconfirmed"), blocked: true } : { text: folderErrorText(error), blocked: false };
}

export interface MoveTarget {
  id: string;
  name: string;
  updatedAt: string;
}

export interface FolderMoveResult {
  confirmed: string[];
  failed: Array<{ id: string; name: string; message: string }>;
  unconfirmed: string[];
  notAttempted: string[];
}

export interface MoveOptions {
  signal?: AbortSignal;
  /** Whether the scope the move began in still holds. */
  current: () => boolean;
  onProgress?: (done: number, total: number) => void;
}

/** Moves the targets to `folderId` (null: no folder) one request each, in order,
 *  stopping at the first whose outcome is unknown. */
export async function moveToFolder(client: DaemonClient, targets: readonly MoveTarget[], folderId: string | null,
  options: MoveOptions): Promise<FolderMoveResult> {
  const result: FolderMoveResult = { confirmed: [], failed: [], unconfirmed: [], notAttempted: [] };
  const aborted = () => options.signal?.aborted === true;
  for (const [index, target] of targets.entries()) {
    if (aborted() || !options.current()) {
      result.notAttempted.push(...targets.slice(index).map((rest) => rest.id));
      break;
    }
    let settled: "confirmed" | "unconfirmed";
    try {
      const data = unwrap(await client.PUT("/v1/profiles/{id}/local-folder", {
        params: { path: { id: target.id } },
        body: { local_folder_id: folderId, expected_profile_updated_at: target.updatedAt },
        signal: options.signal,
      })) as { profile_id?: unknown; local_folder_id?: unknown } | undefined;
      settled = data?.profile_id === target.id && data.local_folder_id === folderId ? "confirmed" : "unconfirmed";
    } catch (error) {
      if (isApiError(error) && error.status >= 400 && error.status < 500 && !aborted()) {
        result.failed.push({ id: target.id, name: target.name, message: folderErrorText(error) });
        options.onProgress?.(index + 1, targets.length);
        continue;
      }
      settled = "unconfirmed";
    }
    result[settled].push(target.id);
    options.onProgress?.(index + 1, targets.length);
    if (settled === "unconfirmed") {
      result.notAttempted.push(...targets.slice(index + 1).map((rest) => rest.id));
      break;
    }
  }
  return result;
}

/** The targets a move sends: choosing the folder of the last result again skips the
 *  profiles it confirmed. */
export function moveTargets<T extends { id: string }>(targets: readonly T[], folderId: string | null,
  last: { folderId: string | null; result: FolderMoveResult } | null): T[] {
  if (!last || last.folderId !== folderId) return [...targets];
  const done = new Set(last.result.confirmed);
  return targets.filter((target) => !done.has(target.id));
}

export const MOVE_FAILURES_SHOWN = 3;

/** The outcome of a move: a toast when every target went and nothing was cancelled,
 *  else the lines the popover shows. */
export interface MoveLines {
  summary: string;
  failures: string;
  more: number;
  uncertain: boolean;
}

export function moveOutcome(result: FolderMoveResult, folderName: string, cancelled: boolean): { toast: string } | MoveLines {
  const total = result.confirmed.length + result.failed.length + result.unconfirmed.length + result.notAttempted.length;
  if (!cancelled && result.confirmed.length === total) {
    return { toast: t("folders.moved", { count: total, folder: folderName }) };
  }
  return {
    summary: t("folders.move_result", {
      confirmed: result.confirmed.length, failed: result.failed.length,
      unconfirmed: result.unconfirmed.length, notAttempted: result.notAttempted.length,
    }),
    failures: result.failed.slice(0, MOVE_FAILURES_SHOWN).map((f) => `${f.name}: ${f.message}`).join(". "),
    more: Math.max(0, result.failed.length - MOVE_FAILURES_SHOWN),
    uncertain: result.unconfirmed.length > 0,
  };
}
