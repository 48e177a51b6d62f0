#!/usr/bin/env bash
# Runs the test programs of a Windows build under Wine: tools/windows-tests.sh [build/windows]
# One Wine prefix (Windows 10) and its wineserver serve the whole run and are removed afterwards;
# the tests that need a prefix of their own start from a copy of one booted for the run.
# Tests listed in tools/windows-pending.txt are left out, each one named with its reason.
#
# The run, its wineserver included, is in a network namespace of its own with only a loopback
# device: Wine makes every socket in the wineserver, so it is the server's namespace that counts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ -z "${KV_WINDOWS_NETNS:-}" ]]; then
  if unshare --net true 2>/dev/null; then
    exec env KV_WINDOWS_NETNS=1 unshare --net -- bash "$0" "$@"
  fi
  echo "windows: no network namespace can be made here (it needs root); the Wine run shares the machine's network"
  export KV_WINDOWS_NETNS=0
fi
if [[ "$KV_WINDOWS_NETNS" == 1 ]]; then
  ip link set lo up
fi
tree=${1:-$root/build/windows}
pending=$root/tools/windows-pending.txt
jobs=${KV_JOBS:-$(nproc)}

# The tests that need a prefix of their own (a data folder of their own in the shell's folders)
# get a copy of one prefix booted once for the run, rather than booting one each.
template=$(mktemp -d "${TMPDIR:-/tmp}/kv-wine-template.XXXXXX")
prefix=$(mktemp -d "${TMPDIR:-/tmp}/kv-wine-run.XXXXXX")
trap 'bash "$root/tools/wine-run.sh" --stop "$prefix"; rm -rf "$template"' EXIT
bash "$root/tools/wine-run.sh" --template "$template"
export KV_WINE_TEMPLATE=$template
bash "$root/tools/wine-run.sh" --start "$prefix"
export KV_WINE_PREFIX=$prefix

# Every test name (listing runs each program once under Wine to ask it for its tests).
mapfile -t names < <(ctest --test-dir "$tree" -N | sed -n 's/^ *Test *#[0-9]*: //p')
if ((${#names[@]} == 0)); then
  echo "windows: no tests found in $tree" >&2
  exit 1
fi

patterns=()
why=""
while IFS= read -r line || [[ -n "$line" ]]; do
  if [[ "$line" =~ ^#\ why:\ *(.*)$ ]]; then
    why=${BASH_REMATCH[1]}
    continue
  fi
  [[ -z "${line// /}" || "$line" == \#* ]] && continue
  if [[ -z "$why" ]]; then
    echo "windows: $pending: '$line' has no '# why:' line above it" >&2
    exit 1
  fi
  patterns+=("$line")
  matched=0
  for name in "${names[@]}"; do
    if [[ "$name" =~ ^($line)$ ]]; then
      echo "windows: skipped $name (why: $why)"
      matched=1
    fi
  done
  ((matched)) || echo "windows: note: '$line' in $pending matches no test"
done <"$pending"

pending_re=""
if ((${#patterns[@]})); then
  joined=$(IFS='|'; echo "${patterns[*]}")
  pending_re="^($joined)\$"
fi
# Tests that play live feeds in real time run a few at a time after the others, as in the Linux
# trees (the live pattern of tools/test.sh): beside a full run of Wine programs they would rightly
# see late pictures dropped.
live=$(sed -n "s/^live='\(.*\)'\$/\1/p" "$root/tools/test.sh")
[[ -n "$live" ]] || { echo "windows: no live pattern found in tools/test.sh" >&2; exit 1; }
live_jobs=${KV_LIVE_JOBS:-3}
rc=0
ctest --test-dir "$tree" --output-on-failure -j "$jobs" --timeout 600 -E "${pending_re:+$pending_re|}$live" || rc=$?
live_args=(-R "$live")
[[ -z "$pending_re" ]] || live_args+=(-E "$pending_re")
ctest --test-dir "$tree" --output-on-failure -j "$live_jobs" --timeout 600 "${live_args[@]}" || rc=$?
exit "$rc"
