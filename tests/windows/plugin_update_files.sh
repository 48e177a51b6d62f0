#!/usr/bin/env bash
# The installers the plug-in's update tests hand over, signed as a release and as what must be
# refused: made afresh for each run (the test certificates live two days).
#   tests/windows/plugin_update_files.sh OUT NEW.exe OLD.exe PRODUCT_OLD.exe
# NEW carries a newer version than this PC's, OLD this PC's own, PRODUCT_OLD a newer file version
# with this PC's product version. In OUT: the signed files (*.exe, each with NAME.sha256 beside it),
# root.sha1 (the publisher's root thumbprint), trusted.pem (the roots this PC is given to trust).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$1 new=$2 old=$3 product_old=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/kv-plugin-update.XXXXXX")
trap 'rm -rf "$work"' EXIT
# shellcheck source=tests/windows/setup_kit.sh
source "$root/tests/windows/setup_kit.sh"
rm -rf "$out"
mkdir -p "$out"

pki=$work/pki
kit_make_root "$pki" root
kit_make_cert "$pki" root signer Korvanel codeSigning
kit_make_cert "$pki" root stranger "Someone Else" codeSigning
kit_make_root "$pki" other
kit_make_cert "$pki" other imposter Korvanel codeSigning
# A root that this PC is never told to trust.
kit_make_root "$pki" lone
kit_make_cert "$pki" lone loner Korvanel codeSigning

sign() {  # IN OUT SIGNER
  osslsigncode sign -h sha256 -n "Korvanel" -certs "$pki/$3.pem" -key "$pki/$3.key" -in "$1" -out "$2" \
    >"$work/sign.log" 2>&1 || { cat "$work/sign.log" >&2; exit 1; }
}
sign "$new" "$out/good.exe" signer
sign "$new" "$out/stranger.exe" stranger
sign "$new" "$out/imposter.exe" imposter
sign "$new" "$out/lone.exe" loner
sign "$old" "$out/old.exe" signer
sign "$product_old" "$out/product-old.exe" signer
cp "$new" "$out/unsigned.exe"
# Changed after signing: one byte of the code the signature covers.
cp "$out/good.exe" "$out/changed.exe"
at=$(( $(stat -c %s "$out/changed.exe") / 4 ))
byte=$(od -An -tu1 -j "$at" -N1 "$out/changed.exe" | tr -d ' ')
printf "\\x$(printf %02x $(( (byte + 1) % 256 )))" | dd of="$out/changed.exe" bs=1 seek="$at" conv=notrunc status=none

for f in "$out"/*.exe; do sha256sum "$f" | cut -d' ' -f1 >"${f%.exe}.sha256"; done
openssl x509 -in "$pki/root.pem" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g' >"$out/root.sha1"
openssl x509 -in "$pki/lone.pem" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g' >"$out/lone.sha1"
cat "$pki/root.pem" "$pki/other.pem" >"$out/trusted.pem"
echo "plugin update files: $(ls "$out" | tr '\n' ' ')"
