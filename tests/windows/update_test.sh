#!/usr/bin/env bash
# The receiver updates itself as a user meets it, in a Wine prefix of its own: Korvanel-Setup.exe of
# this build installed, then the installed Korvanel.exe asked through its panel to check a local
# HTTPS update server (Python's) whose feed is signed by this test's own Ed25519 key, which the
# receiver is given as its pinned key through its settings. The server offers installers of a newer
# version packaged and signed by tools/package-windows.sh: one signed through another root and one
# changed after signing are refused with the updater's own words and leave nothing behind; the
# right one is downloaded into a private folder, checked, and started with the updater's switches;
# once the receiver is closed it installs the new version.
#   tests/windows/update_test.sh BUILD_DIR FFMPEG_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tree=$(cd "$1" && pwd)
ffmpeg=$(cd "$2" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kv-update-test.XXXXXX")
prefix=$work/prefix
# shellcheck source=tests/windows/setup_kit.sh
source "$root/tests/windows/setup_kit.sh"

pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  bash "$root/tools/wine-run.sh" --stop "$prefix"
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
stop_here() {
  echo "FAILED: $*" >&2
  local f
  for f in receiver.out server.err; do
    [[ ! -s "$work/$f" ]] || { echo "--- the end of $f:" >&2; tail -15 "$work/$f" >&2; }
  done
  exit 1
}

version=$(sed -n 's/.*k_update_version\[\] = "\([0-9.]*\)".*/\1/p' "$root/receiver/support/update_feed.h")
newer=$(python3 -c 'import sys; a = sys.argv[1].split("."); print("%s.%d.0" % (a[0], int(a[1]) + 1))' "$version")

kit_stage_build "$tree" "$ffmpeg" "$work/build"
[[ -n "${have[Korvanel.exe]:-}" ]] || stop_here "the build at $tree has no Korvanel.exe"

# The publisher's root and signer, a time-stamping certificate, and another root whose signer
# also calls itself Korvanel.
pki=$work/pki
kit_make_root "$pki" root
kit_make_cert "$pki" root signer Korvanel codeSigning
kit_make_cert "$pki" root tsa "Korvanel Time" timeStamping
kit_make_root "$pki" other
kit_make_cert "$pki" other imposter Korvanel codeSigning
package() {  # OUT VERSION SIGNER
  KV_SIGN_CERT=$pki/$3.pem KV_SIGN_KEY=$pki/$3.key KV_SIGN_TSA_CERT=$pki/tsa.pem KV_SIGN_TSA_KEY=$pki/tsa.key \
    bash "$root/tools/package-windows.sh" --version "$2" --out "$1" "$work/build" >"$work/package.log" 2>&1 ||
    stop_here "packaging $2 failed: $(cat "$work/package.log")"
  grep -q "(Korvanel $2), signed with $3.pem" "$work/package.log" || stop_here "not packaged as asked: $(cat "$work/package.log")"
  ! grep -q "no time stamp" "$work/package.log" || fail "the packaging says its signatures have no time stamp"
}
site=$work/site
download=$site/korvanel/download
mkdir -p "$download"
package "$work/Korvanel-Setup-$version.exe" "$version" signer
package "$download/Korvanel-Setup.exe" "$newer" signer
package "$download/Korvanel-Other.exe" "$newer" imposter
# Changed after signing: one byte of the packed files.
cp "$download/Korvanel-Setup.exe" "$download/Korvanel-Changed.exe"
size=$(stat -c %s "$download/Korvanel-Changed.exe")
printf '\x5a' | dd of="$download/Korvanel-Changed.exe" bs=1 seek=$((size / 2)) conv=notrunc status=none
cmp -s "$download/Korvanel-Setup.exe" "$download/Korvanel-Changed.exe" && printf '\xa5' |
  dd of="$download/Korvanel-Changed.exe" bs=1 seek=$((size / 2)) conv=notrunc status=none

# The installed receiver of this version, beside an OBS that the registry names.
bash "$root/tools/wine-run.sh" --start "$prefix"
export WINEPREFIX=$prefix WINEDEBUG=-all
mkdir -p "$work/obs/bin"
ln -s "$ffmpeg" "$work/obs/bin/64bit"
obs_win=$(kit_win_path "$work/obs")
wine reg add 'HKLM\SOFTWARE\OBS Studio' /ve /d "$obs_win" /f >/dev/null
code=$(kit_win_run "$(kit_win_path "$work/Korvanel-Setup-$version.exe")" /S)
[[ "$code" == 0 ]] || stop_here "the first install answered '$code', not 0"
[[ "$(reg_value 'HKLM\Software\Korvanel\Setup' Version)" == "$version" ]] || stop_here "version $version is not installed"
user_local=$(kit_local_app_data)
data=$user_local/Korvanel
program=$user_local/Programs/Korvanel/Korvanel.exe
[[ -f "$program" ]] || stop_here "no installed Korvanel.exe at $program"

# The update server, and the feed key that only this test holds.
mkdir -p "$pki/https"
python3 "$root/receiver/support/testdata/update_server.py" "$pki/https" "$site" >"$work/server.out" 2>"$work/server.err" &
pids+=($!)
server_up() { grep -q '^PORT ' "$work/server.out"; }
wait_for server_up || stop_here "the update server did not start: $(cat "$work/server.err")"
server="https://127.0.0.1:$(sed -n 's/^PORT //p' "$work/server.out")"
python3 - "$work/feed.key" <<'EOF' >"$work/feed.pub"
import sys
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
key = Ed25519PrivateKey.generate()
open(sys.argv[1], "wb").write(key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                                serialization.NoEncryption()))
print(key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw).hex())
EOF
# The signed feed offering download/NAME as the newer version, numbered SEQ.
publish() {  # NAME SEQ
  python3 - "$work/feed.key" "$server" "$download/$1" "$1" "$2" "$newer" <<'EOF' >"$site/korvanel/latest-rp-beta.json"
import base64, hashlib, json, sys, time
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
key = Ed25519PrivateKey.from_private_bytes(open(sys.argv[1], "rb").read())
server, path, name, seq, version = sys.argv[2:7]
data = open(path, "rb").read()
now = int(time.time())
payload = json.dumps({"product": "remote-production", "channel": "beta", "version": version, "seq": int(seq),
                      "build_unix": now, "expires_unix": now + 86400, "notes": "Signed update test.",
                      "packages": {"play": {}, "live": {"url": server + "/korvanel/download/" + name,
                                                        "sha256": hashlib.sha256(data).hexdigest(),
                                                        "size": len(data)}}}).encode()
print(json.dumps({"format": "kv-signed-feed-1", "kid": 1, "payload": base64.b64encode(payload).decode(),
                  "sig": base64.b64encode(key.sign(payload)).decode()}))
EOF
}

# The installed receiver with the update settings a test build is given: the update server, the
# pinned feed key, the server's CA, the publisher, the pinned root and the roots this PC trusts
# (the other root too: its installer is refused by the pin, not for an unknown root).
cat "$pki/root.pem" "$pki/other.pem" >"$pki/trusted.pem"
read -r ctl media ui <<<"$(kit_free_ports 3)"
KORVANEL_UPDATE_SERVER=$server KORVANEL_UPDATE_PINS="1:$(cat "$work/feed.pub")" \
  KORVANEL_TLS_CA=$(kit_win_path "$pki/https/ca.pem") KORVANEL_UPDATE_PUBLISHER=Korvanel \
  KORVANEL_UPDATE_ROOT_SHA1=$(openssl x509 -in "$pki/root.pem" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g') \
  KORVANEL_UPDATE_TRUST_STORE=$(kit_win_path "$pki/trusted.pem") \
  wine "$program" --name kvupdate --ctl "$ctl" --port "$media" --ui-port "$ui" --ffmpeg-dir "$obs_win\\bin\\64bit" \
  --seconds 900 >"$work/receiver.out" 2>&1 &
receiver_pid=$!
pids+=("$receiver_pid")
origin="http://127.0.0.1:$ui"
panel_up() { grep -q "panel: $origin/live.html" "$work/receiver.out" 2>/dev/null && [[ -s "$data/panel.key" ]]; }
DEADLINE=300 wait_for panel_up ||
  stop_here "the installed Korvanel.exe did not show its panel (running: $(kill -0 "$receiver_pid" 2>/dev/null && echo yes || echo no))"

# The panel as its page uses it: the keyed visit gives the cookie, the page carries the token.
key=$(head -c 32 "$data/panel.key")
cookie=$(curl -s -D - -o /dev/null --max-time 30 "$origin/live.html?k=$key" | tr -d '\r' | sed -n 's/^Set-Cookie: \([^;]*\).*/\1/ip')
token=$(curl -s --max-time 30 -H "Cookie: $cookie" "$origin/live.html" | sed -n "s/.*window.KV_TOKEN='\([0-9a-zA-Z]*\)'.*/\1/p" | head -1)
[[ -n "$token" ]] || stop_here "the panel gave no token (cookie '$cookie'): $(curl -s -D - --max-time 30 "$origin/live.html?k=$key" 2>&1 | head -20)"
api() {  # METHOD PATH: the reply's body, then its status on a line of its own
  local args=(-s --max-time 30 -X "$1" -H "X-KV-Token: $token" -H "Origin: $origin" -H "Sec-Fetch-Site: same-origin"
    -w '\n%{http_code}\n')
  [[ "$1" != POST ]] || args+=(-H "Content-Type: application/json" --data-binary '{}')
  curl "${args[@]}" "$origin$2"
}
member() { python3 -c 'import json, sys; v = json.loads(sys.argv[1]).get(sys.argv[2]); print("" if v is None else v)' "$1" "$2"; }
state_now() { api GET /api/update-state | head -1; }
# Follows the update state until STATE/REASON; the last state seen is in `last`.
follow() {
  local want=$1 deadline=$((SECONDS + 120)) s
  while ((SECONDS < deadline)); do
    s=$(state_now)
    last=$s
    [[ "$(member "$s" state)/$(member "$s" reason)" != "$want" ]] || return 0
    sleep 0.2
  done
  return 1
}
post() {  # PATH STATUS
  local reply
  reply=$(api POST "$1")
  [[ "$(tail -1 <<<"$reply")" == "$2" ]] || fail "POST $1 answered '$(tail -1 <<<"$reply")', not $2: $(head -1 <<<"$reply")"
}
private_folders() { find "$data/update" -mindepth 1 -maxdepth 1 2>/dev/null; }

# A first offer, then a different one for the same version: the install stops before it downloads.
publish Korvanel-Other.exe 1
post /api/update-check 202
follow available/none || stop_here "the check found no update: $last"
[[ "$(member "$last" latest_version)" == "$newer" ]] || fail "the offer is not $newer: $last"
publish Korvanel-Changed.exe 2
post /api/update-install 202
follow available/changed || fail "a re-signed offer was not noticed: $last"
[[ "$(member "$last" message)" == "A different update was found. Check it, then press Update again." ]] ||
  fail "the changed offer's message: $last"
[[ -z "$(private_folders)" ]] || fail "a changed offer downloaded something: $(private_folders)"

# Changed after signing: the signature no longer covers the file. The system's trust provider
# names the fault (TRUST_E_BAD_DIGEST).
post /api/update-install 202
follow available/bad_package || fail "the changed installer was not refused: $last"
[[ "$(member "$last" message)" == "not validly signed (0x80096010)" ]] || fail "the changed installer's refusal: $last"
[[ -z "$(private_folders)" ]] || fail "a refused installer was left behind: $(private_folders)"

# Signed through another root that this PC trusts: the pinned root refuses it.
publish Korvanel-Other.exe 3
post /api/update-install 202
follow available/changed || fail "the next offer was not noticed: $last"
post /api/update-install 202
follow available/bad_package || fail "the other root's installer was not refused: $last"
[[ "$(member "$last" message)" == "signed through an unexpected certificate chain" ]] || fail "the other root's refusal: $last"
[[ -z "$(private_folders)" ]] || fail "a refused installer was left behind: $(private_folders)"

# The publisher's installer: downloaded, checked and started, waiting for the receiver to close.
publish Korvanel-Setup.exe 4
post /api/update-install 202
follow available/changed || fail "the last offer was not noticed: $last"
post /api/update-install 202
follow installing/waiting_close || stop_here "the installer was not started: $last $(tail -5 "$work/receiver.out")"
[[ "$(member "$last" message)" == "Close OBS to finish the update" ]] || fail "the installing message: $last"
folder=$(private_folders)
[[ "$(wc -l <<<"$folder")" == 1 && "$(basename "$folder")" =~ ^[0-9a-f]{16}$ ]] || fail "not one private folder: $folder"
cmp -s "$folder/Korvanel-ZezoZU-Setup.exe" "$download/Korvanel-Setup.exe" || fail "the started installer is not the offered one"
grep -q "GET /korvanel/download/Korvanel-Setup.exe ua=KorvanelUpdate/$version" "$work/server.err" ||
  fail "the installer was not fetched as the updater fetches: $(cat "$work/server.err")"
# It waits for the receiver (its /WAITPID): nothing is installed while it runs.
[[ ! -e "$folder/setup.log" && "$(reg_value 'HKLM\Software\Korvanel\Setup' Version)" == "$version" ]] ||
  fail "the installer went on before the receiver closed: $(cat "$folder/setup.log" 2>&1)"

# The user closes the receiver; the installer goes on and installs the newer version.
kill "$receiver_pid"
wait "$receiver_pid" 2>/dev/null || true
installed() { [[ "$(reg_value 'HKLM\Software\Korvanel\Setup' Version)" == "$newer" ]] && grep -q "Korvanel $newer installed" "$folder/setup.log" 2>/dev/null; }
DEADLINE=120 wait_for installed || fail "version $newer was not installed: $(cat "$folder/setup.log" 2>&1)"
[[ "$(reg_value 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Korvanel' DisplayVersion)" == "$newer" ]] ||
  fail "the uninstall entry does not say $newer"
! grep -q "replaced when Windows restarts" "$folder/setup.log" || fail "the update waited for a restart: $(cat "$folder/setup.log")"

# Said, never passed over in silence: the system's own refusal of a chain that ends in a root this
# PC does not trust (WinVerifyTrust's CERT_E_UNTRUSTEDROOT, "not validly signed (0x800b0109)") is not
# shown here, because Wine's WinVerifyTrust never applies the chain policy (as for
# AuthenticodeCheck.TheChainMustEndInATrustedRootAlsoForAnOpenFile in tools/windows-pending.txt); the
# pinned root above refuses such an installer under Wine too. Nor is the shell's prompt for
# administrator rights: Wine runs every program with them.
echo "update: not shown under Wine: the refusal of an untrusted root by WinVerifyTrust itself, and the prompt for administrator rights"
if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "update: all checks passed"
