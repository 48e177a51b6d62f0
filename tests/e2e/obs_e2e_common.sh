# Shared by the obs-studio end-to-end scripts (sourced): the skip checks, a temporary work folder,
# a private Xvfb on a free display and the clean-up of everything started.
#   e2e_require obs Xvfb ...   exit 77 (skipped) when one of the programs is missing
#   e2e_start TAG              $work made, Xvfb started, its display in $display; named objects,
#                              data and runtime folders of this run only (exported for OBS and
#                              the programs the script starts)
#   obs_pid=...                set by the script once obs-studio runs, for the clean-up
#   e2e_accessibility          a session bus of this run's own with the desktop's accessibility on,
#                              as a screen reader user has it (for tests/peers/a11y_walk.py)

e2e_require() {
  local program
  for program in "$@"; do
    command -v "$program" >/dev/null || { echo "SKIP: $program is not installed"; exit 77; }
  done
}

work=""
xvfb_pid=""
obs_pid=""
bus_pids=()
e2e_cleanup() {
  if [ -n "$obs_pid" ] && kill "$obs_pid" 2>/dev/null; then
    for _ in $(seq 1 20); do kill -0 "$obs_pid" 2>/dev/null || break; sleep 0.25; done
    kill -9 "$obs_pid" 2>/dev/null
  fi
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  local bus_pid
  for bus_pid in "${bus_pids[@]}"; do kill "$bus_pid" 2>/dev/null; done
  [ -n "$work" ] && rm -rf "$work"
  # An OBS ended by a signal leaves the named objects of this run's own session behind (in the
  # runtime folder of $work, removed above, or in the shared-memory folder without one).
  [ -n "${KORVANEL_SESSION:-}" ] && rm -rf "/dev/shm/korvanel.$(id -u)/$KORVANEL_SESSION"
  return 0
}

e2e_start() {
  work=$(mktemp -d)
  trap e2e_cleanup EXIT
  # -displayfd: the server picks a free display itself and prints its number when it is ready.
  # -noreset: the server would otherwise reset, refusing connections, whenever its last client left.
  exec 3< <(Xvfb -displayfd 1 -screen 0 1280x720x24 -nolisten tcp -noreset 2>/dev/null)
  xvfb_pid=$!
  read -r -t 15 display <&3 || { echo "Xvfb did not start"; exit 1; }
  mkdir -p "$work/data" "$work/runtime"
  chmod 700 "$work/runtime"
  # At most 32 letters, digits, '-' and '_' (a longer name would fall back to the shared session).
  export KORVANEL_SESSION="t$$-${1:?e2e_start needs a short tag}"
  export XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime"
}

# A TCP port free on every address (obs-websocket binds all of them) for this script's life, in
# $port: taken as the C++ tests' free-port helper takes theirs, below the kernel's ephemeral range
# (a port from a bind to port 0 may be any outgoing connection's next moment) and reserved by a
# lock on the same marker file, held on a descriptor until the script ends.
e2e_free_port() {
  local tries at candidate fd
  at=$((RANDOM * 32768 + RANDOM))
  for tries in $(seq 1 200); do
    candidate=$((20000 + (at + tries) % 12000))
    exec {fd}>>"${TMPDIR:-/tmp}/korvanel-test-port-$candidate" || continue
    if flock -n "$fd" && /usr/bin/python3 - "$candidate" <<'PY'; then
import socket, sys
port = int(sys.argv[1])
for family, address in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
    s = socket.socket(family, socket.SOCK_STREAM)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    try:
        s.bind((address, port))
    except OSError:
        sys.exit(1)
    finally:
        s.close()
PY
      port=$candidate
      return 0
    fi
    exec {fd}>&-
  done
  echo "FAIL: no free TCP port found"
  exit 1
}

# obs-studio started on the Xvfb display with the plug-ins and config of $work ($obs_pid set); its
# stdout and log files read by e2e_logs; e2e_wait_for TEXT SECONDS waits for a line in them and
# fails at once when OBS has ended.
e2e_run_obs() {
  XDG_CONFIG_HOME="$work/config" DISPLAY=":$display" LIBGL_ALWAYS_SOFTWARE=1 \
    OBS_PLUGINS_PATH="$work/plugins/bin" OBS_PLUGINS_DATA_PATH="$work/plugins/data" \
    obs --multi --disable-shutdown-check --disable-updater > "$work/obs-stdout.txt" 2>&1 &
  obs_pid=$!
}
e2e_logs() { cat "$work/obs-stdout.txt" "$work"/config/obs-studio/logs/*.txt 2>/dev/null; }
e2e_wait_for() {
  for _ in $(seq 1 $(($2 * 2))); do
    e2e_logs | grep -qF "$1" && return 0
    kill -0 "$obs_pid" 2>/dev/null || return 1
    sleep 0.5
  done
  return 1
}
# e2e_paired_plugin MODULE LABELS_TOOL KEY: the module in $work's plug-in folder, a pair.json with
# KEY in its throw-away config and the link labels in $work/labels.json.
e2e_paired_plugin() {
  local conf="$work/config/obs-studio/plugin_config/korvanel-receiver"
  mkdir -p "$work/plugins/bin" "$work/plugins/data/korvanel-receiver" "$conf"
  cp "$1" "$work/plugins/bin/"
  printf '{"key":"%s","key_dpapi":"","peer":"Gaming","id":"0011223344556677"}' "$3" > "$conf/pair.json"
  "$2" "$work/labels.json" || { echo "FAIL: kv_link_labels"; exit 1; }
}

# The session bus of this run (its address exported for every program started from here on) with
# the accessibility bus on it and accessibility turned on, as the desktop's setting does it: from
# then on Qt (OBS) and Chromium show their windows to AT-SPI clients. Exit 77 without at-spi2-core.
e2e_accessibility() {
  local launcher=/usr/libexec/at-spi-bus-launcher address
  [ -x "$launcher" ] || { echo "SKIP: at-spi2-core is not installed (tools/deps.sh)"; exit 77; }
  e2e_require dbus-daemon busctl xdotool
  /usr/bin/python3 -c 'import dbus' 2>/dev/null || { echo "SKIP: python3-dbus is not installed (tools/deps.sh)"; exit 77; }
  exec {bus_fd}< <(dbus-daemon --session --nofork --print-address=1 2>/dev/null)
  bus_pids+=($!)
  read -r -t 15 address <&"$bus_fd" || { echo "FAIL: no session bus"; exit 1; }
  export DBUS_SESSION_BUS_ADDRESS="$address"
  # On the display, as a desktop session starts it: it also names the bus on the screen's root window.
  DISPLAY=":$display" "$launcher" --launch-immediately > /dev/null 2>&1 &
  bus_pids+=($!)
  for _ in $(seq 1 120); do
    busctl --address="$address" set-property org.a11y.Bus /org/a11y/bus org.a11y.Status IsEnabled b true \
      2>/dev/null && return 0
    sleep 0.25
  done
  echo "FAIL: the accessibility bus did not start"
  exit 1
}
