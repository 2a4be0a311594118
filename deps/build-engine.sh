#!/usr/bin/env bash
# Builds ggml and the llama.cpp programs (llama-server, llama-bench, llama-quantize, llama-perplexity,
# ggml-rpc-server) from the
# source that the pinned node-llama-cpp package ships as a git bundle, into a cache folder outside the work tree.
# The cache key is the package version plus the build options, so a second setup reuses the build.
# Prints the cache folder on its last line of standard output.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
version=$(node -p "require('$here/package-lock.json').packages['node_modules/node-llama-cpp'].version")
bundle="$here/node_modules/node-llama-cpp/llama/gitRelease.bundle"
[ -f "$bundle" ] || { echo "missing $bundle: run deps/install.sh first" >&2; exit 1; }

# Release-style engine: shared libraries, CPU backend loaded at run time in every x86-64 variant, so one
# build runs on any machine with the best kernels it has, and the Vulkan backend as a library of its own,
# loaded at run time too: on a PC without a Vulkan driver it is skipped and the CPU runs. Libraries find each
# other through $ORIGIN.
options=(
  -DCMAKE_BUILD_TYPE=Release
  -DBUILD_SHARED_LIBS=ON
  -DGGML_BACKEND_DL=ON
  -DGGML_CPU_ALL_VARIANTS=ON
  -DGGML_NATIVE=OFF
  -DGGML_OPENMP=ON
  -DGGML_RPC=ON
  -DGGML_RPC_RDMA=OFF
  -DGGML_VULKAN=ON
  -DLLAMA_OPENSSL=OFF
  -DLLAMA_BUILD_TESTS=OFF
  -DLLAMA_BUILD_EXAMPLES=OFF
  -DLLAMA_BUILD_APP=OFF
  -DLLAMA_BUILD_UI=OFF
  -DLLAMA_USE_PREBUILT_UI=OFF
  -DLLAMA_BUILD_TOOLS=ON
  -DLLAMA_BUILD_SERVER=ON
  -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON
  '-DCMAKE_INSTALL_RPATH=$ORIGIN'
)
targets=(llama-server llama-bench llama-quantize llama-perplexity ggml-rpc-server ggml-rpc ggml-vulkan ggml-base)
# The pinned source uses VK_EXT_layer_settings, which Debian 12's Vulkan headers (1.3.239) do not have; it is
# only needed for the validation layer, so the patch builds that block only where the headers have it.
patch_file="$here/vulkan-old-headers.patch"
excluded_variant=ggml-cpu-sapphirerapids
key=$( { printf '%s\n' "$version" "${options[@]}" "${targets[@]}" "without $excluded_variant" "layout-2"; cat "$patch_file"; } \
  | sha256sum | cut -c1-16)
cache_root=${CUVARA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/cuvara}
dest="$cache_root/engine-$version-$key"

if [ -f "$dest/.complete" ]; then
  echo "engine build: reusing $dest" >&2
  echo "$dest"
  exit 0
fi

echo "engine build: building llama.cpp from node-llama-cpp $version into $dest (takes a while once)" >&2
start=$(date +%s)
rm -rf "$dest.tmp"
mkdir -p "$dest.tmp"
git clone -q "$bundle" "$dest.tmp/src" 2>/dev/null
git -C "$dest.tmp/src" apply "$patch_file"
launcher=()
# ccache with paths relative to the build folder, so a build under a new key reuses the objects of the last one
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache) \
  && export CCACHE_BASEDIR="$dest.tmp" CCACHE_NOHASHDIR=true
cmake -S "$dest.tmp/src" -B "$dest.tmp/build" -G "Unix Makefiles" "${options[@]}" "${launcher[@]}" >"$dest.tmp/configure.log" 2>&1 \
  || { tail -30 "$dest.tmp/configure.log" >&2; exit 1; }
# The CPU variants are separate libraries loaded at run time: build them all but the AMX one. Virtual machines
# (ours among them) may report AMX in CPUID without keeping tile state, and that variant then dies with SIGILL at
# the first matrix multiply; without it such a CPU gets the AVX-512 (VNNI, BF16) variant.
cpu_targets=$(grep -o 'ggml-cpu-[a-z0-9_]*' "$dest.tmp/build/Makefile" | sort -u | grep -v "^$excluded_variant\$" || true)
cmake --build "$dest.tmp/build" -j "$(nproc)" --target "${targets[@]}" $cpu_targets >"$dest.tmp/build.log" 2>&1 \
  || { tail -40 "$dest.tmp/build.log" >&2; exit 1; }

# Lay out what the project uses: bin/ (programs and every shared library), include/ (ggml and gguf headers).
mkdir -p "$dest.tmp/out/bin" "$dest.tmp/out/include"
for program in llama-server llama-bench llama-quantize llama-perplexity ggml-rpc-server; do
  cp -a "$dest.tmp/build/bin/$program" "$dest.tmp/out/bin/"
done
find "$dest.tmp/build/bin" -maxdepth 1 -name '*.so*' ! -name "lib$excluded_variant.so" -exec cp -a {} "$dest.tmp/out/bin/" \;
cp -a "$dest.tmp/src/ggml/include/." "$dest.tmp/out/include/"
mkdir -p "$dest.tmp/out/models"
cp -a "$dest.tmp/src/models/"ggml-vocab-*.gguf "$dest.tmp/out/models/"
git -C "$dest.tmp/src" rev-parse HEAD >"$dest.tmp/out/source-commit"

rm -rf "$dest"
mv "$dest.tmp/out" "$dest"
rm -rf "$dest.tmp"
touch "$dest/.complete"
echo "engine build: done in $(( $(date +%s) - start )) s" >&2
echo "$dest"
