#!/bin/bash
# End-to-end: the local import from the panel into obs-studio. The real Korvanel (--ui) beside a
# real obs-studio that loaded korvanel-receiver; a collection written here (a picture, a local page
# with its style sheet, a missing clip and a screen capture) picked through the zenity stand-in,
# staged, offered and opened in OBS as "<name> (Korvanel)" (obs_local_import_driver).
#   tests/e2e/obs_local_import.sh <build folder>
# Exit 0 on success, 77 when obs-studio, Xvfb or ffmpeg is missing (skipped), 1 on failure.
set -u
build=${1:?usage: $0 <build folder>}
module="$build/obs-plugins/korvanel-receiver.so"
driver="$build/plugin/obs_local_import_driver"
[ -f "$module" ] || { echo "no module at $module (build the korvanel-receiver target)"; exit 1; }
[ -x "$driver" ] || { echo "no driver at $driver (build the obs_local_import_driver target)"; exit 1; }
# A network of its own, so that the control port is this run's Korvanel and no other.
ns=(--user --map-root-user --net --fork)
if [ -z "${KV_E2E_PRIVATE_NET:-}" ] && command -v unshare >/dev/null && command -v ip >/dev/null &&
   unshare "${ns[@]}" true 2>/dev/null; then
  KV_E2E_PRIVATE_NET=1 exec unshare "${ns[@]}" bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
. "$(dirname "$0")/obs_e2e_common.sh"
e2e_require obs Xvfb ffmpeg
e2e_start limport

mkdir -p "$work/plugins/bin" "$work/plugins/data/korvanel-receiver" "$work/home"
cp "$module" "$work/plugins/bin/"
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
printf '{"name":"KorvanelTest","current_scene":"Start","scene_order":[{"name":"Start"}],"sources":[{"id":"scene","versioned_id":"scene","name":"Start","settings":{"items":[],"id_counter":0}}]}' \
  > "$obs_config/basic/scenes/KorvanelTest.json"

# The collection to import, with its files beside it.
show="$work/show"
mkdir -p "$show/page"
ffmpeg -hide_banner -loglevel error -f lavfi -i color=c=red:s=16x16 -frames:v 1 "$show/pic.png" ||
  { echo "FAIL: ffmpeg could not write the picture"; exit 1; }
printf '<html><head><link rel="stylesheet" href="style.css"></head><body>Hi</body></html>' > "$show/page/index.html"
printf 'body { color: red; }' > "$show/page/style.css"
cat > "$show/Show.json" <<JSON
{"name":"Show","current_scene":"Main","current_program_scene":"Main","scene_order":[{"name":"Main"}],
 "sources":[
  {"id":"scene","versioned_id":"scene","name":"Main","settings":{"id_counter":4,"items":[
    {"name":"Pic","source_uuid":"","id":1},{"name":"Page","id":2},{"name":"Clip","id":3},{"name":"Screen","id":4}]}},
  {"id":"image_source","versioned_id":"image_source","name":"Pic","settings":{"file":"$show/pic.png"}},
  {"id":"browser_source","versioned_id":"browser_source","name":"Page","settings":{"is_local_file":true,"local_file":"$show/page/index.html"}},
  {"id":"ffmpeg_source","versioned_id":"ffmpeg_source","name":"Clip","settings":{"is_local_file":true,"local_file":"$show/missing.mp4"}},
  {"id":"xshm_input","versioned_id":"xshm_input","name":"Screen","settings":{"screen":0}}
 ]}
JSON

HOME="$work/home" "$driver" "$work" "$display" "$(cd "$(dirname "$0")/../.." && pwd)" || {
  echo "FAIL: the local import"
  e2e_logs | grep -i -E "korvanel|error|collection" | tail -40
  exit 1
}
exit 0
