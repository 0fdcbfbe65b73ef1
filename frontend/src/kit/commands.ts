// The kit's view of the page's command registry: menus run a registered command by
// its id and buttons and tooltips show its shortcut. The registry names itself here
// when it starts; until then no command runs and no shortcut shows.

export interface CommandSource {
  /** Runs the command with this id; false when there is none or it is disabled. */
  run(id: string): boolean;
  /** The shortcut's display text, when the command has one. */
  shortcut(id: string): string | undefined;
}

let source: CommandSource | undefined;

export function setCommandSource(next: CommandSource | undefined): void {
  source = next;
}

export const runCommand = (id: string): boolean => source?.run(id) ?? false;
export const commandShortcut = (id: string | undefined): string | undefined =>
  id === undefined ? undefined : source?.shortcut(id);
