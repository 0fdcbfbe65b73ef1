// The filters panel (views with their counts, tags, proxies), the chips of the applied
// filters, and the columns menu.

import { t } from "../i18n/translate";
import { Button } from "../kit/button";
import { OPTIONAL_COLUMNS, type ColumnId, type ColumnLayout } from "./columns";
import { Popover } from "./popover";
import type { View } from "./rows";

export const FILTERS_WIDTH = 300;
export const COLUMNS_WIDTH = 280;

export const viewLabel = (view: View): string => (view === "all" ? t("folders.all") : t(`tabs.${view}`));

export interface FiltersPanelProps {
  anchor: HTMLElement;
  onClose: () => void;
  view: View;
  counts: Record<View, number>;
  onView: (view: View) => void;
  knownTags: readonly string[];
  tags: ReadonlySet<string>;
  onTag: (tag: string) => void;
  proxies: ReadonlyArray<{ id: string; name: string }>;
  proxyId: string | null;
  onProxy: (id: string | null) => void;
}

export function FiltersPanel(props: FiltersPanelProps) {
  const { anchor, onClose, view, counts, onView, knownTags, tags, onTag, proxies, proxyId, onProxy } = props;
  return (
    <Popover anchor={anchor} label={t("filters.title")} width={FILTERS_WIDTH} onClose={onClose} className="filters-panel" align="end">
      <fieldset>
        <legend className="fw-medium">{t("filters.show")}</legend>
        {(["all", "running", "pinned", "recent", "attention"] as const).map((name) => (
          <label key={name} className="filter-entry">
            <input type="radio" name="profiles-view" checked={view === name}
              // Choosing the active view again returns to all.
              onClick={() => onView(view === name ? "all" : name)} onChange={() => undefined} />
            <span className="truncate">{viewLabel(name)}</span>
            <span className="muted">{counts[name]}</span>
          </label>
        ))}
      </fieldset>
      <fieldset>
        <legend className="fw-medium">{t("filters.tags")}</legend>
        {knownTags.length === 0 ? <p className="muted">{t("filters.tags_none")}</p> : knownTags.map((tag) => (
          <label key={tag} className="filter-entry">
            <input type="checkbox" checked={tags.has(tag)} onChange={() => onTag(tag)} />
            <span className="truncate">{tag}</span>
          </label>
        ))}
      </fieldset>
      <fieldset>
        <legend className="fw-medium">{t("filters.proxy")}</legend>
        {proxies.length === 0 ? <p className="muted">{t("filters.proxy_none")}</p> : proxies.map((proxy) => (
          <label key={proxy.id} className="filter-entry">
            <input type="checkbox" checked={proxyId === proxy.id} onChange={() => onProxy(proxyId === proxy.id ? null : proxy.id)} />
            <span className="truncate">{proxy.name}</span>
          </label>
        ))}
      </fieldset>
    </Popover>
  );
}

export interface Chip {
  key: string;
  text: string;
  onRemove: () => void;
}

export function FilterChips({ chips, onClear }: { chips: readonly Chip[]; onClear: () => void }) {
  if (chips.length === 0) return null;
  return (
    <div className="filter-chips" role="group" aria-label={t("filters.applied")}>
      {chips.map((chip) => (
        <span key={chip.key} className="chip filter-chip">
          <span className="truncate">{chip.text}</span>
          <button type="button" className="chip-remove" aria-label={t("filters.remove", { name: chip.text })} onClick={chip.onRemove}>×</button>
        </span>
      ))}
      <Button variant="link" onClick={onClear}>{t("filters.clear_all")}</Button>
    </div>
  );
}

export interface ColumnsMenuProps {
  anchor: HTMLElement;
  onClose: () => void;
  chosen: readonly ColumnId[];
  layout: ColumnLayout;
  syncOffered: boolean;
  onToggle: (id: ColumnId) => void;
}

export function ColumnsMenu({ anchor, onClose, chosen, layout, syncOffered, onToggle }: ColumnsMenuProps) {
  return (
    <Popover anchor={anchor} label={t("columns.title")} width={COLUMNS_WIDTH} onClose={onClose} className="columns-menu" align="end">
      {OPTIONAL_COLUMNS.filter(({ id }) => id !== "sync" || syncOffered).map(({ id }) => (
        <label key={id} className="filter-entry">
          <input type="checkbox" checked={chosen.includes(id)} onChange={() => onToggle(id)} />
          <span className="truncate">{t(`table.col.${id}`)}</span>
          {layout.noRoom.has(id) && <span className="muted fs-12">{t("columns.no_room")}</span>}
        </label>
      ))}
      <p className="muted fs-12">{t("columns.help")}</p>
    </Popover>
  );
}
