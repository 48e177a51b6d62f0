#!/bin/bash
# End-to-end: obs-studio loads korvanel-receiver (paired through a pair.json in its throw-away
# config) on a machine without a capture dongle; the independent Python client logs in on the
# control path 47801 and sends dongle.* lines: the device list with its status object, every refusal
# with its exact text (a sync test without a dongle among them), a preview header with no picture,
# and the session stays open throughout.
#   tests/e2e/obs_dongle_commands.sh <build folder>
# Exit 0 on success, 77 when obs-studio, Xvfb or python3 is missing (skipped), 1 on failure.
set -u
build=${1:?usage: $0 <build folder>}
module="$build/obs-plugins/korvanel-receiver.so"
labels_tool="$build/testing/tools/kv_link_labels"
[ -f "$module" ] || { echo "no module at $module (build the korvanel-receiver target)"; exit 1; }
[ -x "$labels_tool" ] || { echo "no helper at $labels_tool (build the kv_link_labels target)"; exit 1; }
if [ -z "${KV_E2E_PRIVATE_NET:-}" ] && command -v unshare >/dev/null && command -v ip >/dev/null &&
   unshare --user --map-root-user --net true 2>/dev/null; then
  KV_E2E_PRIVATE_NET=1 exec unshare --user --map-root-user --net bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
. "$(dirname "$0")/obs_e2e_common.sh"
e2e_require obs Xvfb /usr/bin/python3
e2e_start dongle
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
wait_for '[Korvanel Dongle] CPU mode' 90 || fail "no dongle load line"

dot=$'\xc2\xb7'
state='{"check":{"on":false,"text":"","frames":0,"repeats":0,"skips":0,"unreadable":0},"status":"none",'
state+='"status_text":"","reconnects":0,"signal":false,"fps":0.00,"audio_ok":true,"audio_db":-100.0,'
state+='"decode":"CPU (OBS'"'"'s FFmpeg) (no GPU path: OBS isn'"'"'t using Direct3D 11)","buffer":1,"offset_ms":0.0,'
state+='"display_delay_ms":0.0,"range":{"mode":"auto","range":"full","text":"Colour: checking..."},'
state+='"sync":{"state":"idle"},"pace":{"text":"60.00 fps steady '"$dot"' 1 frame buffer","in_fps":60.000,'
state+='"jitter_ms":0.00,"missing":0,"late":0,"dups":0,"buffer_ms":21.8,"recommend":1}}'
err() { printf 'reply {"t":"error","ok":false,"error":"%s"}' "$1"; }
ok='reply {"t":"ok","ok":true}'
want="logged in
reply {\"t\":\"dongle\",\"devices\":[],\"sel\":null,\"done\":false,\"in_scene\":false,\"state\":$state}
reply {\"t\":\"error\",\"why\":\"unknown dongle command\"}
$(err "That dongle isn't plugged in any more.")
$(err "The buffer is 1 or 2 frames.")
$(err "The buffer is 1 or 2 frames.")
$(err "The buffer is 1 or 2 frames.")
$(err "That's more than half a second.")
$(err "Unknown colour range.")
$(err "Pick a dongle first.")
$ok
$ok
$ok
$(err "Pick a dongle first.")
preview {\"t\":\"dongle.preview\",\"len\":0,\"w\":640,\"h\":360}
pong
done"

out=""
for _ in $(seq 1 60); do
  out=$(XDG_CONFIG_HOME="$work/config" /usr/bin/python3 "$client" --port 47801 --labels "$work/labels.json" \
          --key "$key" --paired true \
          'send:{"t":"dongle.get"}' \
          'send:{"t":"dongle.getxxxxxxxxxxxxxxxxxxxxxx"}' \
          'send:{"t":"dongle.set","sel":"mf-0000000000000001"}' \
          'send:{"t":"dongle.set","buffer":1.5}' \
          'send:{"t":"dongle.set","buffer":0}' \
          'send:{"t":"dongle.set","buffer":3}' \
          'send:{"t":"dongle.set","offset_ms":500.5}' \
          'send:{"t":"dongle.set","range":"Auto"}' \
          'send:{"t":"dongle.set","done":true,"add_to_scene":1}' \
          'send:{"t":"dongle.set","done":false}' \
          'send:{"t":"dongle.set"}' \
          'send:{"t":"dongle.live"}' \
          'send:{"t":"dongle.sync"}' \
          "preview:$work/preview.jpg" \
          ping 2>&1) && break
  sleep 0.5
done
[ "$out" = "$want" ] || fail "the dongle session:
$out
wanted:
$want"
[ -f "$work/preview.jpg" ] && [ ! -s "$work/preview.jpg" ] || fail "bytes came after a preview of length 0"
echo "PASS: dongle.* over 47801: the list with its status object, every refusal, an empty preview"
exit 0
