#!/usr/bin/env bash
# Builds and runs the host benchmark against BUILD_DIR (default: build/): round trips of "cuvara.jobs" and
# "store.get" with 1 and 16 clients next to llama-server's /health, and events/s to 8 streams.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
build=$(cd "$build" && pwd)
cmake --build "$build" -j2 --target cuvara tiny-model engine >/dev/null
g++ -std=c++20 -O2 -o "$build/host_bench" "$here/host_bench.cpp" $(pkg-config --cflags --libs cpp-httplib) -pthread
exec "$build/host_bench" "$build"
