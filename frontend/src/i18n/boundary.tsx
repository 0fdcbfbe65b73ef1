import { Fragment, useSyncExternalStore, type ReactNode } from "react";
import { catalogVersion, onLocaleChange } from "./locale";

/** The catalog version, re-read after every locale switch. */
export function useCatalogVersion(): number {
  return useSyncExternalStore(onLocaleChange, catalogVersion);
}

/** Rebuilds its subtree from scratch on every locale switch, so every text is
 *  looked up again; state above it (the data cache) is kept. */
export function LocaleBoundary({ children }: { children: ReactNode }) {
  return <Fragment key={useCatalogVersion()}>{children}</Fragment>;
}
