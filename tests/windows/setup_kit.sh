# What the installer tests share (sourced): the build's deliverables staged for packaging, test
# certificates, Windows programs run with their full exit code, registry reads and bounded waits.
# The sourcing script sets `work` (its temporary folder) and `prefix` (its Wine prefix) first.

kit_names=(Korvanel.exe kv_receiver.exe korvanel-receiver.dll korvanel-projector.dll KorvanelCam.dll KorvanelCamDS.dll
  KorvanelCameraBroker.exe kv-vcam.exe)

# The deliverables the build TREE has, linked into DEST; `have[name]` is set for each. The cameras'
# libraries get stand-ins (a DLL of FFMPEG) when the build has none, so that their registration is
# exercised (the installer only records them; nothing here loads them).
kit_stage_build() {
  local tree=$1 ffmpeg=$2 dest=$3 n found
  declare -gA have=()
  mkdir -p "$dest"
  for n in "${kit_names[@]}"; do
    found=$(find "$tree" -name "$n" -type f -not -path '*/CMakeFiles/*' -print -quit)
    if [[ -n "$found" ]]; then
      ln -s "$found" "$dest/$n"
      have[$n]=1
    fi
  done
  for n in KorvanelCam.dll KorvanelCamDS.dll; do
    if [[ -z "${have[$n]:-}" ]]; then
      cp "$ffmpeg/avutil-59.dll" "$dest/$n"
      have[$n]=1
    fi
  done
}

# A test root: DIR/NAME.pem and DIR/NAME.key.
kit_make_root() {
  local dir=$1 name=$2
  mkdir -p "$dir"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/$name.key" -out "$dir/$name.pem" -days 2 \
    -subj "/CN=Korvanel Test Root $name/O=Korvanel Test" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

# A certificate under a root: DIR/NAME.pem (with the root after it) and DIR/NAME.key; USE is
# codeSigning or timeStamping.
kit_make_cert() {
  local dir=$1 root=$2 name=$3 org=$4 use=$5 critical=""
  [[ "$use" != timeStamping ]] || critical="critical,"
  openssl req -newkey rsa:2048 -nodes -keyout "$dir/$name.key" -out "$dir/$name.csr" -subj "/CN=$org/O=$org" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=%s%s\n' "$critical" "$use" \
    >"$dir/$name.ext"
  openssl x509 -req -in "$dir/$name.csr" -CA "$dir/$root.pem" -CAkey "$dir/$root.key" -CAcreateserial \
    -out "$dir/$name.leaf.pem" -days 2 -extfile "$dir/$name.ext" 2>/dev/null
  cat "$dir/$name.leaf.pem" "$dir/$root.pem" >"$dir/$name.pem"
}

# A Linux path as Windows programs in the prefix name it (drive Z: is the Linux root).
kit_win_path() { printf 'Z:%s' "${1//\//\\}"; }

# Runs a Windows program through cmd and prints its exit code in full (a Linux exit status keeps
# only its low byte). Through a file, not a pipe: a program it starts (OBS started again) may keep
# the output open long after it ended.
kit_win_run() {
  [[ -f "$work/run.bat" ]] || printf '@%%*\r\n@echo exit=%%ERRORLEVEL%%\r\n' >"$work/run.bat"
  local out
  out=$(mktemp "$work/run.XXXXXX")
  # cmd passes the batch file's last exit code on, which is not the test's failure.
  wine cmd /c "$(kit_win_path "$work/run.bat")" "$@" >"$out" 2>/dev/null || true
  tr -d '\r' <"$out" | sed -n 's/^exit=//p'
  rm -f "$out"
}

reg_value() { wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"; }
reg_default() { wine reg query "$1" /ve 2>/dev/null | tr -d '\r' | sed -n 's/^ *(Default) *REG_SZ *//p'; }
has_key() { wine reg query "$1" >/dev/null 2>&1; }

# Waits up to a generous deadline (DEADLINE seconds, 60 unless set) for a command to hold.
wait_for() {
  local deadline=$((SECONDS + ${DEADLINE:-60}))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

# The prefix's LocalAppData as a Linux path (the user folder is named as Wine chose).
kit_local_app_data() {
  realpath "$(winepath -u "$(wine cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')" 2>/dev/null)"
}

# N free loopback ports (3 unless given).
kit_free_ports() {
  python3 -c 'import socket
s=[socket.socket() for _ in range(int(__import__("sys").argv[1]))]
[x.bind(("127.0.0.1",0)) for x in s]
print(*[x.getsockname()[1] for x in s])' "${1:-3}"
}
