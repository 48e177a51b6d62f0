#!/usr/bin/env bash
# Installs Korvanel for the current user, without root, where OBS Studio on Linux finds it:
#
#   ~/.config/obs-studio/plugins/korvanel-receiver/bin/64bit/korvanel-receiver.so   the OBS plug-in
#   ~/.config/obs-studio/plugins/korvanel-receiver/data/bin/kv_receiver            the receiver it starts
#   ~/.config/obs-studio/plugins/korvanel-receiver/data/bin/ui-kv/                 the receiver's panel pages
#   ~/.config/obs-studio/plugins/korvanel-projector/bin/64bit/korvanel-projector.so
#   ~/.local/share/applications/korvanel.desktop                                   "Korvanel" in the app menu
#
# Usage: bash tools/install.sh [--uninstall] [--build-dir DIR] [--no-deps]
#        sudo bash tools/install.sh --camera [--uninstall] [--build-dir DIR] [--no-deps]
#   --uninstall      removes what an install put there (pairings and settings in ~/.local/share/Korvanel stay)
#   --build-dir DIR  installs from a build that exists already instead of building build/release
#   --no-deps        does not install missing Debian packages first
#   --camera         (as root) only the camera "Korvanel Game" for apps without OBS: the camera broker as
#                    the systemd unit KorvanelCameraBroker@<uid> and the camera's registration for the user
#                    who ran sudo; with --uninstall it removes them
# Running it again replaces the installed files; an OBS that runs keeps the old ones until it restarts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

uninstall=0
camera=0
build_dir=""
deps=1
while (($#)); do
  case "$1" in
    --uninstall) uninstall=1 ;;
    --build-dir)
      [[ $# -ge 2 ]] || { echo "install: --build-dir needs a folder" >&2; exit 2; }
      build_dir=$2
      shift
      ;;
    --no-deps) deps=0 ;;
    --camera) camera=1 ;;
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "install: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

[[ -n "${HOME:-}" ]] || { echo "install: HOME is not set, so there is no user folder to install into" >&2; exit 1; }
config=${XDG_CONFIG_HOME:-$HOME/.config}
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
plugins="$config/obs-studio/plugins"
rx_plugin="$plugins/korvanel-receiver"
proj_plugin="$plugins/korvanel-projector"
receiver="$rx_plugin/data/bin/kv_receiver"
desktop="$data_home/applications/korvanel.desktop"
# Written by the receiver's own Start at sign-in (its Run value mirrored as an autostart entry).
autostart="$config/autostart/korvanel-receiver.desktop"

obs_runs() { pgrep -u "$(id -u)" -x obs >/dev/null 2>&1; }

# Replaces a file by a move, never by writing into it: OBS may have the old plug-in mapped and the
# old receiver may be running.
put() {
  local from=$1 to=$2 mode=$3
  mkdir -p "$(dirname "$to")"
  local tmp="$to.install-tmp"
  rm -f "$tmp"
  cp "$from" "$tmp"
  chmod "$mode" "$tmp"
  mv -f "$tmp" "$to"
}

# --- The camera part, as root: the broker's unit and program, the camera library and the camera's
# registration in the settings store of the user who ran sudo (where the receiver looks for it).
# KORVANEL_INSTALL_ROOT puts the system files under a scratch folder instead of / (for the test).
if ((camera)); then
  if [[ $(id -u) != 0 ]]; then
    echo "install: --camera installs a system service, so it needs root: run \"sudo bash tools/install.sh --camera\"" >&2
    exit 1
  fi
  sys=${KORVANEL_INSTALL_ROOT:-}
  unit="$sys/etc/systemd/system/KorvanelCameraBroker@.service"
  broker="$sys/usr/local/bin/KorvanelCameraBroker"
  camlib="$sys/usr/local/lib/korvanel/libKorvanelCam.so"
  user=${SUDO_USER:-$(id -un)}
  uid=$(id -u "$user")
  gid=$(id -g "$user")
  if [[ -n "${SUDO_USER:-}" ]]; then
    user_home=$(getent passwd "$user" | cut -d: -f6)
    user_config="$user_home/.config"
  else
    user_config=${XDG_CONFIG_HOME:-$HOME/.config}
  fi
  # The store's folder for the camera source's class: names lower-cased, "{" and "}" escaped.
  reg_key="$user_config/Korvanel/registry/hkcu/software/classes/clsid/%7B87433acf-e2c6-4fcf-9121-69e9ed380a37%7D"
  reg_value="$reg_key/inprocserver32/@.v"
  systemd_runs=0
  [[ -z "$sys" && -d /run/systemd/system ]] && systemd_runs=1
  if ((uninstall)); then
    if ((systemd_runs)); then
      systemctl disable --now "KorvanelCameraBroker@$uid" >/dev/null 2>&1 || true
    fi
    rm -f "$unit" "$broker" "$camlib"
    rmdir "$(dirname "$camlib")" 2>/dev/null || true
    rm -rf "$reg_key"
    if ((systemd_runs)); then systemctl daemon-reload || true; fi
    echo "The Korvanel Game camera is uninstalled (its broker service and the camera registration for $user)."
    exit 0
  fi
  if [[ -z "$build_dir" ]]; then
    if ((deps)); then bash "$root/tools/deps.sh"; fi
    bash "$root/tools/build.sh" release
    build_dir="$root/build/release"
  fi
  build_dir=$(cd "$build_dir" && pwd)
  for f in camera/broker/KorvanelCameraBroker camera/mf/libKorvanelCam.so; do
    if [[ ! -f "$build_dir/$f" ]]; then
      echo "install: $build_dir/$f is missing; build first (bash tools/build.sh release)" >&2
      exit 1
    fi
  done
  put "$build_dir/camera/broker/KorvanelCameraBroker" "$broker" 0755
  put "$build_dir/camera/mf/libKorvanelCam.so" "$camlib" 0644
  put "$root/camera/broker/KorvanelCameraBroker@.service" "$unit" 0644
  # The value as the store keeps it: the tag, the text type (1) as 32-bit little endian, then the
  # library's path in UTF-16 LE with its terminating NUL. Written as the user, so that it is theirs.
  made_config=0
  [[ -d "$user_config" ]] || made_config=1
  mkdir -p "$(dirname "$reg_value")"
  { printf 'KVRG\001\000\000\000'; printf '%s\0' "${camlib#"$sys"}" | iconv -f UTF-8 -t UTF-16LE; } > "$reg_value.install-tmp"
  mv -f "$reg_value.install-tmp" "$reg_value"
  chown -R "$uid:$gid" "$user_config/Korvanel/registry"
  chown "$uid:$gid" "$user_config/Korvanel"
  if ((made_config)); then chown "$uid:$gid" "$user_config"; fi
  echo "The Korvanel Game camera is installed:"
  echo "  the camera broker $broker with its unit $unit"
  echo "  the camera's registration for $user in $user_config/Korvanel/registry"
  if ((systemd_runs)); then
    systemctl daemon-reload
    systemctl enable --now "KorvanelCameraBroker@$uid"
    echo "  the service KorvanelCameraBroker@$uid is enabled and started"
  else
    echo "systemd is not running here, so the camera broker was not started: on a machine with systemd run"
    echo "  \"sudo systemctl enable --now KorvanelCameraBroker@$uid\", or start it by hand as root: \"${broker#"$sys"} $uid\""
  fi
  if [[ ! -d /sys/module/v4l2loopback ]]; then
    echo "No v4l2loopback device exists, so apps cannot open the camera yet: install the package v4l2loopback-dkms,"
    echo "  then run \"sudo modprobe v4l2loopback\"."
  fi
  exit 0
fi

if ((uninstall)); then
  rm -rf "$rx_plugin" "$proj_plugin"
  rm -f "$desktop"
  if [[ -f "$autostart" ]] && grep -qF "$receiver" "$autostart"; then rm -f "$autostart"; fi
  echo "Korvanel is uninstalled for $(id -un)."
  echo "Your pairings and settings stay in $data_home/Korvanel; delete that folder to forget them too."
  if obs_runs; then echo "OBS is running: restart OBS so that it lets go of the Korvanel plug-in."; fi
  exit 0
fi

if [[ -z "$build_dir" ]]; then
  if ((deps)); then bash "$root/tools/deps.sh"; fi
  bash "$root/tools/build.sh" release
  build_dir="$root/build/release"
fi
build_dir=$(cd "$build_dir" && pwd)
for f in obs-plugins/korvanel-receiver.so obs-plugins/korvanel-projector.so receiver/app/Korvanel; do
  if [[ ! -f "$build_dir/$f" ]]; then
    echo "install: $build_dir/$f is missing; build first (bash tools/build.sh release)" >&2
    exit 1
  fi
done
pages="$root/receiver/panel/ui-kv"
[[ -f "$pages/live.html" ]] || { echo "install: the panel pages are missing from $pages" >&2; exit 1; }

was_installed=0
[[ -f "$rx_plugin/bin/64bit/korvanel-receiver.so" ]] && was_installed=1

put "$build_dir/obs-plugins/korvanel-receiver.so" "$rx_plugin/bin/64bit/korvanel-receiver.so" 0644
put "$build_dir/obs-plugins/korvanel-projector.so" "$proj_plugin/bin/64bit/korvanel-projector.so" 0644
mkdir -p "$proj_plugin/data"
put "$build_dir/receiver/app/Korvanel" "$receiver" 0755
# The pages go in whole: a page left from an older install would not match the receiver.
rm -rf "$rx_plugin/data/bin/ui-kv.install-tmp"
cp -r "$pages" "$rx_plugin/data/bin/ui-kv.install-tmp"
rm -rf "$rx_plugin/data/bin/ui-kv"
mv "$rx_plugin/data/bin/ui-kv.install-tmp" "$rx_plugin/data/bin/ui-kv"

mkdir -p "$(dirname "$desktop")"
cat > "$desktop.install-tmp" <<EOF
[Desktop Entry]
Type=Application
Name=Korvanel
Comment=Your gaming PC's picture and sound on this PC: pairing, link and status
Exec="$receiver" --ui --ui-window
Terminal=false
Categories=AudioVideo;Video;
EOF
mv -f "$desktop.install-tmp" "$desktop"

missing_libs=$(ldd "$receiver" 2>/dev/null | grep "not found" || true)
if [[ -n "$missing_libs" ]]; then
  echo "install: the receiver cannot find these libraries:" >&2
  echo "$missing_libs" >&2
  echo "Install them (bash tools/deps.sh) and run this again." >&2
  exit 1
fi

echo "Korvanel is installed for $(id -un):"
echo "  OBS plug-ins in $plugins (korvanel-receiver, korvanel-projector)"
echo "  the receiver OBS starts: $receiver"
echo "  \"Korvanel\" in your applications menu (its panel without OBS)"
if obs_runs; then
  if ((was_installed)); then
    echo "OBS is running with the Korvanel it had: restart OBS to use this one."
  else
    echo "OBS is running: restart OBS to load Korvanel."
  fi
else
  echo "Start OBS: it starts Korvanel's receiver by itself. Pair from Tools > \"Korvanel: Pair with gaming PC\"."
fi
