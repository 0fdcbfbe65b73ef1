// The daemon's library of browser extensions as the page reads and changes it: the
// entries, their order and search, adding one from a path and removing one, and
// what each answer changes in the caches.

import type { QueryClient } from "@tanstack/react-query";
import { compareByName } from "../i18n/format";
import { t } from "../i18n/translate";
import { isApiError, redact, unwrap } from "../shell/api_error";
import { requireClient, type DaemonClient } from "../shell/daemon_client";
import type { ExtensionRecord } from "../shell/daemon_paths";
import { errorRing } from "../shell/error_ring";
import { errorText } from "../shell/error_texts";
import { extensionsKey, inventoryKey, profileKey } from "../shell/inventory";

export const EXTENSIONS_FRESH_MS = 10_000;
export const INVALID = "extension.invalid";
export const IN_USE = "extension.in_use";

/** One entry of the library. */
export interface LibraryExtension {
  id: string;
  name: string;
  version: string;
  /** May be empty. */
  description: string;
  /** Where it was added from. */
  path: string;
  size_bytes: number;
  added_at: string;
  /** The ids of the profiles that load it. */
  used_by: string[];
  /** An image data address. */
  icon_data_url?: string;
}

const text = (value: unknown) => (typeof value === "string" ? value : "");
const ids = (value: unknown) => (Array.isArray(value) ? value.filter((id): id is string => typeof id === "string") : []);

/** An entry from the daemon's record; a record without a name is named by its id. */
export function libraryEntry(record: ExtensionRecord): LibraryExtension {
  const entry: LibraryExtension = {
    id: record.id,
    name: text(record.name) || record.id,
    version: text(record.version),
    description: text(record.description),
    path: text(record.path),
    size_bytes: typeof record.size_bytes === "number" ? record.size_bytes : Number.NaN,
    added_at: text(record.added_at),
    used_by: ids(record.used_by),
  };
  if (typeof record.icon_data_url === "string" && record.icon_data_url !== "") entry.icon_data_url = record.icon_data_url;
  return entry;
}

async function readLibrary(client: DaemonClient): Promise<LibraryExtension[]> {
  const items = unwrap(await client.GET("/v1/extensions"))?.items;
  return (Array.isArray(items) ? items : []).filter((item) => typeof item?.id === "string").map(libraryEntry);
}

/** The library, as the Extensions screen, the profile list's filter and the profile
 *  form read it. */
export const extensionsQuery = (client: DaemonClient | undefined) => ({
  queryKey: extensionsKey,
  queryFn: () => readLibrary(requireClient(client)),
  enabled: client !== undefined,
  staleTime: EXTENSIONS_FRESH_MS,
});

/** The library read again from the daemon now, whatever the cache holds. */
export const rereadLibrary = (cache: QueryClient, client: DaemonClient | undefined) =>
  cache.fetchQuery({ ...extensionsQuery(client), staleTime: 0 });

/** By name ignoring case and accents, then by id. */
export const libraryOrder = (entries: readonly LibraryExtension[]): LibraryExtension[] => [...entries].sort(compareByName);

/** The entries with the trimmed, lower-cased query in their name, description, version or id. */
export function searchLibrary(entries: readonly LibraryExtension[], query: string): LibraryExtension[] {
  const wanted = query.trim().toLowerCase();
  if (wanted === "") return [...entries];
  return entries.filter((entry) =>
    [entry.name, entry.description, entry.version, entry.id].some((field) => field.toLowerCase().includes(wanted)));
}

const changeList = (cache: QueryClient, change: (entries: LibraryExtension[]) => LibraryExtension[]) =>
  cache.setQueryData<LibraryExtension[]>(extensionsKey, (entries) => (Array.isArray(entries) ? change(entries) : entries));
const markLibraryStale = (cache: QueryClient) => void cache.invalidateQueries({ queryKey: extensionsKey }, { cancelRefetch: false });

export interface AddedExtension {
  entry: LibraryExtension;
  /** It was in the library already. */
  existing: boolean;
}

/** Adds the extension at `path`: its record replaces the entry of its id or joins
 *  the cached list, and the list is read again. */
export async function addExtension(cache: QueryClient, client: DaemonClient | undefined, path: string): Promise<AddedExtension> {
  const reply = unwrap(await requireClient(client).POST("/v1/extensions", { body: { path } }));
  if (typeof reply?.id !== "string") throw new Error("the daemon answered an added extension without its id");
  const entry = libraryEntry(reply);
  changeList(cache, (entries) => (entries.some((e) => e.id === entry.id)
    ? entries.map((e) => (e.id === entry.id ? entry : e))
    : [...entries, entry]));
  markLibraryStale(cache);
  return { entry, existing: reply.existing === true };
}

export const addedText = ({ entry, existing }: AddedExtension): string =>
  existing ? t("extensions.toast.existing", { name: entry.name }) : t("extensions.toast.added", { name: entry.name, version: entry.version });

/** The sentence for an extension the daemon refuses, with its reason; none for any
 *  other failure. */
export function refusalText(error: unknown): string | undefined {
  if (!isApiError(error) || error.code !== INVALID) return undefined;
  const reason = redact(error).trim();
  // An envelope without a message carries its code as the message.
  if (reason === "" || reason === INVALID) return undefined;
  errorRing.record(error.code, error.status);
  return t("extensions.invalid_detail", { message: reason.replace(/\.$/, "") });
}

/** The sentence for a failed add: the refusal's, else the page's error text. */
export const addFailureText = (error: unknown): string => refusalText(error) ?? errorText(error);

export interface RemovalContext {
  cache: QueryClient;
  client: DaemonClient | undefined;
  /** The inventory scope whose profile details are read again. */
  scope: string;
}

/** Removes an entry, from the profiles that use it too when `force`: the entry
 *  leaves the cached list; profiles it was taken from are read again, then the
 *  library. Answers the ids of those profiles. */
export async function removeExtension(context: RemovalContext, id: string, force: boolean): Promise<string[]> {
  const { cache, scope } = context;
  const reply = unwrap(await requireClient(context.client).DELETE("/v1/extensions/{id}", {
    params: { path: { id }, ...(force ? { query: { force: true } } : {}) },
  }));
  const updated = ids(reply?.updated_profiles);
  changeList(cache, (entries) => entries.filter((entry) => entry.id !== id));
  if (updated.length > 0) {
    void cache.invalidateQueries({ queryKey: inventoryKey });
    for (const profile of updated) void cache.invalidateQueries({ queryKey: profileKey(scope, profile) });
  }
  markLibraryStale(cache);
  return updated;
}

export const removedText = (name: string, updated: number): string =>
  updated > 0 ? t("extensions.toast.removed_from", { name, count: updated }) : t("extensions.toast.removed", { name });

/** The profiles an in-use refusal names. */
export const inUseProfileIds = (details: unknown): string[] => ids((details as { profile_ids?: unknown } | null)?.profile_ids);

/** A profile's name for the confirmation: its inventory name, else the start of its id. */
export const userName = (id: string, names: ReadonlyMap<string, string>): string => names.get(id) ?? `${id.slice(0, 8)}…`;
