// Vorn Browser version texts: their order, the default of the installed ones, the
// short display, and the engine target of this computer.

/** One installed version, as GET /v1/browsers lists it. */
export interface InstalledBrowser {
  version: string;
  chromium?: string;
  target?: string;
  path?: string;
  executable?: string;
  installed_at?: string;
  size_bytes?: number;
  default?: boolean;
  integrity?: { status?: string; path?: string | null } | null;
  capabilities?: { reinstall?: boolean; canvas_noise?: boolean } | null;
}

/** The release the store offers, as GET /v1/browsers/available answers it. */
export interface AvailableRelease {
  version: string;
  chromium?: string;
  size_bytes?: number;
}

const ENGLISH = new Intl.Collator("en", { numeric: true });
const VERSION = /^(\d+(?:\.\d+)*)(?:-vorn\.(\d+))?$/;

/** The Chromium numbers and the build number of a version text, when it parses. */
export function parseVersion(text: string): { numbers: number[]; build: number } | undefined {
  const match = VERSION.exec(text);
  if (!match) return undefined;
  return { numbers: match[1]!.split(".").map(Number), build: match[2] === undefined ? 0 : Number(match[2]) };
}

/** Negative when `a` is older than `b`: Chromium numbers position by position (a
 *  missing one is 0), then the build; one that parses above one that does not. */
export function compareVersions(a: string, b: string): number {
  const pa = parseVersion(a);
  const pb = parseVersion(b);
  if (pa && pb) {
    for (let i = 0; i < Math.max(pa.numbers.length, pb.numbers.length); i += 1) {
      const diff = (pa.numbers[i] ?? 0) - (pb.numbers[i] ?? 0);
      if (diff !== 0) return Math.sign(diff);
    }
    return Math.sign(pa.build - pb.build);
  }
  if (pa) return 1;
  if (pb) return -1;
  return ENGLISH.compare(a, b);
}

export const newestFirst = <T extends { version: string }>(items: readonly T[]): T[] =>
  [...items].sort((a, b) => compareVersions(b.version, a.version));

/** The version marked default, else the newest. */
export function defaultVersion(items: readonly InstalledBrowser[]): InstalledBrowser | undefined {
  return items.find((item) => item.default === true) ?? newestFirst(items)[0];
}

const majorOf = (version: string) => parseVersion(version)?.numbers[0];

/** The Chromium major, unless another installed version shares it: then in full. */
export function shortVersion(version: string, installed: readonly { version: string }[]): string {
  const major = majorOf(version);
  if (major === undefined) return version;
  const shared = installed.some((item) => item.version !== version && majorOf(item.version) === major);
  return shared ? version : String(major);
}

/** The engine target of this computer, from the platform text or the user agent. */
export function hostTarget(platform = navigator.platform || navigator.userAgent): "windows-x64" | "linux-x64" | undefined {
  const text = platform.toLowerCase();
  if (text.includes("win")) return "windows-x64";
  if (text.includes("linux") || text.includes("x11")) return "linux-x64";
  return undefined;
}
