// Flag codes and the flag table, loaded once on first need.

export type FlagTable = Readonly<Record<string, string>>;

const CODE = /^[a-z]{2}(-[a-z]{2,3})?$/;

/** The code trimmed and lower-cased when it is a flag code, else null. */
export function flagCode(value: string | null | undefined): string | null {
  const code = (value ?? "").trim().toLowerCase();
  return CODE.test(code) ? code : null;
}

export interface FlagLoader {
  /** The address for a flag code, or undefined while the table is missing. */
  address(code: string): string | undefined;
  loaded(): boolean;
  /** Starts the one load; tells `listener` when the table arrives. */
  need(listener: () => void): () => void;
}

export function createFlagLoader(load: () => Promise<{ FLAG_URLS: FlagTable }>): FlagLoader {
  let table: FlagTable | undefined;
  let started = false;
  const waiting = new Set<() => void>();
  return {
    address: (code) => (table && Object.hasOwn(table, code) ? table[code] : undefined),
    loaded: () => table !== undefined,
    need(listener) {
      if (table) return () => {};
      waiting.add(listener);
      if (!started) {
        started = true;
        // A failed load is never tried again: the boxes stay empty.
        load().then(
          (module) => {
            table = module.FLAG_URLS;
            for (const notify of [...waiting]) notify();
            waiting.clear();
          },
          () => waiting.clear(),
        );
      }
      return () => waiting.delete(listener);
    },
  };
}

export const flagLoader = createFlagLoader(() => import("virtual:flag-urls"));
