#!/bin/bash
# End-to-end: obs-studio with korvanel-receiver and a PulseAudio server of this run's own; the
# receiver's side (kv_rx_request) asks for the setup inventory twice (the same bytes), adds a null
# sink and asks again (the bytes change), then has a staging folder written as the receiver writes
# it applied: the collection registered and its file placed, the profile moved, OBS left on its
# own collection, the journal "done" and obs-setup-last.json written; a repeat changes nothing;
# switching to the new collection over the control path (a pair.json in OBS's config) shows its scene.
# Then the same from the panel (obs_setup_panel_driver): the real Korvanel beside a new obs-studio,
# a bundle picked through the zenity stand-in, previewed, imported, and undone after a restart.
#   tests/e2e/obs_setup_import.sh <build folder>
# Exit 0 on success, 77 when obs-studio, Xvfb or pulseaudio is missing (skipped), 1 on failure.
set -u
build=${1:?usage: $0 <build folder>}
module="$build/obs-plugins/korvanel-receiver.so"
request="$build/testing/tools/kv_rx_request"
labels_tool="$build/testing/tools/kv_link_labels"
[ -f "$module" ] || { echo "no module at $module (build the korvanel-receiver target)"; exit 1; }
[ -x "$request" ] || { echo "no helper at $request (build the kv_rx_request target)"; exit 1; }
[ -x "$labels_tool" ] || { echo "no helper at $labels_tool (build the kv_link_labels target)"; exit 1; }
panel_driver="$build/plugin/obs_setup_panel_driver"
[ -x "$panel_driver" ] || { echo "no driver at $panel_driver (build the obs_setup_panel_driver target)"; exit 1; }
# A network of its own, so that port 47801 is this run's obs-studio and no other; processes of its
# own too, so that Undo's check for a running OBS sees this run's obs-studio only.
ns=(--user --map-root-user --net --pid --fork --mount-proc)
if [ -z "${KV_E2E_PRIVATE_NET:-}" ] && command -v unshare >/dev/null && command -v ip >/dev/null &&
   unshare "${ns[@]}" true 2>/dev/null; then
  KV_E2E_PRIVATE_NET=1 exec unshare "${ns[@]}" bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
. "$(dirname "$0")/obs_e2e_common.sh"
e2e_require obs Xvfb pulseaudio pactl python3
e2e_start setup

pulse_pid=""
cleanup() {
  [ -n "$pulse_pid" ] && kill "$pulse_pid" 2>/dev/null
  e2e_cleanup
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  cat "$work/obs-stdout.txt" "$obs_config"/logs/*.txt 2>/dev/null | grep -i -E "korvanel|error" | tail -40
  exit 1
}

# The sound server: no default script, nothing of the machine's own sound devices.
mkdir -p "$work/pulse" "$work/home"
HOME="$work/home" pulseaudio -n --daemonize=no --system=no --exit-idle-time=-1 --disable-shm=yes \
  --realtime=no --high-priority=no --log-target=stderr --log-level=error \
  -L "module-native-protocol-unix auth-anonymous=1 socket=$work/pulse/native" \
  -L "module-null-sink sink_name=kv_first" > "$work/pulse.txt" 2>&1 &
pulse_pid=$!
export PULSE_SERVER="unix:$work/pulse/native"
up=""
for _ in $(seq 1 60); do
  HOME="$work/home" pactl info >/dev/null 2>&1 && { up=1; break; }
  sleep 0.5
done
[ -n "$up" ] || fail "pulseaudio did not come up: $(cat "$work/pulse.txt")"

mkdir -p "$work/plugins/bin" "$work/plugins/data/korvanel-receiver"
cp "$module" "$work/plugins/bin/"
key=00112233445566778899aabbccddeeff0123456789abcdef0011223344556677
conf="$work/config/obs-studio/plugin_config/korvanel-receiver"
mkdir -p "$conf"
printf '{"key":"%s","key_dpapi":"","peer":"Gaming","id":"0011223344556677"}' "$key" > "$conf/pair.json"
"$labels_tool" "$work/labels.json" || { echo "FAIL: kv_link_labels"; exit 1; }
obs_config="$work/config/obs-studio"
mkdir -p "$obs_config/basic/profiles/KorvanelTest" "$obs_config/basic/scenes"
cat > "$obs_config/global.ini" <<INI
[General]
FirstRun=true
[Basic]
Profile=KorvanelTest
ProfileDir=KorvanelTest
SceneCollection=KorvanelTest
SceneCollectionFile=KorvanelTest
INI
printf '[General]\nName=KorvanelTest\n[Video]\nBaseCX=320\nBaseCY=180\nOutputCX=320\nOutputCY=180\n' \
  > "$obs_config/basic/profiles/KorvanelTest/basic.ini"

export XDG_CONFIG_HOME="$work/config"
export KORVANEL_NO_AUTOSETUP=1
HOME="$work/home" DISPLAY=":$display" LIBGL_ALWAYS_SOFTWARE=1 \
  OBS_PLUGINS_PATH="$work/plugins/bin" OBS_PLUGINS_DATA_PATH="$work/plugins/data" \
  obs --multi --disable-shutdown-check --disable-updater > "$work/obs-stdout.txt" 2>&1 &
obs_pid=$!

ask() {  # kind argument: the answer's "code: " and "text: " lines
  local out
  for _ in $(seq 1 30); do
    out=$("$request" "$1" "$2" 2>&1)
    # The plug-in takes requests once OBS has finished loading.
    grep -q '^code: -1' <<<"$out" || break
    kill -0 "$obs_pid" 2>/dev/null || break
    sleep 1
  done
  grep -E '^(code|text): ' <<<"$out"
}

answer=$(ask 12 inventory)
[ "$answer" = $'code: 1\ntext: Ready' ] || fail "inventory answered: $answer"
inventory="$obs_config/korvanel-setup/inventory.json"
first=$(cat "$inventory")
# OBS lists a sink by its monitor source.
grep -q '"audio_outputs":\[[^]]*"kv_first.monitor"' <<<"$first" || fail "the inventory lists no kv_first sink: $first"
config=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["config"])' "$XDG_DATA_HOME/Korvanel/obs-setup-config.json")
[ "$config" = "$obs_config" ] || fail "obs-setup-config.json names '$config'"
answer=$(ask 12 inventory)
[ "$answer" = $'code: 1\ntext: Ready' ] || fail "the second inventory answered: $answer"
[ "$(cat "$inventory")" = "$first" ] || fail "an unchanged OBS gave other bytes"
HOME="$work/home" pactl load-module module-null-sink sink_name=kv_second >/dev/null || fail "no second null sink"
answer=$(ask 12 inventory)
[ "$answer" = $'code: 1\ntext: Ready' ] || fail "the third inventory answered: $answer"
third=$(cat "$inventory")
[ "$third" != "$first" ] || fail "a new sink left the inventory unchanged"
grep -q '"kv_second.monitor"' <<<"$third" || fail "the new sink is not in the inventory"
echo "inventory: the same bytes twice, and a new sink changes them"

# The staging folder as the receiver writes it.
id=20261227-080000
stage="$obs_config/korvanel-setup/$id"
scenes="$obs_config/basic/scenes"
mkdir -p "$stage/profile.new" "$stage/profile.expected"
collection='{"name":"Imported Scenes","current_scene":"Imported Game","current_program_scene":"Imported Game","scene_order":[{"name":"Imported Game"}],"sources":[{"id":"scene","versioned_id":"scene","name":"Imported Game","settings":{"items":[],"id_counter":0}}]}'
printf '%s' "$collection" > "$stage/collection.new"
printf '%s' "$collection" > "$stage/collection.expected"
printf '[General]\nName=Imported\n' | tee "$stage/profile.new/basic.ini" > "$stage/profile.expected/basic.ini"
cp "$inventory" "$stage/live.ready"
cat > "$stage/undo.json" <<JSON
{"format":"korvanel-obs-setup-undo","version":1,"created_utc":"2026-12-27T08:00:00Z","state":"pending","stage":"$stage","previous_collection":"","previous_profile":"","created":[{"kind":"collection","name":"Imported Scenes","path":"$scenes/Imported_Scenes.json"},{"kind":"profile","name":"Imported","path":"$obs_config/basic/profiles/Imported"}]}
JSON
answer=$(ask 12 "apply $id")
[ "$answer" = $'code: 1\ntext: Setup imported.' ] || fail "apply answered: $answer"
journal() { python3 -c 'import json,sys; j=json.load(open(sys.argv[1])); print(j[sys.argv[2]])' "$stage/undo.json" "$1"; }
[ "$(journal state)" = done ] || fail "the journal is $(journal state)"
[ "$(journal previous_collection)" = KorvanelTest ] || fail "previous collection $(journal previous_collection)"
placed=$(python3 -c 'import json,sys; print([c["path"] for c in json.load(open(sys.argv[1]))["created"] if c["kind"]=="collection"][0])' "$stage/undo.json")
[ "$(cat "$placed")" = "$collection" ] || fail "the collection file at $placed is not the prepared one"
[ -f "$stage/collection.blank" ] || fail "OBS's blank collection is not parked"
[ -f "$obs_config/basic/profiles/Imported/basic.ini" ] || fail "the profile was not moved"
[ ! -e "$stage/profile.new" ] || fail "profile.new is still staged"
last=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["journal"])' "$XDG_DATA_HOME/Korvanel/obs-setup-last.json")
[ "$last" = "$stage/undo.json" ] || fail "obs-setup-last.json names '$last'"
grep -q "^SceneCollection=KorvanelTest" "$obs_config/global.ini" 2>/dev/null ||
  echo "note: OBS has not written its current collection back yet"
before=$(cd "$obs_config" && find basic korvanel-setup -type f -exec md5sum {} + | sort)
answer=$(ask 12 "apply $id")
[ "$answer" = $'code: 1\ntext: Setup imported.' ] || fail "the repeat answered: $answer"
after=$(cd "$obs_config" && find basic korvanel-setup -type f -exec md5sum {} + | sort)
[ "$before" = "$after" ] || fail "the repeat changed files: $(diff <(echo "$before") <(echo "$after"))"
echo "apply: registered, placed and moved, journal done; a repeat changes nothing"

client="$(dirname "$0")/../peers/ctl_client.py"
ctl() { /usr/bin/python3 "$client" --port 47801 --labels "$work/labels.json" --key "$key" --paired true "$@" 2>&1; }
out=""
for _ in $(seq 1 20); do
  out=$(ctl 'send:{"t":"collection.set","name":"Imported Scenes"}') && break
  sleep 0.5
done
grep -q '"t":"ok"' <<<"$out" || fail "collection.set answered: $out"
shown=""
for _ in $(seq 1 40); do
  out=$(ctl 'send:{"t":"obs.state"}')
  grep -q '"Imported Game"' <<<"$out" && { shown=1; break; }
  sleep 0.5
done
[ -n "$shown" ] || fail "after the switch OBS shows no imported scene: $out"
echo "the new collection, switched to, shows its scene"

# From the panel: this OBS goes, the driver starts its own beside the real Korvanel.
kill "$obs_pid" 2>/dev/null
for _ in $(seq 1 40); do kill -0 "$obs_pid" 2>/dev/null || break; sleep 0.25; done
kill -9 "$obs_pid" 2>/dev/null
obs_pid=""
# Its profile streams to an RTMP listener the driver starts on loopback.
e2e_free_port
cat > "$obs_config/basic/profiles/KorvanelTest/service.json" <<JSON
{"type":"rtmp_custom","settings":{"server":"rtmp://127.0.0.1:$port/live","key":"x","use_auth":false,"bwtest":false}}
JSON
"$panel_driver" "$work" "$display" "$(cd "$(dirname "$0")/../.." && pwd)" "$key" "$port" || fail "the panel's setup import"
exit 0
