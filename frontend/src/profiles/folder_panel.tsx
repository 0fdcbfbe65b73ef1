// The folders of the Profiles screen as the user meets them: the list of the column
// or popover, the name dialog, the delete confirmation, the move popover and the
// tags popover.

import { useState } from "react";
import { t } from "../i18n/translate";
import { Button } from "../kit/button";
import { ConfirmDialog } from "../kit/confirm_dialog";
import { Dialog } from "../kit/dialog";
import { Menu } from "../kit/menu";
import { folderFilterKey, validFolderName, type FolderListing, type FolderMoveResult, type LocalFolder, type MoveLines } from "./folders";
import { Popover } from "./popover";
import { newTag, nextTagChoice, TAG_MAX, tagsPatch, tagStates, type TagChoice } from "./tags";
import type { BulkPatch } from "../shell/daemon_paths";

export const FOLDER_POPOVER_PX = 260;
export const MOVE_POPOVER_PX = 300;
export const TAGS_POPOVER_PX = 300;

export interface FolderEntriesProps {
  mode: "column" | "popover";
  listing: FolderListing | undefined;
  labels: ReadonlyMap<string, string>;
  /** The rows' live count over all folders. */
  state: "offline" | "loading" | "error" | "ready";
  error?: string;
  filter: string;
  /** Why folder actions do nothing now. */
  actionsBlocked?: string;
  onChoose: (filter: string) => void;
  onRetry: () => void;
  onCreate: () => void;
  onRename: (folder: LocalFolder) => void;
  onDelete: (folder: LocalFolder) => void;
}

export function FolderEntries(props: FolderEntriesProps) {
  const { mode, listing, labels, state, filter, actionsBlocked, onChoose } = props;
  const [menu, setMenu] = useState<{ folder: LocalFolder; anchor: HTMLElement } | null>(null);
  const loaded = listing !== undefined;
  const all = listing ? listing.noFolder.liveCount + listing.folders.reduce((sum, folder) => sum + folder.liveCount, 0) : undefined;
  const entry = (key: string, label: string, count: number | undefined) => (
    <button type="button" className={`folder-entry${filter === key ? " is-current" : ""}`} aria-current={filter === key || undefined}
      disabled={!loaded && key !== "all"} onClick={() => onChoose(key)}>
      <span className="truncate">{label}</span>
      {count !== undefined && (
        <span className="folder-count muted"><span aria-hidden="true">{count}</span><span className="sr-only">{t("folders.count", { count })}</span></span>
      )}
    </button>
  );
  return (
    <nav className={`folder-list folder-list-${mode}`} aria-label={t("folders.title")}>
      <h2 className="fs-12 fw-semibold muted">{t("folders.title")}</h2>
      <ul>
        <li>{entry("all", t("folders.all"), all)}</li>
        <li>{entry("ungrouped", t("folders.ungrouped"), listing?.noFolder.liveCount)}</li>
        {listing?.folders.map((folder) => {
          const label = labels.get(folder.id) ?? folder.name;
          return (
            <li key={folder.id} className="folder-row">
              {entry(folderFilterKey(folder.id), label, folder.liveCount)}
              {mode === "column" ? (
                <Button variant="ghost" className="folder-actions" aria-label={t("folders.manage", { name: label })} aria-haspopup="menu"
                  disabledReason={actionsBlocked} onClick={(event) => {
                    const anchor = event.currentTarget;
                    setMenu((open) => (open?.folder.id === folder.id ? null : { folder, anchor }));
                  }}>⋯</Button>
              ) : (
                <>
                  <Button variant="ghost" disabledReason={actionsBlocked} onClick={() => props.onRename(folder)}>{t("folders.rename_named", { name: label })}</Button>
                  <Button variant="ghost" disabledReason={actionsBlocked} onClick={() => props.onDelete(folder)}>{t("folders.delete_named", { name: label })}</Button>
                </>
              )}
            </li>
          );
        })}
      </ul>
      {state === "offline" && !loaded && <p className="muted">{t("settings.network.inactive")}</p>}
      {state === "loading" && !loaded && <p className="muted" role="status">{t("folders.loading")}</p>}
      {state === "error" && (
        <p className="folder-error" role="alert">{props.error} <Button variant="link" onClick={props.onRetry}>{t("error.retry")}</Button></p>
      )}
      <Button variant="ghost" className="folder-new" disabledReason={actionsBlocked} onClick={props.onCreate}>{t("folders.create")}</Button>
      {menu && (
        <Menu open anchor={menu.anchor} label={t("folders.manage", { name: labels.get(menu.folder.id) ?? menu.folder.name })} onClose={() => setMenu(null)}
          items={[
            { id: "profiles.folder.rename", label: t("folders.rename"), disabledReason: actionsBlocked, onSelect: () => props.onRename(menu.folder) },
            { id: "profiles.folder.delete", label: t("folders.delete"), danger: true, disabledReason: actionsBlocked, onSelect: () => props.onDelete(menu.folder) },
          ]} />
      )}
    </nav>
  );
}

export interface FolderNameDialogProps {
  folder?: LocalFolder;
  onSave: (name: string) => Promise<string | undefined>;
  onClose: () => void;
}

/** "New folder" or "Rename folder": the name is checked collapsed and trimmed, and sent as typed. */
export function FolderNameDialog({ folder, onSave, onClose }: FolderNameDialogProps) {
  const [name, setName] = useState(folder?.name ?? "");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string>();
  const [tried, setTried] = useState(false);
  const invalid = !validFolderName(name);
  const submit = async () => {
    setTried(true);
    if (invalid || busy) return;
    setBusy(true);
    setError(undefined);
    const failure = await onSave(name);
    setBusy(false);
    if (failure === undefined) onClose();
    else setError(failure);
  };
  const shownError = tried && invalid ? t("folders.name_required") : error;
  return (
    <Dialog open width={440} title={t(folder ? "folders.rename" : "folders.create")} onClose={onClose} footer={(
      <>
        <Button variant="ghost" onClick={onClose}>{t("dialog.cancel")}</Button>
        <Button variant="primary" disabled={busy} onClick={() => void submit()}>
          {busy ? t("dialog.saving") : t(folder ? "dialog.save" : "folders.create_action")}
        </Button>
      </>
    )}>
      <form onSubmit={(event) => { event.preventDefault(); void submit(); }}>
        <label className="field">
          <span>{t("folders.name")}</span>
          <input className="input" value={name} autoFocus aria-invalid={shownError !== undefined || undefined}
            onChange={(event) => setName(event.target.value)} />
        </label>
        {shownError && <p className="field-error" role="alert">{shownError}</p>}
      </form>
    </Dialog>
  );
}

export interface FolderDeleteDialogProps {
  folder: LocalFolder;
  label: string;
  onDelete: () => Promise<{ text: string; blocked: boolean } | undefined>;
  onClose: () => void;
}

export function FolderDeleteDialog({ folder, label, onDelete, onClose }: FolderDeleteDialogProps) {
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<{ text: string; blocked: boolean }>();
  return (
    <ConfirmDialog open title={t("folders.delete_title", { name: label })} body={t("folders.delete_body")} actionLabel={t("folders.delete")}
      busy={busy} error={failure?.text} blockedReason={failure?.blocked ? t("folders.delete_review") : undefined} onCancel={onClose}
      onConfirm={async () => {
        setBusy(true);
        const outcome = await onDelete();
        setBusy(false);
        if (outcome === undefined) onClose();
        else setFailure(outcome);
      }} key={folder.id} />
  );
}

export interface MovePopoverProps {
  anchor: HTMLElement;
  count: number;
  listing: FolderListing | undefined;
  labels: ReadonlyMap<string, string>;
  /** The folder every target is in already, if they share one. */
  shared: string | null | undefined;
  blocked?: string;
  progress?: { done: number; total: number };
  outcome?: MoveLines & { result: FolderMoveResult };
  onPick: (folderId: string | null) => void;
  onCancelMove: () => void;
  onSelectFailed: (ids: string[]) => void;
  onRefresh: () => void;
  onClose: () => void;
}

export function MovePopover(props: MovePopoverProps) {
  const { listing, labels, shared, progress, outcome } = props;
  const moving = progress !== undefined;
  const choice = (id: string | null, label: string) => (
    <li key={id ?? "none"}>
      <button type="button" className="menu-item" aria-current={shared === id || undefined} disabled={moving || props.blocked !== undefined}
        title={props.blocked} onClick={() => props.onPick(id)}>
        <span className="truncate">{label}</span>{shared === id && <span aria-hidden="true"> ✓</span>}
      </button>
    </li>
  );
  return (
    <Popover anchor={props.anchor} label={t("folder_popover.title")} width={MOVE_POPOVER_PX} onClose={moving ? () => undefined : props.onClose} className="move-popover">
      <h2 className="fs-14 fw-semibold">{t("folder_popover.title")}</h2>
      <p className="muted">{t("folder_popover.help", { count: props.count })}</p>
      <ul className="proxy-choices" aria-label={t("folder_popover.list")}>
        {choice(null, t("folder_popover.none"))}
        {listing?.folders.map((folder) => choice(folder.id, labels.get(folder.id) ?? folder.name))}
      </ul>
      {props.blocked && <p className="muted">{props.blocked}</p>}
      {progress && <p role="status">{t("folders.move_progress", progress)}</p>}
      {outcome && (
        <div role="status" className="move-outcome">
          <p className="fw-semibold">{outcome.summary}</p>
          {outcome.failures !== "" && <p>{outcome.failures}</p>}
          {outcome.more > 0 && <p className="muted">{t("bulk.result.more", { count: outcome.more })}</p>}
          {outcome.uncertain && <p>{t("folders.move_uncertain")}</p>}
          {outcome.result.failed.length > 0 && (
            <Button onClick={() => props.onSelectFailed(outcome.result.failed.map((f) => f.id))}>{t("bulk.result.select_failed")}</Button>
          )}
          <Button variant="ghost" onClick={props.onRefresh}>{t("toolbar.refresh")}</Button>
        </div>
      )}
      {moving ? <Button onClick={props.onCancelMove}>{t("folders.cancel_move")}</Button>
        : <Button variant="ghost" onClick={props.onClose}>{t("dialog.close")}</Button>}
    </Popover>
  );
}

export interface TagsPopoverProps {
  anchor: HTMLElement;
  targets: readonly { tags: readonly string[] }[];
  known: readonly string[];
  blocked?: string;
  onApply: (patch: Pick<BulkPatch, "tags_add" | "tags_remove">) => Promise<void>;
  onClose: () => void;
}

export function TagsPopover({ anchor, targets, known, blocked, onApply, onClose }: TagsPopoverProps) {
  const [choices, setChoices] = useState<ReadonlyMap<string, TagChoice>>(new Map());
  const [added, setAdded] = useState<string[]>([]);
  const [input, setInput] = useState("");
  const [busy, setBusy] = useState(false);
  const states = tagStates(targets, known);
  const patch = tagsPatch(states, choices, added);
  const click = (tag: string) => setChoices((current) => {
    const next = new Map(current);
    const choice = nextTagChoice(states.get(tag) ?? "none", current.get(tag));
    if (choice === undefined) next.delete(tag);
    else next.set(tag, choice);
    return next;
  });
  const add = () => {
    const tag = newTag(input);
    if (tag === undefined) return;
    if (known.includes(tag)) setChoices((current) => new Map(current).set(tag, "checked"));
    else if (!added.includes(tag)) setAdded([...added, tag]);
    setInput("");
  };
  return (
    <Popover anchor={anchor} label={t("tags_popover.title")} width={TAGS_POPOVER_PX} onClose={onClose} className="tags-popover">
      <h2 className="fs-14 fw-semibold">{t("tags_popover.title")}</h2>
      <p className="muted">{t("tags_popover.help", { count: targets.length })}</p>
      {blocked ? <p className="muted">{blocked}</p> : (
        <>
          {known.length === 0 && added.length === 0 && <p className="muted">{t("tags_popover.empty")}</p>}
          <ul className="tag-choices">
            {known.map((tag) => {
              const state = states.get(tag);
              const choice = choices.get(tag);
              const mixed = choice === undefined && state === "some";
              const checked = choice === undefined ? state === "all" : choice === "checked";
              return (
                <li key={tag}>
                  <label className="filter-entry">
                    <input type="checkbox" checked={checked} aria-checked={mixed ? "mixed" : checked}
                      ref={(el) => { if (el) el.indeterminate = mixed; }}
                      aria-label={mixed ? t("tags_popover.mixed", { tag }) : t("tags_popover.tag", { tag })} onChange={() => click(tag)} />
                    <span className="truncate">{tag}</span>
                    {mixed && <span className="muted">{t("tags_popover.mixed_short")}</span>}
                  </label>
                </li>
              );
            })}
          </ul>
          {added.length > 0 && (
            <div className="tag-new-chips">
              {added.map((tag) => (
                <span key={tag} className="chip">
                  <span className="truncate">{tag}</span>
                  <button type="button" className="chip-remove" aria-label={t("tags_popover.remove_new", { tag })}
                    onClick={() => setAdded(added.filter((other) => other !== tag))}>×</button>
                </span>
              ))}
            </div>
          )}
          <form className="tag-add" onSubmit={(event) => { event.preventDefault(); add(); }}>
            <input className="input" maxLength={TAG_MAX} placeholder={t("tags_popover.add_placeholder")} aria-label={t("tags_popover.add_placeholder")}
              value={input} onChange={(event) => setInput(event.target.value)} />
            <Button type="submit" disabled={newTag(input) === undefined}>{t("tags_popover.add")}</Button>
          </form>
        </>
      )}
      <div className="popover-actions">
        <Button variant="ghost" onClick={onClose}>{t("dialog.cancel")}</Button>
        <Button variant="primary" disabled={patch === undefined || busy || blocked !== undefined} onClick={async () => {
          if (!patch) return;
          setBusy(true);
          await onApply(patch);
          setBusy(false);
          onClose();
        }}>{busy ? t("dialog.saving") : t("tags_popover.apply")}</Button>
      </div>
    </Popover>
  );
}
