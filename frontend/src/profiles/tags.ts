// The tags popover's model: each known tag's state over the targets, the choice a
// click makes, the new tags typed in, and the bulk-update patch they add up to.

import { collator } from "../i18n/format";
import type { BulkPatch } from "../shell/daemon_paths";

export const TAG_MAX = 40;

/** "all" targets carry the tag, "some" or "none". */
export type TagState = "all" | "some" | "none";
/** A tag the user ticked ("checked"), cleared ("unchecked"), or left alone (absent). */
export type TagChoice = "checked" | "unchecked";

/** Every tag of the rows, once each, in the page's order. */
export function knownTags(rows: readonly { tags: readonly string[] }[]): string[] {
  return [...new Set(rows.flatMap((row) => row.tags))].sort(collator({ sensitivity: "base" }).compare);
}

export function tagStates(targets: readonly { tags: readonly string[] }[], known: readonly string[]): Map<string, TagState> {
  return new Map(known.map((tag) => {
    const carrying = targets.filter((target) => target.tags.includes(tag)).length;
    return [tag, carrying === 0 ? "none" : carrying === targets.length ? "all" : "some"];
  }));
}

/** The choice after a click: none yet turns to the opposite of "all", checked to
 *  unchecked, and unchecked back to none for a tag some carry, else to checked. */
export function nextTagChoice(state: TagState, choice: TagChoice | undefined): TagChoice | undefined {
  if (choice === undefined) return state === "all" ? "unchecked" : "checked";
  if (choice === "checked") return "unchecked";
  return state === "some" ? undefined : "checked";
}

/** The tag the "New tag" field adds: trimmed, non-empty, at most 40 characters. */
export function newTag(input: string): string | undefined {
  const tag = input.trim();
  return tag !== "" && [...tag].length <= TAG_MAX ? tag : undefined;
}

/** The tags patch of the choices and new tags; a choice that changes nothing is left
 *  out, and so is an empty list. Undefined when nothing changes. */
export function tagsPatch(states: ReadonlyMap<string, TagState>, choices: ReadonlyMap<string, TagChoice>,
  added: readonly string[]): Pick<BulkPatch, "tags_add" | "tags_remove"> | undefined {
  const add: string[] = [];
  const remove: string[] = [];
  for (const [tag, choice] of choices) {
    const state = states.get(tag) ?? "none";
    if (choice === "checked" && state !== "all") add.push(tag);
    if (choice === "unchecked" && state !== "none") remove.push(tag);
  }
  for (const tag of added) if (newTag(tag) === tag && !add.includes(tag)) add.push(tag);
  if (add.length === 0 && remove.length === 0) return undefined;
  return { ...(add.length > 0 ? { tags_add: add } : {}), ...(remove.length > 0 ? { tags_remove: remove } : {}) };
}
