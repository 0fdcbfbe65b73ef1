// What the shell tells the Profiles screen about its folder column: whether it is
// collapsed, how to toggle it, whether the window is wide enough for it, and the
// element the screen fills.

import { createContext, useContext } from "react";

export interface FolderHost {
  collapsed: boolean;
  toggle: () => void;
  wide: boolean;
  /** The column's element while it shows. */
  column: HTMLElement | null;
}

export const FolderHostContext = createContext<FolderHost>({ collapsed: true, toggle: () => undefined, wide: false, column: null });

export const useFolderHost = (): FolderHost => useContext(FolderHostContext);
