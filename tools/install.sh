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
#   --uninstall      removes what an install put there (pairings and settings in ~/.local/share/Korvanel stay)
#   --build-dir DIR  installs from a build that exists already instead of building build/release
#   --no-deps        does not install missing Debian packages first
# Running it again replaces the installed files; an OBS that runs keeps the old ones until it restarts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

uninstall=0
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
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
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
