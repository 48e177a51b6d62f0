#!/bin/bash
# End-to-end: obs-studio under a private Xvfb loads korvanel-receiver and korvanel-projector; the
# receiver's request channel (kv_rx_request, kind 11) sends "proj start program", then a scene
# picked from the projector block's slot A, then "proj stop". The projector window must appear at
# the canvas size the status reports, and go again.
#   tests/e2e/obs_projector.sh <build folder>
# Exit 0 on success, 77 when obs, Xvfb or xwininfo is missing (skipped), 1 on failure.
set -u
build=${1:?usage: $0 <build folder>}
receiver="$build/obs-plugins/korvanel-receiver.so"
projector="$build/obs-plugins/korvanel-projector.so"
request="$build/testing/tools/kv_rx_request"
for f in "$receiver" "$projector" "$request"; do
  [ -f "$f" ] || { echo "missing $f (build korvanel-receiver, korvanel-projector and kv_rx_request)"; exit 1; }
done
. "$(dirname "$0")/obs_e2e_common.sh"
e2e_require obs Xvfb xwininfo
e2e_start proj

mkdir -p "$work/plugins/bin" "$work/plugins/data/korvanel-receiver" "$work/plugins/data/korvanel-projector" "$work/config"
cp "$receiver" "$projector" "$work/plugins/bin/"

XDG_CONFIG_HOME="$work/config" DISPLAY=":$display" LIBGL_ALWAYS_SOFTWARE=1 KORVANEL_NO_AUTOSETUP=1 \
  OBS_PLUGINS_PATH="$work/plugins/bin" OBS_PLUGINS_DATA_PATH="$work/plugins/data" \
  obs --multi --disable-shutdown-check --disable-updater > "$work/obs-stdout.txt" 2>&1 &
obs_pid=$!

logged() { grep -qsF "$1" "$work/obs-stdout.txt" "$work"/config/obs-studio/logs/*.txt; }
fail() {
  echo "FAIL: $*"
  tail -30 "$work/obs-stdout.txt"
  grep -hs "korvanel" "$work/obs-stdout.txt" "$work"/config/obs-studio/logs/*.txt | tail -40
  exit 1
}
wait_logged() {
  for _ in $(seq 1 120); do
    logged "$1" && return 0
    kill -0 "$obs_pid" 2>/dev/null || return 1
    sleep 0.5
  done
  return 1
}
wait_logged "[korvanel-projector] loaded (Tools > Korvanel: Send to LIVE Studio)" || fail "the projector did not load"
wait_logged "[korvanel] receiver 1.1.0 loaded" || fail "the receiver plug-in did not load"
echo "PASS: obs-studio loaded both modules"

value() { sed -n "s/^$1: //p" | head -1; }
# The receiver's side of one request; its "key: value" lines. Each run makes the receiver's block
# anew, which the plug-in takes up again within about a second: an answer "retry" (code 2) is
# asked again, as the receiver does.
rx() {
  local out=""
  for _ in $(seq 1 5); do
    out=$(DISPLAY=":$display" "$request" "$@" 2>&1)
    [ "$(printf '%s\n' "$out" | value code)" = 2 ] || break
    sleep 1
  done
  printf '%s\n' "$out"
}
# Slot A of the projector block, polled until it matches (up to 60 s).
proj_until() {
  local status=""
  for _ in $(seq 1 30); do
    status=$(rx --watch-proj --no-request | value proj)
    if printf '%s' "$status" | grep -qE "$1"; then
      printf '%s\n' "$status"
      return 0
    fi
    sleep 1
  done
  echo "last status: $status" >&2
  return 1
}
window() { DISPLAY=":$display" xwininfo -name "Korvanel for LIVE Studio" 2>/dev/null; }
num() { printf '%s' "$1" | sed -n "s/.*\"$2\":\([0-9]*\).*/\1/p"; }

out=$(rx --watch-proj 11 "proj start program")
[ "$(printf '%s\n' "$out" | value code)" = 1 ] || fail "proj start program: $out"
status=$(proj_until '"active":true') || fail "the projector did not become active"
w=$(num "$status" width); h=$(num "$status" height)
info=$(window) || fail "no projector window"
ww=$(printf '%s\n' "$info" | sed -n 's/^ *Width: //p'); wh=$(printf '%s\n' "$info" | sed -n 's/^ *Height: //p')
bw=$(printf '%s\n' "$info" | sed -n 's/^ *Border width: //p')
[ -n "$w" ] && [ "$w" -gt 0 ] && [ "$ww" = "$w" ] && [ "$wh" = "$h" ] && [ "$bw" = 0 ] ||
  fail "window ${ww}x${wh} (border $bw), status ${w}x${h}"
echo "PASS: proj start program opened a ${ww}x${wh} borderless window at the canvas size"

# A scene picked from the pick list in slot A (index 0: the first scene).
out=$(rx --watch-proj 11 "proj start s {pick} 0")
[ "$(printf '%s\n' "$out" | value code)" = 1 ] || fail "proj start s: $(printf '%s\n' "$out" | grep -v "^proj:")"
status=$(proj_until '"target":"scene:') || fail "the scene did not become the target"
printf '%s' "$status" | grep -qF '"active":true' || fail "the scene's session is not active: $status"
window > /dev/null || fail "no projector window for the scene"
echo "PASS: a picked scene shows: $(printf '%s' "$status" | grep -o '"target":"[^"]*"')"

out=$(rx 11 "proj stop")
[ "$(printf '%s\n' "$out" | value code)" = 1 ] || fail "proj stop: $out"
proj_until '"active":false' > /dev/null || fail "the projector did not stop"
for _ in $(seq 1 40); do window > /dev/null || break; sleep 0.25; done
window > /dev/null && fail "the window is still there after proj stop"
echo "PASS: proj stop closed the window"
exit 0
