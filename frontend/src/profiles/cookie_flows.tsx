// The Profiles screen's cookie entries: the "Cookies" submenu beside a row's menu,
// the import over one or several profiles, the export dialog of one running profile
// and the clearing confirmation.

import { useCallback, useState, type ReactNode } from "react";
import { t } from "../i18n/translate";
import { Button } from "../kit/button";
import { ConfirmDialog } from "../kit/confirm_dialog";
import { Dialog } from "../kit/dialog";
import { KitIcon } from "../kit/icons";
import { Menu, type MenuItem } from "../kit/menu";
import { saveTextFile } from "../shell/file_access";
import { checkBeforeActing } from "../shell/run_states";
import { Choice } from "../proxies/choice";
import type { BulkContext } from "./bulk_actions";
import {
  clearCookies, COOKIE_PERMISSION, cookieReason, exportFileName, exportFilters, exportReason, importCookies, readCookies,
  type CookieFormat,
} from "./cookies";
import type { ProfileRow } from "./rows";

export const EXPORT_WIDTH = 440;

/** The submenu's entries for `rows`: one row's own, or a selection's. */
export function cookieMenu(rows: readonly ProfileRow[], busy: boolean, on: { import: () => void; export: () => void; clear: () => void }): MenuItem[] {
  const several = rows.length > 1;
  const cookies = cookieReason(rows);
  return [
    { id: "profiles.cookies.import", label: t("menu.cookies_import"), disabledReason: (several && busy ? t("bulk.busy") : undefined) ?? cookies, onSelect: on.import },
    { id: "profiles.cookies.export", label: t("menu.cookies_export"), disabledReason: exportReason(rows), onSelect: on.export },
    {
      id: "profiles.cookies.clear", label: t("menu.cookies_clear"), danger: true, separatorBefore: true,
      disabledReason: several ? t("menu.one_profile_only") : cookies, onSelect: on.clear,
    },
  ];
}

interface ExportProps {
  row: ProfileRow;
  bulk: () => BulkContext;
  onRetry: () => void;
  onClose: () => void;
}

function ExportDialog({ row, bulk, onRetry, onClose }: ExportProps) {
  const [format, setFormat] = useState<CookieFormat>("json");
  const [reading, setReading] = useState(false);
  const [error, setError] = useState<string>();
  const { cache, scope, toast } = bulk();
  const refused = checkBeforeActing(cache, scope, [row.id], COOKIE_PERMISSION, true);
  const file = exportFileName(row.name, format);

  const confirm = async () => {
    setError(undefined);
    setReading(true);
    const read = await readCookies(bulk(), row.id, format);
    setReading(false);
    if ("error" in read) {
      setError(read.error);
      return;
    }
    try {
      const filters = exportFilters(format);
      if (!(await saveTextFile(file, read.text, t("cookies.export.save_title"), filters))) return;
    } catch {
      setError(t("cookies.export.write_failed"));
      return;
    }
    toast(t("cookies.export.done", { file }), "ok");
    onClose();
  };

  const footer = (
    <>
      <Button variant="secondary" disabled={reading} onClick={onClose}>{t("dialog.cancel")}</Button>
      <Button variant="primary" busy={reading} busyLabel={t("cookies.export.reading")} disabledReason={refused}
        onClick={() => void confirm()}>{t("cookies.export.action")}</Button>
    </>
  );
  return (
    <Dialog open width={EXPORT_WIDTH} title={t("cookies.export.title", { name: row.name })} footer={footer}
      onClose={() => !reading && onClose()} className="cookie-export">
      {refused && (
        <div className="banner banner-warn cookie-refusal">
          <span className="banner-icon"><KitIcon name="warn" /></span>
          <span>{refused}</span>
          <Button variant="link" onClick={onRetry}>{t("error.retry")}</Button>
        </div>
      )}
      <Choice label={t("cookies.export.format")} value={format} onChange={setFormat} disabled={reading}
        options={[{ value: "json", label: t("cookies.format.json") }, { value: "netscape", label: t("cookies.format.netscape") }]} />
      <p className="muted">{t(format === "json" ? "cookies.format.json_help" : "cookies.format.netscape_help")}</p>
      <p className="truncate">{t("cookies.export.file", { file })}</p>
      {reading && <p className="muted" role="status">{t("cookies.export.reading_help")}</p>}
      {error && <p className="err-ink" role="alert">{error}</p>}
    </Dialog>
  );
}

interface ClearProps {
  row: ProfileRow;
  bulk: () => BulkContext;
  onClose: () => void;
}

function ClearDialog({ row, bulk, onClose }: ClearProps) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string>();
  const { cache, scope, toast } = bulk();
  const refused = checkBeforeActing(cache, scope, [row.id], COOKIE_PERMISSION);
  const confirm = async () => {
    setError(undefined);
    setBusy(true);
    const failed = await clearCookies(bulk(), row.id);
    setBusy(false);
    if (failed) {
      setError(failed);
      return;
    }
    toast(t("cookies.clear.done", { name: row.name }), "ok");
    onClose();
  };
  return (
    <ConfirmDialog open title={t("cookies.clear.title", { name: row.name })}
      body={t(row.status === "running" ? "cookies.clear.body_running" : "cookies.clear.body_stopped")}
      actionLabel={t("cookies.clear.action")} busy={busy} busyLabel={t("cookies.clear.busy")} blockedReason={refused} error={error}
      onConfirm={() => void confirm()} onCancel={onClose} />
  );
}

export interface CookieFlowInput {
  rows: readonly ProfileRow[];
  bulk: () => BulkContext;
  /** Reads the profile list again. */
  onRetry: () => void;
}

/** The cookie entries' state: the open submenu and dialog, and the layers that show them. */
export function useCookieFlow({ rows, bulk, onRetry }: CookieFlowInput) {
  const [menu, setMenu] = useState<{ ids: string[]; name: string; anchor: HTMLElement; fromKeyboard: boolean } | null>(null);
  const [dialog, setDialog] = useState<{ kind: "export" | "clear"; id: string } | null>(null);
  const rowsOf = (ids: readonly string[]) => ids.flatMap((id) => rows.find((row) => row.id === id) ?? []);

  const importRows = (chosen: readonly ProfileRow[]) => void importCookies(bulk(), chosen);
  const exportRow = (row: ProfileRow) => setDialog({ kind: "export", id: row.id });
  const clearRow = (row: ProfileRow) => setDialog({ kind: "clear", id: row.id });
  /** Opens the submenu for `chosen`, named after `row`, beside the row menu's anchor. */
  const openMenu = (row: ProfileRow, chosen: readonly ProfileRow[], anchor: HTMLElement, fromKeyboard: boolean) =>
    setMenu({ ids: chosen.map((r) => r.id), name: row.name, anchor, fromKeyboard });
  const reset = useCallback(() => setMenu(null), []);

  const menuRows = menu ? rowsOf(menu.ids) : [];
  const dialogRow = dialog ? rows.find((row) => row.id === dialog.id) : undefined;
  const close = () => setDialog(null);
  const layers: ReactNode = (
    <>
      {menu && menuRows.length > 0 && (
        <Menu open anchor={menu.anchor} fromKeyboard={menu.fromKeyboard} label={t("menu.cookies_label", { name: menu.name })}
          items={cookieMenu(menuRows, bulk().busy.held(), {
            import: () => importRows(menuRows),
            export: () => exportRow(menuRows[0]!),
            clear: () => clearRow(menuRows[0]!),
          })} onClose={() => setMenu(null)} />
      )}
      {dialog?.kind === "export" && dialogRow && <ExportDialog key={dialog.id} row={dialogRow} bulk={bulk} onRetry={onRetry} onClose={close} />}
      {dialog?.kind === "clear" && dialogRow && <ClearDialog key={dialog.id} row={dialogRow} bulk={bulk} onClose={close} />}
    </>
  );
  return { openMenu, importRows, exportRow, clearRow, reset, layers };
}
