#!/usr/bin/env bash
# Configures and builds one build type: tools/build.sh release|asan|fuzz|windows
# (windows: cross-compiled with mingw-w64 into build/windows; its tests run under Wine)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
jobs=${KV_JOBS:-$(nproc)}
case "$kind" in
  release) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  # Benchmarks are timed in the normal build only; no test runs them under the sanitizers.
  # clang: it builds the sanitizer tree in about half the time gcc takes.
  asan)    args=(-DCMAKE_BUILD_TYPE=Debug -DKV_SANITIZE=ON -DKV_BENCH=OFF -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  fuzz)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  windows)
    deps=$(bash "$root/tools/windows-deps.sh")
    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake"
      -DKV_WINDOWS_DEPS="$deps") ;;
  *) echo "usage: tools/build.sh release|asan|fuzz|windows" >&2; exit 2 ;;
esac
# A tree configured before with another compiler (the sanitizer tree was built by gcc once): CMake
# would throw its cache away by itself and configure again without the options above, leaving a
# plain tree under the sanitizer's name. Start that tree's configuration afresh instead.
cache="$root/build/$kind/CMakeCache.txt"
# The names are compared as text: "clang++" read as a pattern never matched itself, so those trees
# were configured afresh (and built again from scratch) on every run.
for a in "${args[@]}"; do
  [[ "$a" == -DCMAKE_CXX_COMPILER=* && -f "$cache" ]] || continue
  want=${a#-DCMAKE_CXX_COMPILER=}
  have=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$cache")
  if [[ "$have" != "$want" && "${have##*/}" != "$want" ]]; then
    echo "build/$kind was configured with another compiler: configuring it afresh"
    rm -rf "$cache" "$root/build/$kind/CMakeFiles"
  fi
done
cmake -S "$root" -B "$root/build/$kind" -G Ninja "${args[@]}" >/dev/null
targets=()
# The fuzz tree's only use is its fuzz targets.
if [[ "$kind" == fuzz ]]; then targets=(--target kv_fuzz_targets); fi
cmake --build "$root/build/$kind" -j "$jobs" "${targets[@]}"
