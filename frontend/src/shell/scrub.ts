// Scrubbing of a text before it leaves the page (host log, error reports): the
// user's folders, bearer tokens, credentials in addresses, e-mail addresses and
// long hexadecimal runs (keys, tokens, digests of secrets).

export interface ScrubFolders {
  dataDir?: string | null;
  homeDir?: string | null;
}

function trimSeparators(path: string): string {
  return path.replace(/[\\/]+$/, "");
}

function folderReplacements(folders: ScrubFolders): Array<[string, string]> {
  const out: Array<[string, string]> = [];
  const add = (path: string | null | undefined, label: string) => {
    if (!path) return;
    const trimmed = trimSeparators(path);
    if (trimmed.length < 4) return;
    for (const form of new Set([trimmed, trimmed.replaceAll("\\", "/"), trimmed.replaceAll("/", "\\")])) {
      out.push([form, label]);
    }
  };
  add(folders.dataDir, "<data-dir>");
  add(folders.homeDir, "<home>");
  // The data folder usually lies inside the home folder: the longer path goes first.
  return out.sort((a, b) => b[0].length - a[0].length);
}

const BEARER = /\bbearer\s+[^\s"',;]+/gi;
const CREDENTIALS = /\b([a-z][a-z0-9+.-]*:\/\/)[^\s/?#@]+@/gi;
const EMAIL = /[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,}/g;
const HEX_RUN = /[0-9a-f]{32,}/gi;

export function scrubText(text: string, folders: ScrubFolders = {}): string {
  let out = text;
  for (const [path, label] of folderReplacements(folders)) out = out.split(path).join(label);
  return out
    .replace(BEARER, "Bearer <redacted>")
    .replace(CREDENTIALS, "$1<credentials>@")
    .replace(EMAIL, "<email>")
    .replace(HEX_RUN, "<hex>");
}
