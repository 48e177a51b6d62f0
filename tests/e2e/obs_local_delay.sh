#!/bin/bash
# End-to-end: obs-studio under a private Xvfb loads korvanel-receiver with a scene collection that
# holds a camera (v4l2_input) and a mic (pulse_input_capture at 5 ms). Through the receiver's
# request channel (kv_rx_request, kind 11) the panel's "local " commands set a 120 ms camera delay
# and a 40 ms mic offset; OBS quits normally, its collection file holds the delay filter, and at
# the next start the plug-in keeps its mic record (OBS saved Korvanel's value).
#   tests/e2e/obs_local_delay.sh <build folder>
# Exit 0 on success, 77 when obs, Xvfb or python3 is missing (skipped), 1 on failure.
set -u
build=${1:?usage: $0 <build folder>}
module="$build/obs-plugins/korvanel-receiver.so"
request="$build/testing/tools/kv_rx_request"
for f in "$module" "$request"; do
  [ -f "$f" ] || { echo "missing $f (build korvanel-receiver and kv_rx_request)"; exit 1; }
done
. "$(dirname "$0")/obs_e2e_common.sh"
e2e_require obs Xvfb python3
e2e_start local

mkdir -p "$work/plugins/bin" "$work/plugins/data/korvanel-receiver"
cp "$module" "$work/plugins/bin/"
obs_config="$work/config/obs-studio"
profile="$obs_config/basic/profiles/KorvanelTest"
scenes="$obs_config/basic/scenes"
mkdir -p "$profile" "$scenes"
cat > "$obs_config/global.ini" <<INI
[General]
FirstRun=true
[Basic]
Profile=KorvanelTest
ProfileDir=KorvanelTest
SceneCollection=KorvanelTest
SceneCollectionFile=KorvanelTest
INI
cat > "$profile/basic.ini" <<INI
[General]
Name=KorvanelTest
[Video]
BaseCX=320
BaseCY=180
OutputCX=320
OutputCY=180
INI
cat > "$scenes/KorvanelTest.json" <<JSON
{"name":"KorvanelTest","current_scene":"Scene","current_program_scene":"Scene","scene_order":[{"name":"Scene"}],
 "sources":[
  {"id":"scene","versioned_id":"scene","name":"Scene","settings":{"items":[{"name":"Webcam","visible":true},{"name":"Mic","visible":true}]}},
  {"id":"v4l2_input","versioned_id":"v4l2_input","name":"Webcam","settings":{"device_id":"/dev/kv-no-such-camera"}},
  {"id":"pulse_input_capture","versioned_id":"pulse_input_capture","name":"Mic","sync":5000000,"settings":{"device_id":"kv-no-such-mic"}}
 ]}
JSON

export XDG_CONFIG_HOME="$work/config" KORVANEL_NO_AUTOSETUP=1
start_obs() {
  DISPLAY=":$display" LIBGL_ALWAYS_SOFTWARE=1 \
    OBS_PLUGINS_PATH="$work/plugins/bin" OBS_PLUGINS_DATA_PATH="$work/plugins/data" \
    obs --multi --disable-shutdown-check --disable-updater >> "$work/obs-stdout.txt" 2>&1 &
  obs_pid=$!
}
logged() { grep -qsF "$1" "$work/obs-stdout.txt" "$obs_config"/logs/*.txt; }
fail() {
  echo "FAIL: $*"
  grep -hs "korvanel" "$work/obs-stdout.txt" "$obs_config"/logs/*.txt | tail -40
  exit 1
}
wait_logged() {
  for _ in $(seq 1 180); do
    logged "$1" && return 0
    kill -0 "$obs_pid" 2>/dev/null || return 1
    sleep 0.5
  done
  return 1
}
value() { sed -n "s/^$1: //p" | head -1; }
# The receiver's side of one request; an answer "retry" (code 2) is asked again, as the receiver does.
rx() {
  local out=""
  for _ in $(seq 1 10); do
    out=$(DISPLAY=":$display" "$request" "$@" 2>&1)
    [ "$(printf '%s\n' "$out" | value code)" = 2 ] || break
    sleep 1
  done
  printf '%s\n' "$out"
}
uuid_of() {  # list, "cams" or "mics", display name
  printf '%s' "$1" | python3 -c 'import json,sys; d=json.load(sys.stdin); print(next(e["uuid"] for e in d[sys.argv[1]] if e["name"]==sys.argv[2]))' "$2" "$3"
}

start_obs
wait_logged "[korvanel] receiver 1.1.0 loaded" || fail "the receiver plug-in did not load"
list=$(rx 11 "local list" | value slot_b)
cam=$(uuid_of "$list" cams Webcam) || fail "no camera in the list: $list"
mic=$(uuid_of "$list" mics Mic) || fail "no mic in the list: $list"
echo "PASS: local list names the camera $cam and the mic $mic"

out=$(rx 11 "local apply $cam 120")
[ "$(printf '%s\n' "$out" | value slot_b)" = '{"t":"local.ok","ms":120,"text":"Camera delay set to 120 ms."}' ] ||
  fail "local apply: $out"
out=$(rx 11 "local mic $mic 40")
[ "$(printf '%s\n' "$out" | value slot_b)" = '{"t":"local.ok","ms":40,"mic":true,"text":"Mic offset set to 40 ms."}' ] ||
  fail "local mic: $out"
echo "PASS: the camera delay and the mic offset are set"

# OBS quits normally (as by its window's close) and saves the collection.
kill -TERM "$obs_pid"
for _ in $(seq 1 120); do kill -0 "$obs_pid" 2>/dev/null || break; sleep 0.5; done
kill -0 "$obs_pid" 2>/dev/null && fail "obs-studio did not quit"
obs_pid=""
grep -qF '"Korvanel camera delay"' "$scenes/KorvanelTest.json" || fail "the collection file has no camera delay filter"
grep -qE '"korvanel_local_delay": ?true' "$scenes/KorvanelTest.json" || fail "the saved filter has no marker"
echo "PASS: the saved collection holds the camera delay filter"

start_obs
wait_logged "local mic offset (main): OBS saved a Korvanel value, Undo puts the original back" ||
  fail "the next start did not keep the mic record"
list=$(rx 11 "local list" | value slot_b)
printf '%s' "$list" | grep -qF "\"applied\":{\"uuid\":\"$cam\",\"name\":\"Webcam\",\"ms\":120,\"here\":true,\"there\":true,\"on\":true}" ||
  fail "the camera delay is not listed after the restart: $list"
echo "PASS: after the restart the record is kept (the mic's and the camera's)"
exit 0
