#!/usr/bin/env bash
# The whole test run: installs what is missing, builds the normal, sanitizer and fuzz builds, runs
# every fuzz target briefly, then the unit and end-to-end tests of both builds. Exits non-zero on
# any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/deps.sh

bash tools/build.sh release
bash tools/build.sh asan
bash tools/build.sh fuzz

fuzz_seconds=${KV_FUZZ_SECONDS:-5}
for target in build/fuzz/fuzz/fuzz_*; do
  [[ -x "$target" && -f "$target" ]] || continue
  name=$(basename "$target")
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [[ -d "fuzz/seeds/$name" ]] && seeds=("fuzz/seeds/$name")
  echo "fuzz: $name for ${fuzz_seconds}s"
  "$target" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -print_final_stats=0 \
    "$corpus" "${seeds[@]}" >"build/fuzz/$name.log" 2>&1 || {
      tail -n 60 "build/fuzz/$name.log"
      echo "fuzz: $name failed" >&2
      exit 1
    }
done

jobs=$(nproc)
ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 600
ctest --test-dir build/release --output-on-failure -j "$jobs" --timeout 600
