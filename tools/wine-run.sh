#!/usr/bin/env bash
# Runs Windows test programs under Wine.
#   tools/wine-run.sh --start DIR   makes a Wine prefix in DIR (Windows 10) and starts its wineserver,
#                                   which stays up until --stop, so each program starts in a fraction
#                                   of a second
#   tools/wine-run.sh --stop DIR    ends that wineserver and removes DIR
#   tools/wine-run.sh --template DIR  makes a prefix in DIR with no server left running, for the
#                                   prefixes of a run to be copied from (KV_WINE_TEMPLATE names it):
#                                   a copy starts in about a second where booting one takes ten
#   tools/wine-run.sh PROGRAM ARGS  runs PROGRAM in the prefix KV_WINE_PREFIX names (a run's shared
#                                   prefix); without it, in a prefix made for this program alone
# The program's exit code is this script's.
set -euo pipefail
# Wine puts a few things at fixed addresses in every process (its shared user data among them); with
# the address layout randomised, now and then something else is already there and the program ends
# with exit code 1 before its first line ("failed to map the shared user data"). Every Wine program
# of a run, and every program it starts, starts with the layout fixed.
if [[ -z "${KV_WINE_FIXED_LAYOUT:-}" ]]; then
  export KV_WINE_FIXED_LAYOUT=1
  exec setarch "$(uname -m)" -R bash "$0" "$@"
fi
# KV_WINEDEBUG turns Wine's own messages back on for a run that is being looked into.
export WINEDEBUG=${KV_WINEDEBUG:--all} WINEARCH=win64
# No Mono or Gecko install prompts: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY

# A booted prefix whose server has ended, so that its registry is all on disk.
boot_prefix() {
  local dir=$1
  mkdir -p "$dir"
  WINEPREFIX=$dir wineboot -i >/dev/null 2>&1
  WINEPREFIX=$dir wine reg add 'HKCU\Software\Wine' /v Version /t REG_SZ /d win10 /f >/dev/null 2>&1
  # No X display here: Wine's null display driver still makes windows, message boxes and dialogs
  # (never shown), so that tests can find them and press their buttons. Set before the server starts.
  WINEPREFIX=$dir wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /t REG_SZ /d null /f >/dev/null 2>&1
  WINEPREFIX=$dir wineserver -w
}

# The files of Wine's own modules and locale tables: a program may load them but never writes them.
modules='.*\.\(dll\|exe\|sys\|drv\|ocx\|cpl\|acm\|tlb\|ds\|ax\|com\|msstyles\|nls\)'

# A prefix as a copy of a template. The modules (nearly all of its 700 MB) are linked rather than
# copied; every other file (the registry, ini files, the user's folders) is the copy's own, so
# that nothing one test writes reaches the template or another copy. Debian's Wine keeps the name
# of the folder that holds the server's socket in the prefix's file "wineserver": it is left
# out, so that the copy's server gets a folder, and a socket, of its own.
copy_prefix() {
  local from=$1 dir=$2
  mkdir -p "$dir"
  (cd "$from" && find . -mindepth 1 -type d -printf '%P\0') | (cd "$dir" && xargs -0 -r mkdir -p)
  (cd "$from" && find . -type f -iregex "$modules" -printf '%P\0' | xargs -0 -r cp -l --parents -t "$dir")
  (cd "$from" && find . ! -type d ! -path ./wineserver ! \( -type f -iregex "$modules" \) -printf '%P\0' |
    xargs -0 -r cp -a --parents -t "$dir")
}

make_prefix() {
  local dir=$1
  if [[ -n "${KV_WINE_TEMPLATE:-}" && -f "${KV_WINE_TEMPLATE}/system.reg" ]]; then
    copy_prefix "$KV_WINE_TEMPLATE" "$dir"
  else
    boot_prefix "$dir"
  fi
  WINEPREFIX=$dir wineserver -p
  # Wine's system processes (services, device manager, RPC) start with the first program and stay
  # with the persistent server: started here, before any test, so that no test program races their
  # start-up, and with their output going nowhere.
  WINEPREFIX=$dir wine cmd /c exit </dev/null >/dev/null 2>&1
}

# The folder Debian's Wine made for the prefix's server socket (in TMPDIR, named in the prefix's
# file "wineserver"), once that server has ended: else every prefix leaves one behind.
remove_server_folder() {
  local name
  name=$(cat "$1/wineserver" 2>/dev/null) || return 0
  [[ "$name" =~ ^wine-[A-Za-z0-9]{6}$ ]] || return 0
  rm -rf "${TMPDIR:-/tmp}/$name"
  rm -f "$1/wineserver"
}

# Frames of a program's own modules in a Wine backtrace ("in name (+0x1234)") with the function
# and line that the module's debug information gives them, when the cross tools are at hand.
name_frames() {
  local dir=$1 line name off file base
  while IFS= read -r line; do
    printf '%s\n' "$line"
    [[ "$line" =~ \ in\ ([A-Za-z0-9_.-]+)\ \(\+0x([0-9a-f]+)\) ]] || continue
    name=${BASH_REMATCH[1]} off=${BASH_REMATCH[2]}
    for file in "$dir/$name.exe" "$dir/$name.dll" "$dir/$name"; do
      [[ -f "$file" ]] || continue
      base=$(x86_64-w64-mingw32-objdump -p "$file" 2>/dev/null | awk '$1 == "ImageBase" {print $2; exit}')
      [[ -n "$base" ]] || break
      x86_64-w64-mingw32-addr2line -f -C -i -e "$file" "$(printf '0x%x' $((16#$base + 16#$off)))" 2>/dev/null |
        paste -d' ' - - | head -4 | sed 's/^/        /'
      break
    done
  done
}

# A program still running long after any test should have ended is reported while it hangs, before
# the test's time-out ends it and its output with it: what it printed so far, the state of each of
# its threads, and the Windows stacks of the processes of its name.
report_hang() {
  local pid=$1 program=$2 out=$3 t exe
  exe=$(basename "$program")
  {
    echo "wine-run: '$program' is still running after ${KV_WINE_HANG_REPORT_S:-240} s; what it printed so far, its threads and its stacks follow"
    cat "$out"
    for t in /proc/"$pid"/task/*; do
      [[ -d "$t" ]] && echo "wine-run: thread ${t##*/}: $(cat "$t/wchan" 2>/dev/null) $(cut -d' ' -f1-3 "$t/syscall" 2>/dev/null)"
    done
    WINEDEBUG=-all timeout 120 winedbg --command "bt all" </dev/null 2>&1 |
      awk -v exe="$exe" 'BEGIN {IGNORECASE = 1}
        /^Backtracing for thread/ {show = index(tolower($0), tolower(exe)) > 0}
        show' | name_frames "$(dirname "$program")" || true
    echo "wine-run: end of the report on '$program'; it is left running"
  } >&2
}

case "${1:-}" in
  --start)
    [[ -n "${2:-}" ]] || { echo "usage: tools/wine-run.sh --start DIR" >&2; exit 2; }
    make_prefix "$2"
    ;;
  --stop)
    [[ -n "${2:-}" ]] || { echo "usage: tools/wine-run.sh --stop DIR" >&2; exit 2; }
    if [[ -d "$2" ]]; then
      WINEPREFIX=$2 wineserver -k 2>/dev/null || true
      WINEPREFIX=$2 wineserver -w 2>/dev/null || true
      remove_server_folder "$2"
      rm -rf "$2"
    fi
    ;;
  --template)
    [[ -n "${2:-}" ]] || { echo "usage: tools/wine-run.sh --template DIR" >&2; exit 2; }
    boot_prefix "$2"
    remove_server_folder "$2"
    ;;
  "")
    echo "usage: tools/wine-run.sh PROGRAM [ARGS...] | --start DIR | --stop DIR" >&2
    exit 2
    ;;
  *)
    out=$(mktemp "${TMPDIR:-/tmp}/kv-wine-out.XXXXXX")
    own=""
    trap 'rm -f "$out" "$out.err"; [[ -z "$own" ]] || bash "$0" --stop "$own"' EXIT
    if [[ -n "${KV_WINE_PREFIX:-}" && -d "${KV_WINE_PREFIX}" ]]; then
      export WINEPREFIX=$KV_WINE_PREFIX
    else
      own=$(mktemp -d "${TMPDIR:-/tmp}/kv-wine.XXXXXX")
      make_prefix "$own"
      export WINEPREFIX=$own
    fi
    # Wine starts its system processes (services, device manager) from the first program that needs
    # them, and they inherit that program's output. Written to files and shown afterwards, so that
    # they never hold the caller's pipe open after the program has ended.
    rc=0
    wine "$@" <&0 >"$out" 2>"$out.err" &
    pid=$!
    sleep "${KV_WINE_HANG_REPORT_S:-240}" &
    timer=$!
    ended=""
    wait -n -p ended "$pid" "$timer" || rc=$?
    if [[ "$ended" == "$timer" ]]; then
      rc=0
      report_hang "$pid" "$1" "$out"
      wait "$pid" || rc=$?
    else
      kill "$timer" 2>/dev/null || true
      wait "$timer" 2>/dev/null || true
    fi
    cat "$out"
    cat "$out.err" >&2
    # A program that never ran (Wine's loader or server refused it) prints nothing, and Wine's own
    # messages are off: say so, and run Wine's start once more with its errors shown, for the log.
    if ((rc != 0)) && [[ ! -s "$out" && ! -s "$out.err" ]]; then
      echo "wine-run: '$1' ended with exit code $rc and printed nothing; Wine's errors for a second start follow" >&2
      WINEDEBUG=err+all wine cmd /c exit </dev/null 2>&1 | head -40 >&2 || true
    fi
    exit "$rc"
    ;;
esac
