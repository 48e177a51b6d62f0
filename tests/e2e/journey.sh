#!/bin/bash
# A new user's way from a clone to the gaming PC's picture in OBS, with nothing wired that the user
# would not do: tools/install.sh into a scratch HOME, obs-studio (finding the plug-in in the user's
# own plug-in folder) under a private Xvfb, the plug-in starting the installed receiver, the user
# marking the network as home in the panel (headless Chromium clicks it) and the receiver moving
# onto the home LAN's address, OBS's Tools > "Korvanel: Pair with gaming PC" clicked where OBS's
# menu shows it and the code read from the panel window the receiver opens (both seen through the
# desktop's accessibility, as a screen reader sees them), the Python gaming PC stand-in pairing
# and logging in with that code from the other side of the home LAN, ffmpeg sending over SRT from there,
# the picture in OBS's program output (read back through the panel's program preview), Be Right
# Back when the game stops and the picture again when it returns, OBS quit and started again, and
# going live from the panel to an RTMP listener on loopback and ending it.
#
# The home LAN is the test's own (testing/tools/kv_home_lan): this script runs again inside its
# "home" namespace, where the streaming PC's adapter is a physical Ethernet one behind a router
# whose hardware address is in the neighbour table; the gaming PC's programs run in the other
# namespace (KV_LAN_NS). Without the rights to make namespaces the run says so and is skipped.
#   tests/e2e/journey.sh <build folder> <source folder>
# Exit 0 on success, 77 when a program it needs is missing (skipped), 1 on failure.
set -u
build=${1:?usage: $0 <build folder> <source folder>}
src=${2:?usage: $0 <build folder> <source folder>}
. "$(dirname "$0")/obs_e2e_common.sh"
e2e_require obs Xvfb chromium chromedriver ffmpeg python3 curl
router_mac="3c:22:fb:01:02:03"
home_address="192.168.77.2"
if [ -z "${KV_LAN_NS:-}" ]; then
  exec "$build/testing/tools/kv_home_lan" "$router_mac" -- /bin/bash "$0" "$@"
fi
# The gaming PC's side of the home LAN.
on_gaming_pc() { /usr/sbin/ip netns exec "$KV_LAN_NS" "$@"; }
e2e_start journey
e2e_accessibility
ffmpeg_pid=""
listener_pid=""
browser_pid=""
journey_cleanup() {
  [ -n "$ffmpeg_pid" ] && kill "$ffmpeg_pid" 2>/dev/null
  [ -n "$browser_pid" ] && kill "$browser_pid" 2>/dev/null
  [ -n "$listener_pid" ] && kill "$listener_pid" 2>/dev/null
  e2e_cleanup
}
trap journey_cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- OBS (korvanel lines)"; e2e_logs | grep -i korvanel | tail -30
  echo "--- receiver.log"; tail -30 "$data/receiver.log" 2>/dev/null
  exit 1
}

# Only HOME names the user's folders, as on a fresh account.
export HOME="$work/home"
unset XDG_DATA_HOME XDG_CONFIG_HOME
mkdir -p "$HOME"
data="$HOME/.local/share/Korvanel"

bash "$src/tools/install.sh" --build-dir "$build" --no-deps > "$work/install.txt" 2>&1 ||
  { cat "$work/install.txt"; fail "tools/install.sh"; }
echo "PASS: installed into a scratch HOME"

DISPLAY=":$display" LIBGL_ALWAYS_SOFTWARE=1 obs --multi --disable-shutdown-check --disable-updater \
  > "$work/obs-stdout.txt" 2>&1 &
obs_pid=$!
e2e_logs() { cat "$work/obs-stdout.txt" "$HOME"/.config/obs-studio/logs/*.txt 2>/dev/null; }
e2e_wait_for "[korvanel] started the Korvanel Receiver (pid" 90 || fail "OBS did not start the receiver"
for _ in $(seq 1 240); do
  grep -qs "panel: http://127.0.0.1:" "$data/receiver.log" && break
  sleep 0.25
done
grep -qs "panel: http://127.0.0.1:" "$data/receiver.log" || fail "the receiver OBS started has no panel"
grep -qs "FFmpeg DLLs not found" "$data/receiver.log" && fail "the receiver found no FFmpeg"
echo "PASS: OBS started the installed receiver: $(grep -m1 'started the Korvanel Receiver' "$work/obs-stdout.txt")"

flags=(--disable-gpu --no-first-run --no-default-browser-check --disable-background-networking
       --disable-component-update --disable-sync --log-level=3 "--user-data-dir=$work/profile"
       # No name is looked up: the panel is reached by its address, and a lookup through a namespace's
       # silent router would wait out its timeout.
       "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1")
[ "$(id -u)" = 0 ] && flags+=(--no-sandbox)
# walk_panel STEPS...: headless Chromium opens the panel with the visit key, as the receiver's own
# app window opens it, and takes the steps (tests/peers/panel_walk.py); its words in $work/walk.txt.
walk_panel() {
  port=$(tr -d '\n' < "$data/panel.port")
  key=$(tr -d '\n' < "$data/panel.key")
  { printf 'open\thttp://127.0.0.1:%s/live.html?k=%s\n' "$port" "$key"; printf '%s\n' "$@"; } > "$work/steps"
  /usr/bin/python3 "$src/tests/peers/panel_walk.py" "$work/steps" "${flags[@]}" > "$work/walk.txt" 2>&1
}

# Not yet marked, the network is nobody's home: the receiver keeps to this PC and says what to do.
grep -qsF "Address: 127.0.0.1 (this PC only" "$data/receiver.log" || fail "the unmarked receiver left this PC"
grep -qsF "mark your home network in the panel" "$data/receiver.log" || fail "the receiver did not say how to let the gaming PC in"
"$build/testing/tools/kv_link_labels" "$work/labels.json" || fail "kv_link_labels"
on_gaming_pc /usr/bin/python3 "$src/tests/peers/pair_sender.py" --hello --host "$home_address" --port 47821 \
  --code 000000 --labels "$work/labels.json" > "$work/pair.txt" 2>&1 && fail "the gaming PC reached an unmarked receiver"
echo "PASS: on an unmarked network the receiver keeps to this PC and the gaming PC cannot reach it"

# The user says in the panel that this is their home network; the receiver moves onto it. The
# move restarts the receiver, which it does only once it knows OBS is idle: OBS's first live state.
e2e_wait_for "[korvanel] live state: first publish" 60 || fail "OBS never told the receiver its live state"
walk_panel "$(printf 'wait\tnet-home\t%s on Ethernet, router %s' "$home_address" "$router_mac")" \
  "$(printf 'wait\tbtn-net-trust\tYes, this is my home network')" "$(printf 'click\tbtn-net-trust')" \
  "$(printf 'wait\tkv-msg\tTrusted as your home network: Ethernet, router %s' "$router_mac")" ||
  { cat "$work/walk.txt"; fail "the panel did not mark the home network"; }
for _ in $(seq 1 240); do
  grep -qsF "Address: $home_address (home network)" "$data/receiver.log" &&
    grep -qs "panel: http://127.0.0.1:" "$data/receiver.log" && break
  sleep 0.25
done
grep -qsF "Address: $home_address (home network)" "$data/receiver.log" || fail "the receiver did not move onto the home network"
grep -qs "panel: http://127.0.0.1:" "$data/receiver.log" || fail "the receiver on the home network has no panel"
echo "PASS: marked as home in the panel, the receiver restarted on $home_address"

# The user asks OBS for pairing: Tools > "Korvanel: Pair with gaming PC", clicked with the pointer
# where OBS's menu shows it (closing OBS's first-run wizard first), and the receiver opens its own
# panel window: Chromium, started by the receiver, with the visit key only in its owner-only
# launcher page, showing the code.
a11y() {
  printf '%s\n' "$@" > "$work/a11y-steps"
  DISPLAY=":$display" /usr/bin/python3 "$src/tests/peers/a11y_walk.py" "$DBUS_SESSION_BUS_ADDRESS" "$work/a11y-steps" > "$work/a11y.txt" 2>&1
}
a11y "$(printf 'click\tobs\tpush button\tCancel')" || { cat "$work/a11y.txt"; fail "OBS's first-run wizard did not close"; }
a11y "$(printf 'click\tobs\tmenu item\tTools')" "$(printf 'click\tobs\tmenu item\tKorvanel: Pair with gaming PC')" ||
  { cat "$work/a11y.txt"; fail "no Tools > Korvanel: Pair with gaming PC in OBS's menu"; }
e2e_wait_for "pairing: the Korvanel Receiver opens its panel window" 30 || fail "the menu item did not reach the receiver"
a11y "$(printf 'frame\tChromium\tKorvanel panel')" "$(printf 'code\tChromium\tpair-code')" ||
  { cat "$work/a11y.txt"; ps -eo pid,ppid,args | grep -i [c]hromium | cut -c1-200; fail "no panel window with a code opened"; }
browser_pid=$(sed -n 's/^frame \([0-9]*\)$/\1/p' "$work/a11y.txt")
code=$(sed -n 's/^code \([0-9]\{6\}\)$/\1/p' "$work/a11y.txt")
receiver_pid=$(sed -n 's/.*started the Korvanel Receiver (pid \([0-9]*\)).*/\1/p' "$work/obs-stdout.txt" | tail -1)
[ "$(awk '/^PPid:/ {print $2}' "/proc/$browser_pid/status" 2>/dev/null)" = "$receiver_pid" ] ||
  fail "the panel window is not the receiver's own (browser $browser_pid, receiver $receiver_pid)"
tr '\0' '\n' < "/proc/$browser_pid/cmdline" > "$work/browser-args.txt"
grep -qF -- "--app=file://$data/panel-open.html" "$work/browser-args.txt" ||
  { cat "$work/browser-args.txt"; fail "the receiver's window did not open its launcher page"; }
grep -qF -- "$(tr -d '\n' < "$data/panel.key")" "$work/browser-args.txt" && fail "the visit key is on the browser's command line"
[ "$(stat -c %a "$data/panel-open.html")" = 600 ] || fail "the launcher page with the visit key is not the user's alone"
echo "PASS: Tools > Pair with gaming PC opened the receiver's panel window (Chromium $browser_pid) showing the code $code"

# The gaming PC pairs with that code and logs in over the home LAN (control port 47821, the
# receiver's default).
on_gaming_pc /usr/bin/python3 "$src/tests/peers/pair_sender.py" --hello --host "$home_address" --port 47821 --code "$code" --labels "$work/labels.json" \
  > "$work/pair.txt" 2>&1
result=$(sed -n 's/^result //p' "$work/pair.txt")
case "$result" in done\ *) ;; *) cat "$work/pair.txt"; fail "pairing: $result" ;; esac
pair_key=$(sed -n 's/.*key=\([0-9a-f]*\).*/\1/p' <<<"$result")
pass=$(sed -n 's/.*pass=\([0-9a-f]*\).*/\1/p' <<<"$result")
printf 'status 1\n' > "$work/login-script.txt"
on_gaming_pc /usr/bin/python3 "$src/tests/peers/login_sender.py" --host "$home_address" --port 47821 --labels "$work/labels.json" --key "$pair_key" \
  --version 4 --script "$work/login-script.txt" > "$work/login.txt" 2>&1
grep -qx "result done" "$work/login.txt" || { cat "$work/login.txt"; fail "login"; }
echo "PASS: the gaming PC stand-in paired and logged in from the home LAN"

# The receiver on the home network is another run: its own panel port and key.
port=$(tr -d '\n' < "$data/panel.port")
key=$(tr -d '\n' < "$data/panel.key")
# OBS's program output, as the panel's preview reads it from the plug-in: the test picture is
# saturated colour, the waiting slate is grey.
token=$(curl -s -L -c "$work/cookies" -b "$work/cookies" "http://127.0.0.1:$port/live.html?k=$key" |
  sed -n "s/.*KV_TOKEN='\([0-9a-f]*\)'.*/\1/p")
[ -n "$token" ] || fail "no panel token with the visit cookie"
saturation() {
  curl -s -H "X-KV-Token: $token" "http://127.0.0.1:$port/api/preview" > "$work/preview.json" || return 1
  /usr/bin/python3 - "$work/preview.json" "$work/program.jpg" <<'EOF' || return 1
import base64, json, sys
reply = json.load(open(sys.argv[1]))
if reply.get("src") != "program":
    sys.exit(1)
open(sys.argv[2], "wb").write(base64.b64decode(reply["jpeg"]))
EOF
  ffmpeg -hide_banner -loglevel error -nostdin -i "$work/program.jpg" -vf signalstats,metadata=print:file=- \
    -f null - 2>/dev/null | sed -n 's/.*signalstats.SATAVG=\([0-9]*\).*/\1/p' | head -1
}
# Before the game comes, OBS's program shows the waiting slate (the check below tells them apart).
sat=""
for _ in $(seq 1 60); do
  sat=$(saturation)
  [ -n "$sat" ] && break
  sleep 1
done
[ -n "$sat" ] || fail "no program preview from OBS"
[ "$sat" -lt 20 ] || fail "the program was colourful before the game came (saturation $sat)"
echo "PASS: before the game OBS's program shows the slate (mean saturation $sat)"

# The game: a colourful test picture over SRT from the gaming PC to the receiver's media port.
send_game() {
  # ip itself becomes ffmpeg, so that $! is the sender that stop_game ends (a function would leave
  # a shell between them).
  /usr/sbin/ip netns exec "$KV_LAN_NS" ffmpeg -hide_banner -loglevel error -nostdin -re -f lavfi -i "testsrc2=size=1280x720:rate=30" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000" -map 0:v -map 1:a -c:v libx264 -preset ultrafast \
    -tune zerolatency -g 30 -pix_fmt yuv420p -c:a aac -ac 2 -b:a 128k -t 120 -f mpegts \
    "srt://$home_address:9010?passphrase=$pass&pbkeylen=16&mode=caller" > "$work/ffmpeg.txt" 2>&1 &
  ffmpeg_pid=$!
}
stop_game() {
  kill "$ffmpeg_pid" 2>/dev/null
  wait "$ffmpeg_pid" 2>/dev/null
  ffmpeg_pid=""
}
send_game

# Waits until the program's mean saturation is at least (colour) or below (grey) 20; prints it.
program_until() {
  local sat=""
  for _ in $(seq 1 120); do
    kill -0 "$obs_pid" 2>/dev/null || return 1
    sat=$(saturation)
    if [ -n "$sat" ]; then
      if [ "$1" = colour ] && [ "$sat" -ge 20 ]; then echo "$sat"; return 0; fi
      if [ "$1" = grey ] && [ "$sat" -lt 20 ]; then echo "$sat"; return 0; fi
    fi
    sleep 1
  done
  echo "${sat:-none}"
  return 1
}
sat=$(program_until colour) || { cat "$work/ffmpeg.txt"; fail "the gaming PC's picture never showed in OBS's program (saturation $sat)"; }
echo "PASS: the gaming PC's picture shows in OBS's program output (mean saturation $sat)"

# The game stops: Be Right Back instead of a frozen picture; it comes back by itself.
stop_game
sat=$(program_until grey) || fail "the program kept the game's picture after the feed stopped (saturation $sat)"
grep -qs "Viewers see your Be Right Back screen" "$data/receiver.log" || fail "the receiver did not say Be Right Back"
echo "PASS: the feed stopped, OBS's program shows Be Right Back (mean saturation $sat)"
send_game
sat=$(program_until colour) || fail "the picture did not come back (saturation $sat)"
echo "PASS: the game is back in OBS's program (mean saturation $sat)"
stop_game

# OBS quits, taking the receiver with it; started again it brings the receiver back, still paired.
kill -INT "$obs_pid"  # as Ctrl+C, or closing its window: OBS's own orderly exit
for _ in $(seq 1 240); do kill -0 "$obs_pid" 2>/dev/null || break; sleep 0.25; done
kill -0 "$obs_pid" 2>/dev/null && fail "OBS did not quit"
wait "$obs_pid" 2>/dev/null
grep -qs "\[korvanel\] stopped the Korvanel Receiver" "$work/obs-stdout.txt" || fail "OBS's exit did not stop the receiver"
echo "PASS: OBS quit and stopped its receiver"
# Meanwhile the user sets OBS's stream to a custom server (Settings > Stream): an RTMP listener here.
profile=$(ls -d "$HOME"/.config/obs-studio/basic/profiles/*/ 2>/dev/null | head -1)
[ -n "$profile" ] || fail "OBS made no profile"
rtmp_port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '{"type":"rtmp_custom","settings":{"server":"rtmp://127.0.0.1:%s/live","key":"x","use_auth":false,"bwtest":false}}\n' \
  "$rtmp_port" > "$profile/service.json"
DISPLAY=":$display" LIBGL_ALWAYS_SOFTWARE=1 obs --multi --disable-shutdown-check --disable-updater \
  > "$work/obs-stdout.txt" 2>&1 &
obs_pid=$!
# This run's own output only: the log folder still holds the first run's lines.
started=""
for _ in $(seq 1 360); do
  grep -qsF "[korvanel] started the Korvanel Receiver (pid" "$work/obs-stdout.txt" && { started=1; break; }
  kill -0 "$obs_pid" 2>/dev/null || break
  sleep 0.25
done
[ -n "$started" ] || fail "OBS started again did not start the receiver"
for _ in $(seq 1 240); do
  grep -qs "panel: http://127.0.0.1:" "$data/receiver.log" && break
  sleep 0.25
done
grep -qs "type this code" "$data/receiver.log" && fail "the receiver forgot the pairing"
grep -qsF "Address: $home_address (" "$data/receiver.log" || fail "the receiver forgot the home network"
port=$(tr -d '\n' < "$data/panel.port")
key=$(tr -d '\n' < "$data/panel.key")
rm -f "$work/cookies"
token=$(curl -s -L -c "$work/cookies" -b "$work/cookies" "http://127.0.0.1:$port/live.html?k=$key" |
  sed -n "s/.*KV_TOKEN='\([0-9a-f]*\)'.*/\1/p")
[ -n "$token" ] || fail "no panel token after OBS started again"
send_game
sat=$(program_until colour) || fail "after OBS started again the picture did not show (saturation $sat)"
echo "PASS: OBS started again, the receiver is back and the game shows (mean saturation $sat)"

# Go live from the panel, bound to the program it shows, to the RTMP listener; then end it there.
api() { curl -s -H "X-KV-Token: $token" "$@"; }
state_has() {
  for _ in $(seq 1 120); do
    api "http://127.0.0.1:$port/api/state" > "$work/state.json"
    grep -qF "$1" "$work/state.json" && return 0
    sleep 0.25
  done
  return 1
}
ffmpeg -hide_banner -loglevel error -nostdin -y -listen 1 -i "rtmp://127.0.0.1:$rtmp_port/live/x" -c copy -f flv \
  "$work/received.flv" > "$work/listener.txt" 2>&1 &
listener_pid=$!
# The listener takes one connection: it is seen listening in the socket table, never tried.
for _ in $(seq 1 120); do
  [ -n "$(ss -Hltn "sport = :$rtmp_port")" ] && break
  kill -0 "$listener_pid" 2>/dev/null || break
  sleep 0.25
done
[ -n "$(ss -Hltn "sport = :$rtmp_port")" ] || { cat "$work/listener.txt"; fail "the RTMP listener did not start"; }
state_has '"prog":"' || fail "the panel shows no program"
prog=$(sed -n 's/.*"prog":"\([0-9a-f]\{8\}\)".*/\1/p' "$work/state.json")
went=$(api -X POST --data "{\"kind\":\"go_live\",\"confirm\":\"go-live\",\"expect_prog\":\"$prog\",\"expect_kind\":\"game\"}" \
  "http://127.0.0.1:$port/api/req")
[ "$went" = '{"ok":1,"text":"Going live..."}' ] || fail "the panel's go live was refused: $went"
state_has '"live":"yes"' || fail "OBS did not go live: $(cat "$work/state.json")"
echo "PASS: live from the panel"
sleep 2
ended=$(api -X POST --data '{"kind":"end_stream","confirm":"end-stream"}' "http://127.0.0.1:$port/api/req")
[ "$ended" = '{"ok":1,"text":"Stream ended"}' ] || fail "end_stream was refused: $ended"
state_has '"live":"no"' || fail "OBS did not stop streaming"
for _ in $(seq 1 60); do kill -0 "$listener_pid" 2>/dev/null || break; sleep 0.25; done
kill "$listener_pid" 2>/dev/null
wait "$listener_pid" 2>/dev/null
listener_pid=""
[ -s "$work/received.flv" ] || { cat "$work/listener.txt"; fail "the RTMP listener received nothing"; }
echo "PASS: the stream reached the RTMP listener ($(stat -c %s "$work/received.flv") bytes) and ended"
exit 0
