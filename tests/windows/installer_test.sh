#!/usr/bin/env bash
# Korvanel-Setup.exe as a user meets it, in a Wine prefix of its own: packaged and signed by
# tools/package-windows.sh with a test root and signer made here, installed silently beside an OBS
# that the registry names, its files, signatures and registration checked, the installed camera shown
# the pictures of the machine's ring in a capture graph, the installed Korvanel.exe
# started until it shows its pairing code and paired with the gaming PC's stand-in, installed again while that receiver runs (a restart is
# needed: exit code 3010), then removed: nothing but the data folder is left, and a second removal
# asked to take the data folder leaves nothing.
#   tests/windows/installer_test.sh BUILD_DIR FFMPEG_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tree=$(cd "$1" && pwd)
ffmpeg=$(cd "$2" && pwd)

version=$(sed -n 's/.*k_update_version\[\] = "\([0-9.]*\)".*/\1/p' "$root/receiver/support/update_feed.h")
work=$(mktemp -d "${TMPDIR:-/tmp}/kv-installer-test.XXXXXX")
prefix=$work/prefix
receiver_pid=""
cleanup() {
  kill "$receiver_pid" 2>/dev/null || true
  bash "$root/tools/wine-run.sh" --stop "$prefix"
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=tests/windows/setup_kit.sh
source "$root/tests/windows/setup_kit.sh"

failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
check_file() { [[ -f "$1" ]] || fail "missing after install: ${1#"$prefix"/}"; }

build=$work/build
kit_stage_build "$tree" "$ffmpeg" "$build"
names=("${kit_names[@]}")
[[ -n "${have[Korvanel.exe]:-}" ]] || { echo "FAILED: the build at $tree has no Korvanel.exe" >&2; exit 1; }

# A build without Korvanel.exe makes no installer, and says why.
mkdir -p "$work/empty"
if out=$(bash "$root/tools/package-windows.sh" --out "$work/none.exe" "$work/empty" 2>&1); then
  fail "a build without Korvanel.exe was packaged"
fi
[[ "$out" == *"has no Korvanel.exe, so there is nothing to install"* ]] || fail "no clear refusal: $out"
[[ ! -e "$work/none.exe" ]] || fail "an installer was made from an empty build"

# The test's own root and a code-signing certificate under it.
pki=$work/pki
kit_make_root "$pki" root
kit_make_cert "$pki" root signer Korvanel codeSigning

setup=$work/Korvanel-Setup.exe
package_out=$(KV_SIGN_CERT=$pki/signer.pem KV_SIGN_KEY=$pki/signer.key \
  bash "$root/tools/package-windows.sh" --out "$setup" "$build" 2>&1) || { echo "$package_out" >&2; exit 1; }
echo "$package_out"
[[ "$package_out" == *"signed with signer.pem"* ]] || fail "the packaging did not say it signed"
[[ "$package_out" != *UNSIGNED* ]] || fail "a signed installer was called unsigned"
for n in "${names[@]}"; do
  if [[ -z "${have[$n]:-}" ]]; then
    [[ "$package_out" == *"  - $n ("* ]] || fail "the packaging did not name the missing $n"
  else
    [[ "$package_out" != *"  - $n ("* ]] || fail "the packaging called $n missing"
  fi
done
[[ "$package_out" == *"have no time stamp"* ]] || fail "the packaging did not say the signatures have no time stamp"
# What the receiver's updater reads from the installer's version resource before it runs it.
python3 - "$setup" "$version" <<'EOF' || fail "the installer's version resource is not what the updater expects"
import struct, sys
data = open(sys.argv[1], "rb").read()
want = tuple(int(x) for x in sys.argv[2].split("."))
for text in ("ProductName", "Korvanel", "FileDescription", "Korvanel Live PC update"):
    if (text + "\0").encode("utf-16-le") not in data:
        sys.exit("no '%s' in the version resource" % text)
at = data.find(struct.pack("<I", 0xFEEF04BD))
if at < 0:
    sys.exit("no fixed file information")
ms, ls = struct.unpack_from("<II", data, at + 8)
got = (ms >> 16, ms & 0xFFFF, ls >> 16)
if got != want:
    sys.exit("file version %s, not %s" % (got, want))
EOF
verify() { osslsigncode verify -CAfile "$pki/root.pem" -in "$1" >"$work/verify.log" 2>&1; }
verify "$setup" || fail "the installer's signature does not verify against the test root: $(cat "$work/verify.log")"

# An OBS installed where the registry says, with FFmpeg in its program folder as OBS ships it, and
# a stand-in for its program.
bash "$root/tools/wine-run.sh" --start "$prefix"
export WINEPREFIX=$prefix WINEDEBUG=-all
obs_bin=$work/obs/bin/64bit
mkdir -p "$obs_bin"
ln -s "$ffmpeg"/*.dll "$obs_bin/"
standin=$(find "$tree" -name kv_obs_standin.exe -type f -not -path '*/CMakeFiles/*' -print -quit)
[[ -n "$standin" ]] || { echo "FAILED: the build at $tree has no kv_obs_standin.exe" >&2; exit 1; }
cp "$standin" "$obs_bin/obs64.exe"
obs_win=$(kit_win_path "$work/obs")
wine reg add 'HKLM\SOFTWARE\OBS Studio' /ve /d "$obs_win" /f >/dev/null
wine reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /v "Another App" /d 'C:\other\app.exe' /f >/dev/null

win_run() { kit_win_run "$@"; }
setup_win="Z:${setup//\//\\}"

code=$(win_run "$setup_win" /S '/LOG=C:\kv-setup.log')
echo "installer: the silent install answered $code"
[[ "$code" == 0 ]] || fail "the silent install answered '$code', not 0"

c=$(realpath "$prefix/drive_c")
# The prefix's user folder is named as Wine chose, so it is asked.
user_local=$(kit_local_app_data)
[[ -d "$user_local" ]] || { echo "FAILED: the prefix has no LocalAppData folder ($user_local)" >&2; exit 1; }
program=$user_local/Programs/Korvanel
plugins=$c/ProgramData/obs-studio/plugins
cameras="$c/Program Files/Korvanel"
check_file "$program/Korvanel.exe"
check_file "$program/ui-kv/live.html"
check_file "$cameras/Uninstall.exe"
declare -A place=(
  [kv_receiver.exe]="$plugins/korvanel-receiver/data/bin"
  [korvanel-receiver.dll]="$plugins/korvanel-receiver/bin/64bit"
  [korvanel-projector.dll]="$plugins/korvanel-projector/bin/64bit"
  [KorvanelCam.dll]="$cameras" [KorvanelCamDS.dll]="$cameras" [KorvanelCameraBroker.exe]="$cameras" [kv-vcam.exe]="$cameras"
)
for n in "${!place[@]}"; do
  if [[ -n "${have[$n]:-}" ]]; then check_file "${place[$n]}/$n"; else [[ ! -e "${place[$n]}/$n" ]] || fail "$n installed from nowhere"; fi
done
[[ -z "${have[kv_receiver.exe]:-}" ]] || check_file "$plugins/korvanel-receiver/data/bin/ui-kv/live.html"
# Every program and library in the installer carries the signature too.
while IFS= read -r -d '' f; do
  verify "$f" || fail "${f#"$prefix"/} is not signed by the test signer"
done < <(find "$program" "$plugins" "$cameras" \( -name '*.exe' -o -name '*.dll' \) -print0)
grep -q "Korvanel $version installed" "$c/kv-setup.log" || fail "no /LOG file: $(cat "$c/kv-setup.log" 2>&1)"

[[ "$(reg_value 'HKLM\Software\Korvanel\Setup' ObsFolder)" == "$obs_win" ]] || fail "OBS's folder from its registry key was not used"
[[ "$(reg_value 'HKLM\Software\Korvanel\Setup' Version)" == "$version" ]] || fail "no version recorded"
[[ "$(reg_value 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Korvanel' QuietUninstallString)" == \
  '"C:\Program Files\Korvanel\Uninstall.exe" /S' ]] || fail "no uninstall entry"
classes=('{87433ACF-E2C6-4FCF-9121-69E9ED380A37}|KorvanelCam.dll' '{CC4271B0-1BB8-4914-AC11-A417D1934FD3}|KorvanelCamDS.dll')
for entry in "${classes[@]}"; do
  IFS='|' read -r clsid dll <<<"$entry"
  for hive in HKLM HKCU; do
    [[ "$(reg_default "$hive\\Software\\Classes\\CLSID\\$clsid\\InprocServer32")" == "C:\\Program Files\\Korvanel\\$dll" ]] ||
      fail "$dll is not registered in $hive"
  done
done
filter='Software\Classes\CLSID\{860BB310-5D01-11d0-BD3B-00A0C911CE86}\Instance\{CC4271B0-1BB8-4914-AC11-A417D1934FD3}'
[[ "$(reg_value "HKCU\\$filter" FriendlyName)" == "Korvanel Game" ]] || fail "the DirectShow camera is not listed"
if [[ -n "${have[KorvanelCameraBroker.exe]:-}" ]]; then
  wine sc query KorvanelCameraBroker >/dev/null 2>&1 || fail "no camera broker service"
fi
# The installed camera in a capture graph of the system's graph builder, found as an application
# finds it, shows the pictures a writer puts into the machine's ring, fitted into the mode, and the
# slate once the writer has gone. The graph test's role does it; it stands in for the LocalSystem
# broker, which Wine cannot run as that account.
graph_test=$tree/tests/windows/kv_camera_graph_windows_test.exe
if [[ -n "${have[KorvanelCamDS.dll]:-}" && -f "$graph_test" ]]; then
  graph_out=$(KV_SELF_CHILD=$'graph\x1f1\x1finstalled\x1f' timeout 120 wine "$graph_test" 2>&1 | tr -d '\r') ||
    fail "the installed camera's graph failed: $graph_out"
  number_after() {
    local n
    n=$(sed -n "s/^$1 \([0-9]*\).*/\1/p" <<<"$graph_out" | head -n 1)
    echo "${n:-0}"
  }
  [[ "$graph_out" == *"bound the installed filter"* ]] || fail "the graph did not bind the installed camera: $graph_out"
  [[ "$graph_out" != *"wrong:"* && "$graph_out" == *"the writer held the lease"* ]] ||
    fail "the installed camera showed what was not written: $graph_out"
  (($(number_after pictures) >= 10)) || fail "the installed camera showed too few of the ring's pictures: $graph_out"
  (($(number_after "slates after the writer's end") >= 5)) ||
    fail "the installed camera did not turn to the slate after the writer: $graph_out"
  echo "installer: the installed camera in a capture graph: $(grep -E '^(pictures|slates)' <<<"$graph_out" | tr '\n' ' ')"
fi
# Start with Windows is the receiver's own choice: the installer sets no Run value.
[[ -z "$(reg_value 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' 'Korvanel Receiver')" ]] || fail "the installer set a Run value"

# The installed receiver starts with OBS's FFmpeg and shows its pairing code.
read -r -a ports <<<"$(kit_free_ports 3)"
wine "$program/Korvanel.exe" --name kvsetup --ctl "${ports[0]}" --port "${ports[1]}" --ui-port "${ports[2]}" \
  --ffmpeg-dir "$obs_win\\bin\\64bit" --seconds 600 >"$work/receiver.out" 2>&1 &
receiver_pid=$!
code_shown() { grep -Eq '^ +[0-9] [0-9] [0-9]   [0-9] [0-9] [0-9]'$'\r''?$' "$work/receiver.out"; }
wait_for code_shown || fail "the installed Korvanel.exe showed no pairing code: $(cat "$work/receiver.out")"
echo "installer: the installed Korvanel.exe shows its code:$(grep -E '^ +[0-9] [0-9] [0-9]   ' "$work/receiver.out" | tr -d '\r')"
# ... and pairs with the gaming PC (the tests' Python stand-in) on that code, over its control port.
pair_code=$(grep -E '^ +[0-9] [0-9] [0-9]   [0-9] [0-9] [0-9]' "$work/receiver.out" | head -n 1 | tr -d ' \r')
wine "$tree/testing/tools/kv_link_labels.exe" "Z:$work/labels.json" >/dev/null 2>&1 ||
  fail "the link labels for the gaming PC were not written"
paired=$(timeout 120 python3 "$root/tests/peers/pair_sender.py" --hello --port "${ports[0]}" --code "$pair_code" \
  --labels "$work/labels.json" 2>&1 | sed -n 's/^result //p' | tail -n 1) || true
[[ "$paired" == done* ]] || fail "the installed Korvanel.exe did not pair with the gaming PC: '$paired'"
echo "installer: the installed Korvanel.exe paired with the gaming PC"

# Installed again while it runs, with the switches the receiver's updater gives: its program is
# replaced at the next restart, which the installer answers with 3010.
# (The log's quoted path as the updater writes it, spaces and all, is the update test's: a
# command line through cmd here would not keep it.)
mkdir -p "$c/kv-update"
code=$(win_run "$setup_win" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /WAITCLOSE=43200 '/LOG=C:\kv-update\setup.log')
echo "installer: the install over a running receiver answered $code"
[[ "$code" == 3010 ]] || fail "an install over a running receiver answered '$code', not 3010"
grep -q "Korvanel.exe is in use: it is replaced when Windows restarts" "$c/kv-update/setup.log" ||
  fail "the update's log does not say what waits for the restart: $(cat "$c/kv-update/setup.log" 2>&1)"
kill "$receiver_pid" 2>/dev/null || true
wait "$receiver_pid" 2>/dev/null || true
receiver_pid=""
[[ -d "$user_local/Korvanel" ]] || fail "the receiver made no data folder"

# Installed again as the OBS plug-in's update starts it, while OBS runs: OBS is asked to close and
# waited for, the files are replaced, OBS starts again from its own folder, and OBS at sign-in stays
# as it was (the plug-in passes /AUTOSTART=1 when its value exists).
wine "$obs_bin/obs64.exe" >/dev/null 2>&1 &
obs_started() { [[ "$(grep -c '^start ' "$obs_bin/standin.log" 2>/dev/null)" == "$1" ]]; }
wait_for obs_started 1 || fail "the OBS stand-in did not start"
plugin_switches=(/SILENT /SUPPRESSMSGBOXES /NORESTART /ROLE=streaming /AUTOSTART=1 /WAITOBS=1 /RESTARTOBS=1
  '/LOG=C:\kv-obs.log')
win_run "$setup_win" "${plugin_switches[@]}" >"$work/obs-update.code" &
setup_job=$!
close_asked() { grep -q '^close asked' "$obs_bin/standin.log"; }
wait_for close_asked || fail "OBS was not asked to close: $(cat "$c/kv-obs.log" 2>&1)"
grep -q "closing OBS Studio for the update" "$c/kv-obs.log" || fail "the log does not say OBS is closed: $(cat "$c/kv-obs.log")"
! grep -q "installed $program" "$c/kv-obs.log" || fail "files were replaced while OBS ran: $(cat "$c/kv-obs.log")"
touch "$obs_bin/standin.go"
wait "$setup_job" || true
code=$(cat "$work/obs-update.code")
[[ "$code" == 0 ]] || fail "the plug-in's update answered '$code', not 0: $(cat "$c/kv-obs.log")"
grep -q "OBS Studio has closed" "$c/kv-obs.log" || fail "the update did not wait for OBS: $(cat "$c/kv-obs.log")"
grep -q "Korvanel $version installed" "$c/kv-obs.log" || fail "the plug-in's update did not install: $(cat "$c/kv-obs.log")"
wait_for obs_started 2 || fail "OBS was not started again: $(cat "$obs_bin/standin.log")"
[[ "$(grep '^start ' "$obs_bin/standin.log" | tail -1 | tr -d '\r')" == "start $obs_win\bin\64bit" ]] ||
  fail "OBS started again outside its folder: $(cat "$obs_bin/standin.log")"
obs_run="HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
[[ "$(reg_value "$obs_run" 'Korvanel (OBS)')" == "\"$obs_win\bin\64bit\obs64.exe\"" ]] ||
  fail "/AUTOSTART=1 did not keep OBS at sign-in: '$(reg_value "$obs_run" 'Korvanel (OBS)')'"
# Without OBS at sign-in the update leaves none, and OBS not asked to wait for is left alone.
code=$(win_run "$setup_win" /VERYSILENT /AUTOSTART=0)
[[ "$code" == 0 ]] || fail "the update with /AUTOSTART=0 answered '$code'"
[[ -z "$(reg_value "$obs_run" 'Korvanel (OBS)')" ]] || fail "/AUTOSTART=0 left OBS at sign-in"
[[ "$(grep -c '^close asked' "$obs_bin/standin.log")" == 1 ]] || fail "OBS was closed without /WAITOBS=1"
# The gaming PC's part is not in this installer: it says so and changes nothing.
code=$(win_run "$setup_win" /VERYSILENT /ROLE=gaming '/LOG=C:\kv-role.log')
[[ "$code" == 2 ]] || fail "/ROLE=gaming answered '$code', not 2"
grep -q "This installer is for the streaming PC (/ROLE=streaming), not /ROLE=gaming" "$c/kv-role.log" ||
  fail "/ROLE=gaming was not refused in words: $(cat "$c/kv-role.log" 2>&1)"
wine reg add "$obs_run" /v "Korvanel (OBS)" /d '"C:\obs\obs64.exe"' /f >/dev/null

# The receiver's own Start with Windows value, as it writes it for the plug-in's copy.
wine reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /v "Korvanel Receiver" \
  /d '"C:\ProgramData\obs-studio\plugins\korvanel-receiver\data\bin\kv_receiver.exe" --background' /f >/dev/null

# The uninstaller runs on from a copy of itself, so its end is seen in what it removes.
uninstall_win='C:\Program Files\Korvanel\Uninstall.exe'
code=$(win_run "$uninstall_win" /S)
[[ "$code" == 0 ]] || fail "the silent uninstall answered '$code', not 0"
uninstalled() { [[ ! -e "$cameras" ]] && ! has_key 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Korvanel'; }
wait_for uninstalled || fail "the uninstaller did not finish"
left=$(find "$c" -iname '*korvanel*' -not -path "$user_local/Korvanel" -not -path "$user_local/Korvanel/*" -print)
[[ -z "$left" ]] || fail "the uninstall left: $left"
[[ -d "$user_local/Korvanel" ]] || fail "the uninstall removed the data folder unasked"
for key in 'HKLM\Software\Korvanel' "HKLM\\$filter" "HKCU\\$filter" \
  'HKLM\Software\Classes\CLSID\{87433ACF-E2C6-4FCF-9121-69E9ED380A37}' 'HKCU\Software\Classes\CLSID\{87433ACF-E2C6-4FCF-9121-69E9ED380A37}' \
  'HKLM\Software\Classes\CLSID\{CC4271B0-1BB8-4914-AC11-A417D1934FD3}' 'HKCU\Software\Classes\CLSID\{CC4271B0-1BB8-4914-AC11-A417D1934FD3}'; do
  ! has_key "$key" || fail "the uninstall left $key"
done
[[ -z "$(reg_value 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' 'Korvanel Receiver')" ]] || fail "the uninstall left the Run value"
[[ -z "$(reg_value 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' 'Korvanel (OBS)')" ]] || fail "the uninstall left OBS at sign-in"
[[ "$(reg_value 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' 'Another App')" == 'C:\other\app.exe' ]] ||
  fail "the uninstall removed another program's Run value"
if [[ -n "${have[KorvanelCameraBroker.exe]:-}" ]]; then
  ! wine sc query KorvanelCameraBroker >/dev/null 2>&1 || fail "the uninstall left the camera broker service"
fi

# Asked to, the uninstaller also takes the data folder.
code=$(win_run "$setup_win" /S)
[[ "$code" == 0 || "$code" == 3010 ]] || fail "the second install answered '$code'"
code=$(win_run "$uninstall_win" /S /REMOVEDATA)
[[ "$code" == 0 ]] || fail "the uninstall with /REMOVEDATA answered '$code'"
gone() { uninstalled && [[ ! -e "$user_local/Korvanel" ]]; }
wait_for gone || fail "the uninstall with /REMOVEDATA left the data folder"

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "installer: all checks passed"
