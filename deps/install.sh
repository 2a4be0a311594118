#!/usr/bin/env bash
# Installs everything Cuvara needs on Debian 12 from the project's own lists, then builds (or reuses) the
# llama.cpp engine. Safe to run again: each step skips what is already in place.
# Prints the engine cache folder on its last line of standard output.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# 1. Debian packages (as root, or through sudo).
mapfile -t wanted < <(grep -v '^\s*#' "$here/debian-packages.txt" | awk 'NF {print $1}')
command -v node >/dev/null || wanted+=(nodejs)
command -v npm >/dev/null || wanted+=(npm)
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install: Debian packages: ${missing[*]}" >&2
  sudo=(); [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >&2
fi

# 2. Registry packages, exactly as locked, without install scripts or optional prebuilt binaries.
stamp="$here/node_modules/.cuvara-lock"
lock_hash=$(sha256sum "$here/package-lock.json" | cut -c1-16)
if [ "$(cat "$stamp" 2>/dev/null)" != "$lock_hash" ]; then
  echo "install: npm packages" >&2
  (cd "$here" && npm ci --ignore-scripts --omit=optional --no-audit --no-fund >&2)
  echo "$lock_hash" >"$stamp"
fi

# 3. The engine build, cached outside the work tree.
"$here/build-engine.sh"
