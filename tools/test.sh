#!/usr/bin/env bash
# The whole test run: installs what is missing, builds the normal, sanitizer and fuzz builds, runs
# every fuzz target briefly, then the unit and end-to-end tests of both builds. Exits non-zero on
# any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/deps.sh

# Every include goes down the layers (a lower folder never reaches into a higher one).
python3 tools/check_layers.py .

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
    -artifact_prefix="build/fuzz/$name-" \
    "$corpus" "${seeds[@]}" >"build/fuzz/$name.log" 2>&1 || {
      tail -n 60 "build/fuzz/$name.log"
      echo "fuzz: $name failed" >&2
      exit 1
    }
done

# Tests that play live feeds in real time run a few at a time after the others: run beside
# everything else on a loaded machine they would rightly see late pictures dropped.
live='E2E\.|CameraFeed(CrossUser)?\.|SourceLive\.|MonitorLive\.|SelfSyncChain\.|PanelCheckChain\.|^e2e\.'
jobs=$(nproc)
live_jobs=3
for tree in build/asan build/release; do
  ctest --test-dir "$tree" --output-on-failure -j "$jobs" --timeout 600 -E "$live"
  ctest --test-dir "$tree" --output-on-failure -j "$live_jobs" --timeout 600 -R "$live"
done

# The Windows build: cross-compiled with mingw-w64, its test programs run under Wine. KV_WINDOWS=0
# leaves it out.
if [[ "${KV_WINDOWS:-1}" != 0 ]]; then
  start=$SECONDS
  bash tools/build.sh windows
  built=$SECONDS
  bash tools/windows-tests.sh build/windows
  echo "windows: build $((built - start)) s, tests under Wine $((SECONDS - built)) s"
fi
