// The note editor of one row: a text of at most 4000 characters, saved with its
// button or Ctrl+Enter.

import { useState } from "react";
import { t } from "../i18n/translate";
import { Button } from "../kit/button";
import { Popover } from "./popover";
import type { ProfileRow } from "./rows";

export const NOTE_MAX = 4000;
export const NOTE_WIDTH = 320;

export interface NotePopoverProps {
  row: ProfileRow;
  anchor: HTMLElement;
  onSave: (text: string) => void;
  onClose: () => void;
}

export function NotePopover({ row, anchor, onSave, onClose }: NotePopoverProps) {
  const [text, setText] = useState(row.notes);
  const label = t("notes.edit_label", { name: row.name });
  return (
    <Popover anchor={anchor} label={label} width={NOTE_WIDTH} onClose={onClose} className="note-popover">
      <textarea
        className="input note-text"
        aria-label={label}
        maxLength={NOTE_MAX}
        rows={5}
        value={text}
        onChange={(event) => setText(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
            event.preventDefault();
            onSave(text);
          }
        }}
      />
      <div className="note-actions">
        <span className="muted fs-12">{t("notes.save_hint")}</span>
        <Button variant="ghost" onClick={onClose}>{t("dialog.cancel")}</Button>
        <Button variant="primary" onClick={() => onSave(text)}>{t("notes.save")}</Button>
      </div>
    </Popover>
  );
}
