#!/bin/bash
# tools/install.sh into a scratch HOME, as a user would run it: the layout OBS looks in, the installed
# receiver finding its libraries and its panel pages and answering with the real panel, a second
# install over the first, and --uninstall taking it all away again.
#   tests/e2e/install_scratch_home.sh <build folder> <source folder>
# Exit 0 on success, 1 on failure.
set -u
build=${1:?usage: $0 <build folder> <source folder>}
src=${2:?usage: $0 <build folder> <source folder>}

home=$(mktemp -d)
rx_pid=""
cleanup() {
  if [ -n "$rx_pid" ] && kill "$rx_pid" 2>/dev/null; then
    for _ in $(seq 1 80); do kill -0 "$rx_pid" 2>/dev/null || break; sleep 0.25; done
    kill -9 "$rx_pid" 2>/dev/null
  fi
  rm -rf "$home"
  [ -n "${KORVANEL_SESSION:-}" ] && rm -rf "/dev/shm/korvanel.$(id -u)/$KORVANEL_SESSION"
  return 0
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Only HOME says where the user's folders are, as on a fresh account.
mkdir -p "$home/runtime" && chmod 700 "$home/runtime"
export HOME="$home" XDG_RUNTIME_DIR="$home/runtime" KORVANEL_SESSION="t$$-install"
unset XDG_CONFIG_HOME XDG_DATA_HOME

run_install() { bash "$src/tools/install.sh" --build-dir "$build" --no-deps "$@" > "$home/install-out.txt" 2>&1; }

run_install || { cat "$home/install-out.txt"; fail "install.sh ended with $?"; }
grep -qF "Korvanel is installed for" "$home/install-out.txt" || { cat "$home/install-out.txt"; fail "no closing line"; }

plugins="$home/.config/obs-studio/plugins"
receiver="$plugins/korvanel-receiver/data/bin/kv_receiver"
layout=("$plugins/korvanel-receiver/bin/64bit/korvanel-receiver.so"
        "$plugins/korvanel-projector/bin/64bit/korvanel-projector.so"
        "$receiver"
        "$plugins/korvanel-receiver/data/bin/ui-kv/live.html"
        "$plugins/korvanel-receiver/data/bin/ui-kv/kv.js"
        "$plugins/korvanel-receiver/data/bin/ui-kv/kv.css"
        "$home/.local/share/applications/korvanel.desktop")
for f in "${layout[@]}"; do [ -f "$f" ] || fail "not installed: $f"; done
[ -d "$plugins/korvanel-projector/data" ] || fail "no data folder for korvanel-projector"
[ -x "$receiver" ] || fail "the receiver is not executable"
cmp -s "$build/receiver/app/Korvanel" "$receiver" || fail "the installed receiver is not the build's"
grep -qxF "Exec=\"$receiver\" --ui --ui-window" "$home/.local/share/applications/korvanel.desktop" ||
  fail "the desktop entry does not start the installed receiver"
echo "PASS: the layout OBS looks in"

if ldd "$receiver" | grep -q "not found"; then ldd "$receiver"; fail "the installed receiver misses libraries"; fi

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
ui_port=$(free_port); media_port=$(free_port); ctl_port=$(free_port)
"$receiver" --ui-port "$ui_port" --port "$media_port" --ctl "$ctl_port" --name "kvinstall$$" > "$home/rx-out.txt" 2>&1 &
rx_pid=$!
for _ in $(seq 1 240); do
  grep -qF "panel: http://127.0.0.1:$ui_port/live.html" "$home/rx-out.txt" && break
  kill -0 "$rx_pid" 2>/dev/null || { cat "$home/rx-out.txt"; fail "the installed receiver ended"; }
  sleep 0.25
done
grep -qF "panel: http://127.0.0.1:$ui_port/live.html" "$home/rx-out.txt" || { cat "$home/rx-out.txt"; fail "no panel"; }
grep -qF "panel pages are missing" "$home/rx-out.txt" && fail "the installed receiver did not find its pages"
key_file="$home/.local/share/Korvanel/panel.key"
for _ in $(seq 1 120); do [ -s "$key_file" ] && break; sleep 0.25; done
key=$(tr -d '\n' < "$key_file")
page=$(curl -s -L -c "$home/cookies" -b "$home/cookies" "http://127.0.0.1:$ui_port/live.html?k=$key")
grep -qF "<title>Korvanel panel</title>" <<<"$page" || { echo "$page" | head -20; fail "the panel page did not come"; }
echo "PASS: the installed receiver starts and serves its panel"
kill "$rx_pid"
for _ in $(seq 1 120); do kill -0 "$rx_pid" 2>/dev/null || break; sleep 0.25; done
wait "$rx_pid" 2>/dev/null
rx_pid=""

# Again over the first: the same layout, nothing left half-written.
run_install || { cat "$home/install-out.txt"; fail "the second install ended with $?"; }
for f in "${layout[@]}"; do [ -f "$f" ] || fail "not there after the second install: $f"; done
leftovers=$(find "$home/.config" "$home/.local" -name '*.install-tmp')
[ -z "$leftovers" ] || fail "left behind: $leftovers"
echo "PASS: a second install replaces the first"

# Over a running OBS (a program of that name of this user) it says to restart OBS.
mkdir -p "$home/fake-obs"
cp /bin/sleep "$home/fake-obs/obs"
"$home/fake-obs/obs" 120 &
fake_obs=$!
run_install; rc=$?
kill "$fake_obs" 2>/dev/null
wait "$fake_obs" 2>/dev/null
[ "$rc" = 0 ] || { cat "$home/install-out.txt"; fail "the install over a running OBS ended with $rc"; }
grep -qF "OBS is running with the Korvanel it had: restart OBS to use this one." "$home/install-out.txt" ||
  { cat "$home/install-out.txt"; fail "no word to restart OBS"; }
echo "PASS: an install over a running OBS says to restart it"

# A build without the receiver is refused with what to do.
mkdir -p "$home/empty-build"
if bash "$src/tools/install.sh" --build-dir "$home/empty-build" --no-deps > "$home/bad-out.txt" 2>&1; then
  fail "an install from an empty build passed"
fi
grep -qF "build first" "$home/bad-out.txt" || { cat "$home/bad-out.txt"; fail "no advice for an empty build"; }

# The receiver's own Start at sign-in entry goes with it; another program's entry stays.
mkdir -p "$home/.config/autostart"
printf '[Desktop Entry]\nExec="%s" --background\n' "$receiver" > "$home/.config/autostart/korvanel-receiver.desktop"
printf '[Desktop Entry]\nExec=/usr/bin/other\n' > "$home/.config/autostart/other.desktop"
bash "$src/tools/install.sh" --uninstall > "$home/uninstall-out.txt" 2>&1 || fail "--uninstall ended with $?"
for f in "${layout[@]}" "$home/.config/autostart/korvanel-receiver.desktop"; do
  [ -e "$f" ] && fail "still there after --uninstall: $f"
done
[ -e "$plugins/korvanel-receiver" ] && fail "the plug-in folder is still there"
[ -f "$home/.config/autostart/other.desktop" ] || fail "--uninstall removed another program's autostart entry"
[ -f "$key_file" ] || fail "--uninstall removed the user's data folder"
grep -qF "Your pairings and settings stay in" "$home/uninstall-out.txt" || fail "no word about the data folder"
bash "$src/tools/install.sh" --uninstall > /dev/null 2>&1 || fail "a second --uninstall failed"
echo "PASS: --uninstall removes it"
exit 0
