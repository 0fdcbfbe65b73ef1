// The Profiles screen's two asking flows over a selection: moving several profiles to
// the trash (the confirmation with the retention days, its progress and stop) and
// changing their proxy (the chooser, then the confirmation). Both close when their
// profiles leave the inventory, unless their request runs.

import { useQuery } from "@tanstack/react-query";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { t } from "../i18n/translate";
import { useToast } from "../kit/toast_center";
import { unwrap } from "../shell/api_error";
import type { DaemonClient } from "../shell/daemon_client";
import type { ProxyInventoryItem } from "../shell/daemon_paths";
import { trashErrorText } from "../shell/error_texts";
import { trashRow } from "./actions";
import { bulkUpdate, exclusive, reportTrashed, trashRows, type BulkContext } from "./bulk_actions";
import { ProxyConfirm, ProxyPopover, TrashDialog, trashReason, type ProxyChoice } from "./bulk_bar";
import { UNCONFIRMED } from "./bulk_runs";
import type { ProfileRow } from "./rows";
import { TRASH_FRESH_MS } from "./trash_list";
import { TRASH_PAGE_LIMIT } from "./trash_rows";

/** Closes a dialog or popover whose profiles are gone from a fresh inventory, unless
 *  its request is running, and says why. */
export function useCloseWhenGone(ids: readonly string[] | null, listed: ReadonlySet<string> | undefined, running: boolean,
  close: () => void): void {
  const toast = useToast();
  const onClose = useRef(close);
  onClose.current = close;
  const key = ids?.join(" ") ?? "";
  useEffect(() => {
    if (key === "" || listed === undefined || running) return;
    if (key.split(" ").every((id) => listed.has(id))) return;
    onClose.current();
    toast(t("inventory.target_missing"), "error");
  }, [key, listed, running, toast]);
}

export interface FlowInput {
  rows: readonly ProfileRow[];
  rowIds: ReadonlySet<string> | undefined;
  bulk: () => BulkContext;
}

const rowsOf = (rows: readonly ProfileRow[], ids: readonly string[]) => ids.flatMap((id) => rows.find((row) => row.id === id) ?? []);

/** Moving the selection to the trash: several rows ask first, one goes at once. */
export function useTrashFlow({ rows, rowIds, bulk, client, scope, unselect }: FlowInput & {
  client: DaemonClient | undefined;
  scope: string;
  /** Takes the moved rows out of the selection. */
  unselect: (ids: ReadonlySet<string>) => void;
}) {
  const [asked, setAsked] = useState<{ ids: string[]; blocked?: string; error?: string } | null>(null);
  const [progress, setProgress] = useState<{ done: number; total: number } | null>(null);
  const cancel = useRef<AbortController>();
  useCloseWhenGone(asked?.ids ?? null, rowIds, progress !== null, () => setAsked(null));
  const retention = useQuery({
    queryKey: ["api", "trash", scope, "retention"],
    queryFn: async () => unwrap(await client!.GET("/v1/trash", { params: { query: { limit: TRASH_PAGE_LIMIT } } }))?.trash_retention_days,
    staleTime: TRASH_FRESH_MS,
    enabled: asked !== null && client !== undefined,
  });

  const ask = (chosen: readonly ProfileRow[]) => {
    const row = chosen[0];
    if (chosen.length > 1) setAsked({ ids: chosen.map((r) => r.id) });
    else if (row) void trashRow(bulk(), row).then((gone) => gone && unselect(new Set([row.id])));
  };
  const confirm = (ids: string[]) => {
    const chosen = rowsOf(rows, ids);
    const blocked = trashReason(chosen);
    if (blocked) {
      setAsked({ ids, blocked });
      return;
    }
    void exclusive(bulk(), async () => {
      const controller = new AbortController();
      cancel.current = controller;
      setAsked({ ids });
      setProgress({ done: 0, total: chosen.length });
      const run = await trashRows(bulk(), chosen, { signal: controller.signal, onProgress: (done, total) => setProgress({ done, total }) });
      cancel.current = undefined;
      setProgress(null);
      if (!run) return;
      // Nothing went and the daemon refused: the dialog stays with the reason. An
      // unconfirmed request is reported instead, so that it is not simply resent.
      if (run.ok.length === 0 && run.error !== undefined && run.failed[0]?.code !== UNCONFIRMED) {
        setAsked({ ids, error: trashErrorText(run.error) });
        return;
      }
      unselect(new Set(run.ok));
      reportTrashed(bulk(), run, chosen);
      setAsked(null);
    });
  };
  const reset = useCallback(() => {
    setAsked(null);
    cancel.current?.abort();
  }, []);

  const dialog: ReactNode = asked && (
    <TrashDialog rows={rowsOf(rows, asked.ids)} days={retention.data ?? undefined} running={progress !== null}
      progress={progress ?? undefined} blockedReason={asked.blocked} error={asked.error}
      onConfirm={() => confirm(asked.ids)} onStop={() => cancel.current?.abort()} onCancel={() => setAsked(null)} />
  );
  return { ask, reset, dialog };
}

/** Changing the selection's proxy: the chooser over the saved proxies, then the
 *  confirmation, then one bulk update. */
export function useProxyFlow({ rows, rowIds, bulk, proxies, onRetry }: FlowInput & {
  proxies: readonly ProxyInventoryItem[] | undefined;
  onRetry: () => void;
}) {
  const [choosing, setChoosing] = useState<{ ids: string[]; anchor: HTMLElement } | null>(null);
  const [chosen, setChosen] = useState<{ ids: string[]; choice: ProxyChoice; running: boolean } | null>(null);
  useCloseWhenGone(choosing?.ids ?? null, rowIds, false, () => setChoosing(null));
  useCloseWhenGone(chosen?.ids ?? null, rowIds, chosen?.running === true, () => setChosen(null));

  const ask = (ids: string[], anchor: HTMLElement) => setChoosing({ ids, anchor });
  const reset = useCallback(() => {
    setChoosing(null);
    setChosen(null);
  }, []);
  const confirm = () => {
    if (!chosen) return;
    setChosen({ ...chosen, running: true });
    void bulkUpdate(bulk(), rowsOf(rows, chosen.ids), { proxy_id: chosen.choice.id }).finally(() => setChosen(null));
  };

  const layers: ReactNode = (
    <>
      {choosing && (
        <ProxyPopover anchor={choosing.anchor} count={choosing.ids.length} proxies={proxies} onRetry={onRetry}
          onClose={() => setChoosing(null)}
          onPick={(choice) => {
            setChoosing(null);
            setChosen({ ids: choosing.ids, choice, running: false });
          }} />
      )}
      {chosen && (
        <ProxyConfirm choice={chosen.choice} count={chosen.ids.length} running={chosen.running}
          onConfirm={confirm} onCancel={() => setChosen(null)} />
      )}
    </>
  );
  return { ask, reset, layers };
}
