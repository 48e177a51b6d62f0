#!/bin/bash
# End-to-end: the obs-studio program itself, under a private Xvfb, loads korvanel-receiver from a
# plug-in folder given to it and logs the module's load line, its thumbnail and its dock outcome.
#   tests/e2e/obs_loads_receiver_module.sh <build folder>
# Exit 0 on success, 77 when obs or Xvfb is missing (skipped), 1 on failure.
set -u
build=${1:?usage: $0 <build folder>}
module="$build/obs-plugins/korvanel-receiver.so"
[ -f "$module" ] || { echo "no module at $module (build the korvanel-receiver target)"; exit 1; }
. "$(dirname "$0")/obs_e2e_common.sh"
e2e_require obs Xvfb
e2e_start loads

# The plug-in folder OBS is told about: bin/<module>.so and data/<module>/.
mkdir -p "$work/plugins/bin" "$work/plugins/data/korvanel-receiver" "$work/config"
cp "$module" "$work/plugins/bin/"

XDG_CONFIG_HOME="$work/config" DISPLAY=":$display" LIBGL_ALWAYS_SOFTWARE=1 \
  OBS_PLUGINS_PATH="$work/plugins/bin" OBS_PLUGINS_DATA_PATH="$work/plugins/data" \
  obs --multi --disable-shutdown-check --disable-updater > "$work/obs-stdout.txt" 2>&1 &
obs_pid=$!

# The load line, then the thumbnail's and (after all modules loaded) the dock's: Debian's OBS 29
# has no obs-browser, so the plug-in says there is no dock.
wants=('[korvanel] receiver 1.1.0 loaded (protocol 0.6.10'
       '[korvanel] preview: program thumbnail on (1 per second, <= 480x270)'
       '[korvanel] dock: no obs-browser in this OBS, no Korvanel dock (Tools menu still works)')
logged() { grep -qsF "$1" "$work/obs-stdout.txt" "$work"/config/obs-studio/logs/*.txt; }
for _ in $(seq 1 120); do
  all=1
  for want in "${wants[@]}"; do logged "$want" || all=0; done
  if [ "$all" = 1 ]; then
    for want in "${wants[@]}"; do
      echo "PASS: obs-studio logged: $(grep -hsF "$want" "$work/obs-stdout.txt" "$work"/config/obs-studio/logs/*.txt | head -1)"
    done
    exit 0
  fi
  kill -0 "$obs_pid" 2>/dev/null || break
  sleep 0.5
done
for want in "${wants[@]}"; do logged "$want" || echo "missing: $want"; done
echo "FAIL: obs-studio did not log every line above; its output:"
tail -40 "$work/obs-stdout.txt"
cat "$work"/config/obs-studio/logs/*.txt 2>/dev/null | grep -i -E "korvanel|module|error" | head -40
exit 1
