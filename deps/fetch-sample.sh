#!/usr/bin/env bash
# The sample text a proof measures when the person picks none: the opening 100 KB or so of the Jargon File
# 4.4.7 (public domain), cut at a line end, taken from Debian's jargon-text package at a pinned version, with
# the package's copyright file beside it. Kept in a cache folder outside the work tree once made.
#   deps/fetch-sample.sh
# Prints the folder holding jargon-file.txt and jargon-file.LICENSE on its last line of standard output.
set -euo pipefail
package=jargon-text
version=4.4.7-4.1
bytes=102400
cache_root=${CUVARA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/cuvara}
dest="$cache_root/sample-$package-$version-$bytes"

if [ ! -f "$dest/.complete" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # apt-get download refuses to write where its sandbox user cannot; the folder is private to this run
  chmod 755 "$work"
  (cd "$work" && apt-get -qq -o APT::Sandbox::User=root download "$package=$version" >&2) || {
    echo "cannot download $package $version: run apt-get update first" >&2
    exit 1
  }
  dpkg-deb -x "$work/${package}_${version}_all.deb" "$work/x"
  doc="$work/x/usr/share/doc/$package"
  # whole lines only, so no UTF-8 character is cut in half
  gzip -dc "$doc/jargon.txt.gz" >"$work/whole.txt"
  head -c "$bytes" "$work/whole.txt" | sed '$d' >"$work/jargon-file.txt"
  iconv -f UTF-8 -t UTF-8 "$work/jargon-file.txt" >/dev/null
  cp "$doc/copyright" "$work/jargon-file.LICENSE"
  rm -rf "$dest.tmp"
  mkdir -p "$dest.tmp"
  cp "$work/jargon-file.txt" "$work/jargon-file.LICENSE" "$dest.tmp/"
  touch "$dest.tmp/.complete"
  rm -rf "$dest"
  mv "$dest.tmp" "$dest"
fi
echo "$dest"
