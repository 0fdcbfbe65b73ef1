// The folder listing under the current scope and the requests that change folders:
// create, rename, delete and move. Each checks the scope before and after and
// refreshes the lists of the scope it began in.

import { useQuery } from "@tanstack/react-query";
import { useMemo } from "react";
import { t } from "../i18n/translate";
import type { ToastFunction } from "../kit/toast_center";
import { unwrap } from "../shell/api_error";
import { foldersKey, inventoryScopes, profileKey } from "../shell/inventory";
import { useScreenInventory } from "../shell/inventory_root";
import { accountScopedRetry } from "../shell/retry_rules";
import { inScope, refreshTrash, scopeHolds, type ScopedContext } from "./actions";
import {
  confirmsDeletion, deletionFailure, folderErrorText, folderLabels, folderPages, FOLDERS_FRESH_MS, FolderDeletionUnconfirmedError,
  moveToFolder, readFolders, type FolderListing, type FolderMoveResult, type LocalFolder, type MoveOptions, type MoveTarget,
} from "./folders";

/** The imported-folder groups' marker when no folder has the imported name: it
 *  matches no row. */
export const NO_MATCHING_FOLDER = "no matching folder";

/** The groups that show an import's profiles: every folder of exactly the imported
 *  name, the marker when there is none (with its toast), or none when the folders
 *  could not be read (with the error). */
export async function importedGroups(read: () => Promise<FolderListing>, name: string):
  Promise<{ groups: ReadonlySet<string>; notice?: { text: string; kind: "info" | "error" } }> {
  let listing: FolderListing;
  try {
    listing = await read();
  } catch {
    return { groups: new Set(), notice: { text: t("folders.import_unavailable"), kind: "error" } };
  }
  const ids = listing.folders.filter((folder) => folder.name === name).map((folder) => folder.id);
  if (ids.length === 0) return { groups: new Set([NO_MATCHING_FOLDER]), notice: { text: t("folders.import_missing"), kind: "info" } };
  return { groups: new Set(ids) };
}

export function foldersQuery(context: ScopedContext) {
  const { cache, client, scope } = context;
  return {
    queryKey: foldersKey(scope),
    queryFn: ({ signal }: { signal: AbortSignal }) =>
      readFolders(folderPages(client!, signal), () => !signal.aborted && inventoryScopes(cache).current() === scope),
    enabled: client !== undefined,
    staleTime: FOLDERS_FRESH_MS,
    retry: accountScopedRetry.retry,
    retryDelay: accountScopedRetry.retryDelay,
  };
}

/** The folder listing and its labels. */
export function useFolders() {
  const { context, daemon } = useScreenInventory();
  const query = useQuery(foldersQuery(context));
  const labels = useMemo(() => folderLabels(query.data?.folders ?? []), [query.data]);
  return { query, labels, daemon, context };
}

export interface FolderContext extends ScopedContext {
  toast: ToastFunction;
}

function refreshAfter(context: ScopedContext, moved: readonly string[] = []) {
  if (!scopeHolds(context)) return;
  void context.cache.invalidateQueries({ queryKey: foldersKey(context.scope) });
  refreshTrash(context);
  for (const id of moved) void context.cache.invalidateQueries({ queryKey: profileKey(context.scope, id) });
}

/** Creates or renames; answers the failure's text, nothing on success or once the
 *  scope changed. */
export async function saveFolder(context: FolderContext, name: string, folder?: LocalFolder,
  onCreated?: (id: string) => void): Promise<string | undefined> {
  const outcome = await inScope(context, async (client) => folder
    ? unwrap(await client.PATCH("/v1/local/folders/{local_folder_id}", {
      params: { path: { local_folder_id: folder.id } }, body: { name, expected_metadata_version: folder.metadataVersion },
    }))
    : unwrap(await client.POST("/v1/local/folders", { body: { name } })));
  if (!outcome) return undefined;
  refreshAfter(context);
  if (!outcome.ok) return folderErrorText(outcome.error);
  context.toast(t(folder ? "folders.renamed" : "folders.created"), "ok");
  const created = (outcome.value as { local_folder_id?: unknown } | undefined)?.local_folder_id;
  if (!folder && typeof created === "string") onCreated?.(created);
  return undefined;
}

/** Deletes the folder; answers the failure and whether confirming again stays
 *  blocked, nothing on success or once the scope changed. */
export async function deleteFolder(context: FolderContext, folder: LocalFolder): Promise<{ text: string; blocked: boolean } | undefined> {
  const outcome = await inScope(context, async (client) => {
    const reply = unwrap(await client.DELETE("/v1/local/folders/{local_folder_id}", {
      params: { path: { local_folder_id: folder.id } }, body: { expected_metadata_version: folder.metadataVersion },
    }));
    if (!confirmsDeletion(reply, folder.id)) throw new FolderDeletionUnconfirmedError();
  });
  if (!outcome) return undefined;
  refreshAfter(context);
  if (!outcome.ok) return deletionFailure(outcome.error);
  context.toast(t("folders.deleted"), "ok");
  return undefined;
}

/** Moves the targets under the scope the move began in; undefined once it changed. */
export async function moveProfiles(context: ScopedContext, targets: readonly MoveTarget[], folderId: string | null,
  options: Omit<MoveOptions, "current">): Promise<FolderMoveResult | undefined> {
  if (!scopeHolds(context) || !context.client) return undefined;
  const result = await moveToFolder(context.client, targets, folderId, { ...options, current: () => scopeHolds(context) });
  if (!scopeHolds(context)) return undefined;
  refreshAfter(context, [...result.confirmed, ...result.unconfirmed]);
  return result;
}
