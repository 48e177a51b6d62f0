#!/bin/bash
# End-to-end: the scene editor's state slot in a real obs-studio. obs-studio runs under a private
# Xvfb with korvanel-receiver and obs-websocket on (bound to all interfaces by OBS; the test talks
# to 127.0.0.1 only); a Python driver changes the collection and starts recording through the
# websocket while the edit relay's stand-in reads the state slot.
#   tests/e2e/obs_editor_state.sh <build folder>
# Exit 0 on success, 77 when obs-studio, Xvfb or python3-websockets is missing (skipped), 1 on failure.
set -u
build=${1:?usage: $0 <build folder>}
module="$build/obs-plugins/korvanel-receiver.so"
relay="$build/testing/tools/kv_edit_relay"
[ -f "$module" ] || { echo "no module at $module (build the korvanel-receiver target)"; exit 1; }
[ -x "$relay" ] || { echo "no relay stand-in at $relay (build the kv_edit_relay target)"; exit 1; }
. "$(dirname "$0")/obs_e2e_common.sh"
e2e_require obs Xvfb ffmpeg
/usr/bin/python3 -c 'import websockets' 2>/dev/null || { echo "SKIP: python3-websockets is not installed"; exit 77; }
e2e_start editor

e2e_free_port
mkdir -p "$work/plugins/bin" "$work/plugins/data/korvanel-receiver" "$work/rec"
# Ten seconds of 1 kHz at -12 dBFS on both channels, for the sound check.
tone="$work/tone.wav"
ffmpeg -hide_banner -loglevel error -f lavfi \
  -i "aevalsrc=0.2512*sin(2*PI*1000*t)|0.2512*sin(2*PI*1000*t):s=48000:d=10" -c:a pcm_s16le "$tone" ||
  { echo "FAIL: ffmpeg could not make the tone"; exit 1; }
cp "$module" "$work/plugins/bin/"
obs_config="$work/config/obs-studio"
profile="$obs_config/basic/profiles/KorvanelTest"
mkdir -p "$profile" "$obs_config/basic/scenes"
cat > "$obs_config/global.ini" <<INI
[General]
FirstRun=true
[Basic]
Profile=KorvanelTest
ProfileDir=KorvanelTest
SceneCollection=KorvanelTest
SceneCollectionFile=KorvanelTest
[OBSWebSocket]
FirstLoad=false
ServerEnabled=true
ServerPort=$port
AlertsEnabled=false
AuthRequired=false
INI
cat > "$profile/basic.ini" <<INI
[General]
Name=KorvanelTest
[Output]
Mode=Simple
[SimpleOutput]
FilePath=$work/rec
RecFormat=mkv
RecQuality=Stream
VBitrate=300
ABitrate=64
StreamEncoder=x264
RecEncoder=x264
Preset=ultrafast
[Video]
BaseCX=320
BaseCY=180
OutputCX=320
OutputCY=180
FPSType=0
FPSCommon=30
INI

export XDG_CONFIG_HOME="$work/config"
export KORVANEL_NO_AUTOSETUP=1
# The restored collection's name shows the checkpoint's local time: the driver reads it as UTC.
export TZ=UTC
DISPLAY=":$display" LIBGL_ALWAYS_SOFTWARE=1 \
  OBS_PLUGINS_PATH="$work/plugins/bin" OBS_PLUGINS_DATA_PATH="$work/plugins/data" \
  obs --multi --disable-shutdown-check --disable-updater --disable-missing-files-check \
  > "$work/obs-stdout.txt" 2>&1 &
obs_pid=$!

show_log() {
  echo "obs-studio's log (korvanel, websocket, output lines):"
  cat "$work/obs-stdout.txt" "$obs_config"/logs/*.txt 2>/dev/null |
    grep -i -E "korvanel|websocket|output|record|error" | tail -60
}
/usr/bin/python3 "$(dirname "$0")/obs_editor_ws.py" "$port" "$relay" "$obs_config" "$tone" || { show_log; exit 1; }
if ! cat "$obs_config"/logs/*.txt "$work/obs-stdout.txt" 2>/dev/null | grep -qF "[korvanel] scene editor: ready"; then
  echo "FAIL: obs-studio's log lacks \"[korvanel] scene editor: ready\""
  show_log
  exit 1
fi
echo "obs-studio: [korvanel] scene editor: ready"

# OBS saves its collection as it closes (the file is written anew even when the content is the same
# as its last save): ask it to close as Ctrl+C does, and read the edited
# items' positions from the file it wrote.
collection="$obs_config/basic/scenes/KorvanelTest.json"
before=$(stat -c %y "$collection")
kill -INT "$obs_pid"
for _ in $(seq 1 120); do kill -0 "$obs_pid" 2>/dev/null || break; sleep 0.5; done
if kill -0 "$obs_pid" 2>/dev/null; then
  echo "FAIL: obs-studio did not end after SIGINT"
  exit 1
fi
obs_pid=
[ "$(stat -c %y "$collection")" != "$before" ] || { echo "FAIL: obs-studio closed without saving its collection"; show_log; exit 1; }
/usr/bin/python3 - "$collection" "$work/config/expected-positions.json" <<'PY' || exit 1
import json, sys
saved, want = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
scene = next((s for s in saved["sources"] if s.get("name") == want["scene"]), None)
if scene is None:
    sys.exit(f"FAIL: the saved collection has no scene {want['scene']!r}")
found = {str(i["id"]): [i["pos"]["x"], i["pos"]["y"]] for i in scene["settings"]["items"]}
for item, pos in want["items"].items():
    if found.get(item) != pos:
        sys.exit(f"FAIL: item {item} saved at {found.get(item)}, not {pos}")
print(f"saved collection: positions {want['items']}")
PY
exit 0
