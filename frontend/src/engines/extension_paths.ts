// How a profile's extension paths meet the library, for the profile form's picker and
// the details panel: a profile keeps paths, the library keeps entries with the path
// they were added from, and the two are matched by a path key.

/** What the matching reads of a library entry. */
export interface PathEntry {
  id: string;
  path: string;
}

const DRIVE_PATH = /^[A-Za-z]:[\\/]/;

/** A path as matching compares it: without trailing "/" and "\"; a drive-letter path
 *  also lower-cased with "\" as its only separator, as Windows reads it. */
export function extensionPathKey(path: string): string {
  const bare = path.replace(/[\\/]+$/, "");
  return DRIVE_PATH.test(bare) ? bare.toLowerCase().replaceAll("/", "\\") : bare;
}

const keysOf = (paths: readonly string[]) => new Set(paths.map(extensionPathKey));

/** The library entries a profile loads (one of its paths has the entry's key), in
 *  library order. */
export function selectedLibraryIds(paths: readonly string[], library: readonly PathEntry[]): string[] {
  const keys = keysOf(paths);
  return library.filter((entry) => keys.has(extensionPathKey(entry.path))).map((entry) => entry.id);
}

/** The profile's paths that match no library entry, as the profile wrote them. */
export function foreignPaths(paths: readonly string[], library: readonly PathEntry[]): string[] {
  const known = keysOf(library.map((entry) => entry.path));
  return paths.filter((path) => !known.has(extensionPathKey(path)));
}

/** The path list with an entry switched on or off: every path of the entry's key
 *  goes, and the entry's own path is appended when it is on. */
export function toggleExtensionPath(paths: readonly string[], entry: PathEntry, on: boolean): string[] {
  const key = extensionPathKey(entry.path);
  const kept = paths.filter((path) => extensionPathKey(path) !== key);
  return on ? [...kept, entry.path] : kept;
}

/** Whether two path lists name the same extensions, in any order and spelling. */
export function samePathSets(a: readonly string[], b: readonly string[]): boolean {
  const left = keysOf(a);
  const right = keysOf(b);
  return left.size === right.size && [...left].every((key) => right.has(key));
}
