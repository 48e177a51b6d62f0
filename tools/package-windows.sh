#!/usr/bin/env bash
# Makes the Windows installer Korvanel-Setup.exe from a Windows build, with NSIS:
#   bash tools/package-windows.sh [--complete] [--out FILE] [--version X.Y.Z] [BUILD]  (BUILD: build/windows)
#
# It packages every deliverable the build has and names, before it starts, each one the build does
# not have: a build without the cameras or an OBS plug-in still gives a working installer for the
# rest, and what it leaves out is said plainly. Without Korvanel.exe there is nothing to install, so
# it stops. --complete stops when anything is left out (for an installer that is to be published).
# --version gives the version the installer carries (its version resource and what it records)
# instead of the receiver's own: an installer that claims a newer version of the same build, for
# trying the update path.
#
# Signing (Authenticode, osslsigncode): every program and library in the installer, its uninstaller
# and the installer itself are signed when these settings are given; without them it says that the
# installer is unsigned.
#   KV_SIGN_CERT           PEM file with the signing certificate (and its chain after it)
#   KV_SIGN_KEY            PEM file with its private key (kept outside the source tree)
#   KV_SIGN_PASS_FILE      file holding the key's pass phrase, when it has one
#   KV_SIGN_TIMESTAMP_URL  a time-stamping service (RFC 3161); the receiver's updater wants one
#   KV_SIGN_TSA_CERT, KV_SIGN_TSA_KEY  in place of a service, a time-stamping certificate and key of
#                          one's own (PEM), with which osslsigncode stamps the signatures itself
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

complete=0
out=""
version=""
tree=""
while (($#)); do
  case "$1" in
    --complete) complete=1 ;;
    --out)
      [[ $# -ge 2 ]] || { echo "package: --out needs a file name" >&2; exit 2; }
      out=$2
      shift
      ;;
    --version)
      [[ $# -ge 2 && "$2" =~ ^[0-9]{1,5}\.[0-9]{1,5}\.[0-9]{1,5}$ ]] ||
        { echo "package: --version needs a version of three numbers, such as 1.2.0" >&2; exit 2; }
      version=$2
      shift
      ;;
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "package: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) tree=$1 ;;
  esac
  shift
done
tree=${tree:-$root/build/windows}
[[ -d "$tree" ]] || { echo "package: no Windows build at $tree: run 'bash tools/build.sh windows' first" >&2; exit 1; }
tree=$(cd "$tree" && pwd)
out=${out:-$tree/Korvanel-Setup.exe}
command -v makensis >/dev/null || { echo "package: makensis is missing: run 'bash tools/deps.sh' (Debian package nsis)" >&2; exit 1; }

[[ -n "$version" ]] || version=$(sed -n 's/.*k_update_version\[\] = "\([0-9]*\.[0-9]*\.[0-9]*\)".*/\1/p' "$root/receiver/support/update_feed.h")
[[ -n "$version" ]] || { echo "package: the receiver's version could not be read from receiver/support/update_feed.h" >&2; exit 1; }

# The built file of that name, wherever the build put it (never the build's own scratch folders).
built() { find "$tree" -name "$1" -xtype f -not -path '*/CMakeFiles/*' -not -path '*/_CPack*' -print -quit; }

strip=x86_64-w64-mingw32-strip
command -v "$strip" >/dev/null || { echo "package: $strip is missing: run 'bash tools/deps.sh' (mingw-w64)" >&2; exit 1; }

stage=$(mktemp -d "${TMPDIR:-/tmp}/kv-package.XXXXXX")
trap 'rm -rf "$stage"' EXIT

# file name | define | what it is
deliverables=(
  "Korvanel.exe|HAVE_KORVANEL|the receiver program"
  "kv_receiver.exe|HAVE_KV_RECEIVER|the receiver that the OBS plug-in starts"
  "korvanel-receiver.dll|HAVE_RECEIVER_PLUGIN|the OBS plug-in korvanel-receiver"
  "korvanel-projector.dll|HAVE_PROJECTOR_PLUGIN|the OBS plug-in korvanel-projector"
  "KorvanelCam.dll|HAVE_CAM_MF|the Media Foundation camera"
  "KorvanelCamDS.dll|HAVE_CAM_DS|the DirectShow camera"
  "KorvanelCameraBroker.exe|HAVE_BROKER|the camera broker service"
  "kv-vcam.exe|HAVE_VCAM|the camera tool"
)
payload=$stage/payload.nsh
{
  echo "!define VERSION \"$version\""
  echo "!define OUT_FILE \"$out\""
} >"$payload"
missing=()
for d in "${deliverables[@]}"; do
  IFS='|' read -r file define what <<<"$d"
  found=$(built "$file")
  if [[ -z "$found" ]]; then
    missing+=("$file ($what)")
    continue
  fi
  cp "$found" "$stage/$file"
  # The build keeps its debug information; users get the programs without it.
  "$strip" --strip-debug "$stage/$file"
  echo "!define $define" >>"$payload"
  echo "package: $file from ${found#"$tree"/}"
done
if [[ ! -f "$stage/Korvanel.exe" ]]; then
  echo "package: the build at $tree has no Korvanel.exe, so there is nothing to install: run 'bash tools/build.sh windows'" >&2
  exit 1
fi
if ((${#missing[@]})); then
  echo "package: this build does not have these, so Korvanel-Setup.exe leaves them out:"
  printf '  - %s\n' "${missing[@]}"
  if ((complete)); then
    echo "package: --complete was asked for: no installer made" >&2
    exit 1
  fi
fi
# The panel's pages as the receiver serves them: from the build, else from the sources.
pages=$(dirname "$(built Korvanel.exe)")/ui-kv
[[ -d "$pages" ]] || pages=$root/receiver/panel/ui-kv
cp -r "$pages" "$stage/ui-kv"

signing=0
if [[ -n "${KV_SIGN_CERT:-}" || -n "${KV_SIGN_KEY:-}" ]]; then
  [[ -f "${KV_SIGN_CERT:-}" ]] || { echo "package: KV_SIGN_CERT must name the signing certificate's PEM file" >&2; exit 1; }
  [[ -f "${KV_SIGN_KEY:-}" ]] || { echo "package: KV_SIGN_KEY must name the signing key's PEM file" >&2; exit 1; }
  if [[ -n "${KV_SIGN_PASS_FILE:-}" && ! -f "$KV_SIGN_PASS_FILE" ]]; then
    echo "package: KV_SIGN_PASS_FILE names no file" >&2
    exit 1
  fi
  if [[ -n "${KV_SIGN_TSA_CERT:-}${KV_SIGN_TSA_KEY:-}" ]]; then
    [[ -f "${KV_SIGN_TSA_CERT:-}" && -f "${KV_SIGN_TSA_KEY:-}" ]] ||
      { echo "package: KV_SIGN_TSA_CERT and KV_SIGN_TSA_KEY must both name PEM files" >&2; exit 1; }
    [[ -z "${KV_SIGN_TIMESTAMP_URL:-}" ]] ||
      { echo "package: give either KV_SIGN_TIMESTAMP_URL or KV_SIGN_TSA_CERT and KV_SIGN_TSA_KEY, not both" >&2; exit 1; }
  fi
  command -v osslsigncode >/dev/null || { echo "package: osslsigncode is missing: run 'bash tools/deps.sh'" >&2; exit 1; }
  signing=1
fi
# One file signed in place; also run by makensis for the uninstaller it writes.
signer=$stage/sign-one.sh
cat >"$signer" <<'EOF'
#!/usr/bin/env bash
set -euo pipefail
file=$1
args=(sign -h sha256 -n "Korvanel" -certs "$KV_SIGN_CERT" -key "$KV_SIGN_KEY")
[[ -z "${KV_SIGN_PASS_FILE:-}" ]] || args+=(-readpass "$KV_SIGN_PASS_FILE")
[[ -z "${KV_SIGN_TIMESTAMP_URL:-}" ]] || args+=(-ts "$KV_SIGN_TIMESTAMP_URL")
[[ -z "${KV_SIGN_TSA_CERT:-}" ]] || args+=(-TSA-certs "$KV_SIGN_TSA_CERT" -TSA-key "$KV_SIGN_TSA_KEY")
rm -f "$file.signed"
if ! osslsigncode "${args[@]}" -in "$file" -out "$file.signed" >"$file.sign-log" 2>&1; then
  echo "package: signing $(basename "$file") failed:" >&2
  cat "$file.sign-log" >&2
  rm -f "$file.signed" "$file.sign-log"
  exit 1
fi
rm -f "$file.sign-log"
mv "$file.signed" "$file"
EOF
if ((signing)); then
  for f in "$stage"/*.exe "$stage"/*.dll; do
    [[ -f "$f" ]] || continue
    bash "$signer" "$f"
  done
  echo "!define SIGN_SCRIPT \"$signer\"" >>"$payload"
fi

mkdir -p "$(dirname "$out")"
rm -f "$out"
if ! makensis -V2 "-DSTAGE=$stage" -INPUTCHARSET UTF8 "$root/tools/windows-installer.nsi" >"$stage/makensis.log" 2>&1; then
  echo "package: makensis failed:" >&2
  cat "$stage/makensis.log" >&2
  exit 1
fi
if ((signing)); then
  bash "$signer" "$out"
  echo "package: made $out (Korvanel $version), signed with $(basename "$KV_SIGN_CERT")"
  if [[ -z "${KV_SIGN_TIMESTAMP_URL:-}${KV_SIGN_TSA_CERT:-}" ]]; then
    echo "package: the signatures have no time stamp (KV_SIGN_TIMESTAMP_URL is not set): fine for a test," \
      "but the receiver's updater refuses such an installer"
  fi
else
  echo "package: made $out (Korvanel $version), UNSIGNED: set KV_SIGN_CERT and KV_SIGN_KEY to sign it;" \
    "Windows warns about an unsigned installer and the receiver's updater refuses one"
fi
