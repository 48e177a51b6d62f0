#!/bin/bash
# End-to-end: obs-studio writes its own settings folder (a first run in a throw-away
# XDG_CONFIG_HOME), and the setup import's readers take it as it is: the selected collection and
# profile, every INI file written back byte for byte, the scene collections through the guarded
# JSON parse, and the OBS process check true while obs-studio runs and false once it has ended.
# Then the setup import's lists and free names over that folder, and a collection obs-studio loaded
# and saved itself (key filters, hotkey bindings, a source named like a stream key) kept through
# the setup preview. Last, a collection with this PC's captures, pictures and a local page, saved by
# obs-studio, through the local import's rewrite and bundle.
#   tests/e2e/obs_settings_folder.sh <build folder>
# Exit 0 on success, 77 when obs-studio or Xvfb is missing (skipped), 1 on failure.
#
# The script runs itself in private user, PID and mount namespaces when the system allows it, so
# that the process check sees only this run's programs (other OBS instances on the machine would
# otherwise make "not running" untestable).
set -u
build=${1:?usage: $0 <build folder>}
tool="$build/testing/tools/kv_setup_tool"
[ -x "$tool" ] || { echo "no helper at $tool (build the kv_setup_tool target)"; exit 1; }
if [ -z "${KV_E2E_PRIVATE_PIDS:-}" ] && command -v unshare >/dev/null &&
   unshare --user --map-root-user --pid --fork --mount-proc true 2>/dev/null; then
  KV_E2E_PRIVATE_PIDS=1 exec unshare --user --map-root-user --pid --fork --mount-proc "$0" "$@"
fi
. "$(dirname "$0")/obs_e2e_common.sh"
e2e_require obs Xvfb
e2e_start obsfolder

obs_config="$work/config/obs-studio"
mkdir -p "$obs_config"
printf '[General]\nFirstRun=true\n' > "$obs_config/global.ini"

fail() {
  echo "FAIL: $*"
  tail -20 "$work/obs-stdout.txt" 2>/dev/null
  [ -f "$work/obs-stdout2.txt" ] && { echo "--- second run:"; tail -30 "$work/obs-stdout2.txt"; }
  exit 1
}

XDG_CONFIG_HOME="$work/config" DISPLAY=":$display" LIBGL_ALWAYS_SOFTWARE=1 \
  obs --multi --disable-shutdown-check --disable-updater > "$work/obs-stdout.txt" 2>&1 &
obs_pid=$!

# OBS has started when it has made its default collection and profile.
ready=""
for _ in $(seq 1 240); do
  if ls "$obs_config"/basic/scenes/*.json >/dev/null 2>&1 && ls "$obs_config"/basic/profiles/*/basic.ini >/dev/null 2>&1; then
    ready=1
    break
  fi
  kill -0 "$obs_pid" 2>/dev/null || break
  sleep 0.5
done
[ -n "$ready" ] || fail "obs-studio wrote no scene collection and profile"

running=$("$tool" obs-running)
[ "$running" = "running" ] || fail "the process check says '$running' while obs-studio runs"
echo "while obs-studio runs: $running"

# OBS saves its settings as it closes: ask it to close, as a desktop's log-out does.
kill -TERM "$obs_pid"
ended=""
for _ in $(seq 1 120); do
  kill -0 "$obs_pid" 2>/dev/null || { ended=1; break; }
  sleep 0.5
done
[ -n "$ended" ] || fail "obs-studio did not end after SIGTERM"
wait "$obs_pid" 2>/dev/null
obs_pid=""

after=$("$tool" obs-running)
if [ -n "${KV_E2E_PRIVATE_PIDS:-}" ]; then
  [ "$after" = "not running" ] || fail "the process check says '$after' after obs-studio ended"
  echo "after obs-studio ended: $after"
else
  echo "NOTE: no private PID namespace here; 'not running' is not checked (other OBS instances may run)"
fi

# OBS 29 on Linux keeps neither user.ini nor a .sentinel folder (the readers still take them).
for name in user.ini .sentinel; do
  [ -e "$obs_config/$name" ] && echo "note: this obs-studio wrote $name" || echo "obs-studio wrote no $name"
done
out=$("$tool" obs-folder "$obs_config") || fail "reading OBS's folder: $out"
echo "$out"
value() { sed -n "s/^$1=//p" <<<"$out"; }
ini_value() { sed -n "/^\[Basic\]/,/^\[/s/^$1=//p" "$obs_config/global.ini" | head -1; }
for key in SceneCollection Profile SceneCollectionFile ProfileDir; do
  case $key in
    SceneCollection) field=collection ;; Profile) field=profile ;;
    SceneCollectionFile) field=collection_file ;; ProfileDir) field=profile_dir ;;
  esac
  want=$(ini_value "$key")
  [ -n "$want" ] || fail "OBS's global.ini has no [Basic] $key"
  [ "$(value "$field")" = "$want" ] || fail "$field is '$(value "$field")', OBS selected '$want'"
done
file=$(value collection_file)
[ -f "$obs_config/basic/scenes/$file.json" ] || [ -f "$obs_config/basic/scenes/$file" ] ||
  fail "the selected collection file $file is not in basic/scenes"
[ -f "$obs_config/basic/profiles/$(value profile_dir)/basic.ini" ] || fail "the selected profile has no basic.ini"
grep -q '^roundtrip global.ini same$' <<<"$out" || fail "global.ini is not written back byte for byte"
grep -q '^roundtrip basic/profiles/.*/basic.ini same$' <<<"$out" || fail "no profile's basic.ini was read"
! grep -q DIFFERS <<<"$out" || fail "an INI file is not written back byte for byte"
grep -q '^scenes .*\.json name=' <<<"$out" || fail "no scene collection was parsed"

# Any program started under OBS's process name counts.
ln -s "$(command -v sleep)" "$work/obs"
"$work/obs" 300 &
sleeper=$!
for _ in $(seq 1 100); do [ "$(cat /proc/$sleeper/comm 2>/dev/null)" = "obs" ] && break; sleep 0.1; done
named=$("$tool" obs-running)
kill "$sleeper"
[ "$named" = "running" ] || fail "a sleep named obs is not seen as OBS"

# The lists and free names of the setup import over the folder OBS made.
names=$("$tool" obs-names "$obs_config") || fail "listing OBS's collections: $names"
echo "$names"
sel_file=$(value collection_file); sel_file=${sel_file%.json}
sel_name=$(value collection)
grep -qxF "collection $sel_file=$sel_name free=$sel_name (Korvanel)|$sel_name (Korvanel)" <<<"$names" ||
  fail "the selected collection $sel_file ($sel_name) is not listed with its free name"
grep -qxF "profile $(value profile_dir)=$(value profile) free=$(value profile) (Korvanel)|$(value profile) (Korvanel)" <<<"$names" ||
  fail "the selected profile is not listed with its free name"

# obs-studio selects collection NAME (a file NAME.json in basic/scenes), loads it and saves it again
# as it closes; its output goes to LOG. Returns 1 when obs-studio closed or hung without saving.
obs_load_and_save_once() {
  local name=$1 log=$2 before loaded="" missing=""
  # Each attempt starts from the planted bytes: an attempt in which obs-studio missed the file saves
  # its default scene over it, which must not pass for its save of the planted collection.
  [ -f "$work/$name.planted" ] || cp "$obs_config/basic/scenes/$name.json" "$work/$name.planted" ||
    fail "the planted collection $name is not in basic/scenes"
  cp "$work/$name.planted" "$obs_config/basic/scenes/$name.json"
  before=$(md5sum < "$obs_config/basic/scenes/$name.json")
  python3 - "$obs_config/global.ini" "$name" <<'PY' || fail "cannot select the collection $name"
import sys
path, name = sys.argv[1], sys.argv[2]
lines = open(path, encoding="utf-8-sig").read().splitlines()
out, section = [], ""
for line in lines:
    if line.startswith("["):
        section = line
    if section == "[Basic]" and line.split("=")[0] in ("SceneCollection", "SceneCollectionFile"):
        line = line.split("=")[0] + "=" + name
    out.append(line)
open(path, "w", encoding="utf-8").write("\n".join(out) + "\n")
PY
  XDG_CONFIG_HOME="$work/config" DISPLAY=":$display" LIBGL_ALWAYS_SOFTWARE=1 \
    obs --multi --disable-shutdown-check --disable-updater > "$log" 2>&1 &
  obs_pid=$!
  # A slow start on a busy machine: up to four minutes.
  for _ in $(seq 1 480); do
    grep -q "Loaded scenes:" "$log" 2>/dev/null && { loaded=1; break; }
    grep -q "No scene file found" "$log" 2>/dev/null && { missing=1; break; }
    kill -0 "$obs_pid" 2>/dev/null || break
    sleep 0.5
  done
  if [ -z "$loaded" ]; then
    if [ -n "$missing" ]; then
      echo "note: obs-studio found no scene file for $name; the scenes folder held:"
    else
      echo "note: obs-studio did not load the collection $name; the scenes folder held:"
    fi
    ls -la "$obs_config/basic/scenes"
    tail -8 "$log"
  fi
  kill -INT "$obs_pid"
  # It closes in a second or two; one that takes 20 s has hung, and the next run is quicker.
  for _ in $(seq 1 40); do kill -0 "$obs_pid" 2>/dev/null || break; sleep 0.5; done
  if kill -0 "$obs_pid" 2>/dev/null; then
    # obs-studio (no plug-in of ours is loaded here) has been seen to hang in its own shutdown on a
    # busy machine after it saved: the saved collection is all this test needs of it.
    if [ "$(md5sum < "$obs_config/basic/scenes/$name.json")" != "$before" ]; then
      echo "note: obs-studio saved $name and then hung in its shutdown; ended with SIGKILL"
    else
      echo "note: obs-studio did not end after SIGINT and had not saved $name; ended with SIGKILL"
    fi
    kill -KILL "$obs_pid"
  fi
  wait "$obs_pid" 2>/dev/null
  obs_pid=""
  [ -n "$loaded" ] && [ "$(md5sum < "$obs_config/basic/scenes/$name.json")" != "$before" ]
}

# obs-studio itself (no plug-in of ours is loaded here) now and then closes or hangs without saving
# on a busy machine; what this test needs of it is one saved collection, so it is asked again.
obs_load_and_save() {
  local attempt
  for attempt in 1 2 3; do
    obs_load_and_save_once "$@" && return 0
    echo "note: obs-studio did not load and save the collection $1 (attempt $attempt)"
  done
  fail "obs-studio did not load and save the collection $1 again in three runs"
}

# A collection obs-studio itself saved: planted, loaded by OBS and saved again as it closes, with a
# chroma key and a colour key filter, hotkeys bound and a source named like a stream key.
cat > "$obs_config/basic/scenes/Planted.json" <<'JSON'
{"name":"Planted","current_scene":"Main","current_program_scene":"Main","scene_order":[{"name":"Main"}],
 "sources":[
  {"name":"Main","id":"scene","versioned_id":"scene","settings":{"items":[{"name":"live_gameplay_fullscreen","id":1,
    "visible":true}],"id_counter":1},"hotkeys":{"OBSBasic.SelectScene":[{"key":"OBS_KEY_F1"}]}},
  {"name":"live_gameplay_fullscreen","id":"ffmpeg_source","versioned_id":"ffmpeg_source",
   "settings":{"is_local_file":true,"local_file":""},
   "hotkeys":{"libobs.mute":[{"key":"OBS_KEY_M","control":true}]},
   "filters":[{"name":"Chroma","id":"chroma_key_filter","versioned_id":"chroma_key_filter_v2",
     "settings":{"key_color_type":"custom","key_color":65280,"similarity":420}},
    {"name":"Colour","id":"color_key_filter","versioned_id":"color_key_filter_v2",
     "settings":{"key_color_type":"magenta","similarity":80}}]}]}
JSON
obs_load_and_save Planted "$work/obs-stdout2.txt"
cp "$obs_config/basic/scenes/Planted.json" "$work/planted-saved.json"
previewed=$("$tool" preview "$obs_config/basic/scenes/Planted.json") || fail "preview of OBS's collection: $previewed"
grep '^check \|^not carried' <<<"$previewed"
! grep -q '^not carried' <<<"$previewed" || fail "settings of OBS's own sources were reported as not carried"
grep '^collection ' <<<"$previewed" | sed 's/^collection //' > "$work/planted-preview.json"
python3 - "$work/planted-saved.json" "$work/planted-preview.json" <<'PY' || fail "the preview lost OBS's settings"
import json, sys
saved, previewed = (json.load(open(p, encoding="utf-8-sig")) for p in sys.argv[1:3])
def source(doc, name):
    found = [s for s in doc["sources"] if s.get("name") == name]
    assert len(found) == 1, "source %r: %d found" % (name, len(found))
    return found[0]
a, b = source(saved, "live_gameplay_fullscreen"), source(previewed, "live_gameplay_fullscreen")
assert a["hotkeys"]["libobs.mute"] == [{"key": "OBS_KEY_M", "control": True}] or a["hotkeys"]["libobs.mute"][0]["key"] == "OBS_KEY_M", a["hotkeys"]
assert b["hotkeys"] == a["hotkeys"], (a["hotkeys"], b["hotkeys"])
assert [f["settings"] for f in b["filters"]] == [f["settings"] for f in a["filters"]], b["filters"]
assert any("key_color" in f["settings"] for f in b["filters"]), "OBS saved no key colour"
scene_a, scene_b = source(saved, "Main"), source(previewed, "Main")
assert scene_b["settings"]["items"] == scene_a["settings"]["items"]
assert scene_b["hotkeys"] == scene_a["hotkeys"]
assert previewed["current_scene"] == saved["current_scene"]
print("kept through the preview: filters", [f["id"] for f in b["filters"]], "hotkeys", sorted(b["hotkeys"]))
PY
# The local import's rewrite of a collection picked on this PC, as obs-studio saved it: this PC's
# captures in OBS's own shapes become the gaming PC's feed sources, and two pictures with equal
# bytes at two paths and a local page with its assets travel once each.
picked_dir="$work/picked"
mkdir -p "$picked_dir/media" "$picked_dir/copy" "$picked_dir/page/img"
printf 'picture bytes' > "$picked_dir/media/logo.png"
printf 'picture bytes' > "$picked_dir/copy/Logo.PNG"
printf 'A' > "$picked_dir/page/img/a.png"
printf '<img src="img/a.png"><img src="../media/logo.png"><a href="http://example.com/">' > "$picked_dir/page/index.html"
cat > "$obs_config/basic/scenes/Picked.json" <<JSON
{"name":"Picked","current_scene":"Main","current_program_scene":"Main","scene_order":[{"name":"Main"}],
 "sources":[
  {"name":"Main","id":"scene","versioned_id":"scene","settings":{"items":[{"name":"Screen","id":1,"visible":true},
    {"name":"Camera","id":2,"visible":true},{"name":"Mic","id":3,"visible":true},{"name":"Desktop","id":4,"visible":true},
    {"name":"Logo","id":5,"visible":true},{"name":"Logo copy","id":6,"visible":true},{"name":"Page","id":7,"visible":true}],
    "id_counter":7}},
  {"name":"Screen","id":"xshm_input","versioned_id":"xshm_input","settings":{"screen":0,"show_cursor":true}},
  {"name":"Camera","id":"v4l2_input","versioned_id":"v4l2_input","settings":{"device_id":"/dev/video99"}},
  {"name":"Mic","id":"pulse_input_capture","versioned_id":"pulse_input_capture","settings":{"device_id":"default"}},
  {"name":"Desktop","id":"pulse_output_capture","versioned_id":"pulse_output_capture","settings":{"device_id":"default"}},
  {"name":"Logo","id":"image_source","versioned_id":"image_source","settings":{"file":"$picked_dir/media/logo.png"}},
  {"name":"Logo copy","id":"image_source","versioned_id":"image_source","settings":{"file":"$picked_dir/copy/Logo.PNG"}},
  {"name":"Page","id":"browser_source","versioned_id":"browser_source","settings":{"is_local_file":true,"local_file":"$picked_dir/page/index.html"}}]}
JSON
obs_load_and_save Picked "$work/obs-stdout3.txt"
cp "$obs_config/basic/scenes/Picked.json" "$picked_dir/Picked.json"
"$tool" local-rewrite "$picked_dir/Picked.json" > "$work/rewritten.txt" ||
  fail "local rewrite of OBS's collection: $(cat "$work/rewritten.txt")"
python3 - "$picked_dir" "$work/rewritten.txt" <<'PY' || fail "the local rewrite of OBS's collection is wrong"
import json, sys
folder = sys.argv[1]
lines = open(sys.argv[2], encoding="utf-8").read().splitlines()
def part(tag):
    return [l[len(tag) + 1:] for l in lines if l.startswith(tag + " ")]
collection = json.loads(part("collection")[0])
manifest = json.loads(part("manifest")[0])
sent = part("sent-manifest")[0]
ids = {s["name"]: s["id"] for s in collection["sources"]}
want = {"Screen": "korvanel_dorezo", "Camera": "korvanel_dorezo_camera", "Mic": "korvanel_dorezo_mic",
        "Desktop": "korvanel_dorezo", "Logo": "image_source", "Page": "browser_source"}
for name, kind in want.items():
    assert ids.get(name) == kind, (name, ids.get(name))
replaced = [(r["id"], r["feed"]) for r in manifest["sources_replaced"]]
for pair in [("xshm_input", "picture"), ("v4l2_input", "camera"), ("pulse_input_capture", "mic"), ("pulse_output_capture", "desktop_audio")]:
    assert pair in replaced, (pair, replaced)
files = {f["cache_path"]: f for f in manifest["files"]}
logo = [f for f in manifest["files"] if len(f["source_paths"]) == 2]
assert len(logo) == 1 and logo[0]["cache_path"].endswith(".png") and len(logo[0]["references"]) == 2, manifest["files"]
page = [f for f in manifest["files"] if f["cache_path"].endswith("/index.html")]
assert len(page) == 1 and page[0]["status"] == "ready", manifest["files"]
assets = [f["cache_path"] for f in manifest["files"] if f.get("bundle_of") == page[0]["cache_path"]]
assert len(assets) == 1 and assets[0].endswith("/img/a.png"), assets
assert folder not in sent and "source_paths" not in sent, sent
assert part("blobs")[0] == str(2 + 3), part("blobs")
print("local rewrite of OBS's collection:", sorted(replaced), "files", len(manifest["files"]))
PY
echo "PASS: OBS's own settings folder reads as OBS selected it"
exit 0
