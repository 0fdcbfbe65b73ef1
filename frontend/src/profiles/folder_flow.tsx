// The Profiles screen's folder state: the folder filter and its chip, the column or
// popover with its name and delete dialogs, and the move and tags popovers over one
// or several rows.

import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { t } from "../i18n/translate";
import { Button } from "../kit/button";
import { useToast } from "../kit/toast_center";
import { useFolderHost } from "../shell/folder_host";
import { bulkUpdate, exclusive, type BulkContext } from "./bulk_actions";
import { editReason } from "./bulk_bar";
import { useCloseWhenGone, type FlowInput } from "./bulk_flows";
import { deleteFolder, foldersQuery, importedGroups, moveProfiles, saveFolder, useFolders } from "./folder_list";
import { FOLDER_POPOVER_PX, FolderDeleteDialog, FolderEntries, FolderNameDialog, MovePopover, TagsPopover } from "./folder_panel";
import { folderErrorText, keptFolderFilter, moveOutcome, moveTargets, type FolderMoveResult, type LocalFolder, type MoveLines } from "./folders";
import { Popover } from "./popover";
import type { ProfileRow } from "./rows";
import { knownTags } from "./tags";

const rowsOf = (rows: readonly ProfileRow[], ids: readonly string[]) => ids.flatMap((id) => rows.find((row) => row.id === id) ?? []);

interface MoveState {
  ids: string[];
  anchor: HTMLElement;
  progress?: { done: number; total: number };
  outcome?: MoveLines & { result: FolderMoveResult };
}

export function useFolderFlow({ rows, rowIds, bulk, selectIds }: FlowInput & { selectIds: (ids: string[]) => void }) {
  const toast = useToast();
  const host = useFolderHost();
  const { query, labels, daemon, context } = useFolders();
  const listing = query.data;
  const [folder, setFolder] = useState("all");
  const [naming, setNaming] = useState<{ folder?: LocalFolder } | null>(null);
  const [deleting, setDeleting] = useState<LocalFolder | null>(null);
  const [popover, setPopover] = useState<HTMLElement | null>(null);
  const [move, setMove] = useState<MoveState | null>(null);
  const [tagging, setTagging] = useState<{ ids: string[]; anchor: HTMLElement } | null>(null);
  const [requesting, setRequesting] = useState(false);
  const [imported, setImported] = useState<ReadonlySet<string>>(new Set());
  const importRequest = useRef(0);
  const last = useRef<{ folderId: string | null; result: FolderMoveResult } | null>(null);
  const cancel = useRef<AbortController>();
  const moving = move?.progress !== undefined;
  useCloseWhenGone(move?.ids ?? null, rowIds, moving, () => setMove(null));
  useCloseWhenGone(tagging?.ids ?? null, rowIds, false, () => setTagging(null));

  // A folder gone from a fresh listing is no filter any more.
  useEffect(() => setFolder((current) => keptFolderFilter(current, listing)), [listing]);

  const reset = useCallback(() => {
    cancel.current?.abort();
    last.current = null;
    setFolder("all");
    importRequest.current += 1;
    setImported(new Set());
    setNaming(null);
    setDeleting(null);
    setPopover(null);
    setMove(null);
    setTagging(null);
  }, []);

  const folderContext = () => ({ ...context, toast });
  const withRequest = async <T,>(work: () => Promise<T>): Promise<T> => {
    setRequesting(true);
    try {
      return await work();
    } finally {
      setRequesting(false);
    }
  };
  const failed = query.isError ? folderErrorText(query.error) || t("inventory.unavailable") : undefined;
  const actionsBlocked = requesting || moving ? t("bulk.busy") : failed;
  const phase = daemon?.state.state;
  const state = query.isError ? "error" : listing ? "ready" : phase === "connected" ? "loading" : "offline";

  const pick = async (folderId: string | null) => {
    if (!move) return;
    const targets = rowsOf(rows, move.ids);
    const blocked = editReason(targets)
      ?? (listing === undefined ? t("inventory.unavailable") : undefined)
      ?? (folderId !== null && !listing!.folders.some((f) => f.id === folderId) ? t("folders.error.missing") : undefined)
      ?? (targets.length !== move.ids.length || move.ids.some((id) => !rowIds?.has(id)) ? t("inventory.target_missing") : undefined);
    if (blocked) {
      toast(blocked, "error");
      return;
    }
    const sending = moveTargets(targets, folderId, last.current);
    const controller = new AbortController();
    cancel.current = controller;
    const name = folderId === null ? t("folders.ungrouped") : labels.get(folderId) ?? "";
    await exclusive(bulk(), async () => {
      setMove((open) => open && { ...open, progress: { done: 0, total: sending.length }, outcome: undefined });
      const result = await moveProfiles(context, sending.map((row) => ({ id: row.id, name: row.name, updatedAt: String(row.item.profile.updated_at ?? "") })),
        folderId, { signal: controller.signal, onProgress: (done, total) => setMove((open) => open && { ...open, progress: { done, total } }) });
      if (!result) return;
      last.current = { folderId, result };
      const outcome = moveOutcome(result, name, controller.signal.aborted);
      if ("toast" in outcome) {
        setMove(null);
        toast(outcome.toast, "ok");
      } else {
        setMove((open) => open && { ...open, progress: undefined, outcome: { ...outcome, result } });
      }
    });
  };

  /** Shows an import's profiles: `clearOthers` clears the screen's other filters
   *  (and sets the imported tag); the folders are read afresh and filtered by every
   *  folder of the imported name. A newer call supersedes an older one. */
  const showImported = async (folderName: string | undefined, clearOthers: () => void) => {
    const request = (importRequest.current += 1);
    clearOthers();
    setFolder("all");
    setImported(new Set());
    if (folderName === undefined) return;
    const { groups, notice } = await importedGroups(() => context.cache.fetchQuery({ ...foldersQuery(context), staleTime: 0 }), folderName);
    if (request !== importRequest.current) return;
    setImported(groups);
    if (notice) toast(notice.text, notice.kind);
  };

  const askMove = (ids: string[], anchor: HTMLElement) => setMove({ ids, anchor });
  const askTags = (ids: string[], anchor: HTMLElement) => setTagging({ ids, anchor });
  const entries = (mode: "column" | "popover") => (
    <FolderEntries mode={mode} listing={listing} labels={labels} state={state} error={failed} filter={folder}
      actionsBlocked={actionsBlocked} onChoose={(key) => {
        setFolder(key);
        if (mode === "popover") setPopover(null);
      }} onRetry={() => void query.refetch()} onCreate={() => setNaming({})} onRename={(f) => setNaming({ folder: f })}
      onDelete={(f) => setDeleting(f)} />
  );

  const button = (
    <Button variant="ghost" aria-expanded={host.wide ? !host.collapsed : popover !== null}
      onClick={(event) => (host.wide ? host.toggle() : setPopover(popover ? null : event.currentTarget))}>
      {host.wide && !host.collapsed ? t("folders.collapse") : t("folders.expand")}
    </Button>
  );

  const folderName = folder === "ungrouped" ? t("folders.ungrouped")
    : folder.startsWith("folder:") ? labels.get(folder.slice("folder:".length)) ?? folder.slice("folder:".length) : undefined;
  const chips = [
    ...(folderName === undefined ? [] : [{ key: "folder", text: t("filters.folder_chip", { name: folderName }), onRemove: () => setFolder("all") }]),
    ...(imported.size === 0 ? [] : [{ key: "imported", text: t("filters.imported_folder"), onRemove: () => setImported(new Set()) }]),
  ];

  const moveRows = move ? rowsOf(rows, move.ids) : [];
  const sharedFolder = moveRows.length > 0 && moveRows.every((row) => row.folderId === moveRows[0]!.folderId) ? moveRows[0]!.folderId : undefined;
  const tagRows = tagging ? rowsOf(rows, tagging.ids) : [];

  const layers: ReactNode = (
    <>
      {host.column && createPortal(entries("column"), host.column)}
      {popover && !host.column && (
        <Popover anchor={popover} label={t("folders.title")} width={FOLDER_POPOVER_PX} onClose={() => setPopover(null)} className="folder-popover">
          {entries("popover")}
        </Popover>
      )}
      {naming && (
        <FolderNameDialog folder={naming.folder} onClose={() => setNaming(null)}
          onSave={(name) => withRequest(() => saveFolder(folderContext(), name, naming.folder))} />
      )}
      {deleting && (
        <FolderDeleteDialog folder={deleting} label={labels.get(deleting.id) ?? deleting.name} onClose={() => setDeleting(null)}
          onDelete={() => withRequest(() => deleteFolder(folderContext(), deleting))} />
      )}
      {move && (
        <MovePopover anchor={move.anchor} count={move.ids.length} listing={listing} labels={labels} shared={sharedFolder}
          blocked={editReason(moveRows)} progress={move.progress} outcome={move.outcome}
          onPick={(id) => void pick(id)} onCancelMove={() => cancel.current?.abort()}
          onSelectFailed={(ids) => {
            selectIds(ids.filter((id) => rowIds?.has(id)));
            setMove(null);
          }}
          onRefresh={() => {
            void query.refetch();
            void context.cache.invalidateQueries({ queryKey: ["api", "inventory"] });
          }}
          onClose={() => setMove(null)} />
      )}
      {tagging && (
        <TagsPopover anchor={tagging.anchor} targets={tagRows} known={knownTags(rows)} blocked={editReason(tagRows)}
          onApply={(patch) => bulkUpdate(bulk() as BulkContext, tagRows, patch)} onClose={() => setTagging(null)} />
      )}
    </>
  );
  const clear = () => {
    setFolder("all");
    setImported(new Set());
  };
  return { folder, imported, clear, showImported, chips, button, layers, reset, askMove, askTags, refetch: () => void query.refetch() };
}
