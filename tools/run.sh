#!/usr/bin/env bash
# Builds the receiver and starts it with the defaults; arguments are passed on to it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/deps.sh"
bash "$root/tools/build.sh" release
if [[ -x "$root/build/release/receiver/app/Korvanel" ]]; then
  exec "$root/build/release/receiver/app/Korvanel" "$@"
fi
echo "Built the libraries and tests in build/release. The receiver program Korvanel is not built yet;"
echo "once it is, this command starts it with the defaults (name DoreZO, control port 47821, media port 9010)."
