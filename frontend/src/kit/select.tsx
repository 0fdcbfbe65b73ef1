// The selection list with search: a trigger that opens a list of options below (or
// above) it, filtered by a search field, with a window of rows once many match.

import { useId, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { createPortal } from "react-dom";
import { t } from "../i18n/translate";
import { KitIcon } from "./icons";
import { useCloseOnOutside } from "./outside";
import { positionLayer } from "./placement";

export interface SelectOption {
  value: string;
  label: string;
  detail?: string;
  /** Marks the detail in the error colour. */
  tone?: "error";
  disabled?: boolean;
}

export const VIRTUAL_ABOVE = 100;
export const ROW_HEIGHT = 34;
export const ROW_HEIGHT_DETAIL = 52;
export const LIST_MAX_HEIGHT = 320;
export const OVERSCAN_BEFORE = 6;
export const OVERSCAN_AFTER = 12;

/** The options whose label or detail holds the trimmed, lower-cased query. */
export function filterOptions(options: readonly SelectOption[], query: string): SelectOption[] {
  const q = query.trim().toLowerCase();
  if (!q) return [...options];
  return options.filter((o) => o.label.toLowerCase().includes(q) || (o.detail?.toLowerCase().includes(q) ?? false));
}

/** The rows to render: all of them up to 100, else the visible ones and their margins. */
export function rowWindow(count: number, rowHeight: number, scrollTop: number, height: number): { start: number; end: number } {
  if (count <= VIRTUAL_ABOVE) return { start: 0, end: count };
  const first = Math.floor(scrollTop / rowHeight);
  const last = Math.ceil((scrollTop + height) / rowHeight);
  return { start: Math.max(0, first - OVERSCAN_BEFORE), end: Math.min(count, last + OVERSCAN_AFTER) };
}

/** The next enabled option from `from` in `step`'s direction; `from` when none. */
export function nextEnabled(options: readonly SelectOption[], from: number, step: 1 | -1): number {
  for (let i = from + step; i >= 0 && i < options.length; i += step) if (!options[i].disabled) return i;
  return from;
}

export interface SelectProps {
  label: string;
  options: readonly SelectOption[];
  value: string | undefined;
  onChange: (value: string) => void;
  searchable?: boolean;
  placeholder?: string;
  disabled?: boolean;
}

export function Select({ label, options, value, onChange, searchable = false, placeholder, disabled }: SelectProps) {
  const [open, setOpen] = useState(false);
  const trigger = useRef<HTMLButtonElement>(null);
  const chosen = options.find((o) => o.value === value);
  const close = () => setOpen(false);
  return (
    <>
      <button
        ref={trigger}
        type="button"
        className="btn select-trigger"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-label={label}
        disabled={disabled}
        onClick={() => setOpen((was) => !was)}
        onKeyDown={(event) => {
          if (event.key === "ArrowDown" || event.key === "ArrowUp") {
            event.preventDefault();
            setOpen(true);
          }
        }}
      >
        <span className={`truncate${chosen ? "" : " muted"}`}>{chosen?.label ?? placeholder}</span>
        <KitIcon name="chevron" />
      </button>
      {open && (
        <SelectList
          label={label} options={options} value={value} searchable={searchable} anchor={trigger.current}
          onClose={() => {
            close();
            trigger.current?.focus();
          }}
          onOutside={close}
          onChoose={(next) => {
            close();
            trigger.current?.focus();
            onChange(next);
          }}
        />
      )}
    </>
  );
}

interface ListProps {
  label: string;
  options: readonly SelectOption[];
  value: string | undefined;
  searchable: boolean;
  anchor: HTMLElement | null;
  onClose: () => void;
  onOutside: () => void;
  onChoose: (value: string) => void;
}

function SelectList({ label, options, value, searchable, anchor, onClose, onOutside, onChoose }: ListProps) {
  const [query, setQuery] = useState("");
  const [scrollTop, setScrollTop] = useState(0);
  const matching = useMemo(() => filterOptions(options, query), [options, query]);
  const [active, setActive] = useState(() => Math.max(0, matching.findIndex((o) => o.value === value)));
  const layer = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const search = useRef<HTMLInputElement>(null);
  const id = useId();
  useCloseOnOutside(true, layer, anchor, onOutside);

  const rowHeight = options.some((o) => o.detail) ? ROW_HEIGHT_DETAIL : ROW_HEIGHT;
  const height = Math.min(LIST_MAX_HEIGHT, Math.max(matching.length, 1) * rowHeight);
  const rows = rowWindow(matching.length, rowHeight, scrollTop, height);

  useLayoutEffect(() => {
    const el = layer.current;
    if (!el || !anchor) return;
    el.style.width = `${anchor.getBoundingClientRect().width}px`;
    positionLayer(el, anchor);
    (search.current ?? list.current)?.focus();
  }, [anchor]);

  const reveal = (i: number) => {
    setActive(i);
    const box = list.current;
    if (!box) return;
    if (i * rowHeight < box.scrollTop) box.scrollTop = i * rowHeight;
    else if ((i + 1) * rowHeight > box.scrollTop + height) box.scrollTop = (i + 1) * rowHeight - height;
  };
  const onKeyDown = (event: KeyboardEvent) => {
    const last = matching.length - 1;
    switch (event.key) {
      case "ArrowDown": reveal(nextEnabled(matching, active, 1)); break;
      case "ArrowUp": reveal(nextEnabled(matching, active, -1)); break;
      case "Home":
        if (searchable) return;
        reveal(nextEnabled(matching, -1, 1));
        break;
      case "End":
        if (searchable) return;
        reveal(nextEnabled(matching, last + 1, -1));
        break;
      case "Enter": {
        const option = matching[active];
        if (option && !option.disabled) onChoose(option.value);
        break;
      }
      case "Escape": onClose(); break;
      case "Tab": onOutside(); return;
      default: return;
    }
    event.preventDefault();
    event.stopPropagation();
  };

  const optionId = (i: number) => `${id}-${i}`;
  return createPortal(
    <div ref={layer} className="layer layer-in select-layer" onKeyDown={onKeyDown}>
      {searchable && (
        <input
          ref={search}
          className="select-search"
          type="search"
          placeholder={t("select.search")}
          aria-label={t("select.search")}
          aria-controls={id}
          aria-activedescendant={matching[active] ? optionId(active) : undefined}
          value={query}
          onChange={(event) => {
            setQuery(event.target.value);
            setActive(0);
            if (list.current) list.current.scrollTop = 0;
            setScrollTop(0);
          }}
        />
      )}
      <div
        ref={list}
        id={id}
        role="listbox"
        aria-label={label}
        tabIndex={searchable ? -1 : 0}
        aria-activedescendant={!searchable && matching[active] ? optionId(active) : undefined}
        className="select-list"
        style={{ maxHeight: LIST_MAX_HEIGHT }}
        onScroll={(event) => setScrollTop(event.currentTarget.scrollTop)}
      >
        {matching.length === 0 ? (
          <p className="select-empty muted">{t("select.no_matches")}</p>
        ) : (
          <div style={{ height: matching.length * rowHeight, position: "relative" }}>
            {matching.slice(rows.start, rows.end).map((option, k) => {
              const i = rows.start + k;
              return (
                <div
                  key={option.value}
                  id={optionId(i)}
                  role="option"
                  aria-selected={option.value === value}
                  aria-disabled={option.disabled || undefined}
                  className={`select-option${i === active ? " is-active" : ""}`}
                  style={{ position: "absolute", insetInline: 0, top: i * rowHeight, height: rowHeight }}
                  onPointerDown={(event) => event.preventDefault()}
                  onClick={() => !option.disabled && onChoose(option.value)}
                >
                  <span className="truncate">{option.label}</span>
                  {option.detail && <span className={`truncate fs-12 ${option.tone === "error" ? "err-ink" : "muted"}`}>{option.detail}</span>}
                </div>
              );
            })}
          </div>
        )}
      </div>
    </div>,
    anchor?.closest("dialog") ?? document.body,
  );
}
