#!/bin/bash
# End-to-end: obs-studio loads korvanel-receiver paired through a pair.json in its throw-away config;
# over the control path "sources.add" adds "Korvanel Game" and the gaming PC's track names; the SRT
# listener on port 9000 opens, the ffmpeg command line as the gaming PC sends 1280x720 at 60 fps
# with three sound tracks under the passphrase derived from the pairing, and OBS's log shows the
# connection, the track lines, the picture decoded on the CPU and the 10 s statistics line; a wrong
# passphrase and none are refused; the sender that leaves is reported.
#   tests/e2e/obs_srt_source.sh <build folder>
# Exit 0 on success, 77 when obs-studio, Xvfb, python3 or ffmpeg is missing (skipped), 1 on failure.
#
# Ports 47801 and 9000 are fixed, so the script runs itself in private user and network namespaces
# when the system allows it; CTest also runs it under the lock of the other obs-studio runs.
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
e2e_require obs Xvfb /usr/bin/python3 ffmpeg
e2e_start srtsrc
client="$(dirname "$0")/../peers/ctl_client.py"

key=00112233445566778899aabbccddeeff0123456789abcdef0011223344556677
e2e_paired_plugin "$module" "$labels_tool" "$key"

fail() {
  echo "FAIL: $*"
  logs | grep -F '[korvanel]' | tail -40
  exit 1
}

# A small program at 30 fps: the software renderer runs under test load.
obs_config="$work/config/obs-studio"
profile="$obs_config/basic/profiles/KorvanelTest"
mkdir -p "$profile" "$obs_config/basic/scenes"
printf '[General]\nFirstRun=true\n[Basic]\nProfile=KorvanelTest\nProfileDir=KorvanelTest\nSceneCollection=KorvanelTest\nSceneCollectionFile=KorvanelTest\n' \
  > "$obs_config/global.ini"
printf '[General]\nName=KorvanelTest\n[Video]\nBaseCX=640\nBaseCY=360\nOutputCX=640\nOutputCY=360\nFPSType=0\nFPSCommon=30\n' \
  > "$profile/basic.ini"

e2e_run_obs
logs() { e2e_logs; }
wait_for() { e2e_wait_for "$@"; }
count() { logs | grep -cF "$1"; }
ctl() { XDG_CONFIG_HOME="$work/config" /usr/bin/python3 "$client" --port 47801 --labels "$work/labels.json" \
          --key "$key" --paired true "$@" 2>&1; }

wait_for '[korvanel] receiver 1.1.0 loaded (protocol 0.6.10, drift lock on, control port 47801, paired)' 90 ||
  fail "no paired load line"
pass=$(/usr/bin/python3 "$client" --port 47801 --labels "$work/labels.json" --key "$key" --passphrase | sed -n 's/^passphrase //p')
[ ${#pass} -eq 47 ] || fail "no 47-character passphrase from the client: '$pass'"

# The gaming PC names its first and third tracks; the second keeps its default name.
out=""
for _ in $(seq 1 60); do
  out=$(ctl 'send:{"t":"tracks.names","n0":"Music","n2":"Chat"}' 'send:{"t":"sources.add"}') && break
  sleep 0.5
done
[ "$out" = $'logged in\nreply {"t":"ok"}\nreply {"t":"ok"}\ndone' ] || fail "the sources.add session: $out"
wait_for '[korvanel] auto setup: added the Korvanel Game source' 30 || fail "no Korvanel Game added"
wait_for '[korvanel] SRT listener open on port 9000 at 127.0.0.1 (a restarted sender is taken over at once)' 30 ||
  fail "the SRT listener did not open"
echo "PASS: sources.add added Korvanel Game and its SRT listener opened on port 9000"

# A wrong passphrase and none are refused: no connection is taken.
for bad in "passphrase=${pass%?}x" ""; do
  timeout 20 ffmpeg -hide_banner -loglevel quiet -nostdin -re -f lavfi -i testsrc2=size=320x180:rate=30 -t 3 \
    -c:v libx264 -preset ultrafast -f mpegts "srt://127.0.0.1:9000?mode=caller&$bad" >/dev/null 2>&1
done
[ "$(count 'gaming PC connected on port 9000')" = 0 ] || fail "a sender without the pairing's passphrase was taken"
echo "PASS: a wrong passphrase and none were refused"

# The feed is encoded first and then sent as it is: a live 720p60 encode falls behind real time on a
# busy machine, and the source then rightly restarts its timeline and shows nothing late.
ffmpeg -hide_banner -loglevel error -nostdin \
  -f lavfi -i testsrc2=size=1280x720:rate=60 -f lavfi -i sine=f=440:r=48000 -f lavfi -i sine=f=660:r=48000 \
  -f lavfi -i sine=f=1000:r=48000 -map 0 -map 1 -map 2 -map 3 -t 16 \
  -c:v libx264 -preset ultrafast -tune zerolatency -g 60 -pix_fmt yuv420p -c:a aac -f mpegts "$work/feed.ts" ||
  fail "the ffmpeg command line could not make the feed"
ffmpeg -hide_banner -loglevel error -nostdin -re -i "$work/feed.ts" -map 0 -c copy \
  -metadata:s:a:0 title=Music -metadata:s:a:1 title=korvanel_audio_2 -metadata:s:a:2 title=Chat -f mpegts \
  "srt://127.0.0.1:9000?mode=caller&passphrase=$pass" > "$work/ffmpeg.txt" 2>&1 &
ff_pid=$!
wait_for '[korvanel] gaming PC connected on port 9000 (connection #1, from 127.0.0.1:' 40 || fail "the sender was not taken"
logs | grep -F 'gaming PC connected on port 9000' | grep -qF '3 audio track(s)' || fail "not 3 audio tracks"
for line in 'audio track 1 "Music": aac' 'audio track 2 "Mic": aac' 'audio track 3 "Chat": aac' \
            'video 1280x720 decode: CPU'; do
  logs | grep -qF "[korvanel] $line" || fail "no line: $line"
done
echo "PASS: the gaming PC connected with 3 tracks, named Music, Mic and Chat, decoded on the CPU"
wait_for '[korvanel] 10 s: ' 40 || fail "no statistics line"
# The first statistics line may close a window that ran mostly before the sender connected (its
# clock starts with the source): the feed's pictures and sound are counted by a line after it.
counted() { logs | grep -F '[korvanel] 10 s: ' | grep -E '10 s: [1-9][0-9]* video, [1-9][0-9]* audio frames' | head -1; }
for _ in $(seq 1 60); do
  [ -n "$(counted)" ] && break
  kill -0 "$ff_pid" 2>/dev/null || break
  sleep 0.5
done
[ -n "$(counted)" ] || fail "no statistics line counts pictures and sound: $(logs | grep -F '10 s: ' | tail -1)"
echo "PASS: the 10 s line counts the pictures and sound: $(counted | sed 's/.*10 s: //' | cut -c1-60)"
for _ in $(seq 1 120); do
  kill -0 "$ff_pid" 2>/dev/null || break
  sleep 0.5
done
kill "$ff_pid" 2>/dev/null
wait_for '[korvanel] gaming PC disconnected (port 9000): holding the last frame, waiting for it to come back' 30 ||
  fail "no disconnected line"
echo "PASS: the sender that left was reported"
exit 0
