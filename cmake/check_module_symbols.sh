#!/usr/bin/env bash
# check_module_symbols.sh MODULE
#
# The bridge module is linked with unresolved symbols allowed, since Node-API's
# come from the host executable at load time. Anything else left undefined would
# only fail when first called, inside the runtime host. This fails (and names the
# symbols) when the module's dynamic symbol table holds a strong undefined symbol
# that is neither napi_* nor defined by a library the module names as NEEDED.
set -euo pipefail
export LC_ALL=C

module=$1
libraries=$(ldd "$module")
paths=()
while read -r needed; do
  # "libx.so.1 => /path/libx.so.1 (0x...)", or the loader's "/lib64/ld-linux... (0x...)"
  path=$(awk -v name="$needed" '$1 == name && $2 == "=>" { print $3 } $1 ~ ("/" name "$") { print $1 }' \
    <<<"$libraries" | head -n 1)
  if [[ -z $path || ! -e $path ]]; then
    echo "$module: the NEEDED library $needed is not found" >&2
    exit 1
  fi
  paths+=("$path")
done < <(readelf -d --wide "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')

names() { awk '{ sub(/@.*/, "", $1); print $1 }' | sort -u; }
provided=""
if ((${#paths[@]} > 0)); then
  provided=$(nm -D --defined-only --format=posix "${paths[@]}" | grep -v ':$' | names)
fi
undefined=$(nm -D --undefined-only --format=posix "$module" | awk '$2 == "U"' | names | grep -v '^napi_' || true)
missing=$(comm -23 <(printf '%s\n' "$undefined") <(printf '%s\n' "$provided") | sed '/^$/d')

if [[ -n $missing ]]; then
  echo "$module: unresolved symbols:" >&2
  printf '%s\n' "$missing" | c++filt | sed 's/^/  /' >&2
  exit 1
fi
