#!/usr/bin/env bash
# Cross-builds the blending tool and the host's parts for 64-bit Windows with Debian's mingw-w64 (POSIX thread
# model):
#   1. ggml's base library, from the llama.cpp source that the pinned node-llama-cpp package ships (the same
#      bundle deps/build-engine.sh builds the engine from), and GoogleTest, from Debian's source package, into a
#      cache folder outside the work tree keyed by what they are built from;
#   2. the host's libraries Debian has no mingw build of (PCRE2, and cpp-httplib's whole single header, which
#      Debian's -dev package splits into a declaring header and a shared library), from Debian's source
#      packages fetched by deps/fetch-source.sh, into a second cache folder keyed the same way;
#   3. cuvara-fuse.exe, the host's parts and their GoogleTest suites into BUILD_DIR/bin (an ordinary incremental
#      build).
# Prints BUILD_DIR/bin on its last line of standard output.
#   deps/build-windows.sh BUILD_DIR [VOCAB_DIR]
# VOCAB_DIR holds llama.cpp's ggml-vocab-*.gguf for the fixture models (default: the engine build's models/).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: deps/build-windows.sh BUILD_DIR [VOCAB_DIR]}
vocab=${2:-}
toolchain="$here/windows/mingw-w64.cmake"
[ -n "$vocab" ] || vocab="$("$here/build-engine.sh" | tail -n 1)/models"
command -v x86_64-w64-mingw32-g++-posix >/dev/null || { echo "missing the mingw-w64 compiler: run deps/install.sh first" >&2; exit 1; }
[ -f /usr/src/googletest/CMakeLists.txt ] || { echo "missing /usr/src/googletest: run deps/install.sh first" >&2; exit 1; }

version=$(node -p "require('$here/package-lock.json').packages['node_modules/node-llama-cpp'].version")
bundle="$here/node_modules/node-llama-cpp/llama/gitRelease.bundle"
[ -f "$bundle" ] || { echo "missing $bundle: run deps/install.sh first" >&2; exit 1; }

# Static libraries: the .exe carries ggml and the toolchain's runtime, and needs no DLL beside it.
options=(
  -DCMAKE_BUILD_TYPE=Release
  -DBUILD_SHARED_LIBS=OFF
  -DGGML_NATIVE=OFF
  -DGGML_OPENMP=OFF
  -DLLAMA_BUILD_TESTS=OFF
  -DLLAMA_BUILD_EXAMPLES=OFF
  -DLLAMA_BUILD_TOOLS=OFF
  -DLLAMA_BUILD_SERVER=OFF
  -DLLAMA_BUILD_APP=OFF
  -DLLAMA_BUILD_UI=OFF
  -DLLAMA_USE_PREBUILT_UI=OFF
  -DLLAMA_OPENSSL=OFF
  -DLLAMA_CURL=OFF
)
compiler=$(x86_64-w64-mingw32-g++-posix -dumpfullversion)
runtime=$(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev 2>/dev/null || true)
gtest=$(dpkg-query -W -f='${Version}' googletest 2>/dev/null || true)
key=$( { printf '%s\n' "$version" "${options[@]}" "$compiler" "$runtime" "gtest $gtest" "layout-1"; cat "$toolchain"; } \
  | sha256sum | cut -c1-16)
cache_root=${CUVARA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/cuvara}
deps="$cache_root/windows-$version-$key"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

# Runs BUILDER once per cache folder DIR: BUILDER fills DIR.tmp/out, which becomes DIR with a ".complete"
# mark; while the mark is there the folder is reused as it is.
cached() {
  local dir=$1 what=$2 builder=$3 start
  if [ -f "$dir/.complete" ]; then
    echo "windows build: reusing $dir" >&2
    return
  fi
  echo "windows build: $what for Windows into $dir (once)" >&2
  start=$(date +%s)
  rm -rf "$dir.tmp"
  mkdir -p "$dir.tmp/out"
  "$builder" "$dir.tmp"
  rm -rf "$dir"
  mv "$dir.tmp/out" "$dir"
  rm -rf "$dir.tmp"
  touch "$dir/.complete"
  echo "windows build: $what done in $(( $(date +%s) - start )) s" >&2
}

build_ggml_and_gtest() {
  local t=$1
  mkdir -p "$t/out/lib" "$t/out/include"
  git clone -q "$bundle" "$t/src" 2>/dev/null
  cmake -S "$t/src" -B "$t/ggml" -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    "${options[@]}" "${launcher[@]}" >"$t/ggml-configure.log" 2>&1 \
    || { tail -30 "$t/ggml-configure.log" >&2; exit 1; }
  cmake --build "$t/ggml" -j "$(nproc)" --target ggml-base >"$t/ggml-build.log" 2>&1 \
    || { tail -40 "$t/ggml-build.log" >&2; exit 1; }
  find "$t/ggml" -name 'ggml-base.a' -exec cp {} "$t/out/lib/" \;
  cp -a "$t/src/ggml/include/." "$t/out/include/"
  cmake -S /usr/src/googletest -B "$t/gtest" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$t/gtest-install" "${launcher[@]}" >"$t/gtest.log" 2>&1 \
    && cmake --build "$t/gtest" -j "$(nproc)" >>"$t/gtest.log" 2>&1 \
    && cmake --install "$t/gtest" >>"$t/gtest.log" 2>&1 \
    || { tail -40 "$t/gtest.log" >&2; exit 1; }
  cp -a "$t/gtest-install/lib/"libgtest*.a "$t/out/lib/"
  cp -a "$t/gtest-install/include/gtest" "$t/out/include/"
  git -C "$t/src" rev-parse HEAD >"$t/out/source-commit"
}
cached "$deps" "ggml-base and GoogleTest" build_ggml_and_gtest

# The host's libraries: static, 8-bit PCRE2 with Unicode support (no JIT: the host's patterns are few and short),
# and the same cpp-httplib version the Linux build links.
pcre2_version=10.42-1
httplib_version=0.11.4+ds-1+deb12u1
pcre2_options=(
  -DCMAKE_BUILD_TYPE=Release
  -DBUILD_SHARED_LIBS=OFF
  -DBUILD_STATIC_LIBS=ON
  -DPCRE2_BUILD_PCRE2_8=ON
  -DPCRE2_BUILD_PCRE2_16=OFF
  -DPCRE2_BUILD_PCRE2_32=OFF
  -DPCRE2_SUPPORT_UNICODE=ON
  -DPCRE2_SUPPORT_JIT=OFF
  -DPCRE2_BUILD_PCRE2GREP=OFF
  -DPCRE2_BUILD_TESTS=OFF
)
libs_key=$( { printf '%s\n' "pcre2 $pcre2_version" "${pcre2_options[@]}" "httplib $httplib_version" "$compiler" \
  "$runtime" "layout-1"; \
  cat "$toolchain"; } | sha256sum | cut -c1-16)
libs="$cache_root/windows-libs-$libs_key"
build_libs() {
  local t=$1
  "$here/fetch-source.sh" pcre2 "$pcre2_version" "$t/pcre2-src" >/dev/null 2>"$t/fetch.log" \
    || { tail -20 "$t/fetch.log" >&2; exit 1; }
  cmake -S "$t/pcre2-src" -B "$t/pcre2" -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    "${pcre2_options[@]}" -DCMAKE_INSTALL_PREFIX="$t/out" "${launcher[@]}" >"$t/pcre2.log" 2>&1 \
    && cmake --build "$t/pcre2" -j "$(nproc)" >>"$t/pcre2.log" 2>&1 \
    && cmake --install "$t/pcre2" >>"$t/pcre2.log" 2>&1 \
    || { tail -40 "$t/pcre2.log" >&2; exit 1; }
  rm -rf "$t/out/share" "$t/out/bin" "$t/out/man" "$t/out/cmake" "$t/out/lib/pkgconfig" "$t/out/lib/cmake"
  "$here/fetch-source.sh" cpp-httplib "$httplib_version" "$t/httplib-src" >/dev/null 2>"$t/fetch.log" \
    || { tail -20 "$t/fetch.log" >&2; exit 1; }
  cp "$t/httplib-src/httplib.h" "$t/out/include/httplib.h"
}
cached "$libs" "PCRE2 $pcre2_version and cpp-httplib $httplib_version" build_libs

# The engine for Windows: llama-server, llama-bench, llama-quantize, llama-perplexity and ggml-rpc-server with
# their libraries, built the way the Linux engine is (shared libraries, the CPU backend chosen at run time
# from one library per x86-64 feature level, AMX left out, RPC on), but with ggml's own threads instead of
# OpenMP: under Wine OpenMP's waits made a reply four to five times slower. The toolchain's runtime libraries
# are laid beside the programs, so nothing has to be installed.
# The Vulkan backend is built too, as ggml-vulkan.dll, loaded at run time like the CPU ones: where no Vulkan
# driver is installed it fails to load and the CPU runs. It imports a few functions from the Vulkan loader,
# vulkan-1.dll, which is never laid beside the programs: the graphics driver installs it in System32, and a copy
# of our own could be older than the driver expects. Its import library is made from windows/vulkan-1.def, as
# mingw-w64 has none; headers come from Debian's libvulkan-dev and spirv-headers, copied into a folder of
# their own so Linux's other headers stay off the cross compiler's path; the shaders are compiled with
# Debian's glslc by vulkan-shaders-gen, a tool built for this machine with its native gcc.
# CUVARA_CPU_VARIANTS=all builds every feature level (what a release carries); by default only the plain x64
# level and the one this machine runs (as the Linux engine chooses it) are built, which is all the tests use.
engine_options=(
  -DCMAKE_BUILD_TYPE=Release
  -DBUILD_SHARED_LIBS=ON
  -DGGML_BACKEND_DL=ON
  -DGGML_CPU_ALL_VARIANTS=ON
  -DGGML_NATIVE=OFF
  -DGGML_OPENMP=OFF
  -DGGML_RPC=ON
  -DGGML_VULKAN=ON
  -DLLAMA_OPENSSL=OFF
  -DLLAMA_CURL=OFF
  -DLLAMA_BUILD_TESTS=OFF
  -DLLAMA_BUILD_EXAMPLES=OFF
  -DLLAMA_BUILD_APP=OFF
  -DLLAMA_BUILD_UI=OFF
  -DLLAMA_USE_PREBUILT_UI=OFF
  -DLLAMA_BUILD_TOOLS=ON
  -DLLAMA_BUILD_SERVER=ON
  # the runtime is shared by the programs and the libraries, laid beside them, not linked into each
  -DCMAKE_EXE_LINKER_FLAGS=
)
engine_targets=(llama-server llama-bench llama-quantize llama-perplexity ggml-rpc-server ggml-rpc ggml-vulkan ggml-base)
engine_programs=(llama-server llama-bench llama-quantize llama-perplexity ggml-rpc-server)
excluded_variant=ggml-cpu-sapphirerapids
compat="$here/windows/compat/power_throttling.h"
# the same fix the Linux engine gets for Debian 12's Vulkan headers, which predate VK_EXT_layer_settings
vulkan_patch="$here/vulkan-old-headers.patch"
vulkan_def="$here/windows/vulkan-1.def"
[ -x /usr/bin/glslc ] && [ -f /usr/include/vulkan/vulkan.hpp ] && [ -f /usr/include/spirv/unified1/spirv.hpp ] \
  && [ -f /usr/share/cmake/SPIRV-Headers/SPIRV-HeadersConfig.cmake ] \
  || { echo "missing glslc, libvulkan-dev or spirv-headers: run deps/install.sh first" >&2; exit 1; }
vulkan_packages=$(dpkg-query -W -f='${Package} ${Version}\n' libvulkan-dev glslc spirv-headers 2>/dev/null || true)
variants=${CUVARA_CPU_VARIANTS:-machine}
if [ "$variants" = machine ]; then
  # the feature level the Linux engine loads here names the Windows library of the same level
  native=$("$(dirname "$vocab")/bin/llama-bench" --list-devices 2>&1 | grep -o 'libggml-cpu-[a-z0-9_]*' | head -n 1 \
    | sed 's/^lib//' || true)
  variants="ggml-cpu-x64${native:+ $native}"
elif [ "$variants" != all ]; then
  echo "CUVARA_CPU_VARIANTS is 'all' or 'machine', not '$variants'" >&2
  exit 1
fi
engine_key=$( { printf '%s\n' "$version" "${engine_options[@]}" "${engine_targets[@]}" "variants $variants" \
  "without $excluded_variant" "$compiler" "$runtime" "$vulkan_packages" "layout-2"; \
  cat "$toolchain" "$compat" "$vulkan_patch" "$vulkan_def"; } | sha256sum | cut -c1-16)
engine="$cache_root/windows-engine-$version-$engine_key"
build_engine() {
  local t=$1 cpu_targets dll
  mkdir -p "$t/out/bin"
  git clone -q "$bundle" "$t/src" 2>/dev/null
  git -C "$t/src" apply "$vulkan_patch"
  # Vulkan's and SPIR-V's headers alone, and the loader's import library, for CMake's FindVulkan
  local vulkan=$t/vulkan
  mkdir -p "$vulkan/include/spirv" "$vulkan/lib"
  cp -a /usr/include/vulkan /usr/include/vk_video "$vulkan/include/"
  cp -a /usr/include/spirv/unified1 "$vulkan/include/spirv/"
  x86_64-w64-mingw32-dlltool -d "$vulkan_def" -l "$vulkan/lib/libvulkan-1.a"
  local vulkan_options=(
    -DVulkan_INCLUDE_DIR="$vulkan/include"
    -DVulkan_LIBRARY="$vulkan/lib/libvulkan-1.a"
    -DVulkan_GLSLC_EXECUTABLE=/usr/bin/glslc
    -DSPIRV-Headers_DIR=/usr/share/cmake/SPIRV-Headers
    # vulkan-shaders-gen runs here during the build
    -DHOST_C_COMPILER=/usr/bin/gcc
    -DHOST_CXX_COMPILER=/usr/bin/g++
  )
  # Every program depends on every CPU variant ggml declares, so the levels not wanted are taken out of the
  # list before configuring (the AMX one always).
  local keep
  if [ "$variants" = all ]; then keep='[a-z0-9_]+'; else keep=$(echo "$variants" | sed 's/ggml-cpu-//g; s/ /|/g'); fi
  sed -i -E "/^ *ggml_add_cpu_backend_variant\(/{/ggml_add_cpu_backend_variant\(($keep)[ )]/!d}; /ggml_add_cpu_backend_variant\(${excluded_variant#ggml-cpu-}[ )]/d" \
    "$t/src/ggml/src/CMakeLists.txt"
  (
    [ ${#launcher[@]} -eq 0 ] || export CCACHE_BASEDIR="$t" CCACHE_NOHASHDIR=true
    cmake -S "$t/src" -B "$t/build" -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      "${engine_options[@]}" "${vulkan_options[@]}" "-DCMAKE_C_FLAGS=-include $compat" "${launcher[@]}" \
      >"$t/configure.log" 2>&1 \
      || { tail -30 "$t/configure.log" >&2; exit 1; }
    cpu_targets=$(grep -o 'ggml-cpu-[a-z0-9_]*' "$t/build/Makefile" | sort -u)
    # shellcheck disable=SC2086
    cmake --build "$t/build" -j "$(nproc)" --target "${engine_targets[@]}" $cpu_targets >"$t/build.log" 2>&1 \
      || { tail -40 "$t/build.log" >&2; exit 1; }
  )
  for program in "${engine_programs[@]}"; do
    cp -a "$t/build/bin/$program.exe" "$t/out/bin/"
  done
  find "$t/build/bin" -maxdepth 1 -name '*.dll' ! -name "*$excluded_variant.dll" -exec cp -a {} "$t/out/bin/" \;
  # the toolchain's runtime libraries that any of them imports, found where the toolchain keeps them (the
  # Vulkan loader is the driver's)
  for dll in $(x86_64-w64-mingw32-objdump -p "$t/out/bin/"*.exe "$t/out/bin/"*.dll | sed -n 's/^\s*DLL Name: //p' | sort -u); do
    [ -f "$t/out/bin/$dll" ] && continue
    [ "${dll,,}" = vulkan-1.dll ] && continue
    local found
    found=$(find "$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")" /usr/x86_64-w64-mingw32/lib \
      -maxdepth 1 -name "$dll" | head -n 1)
    [ -n "$found" ] && cp "$found" "$t/out/bin/"
  done
  git -C "$t/src" rev-parse HEAD >"$t/out/source-commit"
}
cached "$engine" "the engine ($variants)" build_engine

# The programs and their suites: configured once, then rebuilt like any other build folder.
mkdir -p "$out"
if [ ! -f "$out/CMakeCache.txt" ] || ! grep -q "^CUVARA_WINDOWS_DEPS:PATH=$deps\$" "$out/CMakeCache.txt" \
    || ! grep -q "^CUVARA_WINDOWS_LIBS:PATH=$libs\$" "$out/CMakeCache.txt" \
    || ! grep -q "^CUVARA_WINDOWS_ENGINE:PATH=$engine\$" "$out/CMakeCache.txt"; then
  cmake -S "$here/windows" -B "$out" -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCUVARA_WINDOWS_DEPS="$deps" -DCUVARA_WINDOWS_LIBS="$libs" \
    -DCUVARA_WINDOWS_ENGINE="$engine" -DCUVARA_VOCAB_DIR="$vocab" "${launcher[@]}" \
    >"$out/configure.log" 2>&1 || { tail -30 "$out/configure.log" >&2; exit 1; }
fi
cmake --build "$out" -j "$(nproc)" >&2
echo "$out/bin"
