#!/usr/bin/env bash
# Fetches and unpacks one Debian source package without touching the machine's apt set-up: a private sources
# list, lists folder and cache, whose deb-src entries are derived at run time from the machine's own apt
# sources (so no archive address is ever written into this repository).
#   deps/fetch-source.sh PACKAGE VERSION DEST
# Leaves the unpacked tree in DEST (replaced if it exists) and prints DEST on its last line.
set -euo pipefail
package=${1:?usage: deps/fetch-source.sh PACKAGE VERSION DEST}
version=${2:?usage: deps/fetch-source.sh PACKAGE VERSION DEST}
dest=${3:?usage: deps/fetch-source.sh PACKAGE VERSION DEST}
command -v dpkg-source >/dev/null || { echo "missing dpkg-source: run deps/install.sh first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/parts" "$work/lists/partial" "$work/cache/archives/partial" "$work/get"
: >"$work/empty.list"
# deb822 files: every "Types:" line also offers sources; one-line files: each "deb" line gets its "deb-src" twin
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$work/parts/$(basename "$f")"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] && sed -nE 's/^deb[[:space:]]+/deb-src /p' "$f" >>"$work/parts/derived.list"
done
apt=(-o Dir::Etc::SourceList="$work/empty.list" -o Dir::Etc::SourceParts="$work/parts"
     -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache" -o APT::Sandbox::User=root)
apt-get "${apt[@]}" -qq update >&2
(cd "$work/get" && apt-get "${apt[@]}" -qq source --download-only "$package=$version" >&2)
rm -rf "$dest"
mkdir -p "$(dirname "$dest")"
dpkg-source --no-check -x "$work/get/${package}_${version#*:}.dsc" "$dest" >&2
echo "$dest"
