// One row of the extensions table: icon, name and version, description, the profiles
// that use it, when it was added, and its menu.

import { memo, useState } from "react";
import { formatAge, formatSize } from "../i18n/format";
import { t } from "../i18n/translate";
import { EmptyValue } from "../kit/empty_value";
import { KitIcon } from "../kit/icons";
import { NavIcon } from "../shell/nav_icons";
import { pageAddress } from "../shell/routes";
import type { LibraryExtension } from "./extension_library";

export const ICON_PX = 16;

/** The record's icon, or the extensions glyph when it has none or it does not load. */
export function ExtensionIcon({ src }: { src: string | undefined }) {
  const [failed, setFailed] = useState<string>();
  if (src === undefined || failed === src) {
    return <span className="extension-icon extension-glyph" data-glyph="placeholder"><NavIcon name="ext" size={ICON_PX} /></span>;
  }
  return <img className="extension-icon" src={src} width={ICON_PX} height={ICON_PX} alt="" onError={() => setFailed(src)} />;
}

/** Where "Used by" and "Show profiles" lead. */
export const usersAddress = (id: string) => pageAddress("profiles", { extension: id });

export interface ExtensionRowProps {
  entry: LibraryExtension;
  now: number;
  focused: boolean;
  menuOpen: boolean;
  onFocusRow: (id: string) => void;
  /** The menu at the pointer, or at the menu button when there is no pointer. */
  onMenu: (id: string, at: HTMLElement | { x: number; y: number }, fromKeyboard: boolean) => void;
}

export const menuButtonOf = (row: HTMLElement) => row.querySelector<HTMLElement>(".col-menu button");

export const ExtensionRow = memo(function ExtensionRow({ entry, now, focused, menuOpen, onFocusRow, onMenu }: ExtensionRowProps) {
  const users = entry.used_by.length;
  return (
    <tr data-id={entry.id} tabIndex={focused ? 0 : -1} data-menu-open={menuOpen || undefined}
      onFocus={(event) => event.target === event.currentTarget && onFocusRow(entry.id)}
      onClick={() => onFocusRow(entry.id)}
      onContextMenu={(event) => {
        event.preventDefault();
        // A menu opened by a key carries no pointer position.
        const button = menuButtonOf(event.currentTarget);
        if (event.clientX !== 0 || event.clientY !== 0) onMenu(entry.id, { x: event.clientX, y: event.clientY }, false);
        else if (button) onMenu(entry.id, button, true);
      }}>
      <td className="col-name">
        <span className="extension-name">
          <ExtensionIcon src={entry.icon_data_url} />
          <span className="truncate fw-medium">{entry.name}</span>
          <span className="extension-version fs-12 muted" title={t("extensions.size_title", { size: formatSize(entry.size_bytes), path: entry.path })}>
            {t("form.extensions_version", { version: entry.version })}
          </span>
        </span>
      </td>
      <td className="col-description">{entry.description !== "" ? <span className="truncate">{entry.description}</span> : <EmptyValue />}</td>
      <td className="col-used-by">
        {users > 0 ? (
          <a href={usersAddress(entry.id)} tabIndex={-1} title={t("extensions.used_by.title", { name: entry.name })}>
            {t("extensions.used_by.count", { count: users })}
          </a>
        ) : <EmptyValue />}
      </td>
      <td className="col-added">{formatAge(entry.added_at, now)}</td>
      <td className="col-menu">
        <button type="button" tabIndex={-1} className="btn btn-ghost btn-icon" aria-haspopup="menu" aria-expanded={menuOpen}
          aria-label={t("extensions.more", { name: entry.name })}
          onClick={(event) => onMenu(entry.id, event.currentTarget, event.detail === 0)}>
          <KitIcon name="more" />
        </button>
      </td>
    </tr>
  );
});
