#!/bin/bash
# End-to-end: the receiver's go-live and end-stream requests drive a real obs-studio. obs-studio runs
# under a private Xvfb with korvanel-receiver and a custom RTMP service on loopback; the driver
# (the receiver's feed block, request channel and live-state readers) first goes live while nothing
# listens (the failed start must show in the live state within the go-live window), then starts an
# RTMP listener (ffmpeg), goes live, checks that OBS streams and ends the stream.
#   tests/e2e/obs_goes_live.sh <build folder>
# Then the same through the real Korvanel (obs_panel_golive_driver): paired by the Python sender,
# fed by ffmpeg over SRT, its panel's go_live bound to the published program hash and the gaming
# PC's golive for its current sending make a fresh obs-studio stream; end_stream and endlive stop it.
# Exit 0 on success, 77 when obs-studio, Xvfb or ffmpeg is missing (skipped), 1 on failure.
set -u
build=${1:?usage: $0 <build folder>}
module="$build/obs-plugins/korvanel-receiver.so"
driver="$build/plugin/obs_golive_driver"
panel_driver="$build/plugin/obs_panel_golive_driver"
[ -f "$module" ] || { echo "no module at $module (build the korvanel-receiver target)"; exit 1; }
[ -x "$driver" ] || { echo "no driver at $driver (build the obs_golive_driver target)"; exit 1; }
[ -x "$panel_driver" ] || { echo "no driver at $panel_driver (build the obs_panel_golive_driver target)"; exit 1; }
. "$(dirname "$0")/obs_e2e_common.sh"
e2e_require obs Xvfb ffmpeg
e2e_start golive

# A port nobody listens on now (the first go live must fail to connect).
e2e_free_port

mkdir -p "$work/plugins/bin" "$work/plugins/data/korvanel-receiver" "$work/rec"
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
INI
# A small picture and a light encoder: the software renderer and encoder run under test load.
cat > "$profile/basic.ini" <<INI
[General]
Name=KorvanelTest
[Output]
Mode=Simple
[SimpleOutput]
FilePath=$work/rec
VBitrate=300
ABitrate=64
StreamEncoder=x264
Preset=ultrafast
[Video]
BaseCX=320
BaseCY=180
OutputCX=320
OutputCY=180
FPSType=0
FPSCommon=30
INI
cat > "$profile/service.json" <<JSON
{"type":"rtmp_custom","settings":{"server":"rtmp://127.0.0.1:$port/live","key":"x","use_auth":false,"bwtest":false}}
JSON

# OBS's configuration above; the named objects and folders of this run (e2e_start) are shared by
# OBS and the driver.
export XDG_CONFIG_HOME="$work/config"
export KORVANEL_NO_AUTOSETUP=1
DISPLAY=":$display" LIBGL_ALWAYS_SOFTWARE=1 \
  OBS_PLUGINS_PATH="$work/plugins/bin" OBS_PLUGINS_DATA_PATH="$work/plugins/data" \
  obs --multi --disable-shutdown-check --disable-updater > "$work/obs-stdout.txt" 2>&1 &
obs_pid=$!

# On a failed step: what obs-studio logged about Korvanel, its outputs and the stream.
fail_with_obs_log() {
  echo "obs-studio's log (korvanel, output and stream lines):"
  cat "$work/obs-stdout.txt" "$obs_config"/logs/*.txt 2>/dev/null |
    grep -i -E "korvanel|output|stream|rtmp|error" | tail -60
  exit 1
}

"$driver" "$port" "$work"
rc=$?
[ $rc -eq 0 ] || fail_with_obs_log
# The first go live must have been a real attempt that failed, not a request OBS left alone.
log=$(cat "$obs_config"/logs/*.txt 2>/dev/null)
if ! grep -q "Connection to rtmp://127.0.0.1:$port/live failed" <<<"$log"; then
  echo "FAIL: obs-studio's log shows no failed connection for the first go live:"
  grep -i -E "korvanel|rtmp|stream" <<<"$log" | tail -30
  exit 1
fi
echo "obs-studio: $(grep -m1 -o "Connection to rtmp://127.0.0.1:$port/live failed.*" <<<"$log")"

# The second run: this OBS goes, the driver starts its own beside the real Korvanel.
kill "$obs_pid" 2>/dev/null
for _ in $(seq 1 40); do kill -0 "$obs_pid" 2>/dev/null || break; sleep 0.25; done
kill -9 "$obs_pid" 2>/dev/null
obs_pid=""
rm -f "$obs_config"/logs/*.txt
"$panel_driver" "$port" "$work" "$display"
rc=$?
[ $rc -eq 0 ] || fail_with_obs_log
exit 0
