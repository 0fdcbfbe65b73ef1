// Long paths shortened for display: the first component and as many trailing ones as
// fit, joined by "…".

export const PATH_MAX = 48;

export function shortenPath(path: string, max = PATH_MAX): string {
  if (path.length <= max) return path;
  const separator = path.includes("\\") && !path.includes("/") ? "\\" : "/";
  const parts = path.split(separator);
  // A rooted path's first component is the one after the root.
  const first = parts[0] === "" ? 1 : 0;
  if (parts.length - first < 3) return path;
  const head = parts.slice(0, first + 1).join(separator) + separator + "…";
  let tail = parts[parts.length - 1];
  for (let i = parts.length - 2; i > first; i -= 1) {
    const longer = parts[i] + separator + tail;
    if (head.length + separator.length + longer.length > max) break;
    tail = longer;
  }
  return head + separator + tail;
}
