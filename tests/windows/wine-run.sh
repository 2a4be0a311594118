#!/usr/bin/env bash
# Runs a Windows program under Wine in the throw-away prefix PREFIX, with no Wine chatter and no display unless
# CUVARA_WINE_DISPLAY names one.
#   tests/windows/wine-run.sh PREFIX program.exe args...   run (the prefix must exist)
#   tests/windows/wine-run.sh PREFIX --fresh                make a new, empty prefix
#   tests/windows/wine-run.sh PREFIX --end                  stop its Wine server and delete it
# Arguments reach the program as UTF-16 through a UTF-8 locale; Linux paths are seen on drive Z:.
set -euo pipefail
prefix=${1:?usage: wine-run.sh PREFIX (program args...|--fresh|--end)}
shift
# CUVARA_WINE_DLLOVERRIDES adds overrides of a test's own (vulkan-1=d: a PC without a Vulkan driver)
export WINEPREFIX="$prefix" WINEDEBUG=-all LC_ALL=C.UTF-8 \
  WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d${CUVARA_WINE_DLLOVERRIDES:+;$CUVARA_WINE_DLLOVERRIDES}"
unset DISPLAY WAYLAND_DISPLAY
# a test whose point is a window names its private X display here
[ -z "${CUVARA_WINE_DISPLAY:-}" ] || export DISPLAY="$CUVARA_WINE_DISPLAY"
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
server=/usr/lib/wine/wineserver64
[ -x "$server" ] || server=$(command -v wineserver)
case "${1:-}" in
  --fresh)
    [ ! -d "$prefix" ] || { "$server" -k 2>/dev/null || true; rm -rf "$prefix"; }
    mkdir -p "$(dirname "$prefix")"
    "$wine" wineboot --init >/dev/null 2>&1
    "$server" -w
    [ -d "$prefix/drive_c" ] || { echo "wine-run: no prefix made in $prefix" >&2; exit 1; }
    ;;
  --end)
    "$server" -k 2>/dev/null || true
    rm -rf "$prefix"
    ;;
  *)
    [ -d "$prefix/drive_c" ] || { echo "wine-run: no prefix in $prefix (run with --fresh first)" >&2; exit 1; }
    exec "$wine" "$@"
    ;;
esac
