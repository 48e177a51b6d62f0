#!/bin/bash
# End-to-end: obs-studio loads korvanel-receiver with a pair.json holding a legacy plain key in its
# throw-away config; the module moves the key into protected storage (no file of its config folder
# keeps it in the clear), logs "paired", opens the control path on the real port 47801, and the
# independent Python client logs in there and exchanges signed lines. At the end of OBS's loading
# auto.json is marked done without a source being added (the path is paired). The panel's go-live
# ticket starts OBS's stream to an RTMP listener (ffmpeg) on loopback, and stream.set 0 stops it.
#   tests/e2e/obs_control_path.sh <build folder>
# Exit 0 on success, 77 when obs-studio, Xvfb, python3 or ffmpeg is missing (skipped), 1 on failure.
#
# Port 47801 is fixed, so the script runs itself in private user and network namespaces when the
# system allows it (nothing else on the machine can hold the port there); CTest also runs it under
# a resource lock with the other obs-studio runs.
set -u
build=${1:?usage: $0 <build folder>}
module="$build/obs-plugins/korvanel-receiver.so"
labels_tool="$build/testing/tools/kv_link_labels"
installer_tool="$build/testing/tools/kv_test_installer"
[ -f "$module" ] || { echo "no module at $module (build the korvanel-receiver target)"; exit 1; }
[ -x "$labels_tool" ] || { echo "no helper at $labels_tool (build the kv_link_labels target)"; exit 1; }
[ -x "$installer_tool" ] || { echo "no helper at $installer_tool (build the kv_test_installer target)"; exit 1; }
if [ -z "${KV_E2E_PRIVATE_NET:-}" ] && command -v unshare >/dev/null && command -v ip >/dev/null &&
   unshare --user --map-root-user --net true 2>/dev/null; then
  KV_E2E_PRIVATE_NET=1 exec unshare --user --map-root-user --net bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
. "$(dirname "$0")/obs_e2e_common.sh"
e2e_require obs Xvfb /usr/bin/python3 ffmpeg xdotool osslsigncode
e2e_start ctlpath
client="$(dirname "$0")/../peers/ctl_client.py"

key=00112233445566778899aabbccddeeff0123456789abcdef0011223344556677
conf="$work/config/obs-studio/plugin_config/korvanel-receiver"
mkdir -p "$work/plugins/bin" "$work/plugins/data/korvanel-receiver" "$conf"
cp "$module" "$work/plugins/bin/"
printf '{"key":"%s","key_dpapi":"","peer":"Gaming","id":"0011223344556677"}' "$key" > "$conf/pair.json"
"$labels_tool" "$work/labels.json" || { echo "FAIL: kv_link_labels"; exit 1; }

fail() {
  echo "FAIL: $*"
  tail -30 "$work/obs-stdout.txt" 2>/dev/null
  exit 1
}

# A profile that streams to a custom RTMP server on loopback, with a small picture and a light
# encoder (the software renderer and encoder run under test load).
e2e_free_port
rtmp_port=$port
obs_config="$work/config/obs-studio"
profile="$obs_config/basic/profiles/KorvanelTest"
mkdir -p "$profile" "$obs_config/basic/scenes" "$work/rec"
printf '[General]\nFirstRun=true\n[Basic]\nProfile=KorvanelTest\nProfileDir=KorvanelTest\nSceneCollection=KorvanelTest\nSceneCollectionFile=KorvanelTest\n' \
  > "$obs_config/global.ini"
printf '[General]\nName=KorvanelTest\n[Output]\nMode=Simple\n[SimpleOutput]\nFilePath=%s\nVBitrate=300\nABitrate=64\nStreamEncoder=x264\nPreset=ultrafast\n[Video]\nBaseCX=320\nBaseCY=180\nOutputCX=320\nOutputCY=180\nFPSType=0\nFPSCommon=30\n' \
  "$work/rec" > "$profile/basic.ini"
printf '{"type":"rtmp_custom","settings":{"server":"rtmp://127.0.0.1:%s/live","key":"x","use_auth":false,"bwtest":false}}' \
  "$rtmp_port" > "$profile/service.json"

XDG_CONFIG_HOME="$work/config" DISPLAY=":$display" LIBGL_ALWAYS_SOFTWARE=1 \
  OBS_PLUGINS_PATH="$work/plugins/bin" OBS_PLUGINS_DATA_PATH="$work/plugins/data" \
  obs --multi --disable-shutdown-check --disable-updater > "$work/obs-stdout.txt" 2>&1 &
obs_pid=$!

logs() { cat "$work/obs-stdout.txt" "$work"/config/obs-studio/logs/*.txt 2>/dev/null; }
wait_for() {  # text, seconds
  for _ in $(seq 1 $(($2 * 2))); do
    logs | grep -qF "$1" && return 0
    kill -0 "$obs_pid" 2>/dev/null || return 1
    sleep 0.5
  done
  return 1
}

wait_for '[korvanel] receiver 1.1.0 loaded (protocol 0.6.10, drift lock on, control port 47801, paired)' 90 ||
  fail "no paired load line"
# A numbered line of the plug-in's own log ("#N " after the tag), so that it reaches the ring too.
logs | grep -qE '\[korvanel\] (#[0-9]+ )?pairing key moved to DPAPI \(pair\.json no longer holds it in plain text\)' ||
  fail "no key move line"
if grep -rqiF "$key" "$conf"; then fail "a file of the module's config folder still holds the plain key"; fi
grep -qF '"key": ""' "$conf/pair.json" || grep -qF '"key":""' "$conf/pair.json" || fail "pair.json keeps a key"
grep -qE '"key_dpapi": ?"[0-9a-f]{40,}"' "$conf/pair.json" || fail "pair.json has no sealed key"

# The listener is up once a connection is greeted; the client retries a short while.
out=""
for _ in $(seq 1 60); do
  out=$(XDG_CONFIG_HOME="$work/config" /usr/bin/python3 "$client" --port 47801 --labels "$work/labels.json" \
          --key "$key" --paired true ping clock.ping 'send:{"t":"tracks.names","n1":"Chat"}' \
          'send:{"t":"no.such"}' 2>&1) && break
  sleep 0.5
done
want=$'logged in\npong\nclock.pong ordered\nreply {"t":"ok"}\nreply {"t":"error","why":"unknown"}\ndone'
[ "$out" = "$want" ] || fail "the client's session: $out"
echo "PASS: the client logged in on 47801 and exchanged signed lines"

# The text report the gaming PC's panel fetches: this OBS's own newest log in it, the paired PC's
# name scrubbed out.
out=$(XDG_CONFIG_HOME="$work/config" /usr/bin/python3 "$client" --port 47801 --labels "$work/labels.json" \
        --key "$key" --paired true "report:$work/report.txt" ping 2>&1)
len=$(stat -c %s "$work/report.txt" 2>/dev/null)
[ "$out" = $'logged in\nreport '"$len"$'\npong\ndone' ] || fail "the report session: $out"
head -1 "$work/report.txt" | grep -qxF '==== Korvanel streaming-PC report ====' || fail "no report header"
grep -qE '^== OBS log .*\.txt \(last [0-9]+ bytes\) ==$' "$work/report.txt" || fail "no OBS log section in the report"
grep -qF 'receiver 1.1.0 loaded' "$work/report.txt" || fail "the report's OBS log lacks the module's load line"
if grep -qF 'Gaming' "$work/report.txt"; then fail "the report names the paired PC"; fi
echo "PASS: the text report came over the control path ($len bytes)"

# The sound kinds through obs-studio's own loaded module: the mixer list, and OBS's mix as a listen
# stream of 48 kHz s16 stereo.
out=$(XDG_CONFIG_HOME="$work/config" /usr/bin/python3 "$client" --port 47801 --labels "$work/labels.json" \
        --key "$key" --paired true 'send:{"t":"audio.list"}' "stream:listen:19200:$work/listen.raw" 2>&1)
printf '%s\n' "$out" | grep -qE '^reply \{"t":"audio\.list","items":\[' || fail "no audio.list reply: $out"
printf '%s\n' "$out" | grep -qxF 'header {"t":"listen","rate":48000,"ch":2,"fmt":"s16"}' || fail "no listen header: $out"
printf '%s\n' "$out" | grep -qxF 'stream 19200 open' || fail "the listen stream fell short: $out"
[ "$(stat -c %s "$work/listen.raw")" = 19200 ] || fail "listen.raw is not 19200 bytes"
echo "PASS: audio.list and a listen stream of OBS's mix over the control path"

# The panel starts the stream with the go-live ticket of its confirm: an older ticket or none is
# refused (and burns the stored one); a fresh one starts OBS's stream, which reaches the RTMP
# listener; stopping needs none. Without a virtual camera device the camera reports that it failed.
ffmpeg -hide_banner -loglevel error -y -listen 1 -i "rtmp://127.0.0.1:$rtmp_port/live/x" -c copy -f flv \
  "$work/got.flv" > "$work/ffmpeg.txt" 2>&1 &
ff_pid=$!
for _ in $(seq 1 100); do
  ss -ltn 2>/dev/null | grep -q ":$rtmp_port " && break
  sleep 0.2
done
ctl() { XDG_CONFIG_HOME="$work/config" /usr/bin/python3 "$client" --port 47801 --labels "$work/labels.json" \
          --key "$key" --paired true "$@" 2>&1; }
out=$(ctl ticket ticket golive:0 golive:1 'send:{"t":"stream.set","on":1}' ticket golive:2)
want=$'logged in\nticket 0 ttl 30\nticket 1 ttl 30\nreply {"t":"error","why":"confirm"}\nreply {"t":"error","why":"confirm"}\nreply {"t":"error","why":"confirm"}\nticket 2 ttl 30\nreply {"t":"ok"}\ndone'
[ "$out" = "$want" ] || fail "the go-live session: $out"
for _ in $(seq 1 120); do
  [ "$(stat -c %s "$work/got.flv" 2>/dev/null || echo 0)" -gt 1000 ] && break
  sleep 0.5
done
[ "$(stat -c %s "$work/got.flv" 2>/dev/null || echo 0)" -gt 1000 ] || fail "the RTMP listener got no stream: $(cat "$work/ffmpeg.txt")"
wait_for '[korvanel] GOING LIVE: started from the Korvanel panel on Gaming (confirmed there)' 30 || fail "no GOING LIVE line"
state=$(ctl 'send:{"t":"obs.state"}')
printf '%s\n' "$state" | grep -qF '"streaming":true' || fail "obs.state does not show the stream: $state"
printf '%s\n' "$state" | grep -qF '"profiles":["KorvanelTest"]' || fail "obs.state lacks the profile: $state"
printf '%s\n' "$state" | grep -qF '"dests":[{"kind":"private","label":"127.0.0.1","proto":"rtmp","main":true}]' ||
  fail "obs.state's out summary lacks the stream to loopback: $state"
out=$(ctl 'send:{"t":"stream.set","on":0}' 'send:{"t":"vcam.set","on":1}' 'send:{"t":"health"}')
want=$'logged in\nreply {"t":"ok"}\nreply {"t":"error","why":"OBS couldn\'t start the virtual camera."}\nreply {"t":"health","source":false,"srt_enc":true}\ndone'
[ "$out" = "$want" ] || fail "the stop session: $out"
for _ in $(seq 1 60); do
  kill -0 "$ff_pid" 2>/dev/null || break
  sleep 0.5
done
kill "$ff_pid" 2>/dev/null
echo "PASS: the panel's fresh go-live ticket started OBS's stream to the RTMP listener, and stream.set 0 stopped it"

for _ in $(seq 1 120); do
  [ -f "$conf/auto.json" ] && break
  sleep 0.5
done
grep -qE '"done": ?true' "$conf/auto.json" 2>/dev/null || fail "auto.json was not marked done"
if logs | grep -qF '[korvanel] auto setup: added the'; then fail "auto setup added a source although paired"; fi
echo "PASS: auto.json marked done at the end of loading"

# A build from this repository pins no signing root and has no installer runner, so it cannot install
# an update: an offer is answered at once with what to do instead, said once in OBS's log, and no
# file is taken or kept.
"$installer_tool" "$work/setup.exe" "$work/test-root.pem" || fail "kv_test_installer"
saved="$work/data/Korvanel/update/Korvanel-Setup-0.6.11.exe"
not_here="This streaming PC's Korvanel doesn't install updates from the gaming PC: it updates with its package or its build."
for try in first second; do
  out=$(ctl "offer:0.6.11:-1:$work/setup.exe")
  [ "$out" = "logged in"$'\n'"reply {\"t\":\"error\",\"why\":\"$not_here\"}"$'\n'"done" ] ||
    fail "the $try update offer: $out"
done
wait_for "update 0.6.11 not taken: $not_here" 30 || fail "no update refusal line"
# OBS's own log file (its console repeats every line).
[ "$(cat "$work"/config/obs-studio/logs/*.txt | grep -cF "update 0.6.11 not taken")" = 1 ] ||
  fail "the refusal was said more than once"
[ -e "$saved" ] && fail "a refused update left its file"
echo "PASS: an update offer to a build that cannot install updates is refused at once, said once, nothing kept"
exit 0
