#!/usr/bin/env bash
# Builds the receiver and starts it with the defaults and its web panel open (Chromium in app mode,
# else the desktop's browser); arguments, when given, are passed on to it instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/deps.sh"
bash "$root/tools/build.sh" release
if [[ -x "$root/build/release/receiver/app/Korvanel" ]]; then
  if [[ $# -eq 0 ]]; then set -- --ui --ui-window; fi
  exec "$root/build/release/receiver/app/Korvanel" "$@"
fi
echo "Built the libraries and tests in build/release. The receiver program Korvanel is not built yet;"
echo "once it is, this command starts it with the defaults (name DoreZO, control port 47821, media port 9010)."
