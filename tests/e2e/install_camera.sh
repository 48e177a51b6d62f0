#!/bin/bash
# sudo bash tools/install.sh --camera into a scratch system root and a scratch HOME: refused without
# root, then the broker's unit with the right ExecStart, its program and the camera library put in
# place, the camera's registration read by the real receiver (which then no longer says the camera
# is not installed), a plain word when systemd does not run, and --uninstall --camera taking it away.
#   tests/e2e/install_camera.sh <build folder> <source folder>
# Exit 0 on success (and when not run as root, after the refusal), 1 on failure.
set -u
build=${1:?usage: $0 <build folder> <source folder>}
src=${2:?usage: $0 <build folder> <source folder>}

work=$(mktemp -d)
chmod 755 "$work"
cleanup() {
  rm -rf "$work"
  [ -n "${KORVANEL_SESSION:-}" ] && rm -rf "/dev/shm/korvanel.$(id -u)/$KORVANEL_SESSION"
  return 0
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Without root it is refused with what to run.
refuse() {
  if [ "$(id -u)" = 0 ]; then
    setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$work" bash "$src/tools/install.sh" --camera --no-deps
  else
    bash "$src/tools/install.sh" --camera --no-deps
  fi
}
if refuse > "$work/refused.txt" 2>&1; then fail "--camera passed without root"; fi
grep -qF 'needs root: run "sudo bash tools/install.sh --camera"' "$work/refused.txt" ||
  { cat "$work/refused.txt"; fail "no clear refusal without root"; }
echo "PASS: --camera is refused without root"
if [ "$(id -u)" != 0 ]; then echo "SKIP: the rest needs root"; exit 0; fi

# One session camera and broker per machine: held as the camera tests hold it.
exec 9>/tmp/korvanel-camera-broker-tests.lock
flock 9

sys="$work/root"
home="$work/home"
mkdir -p "$sys" "$home/runtime" && chmod 700 "$home/runtime"
export HOME="$home" XDG_RUNTIME_DIR="$home/runtime" KORVANEL_SESSION="t$$-camera" KORVANEL_INSTALL_ROOT="$sys"
unset XDG_CONFIG_HOME XDG_DATA_HOME SUDO_USER
bash "$src/tools/install.sh" --camera --build-dir "$build" --no-deps > "$work/install.txt" 2>&1 ||
  { cat "$work/install.txt"; fail "install --camera ended with $?"; }
unit="$sys/etc/systemd/system/KorvanelCameraBroker@.service"
[ -f "$unit" ] || { cat "$work/install.txt"; fail "no unit at $unit"; }
grep -qxF "ExecStart=/usr/local/bin/KorvanelCameraBroker %i" "$unit" || { cat "$unit"; fail "the unit's ExecStart"; }
cmp -s "$build/camera/broker/KorvanelCameraBroker" "$sys/usr/local/bin/KorvanelCameraBroker" ||
  fail "the broker program is not the build's"
cmp -s "$build/camera/mf/libKorvanelCam.so" "$sys/usr/local/lib/korvanel/libKorvanelCam.so" ||
  fail "the camera library is not the build's"
if [ ! -d /run/systemd/system ] || [ -n "$KORVANEL_INSTALL_ROOT" ]; then
  grep -qF "systemd is not running here, so the camera broker was not started" "$work/install.txt" ||
    { cat "$work/install.txt"; fail "no word that systemd does not run"; }
fi
echo "PASS: the broker's unit and program are installed"

# The receiver reads the registration: its reason line no longer says the camera is not installed.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# Runs the receiver in the camera role until it says why no picture goes out; that line in $1.
rx_run() {
  local out=$1 ui media ctl
  ui=$(free_port); media=$(free_port); ctl=$(free_port)
  : > "$out"
  "$build/receiver/app/Korvanel" --standalone-camera --ui-port "$ui" --port "$media" --ctl "$ctl" \
    --name "kvcam$$" > "$out" 2>&1 < /dev/null &
  local pid=$!
  for _ in $(seq 1 240); do
    grep -qF "no picture goes out: " "$out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.25
  done
  kill "$pid" 2>/dev/null
  for _ in $(seq 1 120); do kill -0 "$pid" 2>/dev/null || break; sleep 0.25; done
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}
rx_run "$work/rx1.txt"
line=$(grep -F "no picture goes out: " "$work/rx1.txt")
[ -n "$line" ] || { cat "$work/rx1.txt"; fail "the receiver gave no reason line"; }
case "$line" in *"the camera is not installed"*) fail "the receiver did not read the registration: $line" ;; esac
echo "PASS: the receiver reads the camera's registration"

# Again over the first, then --uninstall --camera takes all of it away.
bash "$src/tools/install.sh" --camera --build-dir "$build" --no-deps > "$work/install.txt" 2>&1 ||
  { cat "$work/install.txt"; fail "a second install --camera ended with $?"; }
leftovers=$(find "$sys" "$home" -name '*.install-tmp')
[ -z "$leftovers" ] || fail "left behind: $leftovers"
bash "$src/tools/install.sh" --camera --uninstall > "$work/uninstall.txt" 2>&1 ||
  { cat "$work/uninstall.txt"; fail "--uninstall --camera ended with $?"; }
for f in "$unit" "$sys/usr/local/bin/KorvanelCameraBroker" "$sys/usr/local/lib/korvanel/libKorvanelCam.so"; do
  [ -e "$f" ] && fail "still there after --uninstall --camera: $f"
done
rx_run "$work/rx2.txt"
line=$(grep -F "no picture goes out: " "$work/rx2.txt")
case "$line" in *"the camera is not installed (no camera registration)"*) ;; *) cat "$work/rx2.txt"; fail "the registration stayed: $line" ;; esac
echo "PASS: --uninstall --camera removes it"
exit 0
