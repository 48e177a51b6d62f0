#!/usr/bin/env bash
# The whole test run: installs what is missing, builds the normal, sanitizer and fuzz builds, runs
# every fuzz target briefly, then the unit and end-to-end tests of both builds. Exits non-zero on
# any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# Each phase's seconds, printed at the end (and on failure), so a slow or failing phase is seen at once.
phase_names=()
phase_seconds=()
phase_started=0
current_phase=""
phase() {
  end_phase
  current_phase=$1
  phase_started=$SECONDS
  echo "== $current_phase"
}
end_phase() {
  if [[ -n "$current_phase" ]]; then
    phase_names+=("$current_phase")
    phase_seconds+=($((SECONDS - phase_started)))
    echo "== $current_phase: passed in $((SECONDS - phase_started)) s"
  fi
  current_phase=""
}
report_phases() {
  local rc=$?
  [[ -n "$current_phase" ]] && phase_names+=("$current_phase FAILED") && phase_seconds+=($((SECONDS - phase_started)))
  echo "== phases (seconds)"
  for i in "${!phase_names[@]}"; do printf '%6d  %s\n' "${phase_seconds[$i]}" "${phase_names[$i]}"; done
  printf '%6d  total\n' "$SECONDS"
  exit "$rc"
}
trap report_phases EXIT

phase deps
bash tools/deps.sh

# Every include goes down the layers (a lower folder never reaches into a higher one).
phase layers
python3 tools/check_layers.py .

phase build-release
bash tools/build.sh release
phase build-asan
bash tools/build.sh asan
phase build-fuzz
bash tools/build.sh fuzz

phase fuzz
fuzz_seconds=${KV_FUZZ_SECONDS:-5}
# A fixed seed, so a target that fails here fails the same way when run again by hand.
fuzz_seed=${KV_FUZZ_SEED:-20261228}
fuzz_rss_mb=2048
# Several targets at once, each on a core of its own for the same time as alone: as many as there
# are cores, and no more than could all reach their memory limit together in the memory now free.
fuzz_jobs=${KV_FUZZ_JOBS:-$(nproc)}
free_mb=$(awk '/^MemAvailable:/ {print int($2 / 1024)}' /proc/meminfo)
if (( fuzz_jobs > free_mb / fuzz_rss_mb )); then fuzz_jobs=$(( free_mb / fuzz_rss_mb )); fi
if (( fuzz_jobs < 1 )); then fuzz_jobs=1; fi
fuzz_one() {
  local target=$1 name corpus seeds=()
  name=$(basename "$target")
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  [[ -d "fuzz/seeds/$name" ]] && seeds=("fuzz/seeds/$name")
  "$target" -seed="$fuzz_seed" -max_total_time="$fuzz_seconds" -rss_limit_mb="$fuzz_rss_mb" -print_final_stats=0 \
    -artifact_prefix="build/fuzz/$name-" \
    "$corpus" "${seeds[@]}" >"build/fuzz/$name.log" 2>&1
}
declare -A fuzz_running=()
fuzz_failed=()
# Waits for one running target; a failed one is kept to be shown once the others have ended.
fuzz_reap() {
  local pid=""
  if wait -n -p pid "${!fuzz_running[@]}"; then :; else fuzz_failed+=("${fuzz_running[$pid]}"); fi
  unset "fuzz_running[$pid]"
}
echo "fuzz: every target for ${fuzz_seconds}s (seed $fuzz_seed), $fuzz_jobs at a time"
for target in build/fuzz/fuzz/fuzz_*; do
  [[ -x "$target" && -f "$target" ]] || continue
  if (( ${#fuzz_running[@]} >= fuzz_jobs )); then fuzz_reap; fi
  fuzz_one "$target" &
  fuzz_running[$!]=$(basename "$target")
done
while (( ${#fuzz_running[@]} > 0 )); do fuzz_reap; done
if (( ${#fuzz_failed[@]} > 0 )); then
  for name in "${fuzz_failed[@]}"; do
    tail -n 60 "build/fuzz/$name.log"
    echo "fuzz: $name failed" >&2
  done
  exit 1
fi

# Tests that play live feeds in real time run a few at a time after the others: run beside
# everything else on a loaded machine they would rightly see late pictures dropped.
live='E2E\.|Reconnect\.|HomeNetwork\.|CameraFeed(CrossUser)?\.|SourceLive\.|MonitorLive\.|SelfSyncChain\.|PanelCheckChain\.|^e2e\.'
jobs=$(nproc)
# KV_LIVE_JOBS: how many at once. Each mostly waits on its feed's real time (six at once kept about
# 2.5 cores busy), so six fit beside each other on 8 cores and halve the time three took; a machine
# of fewer cores runs three quarters of its cores' number, and never fewer than three.
live_jobs=$(( jobs * 3 / 4 ))
if (( live_jobs > 6 )); then live_jobs=6; fi
if (( live_jobs < 3 )); then live_jobs=3; fi
live_jobs=${KV_LIVE_JOBS:-$live_jobs}
# The other tests mostly wait as well (all of them kept about 4 of 15 cores busy): twice as many
# as there are cores run at once, but no more than 16 or the number of cores, whichever is larger
# (KV_TEST_JOBS sets the number).
test_jobs=$(( jobs * 2 ))
if (( test_jobs > jobs && test_jobs > 16 )); then test_jobs=$(( jobs > 16 ? jobs : 16 )); fi
test_jobs=${KV_TEST_JOBS:-$test_jobs}
# A tree that never ran its tests starts them in the longest-first order of a whole run's times:
# started last, a long test would stretch its phase by its own length.
seed_costs() {
  local tree=$1 kind
  kind=$(basename "$tree")
  local costs="$tree/Testing/Temporary/CTestCostData.txt"
  if [[ ! -f "$costs" && -f "tools/test-costs/$kind.txt" ]]; then
    mkdir -p "$(dirname "$costs")"
    { grep -v '^#' "tools/test-costs/$kind.txt" | awk '{print $1, 1, $2}'; echo ---; } >"$costs"
  fi
}
for tree in build/asan build/release; do
  kind=$(basename "$tree")
  seed_costs "$tree"
  phase "$kind-tests"
  ctest --test-dir "$tree" --output-on-failure -j "$test_jobs" --timeout 600 -E "$live"
  phase "$kind-live"
  ctest --test-dir "$tree" --output-on-failure -j "$live_jobs" --timeout 600 -R "$live"
done

# The Windows build: cross-compiled with mingw-w64, its test programs run under Wine. KV_WINDOWS=0
# leaves it out.
if [[ "${KV_WINDOWS:-1}" != 0 ]]; then
  phase build-windows
  bash tools/build.sh windows
  phase windows-tests
  seed_costs build/windows
  bash tools/windows-tests.sh build/windows
fi
end_phase
