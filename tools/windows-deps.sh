#!/usr/bin/env bash
# Cross-builds the third-party libraries of the Windows build with mingw-w64 into a cache folder outside
# the checkout, with a stamp per library and version, so that a second run only checks the stamps.
#   tools/windows-deps.sh            builds what is missing and prints the prefix folder
# The sources are Debian source packages fetched by the ordinary apt client through an apt configuration
# of this script's own (its own sources list, state and cache under the cache folder): apt checks them
# against the archive's signed indexes, and the machine's apt configuration is never touched.
set -euo pipefail
cache=${KV_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvanel/windows-deps}
jobs=${KV_JOBS:-$(nproc)}
host=x86_64-w64-mingw32
mirror=${KV_DEBIAN_MIRROR:-http://deb.debian.org/debian}
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

# The versions (Debian source package versions; each names its suite's current one). The receiver
# loads FFmpeg by the file names of this release (avutil-59, avcodec-61, avformat-61), so its major
# version is fixed with the build. The others match the Linux build's libraries.
ffmpeg_version=7:7.1.5-0+deb13u1      # trixie
srt_version=1.5.4-1+deb13u1           # trixie
mbedtls_version=2.28.3-1              # bookworm: srt's crypto library
openssl_version=3.0.20-1~deb12u2      # bookworm
jpeg_version=1:2.1.5-2                # bookworm, libjpeg-turbo
png_version=1.6.39-2+deb12u5          # bookworm, libpng1.6
pcre2_version=10.42-1                 # bookworm: the redaction patterns
gtest_version=$(dpkg-query -W -f='${Version}' googletest 2>/dev/null || echo none)
# One prefix holds every library; each library's stamp names its version, its build recipe's
# revision (raised when its options below change) and the stamps of the libraries it is built on, so
# a change rebuilds that library and the ones above it only.
prefix=$cache/prefix-v1
stamps=$cache/stamps-v1
gtest_stamp=gtest-$gtest_version
mbedtls_stamp=mbedtls-$mbedtls_version
srt_stamp=srt-$srt_version-r2+$mbedtls_stamp
ffmpeg_stamp=ffmpeg-${ffmpeg_version#*:}-r5+$srt_stamp
openssl_stamp=openssl-$openssl_version
jpeg_stamp=jpeg-${jpeg_version#*:}
png_stamp=png-$png_version
pcre2_stamp=pcre2-$pcre2_version-r2
all_stamps=("$gtest_stamp" "$mbedtls_stamp" "$srt_stamp" "$ffmpeg_stamp" "$openssl_stamp" "$jpeg_stamp" "$png_stamp"
  "$pcre2_stamp")
# libobs's and obs-frontend-api's headers for the OBS modules (headers only: the modules link import
# libraries the build makes from the functions they use). Debian's libobs-dev leaves out the Windows
# headers, so they come from the same release's source package as the Linux build's libobs-dev.
obs_version=29.0.2+dfsg-1             # bookworm, obs-studio
obs_headers_stamp=obs-headers-$obs_version
all_stamps+=("$obs_headers_stamp")
# One builder at a time per cache: another checkout's run waits here, then finds its work done.
mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9
missing=0
for st in "${all_stamps[@]}"; do [[ -f $stamps/$st ]] || missing=1; done
if ((missing == 0)); then
  echo "$prefix"
  exit 0
fi

for tool in $host-gcc-posix $host-g++-posix $host-gcc-win32 nasm dpkg-source pkg-config cmake ninja; do
  if ! command -v "$tool" >/dev/null; then
    echo "windows-deps: '$tool' is missing; run 'bash tools/deps.sh' to install the build's packages" >&2
    exit 1
  fi
done
if [[ ! -f /usr/$host/include/zlib.h ]]; then
  echo "windows-deps: zlib for Windows is missing; run 'bash tools/deps.sh' (package libz-mingw-w64-dev)" >&2
  exit 1
fi
if [[ ! -d /usr/src/googletest ]]; then
  echo "windows-deps: /usr/src/googletest is missing; run 'bash tools/deps.sh' (package googletest)" >&2
  exit 1
fi

work=$cache/work
rm -rf "$work"
mkdir -p "$work" "$prefix" "$stamps"
log=$cache/build.log
: >"$log"
step() { echo "windows-deps: $*" >&2; }
run() {
  if ! "$@" >>"$log" 2>&1; then
    echo "windows-deps: failed: $*" >&2
    tail -n 30 "$log" >&2
    echo "windows-deps: the whole log is $log" >&2
    exit 1
  fi
}

# apt's own tree for source packages.
apt_root=$cache/apt
mkdir -p "$apt_root/etc" "$apt_root/state/lists/partial" "$apt_root/cache/archives/partial"
{
  echo "deb-src [signed-by=$keyring] $mirror trixie main"
  echo "deb-src [signed-by=$keyring] $mirror bookworm main"
} >"$apt_root/etc/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$apt_root/etc/sources.list" -o "Dir::Etc::SourceParts=$apt_root/etc/parts.d"
  -o "Dir::State=$apt_root/state" -o "Dir::Cache=$apt_root/cache" -o "Debug::NoLocking=1"
  -o "APT::Sandbox::User=root" -qq)
fetch() { # fetch <package> <version> <folder>: unpacks the source package into <folder>
  local pkg=$1 version=$2 dest=$3
  mkdir -p "$work/src-$pkg"
  if ! (cd "$work/src-$pkg" && apt-get "${apt_opts[@]}" source --download-only "$pkg=$version" >>"$log" 2>&1); then
    step "updating the source package lists"
    run apt-get "${apt_opts[@]}" update
    if ! (cd "$work/src-$pkg" && apt-get "${apt_opts[@]}" source --download-only "$pkg=$version" >>"$log" 2>&1); then
      echo "windows-deps: the source package $pkg $version is no longer on $mirror;" \
        "set its version in tools/windows-deps.sh to the one 'apt-cache showsrc $pkg' names for its suite" >&2
      exit 1
    fi
  fi
  # apt has checked every file against the archive's signed index; the .dsc's own signature would
  # need the Debian developers' keyring, which a build machine does not have.
  run dpkg-source --no-check -x "$work/src-$pkg"/*.dsc "$dest"
}

cross_cmake=(-G Ninja -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64
  -DCMAKE_C_COMPILER=$host-gcc-posix -DCMAKE_CXX_COMPILER=$host-g++-posix -DCMAKE_RC_COMPILER=$host-windres
  -DCMAKE_FIND_ROOT_PATH="$prefix;/usr/$host" -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER
  -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix")

need() { [[ ! -f $stamps/$1 ]]; }
done_with() { touch "$stamps/$1"; }

if need "$gtest_stamp"; then
step "GoogleTest $gtest_version"
run cmake -S /usr/src/googletest -B "$work/gtest" "${cross_cmake[@]}" -Dgtest_disable_pthreads=OFF
run cmake --build "$work/gtest" -j "$jobs"
run cmake --install "$work/gtest"
done_with "$gtest_stamp"
fi

if need "$mbedtls_stamp"; then
step "mbedtls $mbedtls_version"
fetch mbedtls "$mbedtls_version" "$work/mbedtls"
run cmake -S "$work/mbedtls" -B "$work/mbedtls-build" "${cross_cmake[@]}" -DENABLE_TESTING=OFF -DENABLE_PROGRAMS=OFF \
  -DUSE_SHARED_MBEDTLS_LIBRARY=OFF -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DMBEDTLS_FATAL_WARNINGS=OFF
run cmake --build "$work/mbedtls-build" -j "$jobs"
run cmake --install "$work/mbedtls-build"
done_with "$mbedtls_stamp"
fi

if need "$srt_stamp"; then
step "srt $srt_version"
fetch srt "$srt_version" "$work/srt"
# The receiver's FFmpeg folder holds libsrt as "srt.dll": no "lib" prefix on the DLL (its import library
# keeps the usual name, so -lsrt still finds it). CMake's platform module sets the prefix after the
# command line, so it is cleared in a file run right after srt's project().
echo 'set(CMAKE_SHARED_LIBRARY_PREFIX "")' >"$work/srt-no-prefix.cmake"
run cmake -S "$work/srt" -B "$work/srt-build" "${cross_cmake[@]}" -DENABLE_APPS=OFF -DENABLE_STATIC=OFF \
  -DENABLE_SHARED=ON -DUSE_ENCLIB=mbedtls -DENABLE_STDCXX_SYNC=ON -DENABLE_UNITTESTS=OFF \
  -DCMAKE_PROJECT_INCLUDE="$work/srt-no-prefix.cmake" -DMBEDTLS_PREFIX="$prefix" -DENABLE_ENCRYPTION=ON \
  -DCMAKE_SHARED_LINKER_FLAGS=-static
run cmake --build "$work/srt-build" -j "$jobs"
run cmake --install "$work/srt-build"
if [[ ! -f $prefix/bin/srt.dll ]]; then
  echo "windows-deps: srt built, but $prefix/bin/srt.dll is missing" >&2
  exit 1
fi
done_with "$srt_stamp"
fi

if need "$ffmpeg_stamp"; then
step "FFmpeg $ffmpeg_version"
fetch ffmpeg "$ffmpeg_version" "$work/ffmpeg"
mkdir -p "$work/ffmpeg-build"
# Only what the receiver, the plug-in and the recorder use: the feed's codecs and containers, SRT and
# files; the muxers of recordings and clips. Windows' own threads, and the compiler of the win32
# thread model (FFmpeg is C and needs no C++ threads), so that no compiler runtime DLL has to sit
# beside them (srt.dll carries its runtime inside for the same reason). A feed with MP3 or Opus sound
# is refused, so their parsers are there to name the stream but not their decoders. D3D11VA is the
# SRT source's GPU decoding on Windows; without it a machine with a GPU would always decode on the CPU.
(cd "$work/ffmpeg-build" && PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" run "$work/ffmpeg/configure" \
  --prefix="$prefix" --target-os=mingw32 --arch=x86_64 --cross-prefix=$host- --cc=$host-gcc-win32 \
  --cxx=$host-g++-win32 --pkg-config=pkg-config --pkg-config-flags=--static \
  --enable-shared --disable-static --disable-pthreads --enable-w32threads --disable-programs --disable-doc --disable-debug \
  --disable-everything --disable-autodetect --enable-network \
  --disable-swscale --disable-postproc --disable-avdevice --disable-avfilter --disable-swresample \
  --enable-libsrt \
  --enable-decoder=h264,hevc,aac,aac_latm,s302m,pcm_s16le,mjpeg,rawvideo \
  --enable-parser=h264,hevc,aac,aac_latm,opus,mjpeg,av1,vp9,mpegaudio \
  --enable-demuxer=mpegts,matroska,mov,s16le,rawvideo,mjpeg,h264,hevc,aac \
  --enable-muxer=matroska,mp4,mov,mpegts,null \
  --enable-bsf=aac_adtstoasc,h264_mp4toannexb,hevc_mp4toannexb,extract_extradata,vp9_superframe \
  --enable-protocol=libsrt,file,pipe \
  --enable-d3d11va --enable-hwaccel=h264_d3d11va,h264_d3d11va2,hevc_d3d11va,hevc_d3d11va2 \
  --extra-ldflags="-static-libgcc")
run make -C "$work/ffmpeg-build" -j "$jobs"
run make -C "$work/ffmpeg-build" install
for dll in avutil-59.dll avcodec-61.dll avformat-61.dll; do
  if [[ ! -f $prefix/bin/$dll ]]; then
    echo "windows-deps: FFmpeg built, but $prefix/bin/$dll is missing" >&2
    exit 1
  fi
done

done_with "$ffmpeg_stamp"
fi

if need "$openssl_stamp"; then
step "OpenSSL $openssl_version"
fetch openssl "$openssl_version" "$work/openssl"
# libcrypto alone, static: the programs link what they use of it.
(cd "$work/openssl" && run ./Configure mingw64 --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib \
  no-shared no-tests no-engine no-module no-legacy)
run make -C "$work/openssl" -j "$jobs" build_libs
run make -C "$work/openssl" install_dev
done_with "$openssl_stamp"
fi

if need "$jpeg_stamp"; then
step "libjpeg-turbo $jpeg_version"
fetch libjpeg-turbo "$jpeg_version" "$work/jpeg"
run cmake -S "$work/jpeg" -B "$work/jpeg-build" "${cross_cmake[@]}" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
  -DWITH_TURBOJPEG=OFF -DWITH_JAVA=OFF -DCMAKE_ASM_NASM_COMPILER=nasm
run cmake --build "$work/jpeg-build" -j "$jobs"
run cmake --install "$work/jpeg-build"
done_with "$jpeg_stamp"
fi

if need "$png_stamp"; then
step "libpng $png_version"
fetch libpng1.6 "$png_version" "$work/png"
run cmake -S "$work/png" -B "$work/png-build" "${cross_cmake[@]}" -DPNG_SHARED=OFF -DPNG_STATIC=ON \
  -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF -DPNG_TOOLS=OFF -DZLIB_USE_STATIC_LIBS=ON
run cmake --build "$work/png-build" -j "$jobs"
run cmake --install "$work/png-build"
done_with "$png_stamp"
fi

if need "$obs_headers_stamp"; then
step "libobs headers $obs_version"
fetch obs-studio "$obs_version" "$work/obs"
rm -rf "$prefix/include/obs"
mkdir -p "$prefix/include/obs"
(cd "$work/obs/libobs" && find . -name '*.h' -o -name '*.hpp' | while read -r h; do
  mkdir -p "$prefix/include/obs/$(dirname "$h")" && cp "$h" "$prefix/include/obs/$h"; done)
cp "$work/obs/UI/obs-frontend-api/obs-frontend-api.h" "$prefix/include/obs/"
# obsconfig.h is made by libobs's own build; a module only reads its version and the on/off words.
cat >"$prefix/include/obs/obsconfig.h" <<'CONFIG'
#pragma once
#ifndef ON
#define ON 1
#endif
#ifndef OFF
#define OFF 0
#endif
#define OBS_VERSION "29.0.2"
#define OBS_VERSION_CANONICAL "29.0.2"
#define OBS_DATA_PATH "../../data"
#define OBS_INSTALL_PREFIX ""
#define OBS_PLUGIN_DESTINATION "obs-plugins/64bit"
#define OBS_RELEASE_CANDIDATE_MAJOR 0
#define OBS_RELEASE_CANDIDATE_MINOR 0
#define OBS_RELEASE_CANDIDATE_PATCH 0
#define OBS_RELEASE_CANDIDATE_VER MAKE_SEMANTIC_VERSION(0, 0, 0)
#define OBS_RELEASE_CANDIDATE 0
#define OBS_BETA_MAJOR 0
#define OBS_BETA_MINOR 0
#define OBS_BETA_PATCH 0
#define OBS_BETA_VER MAKE_SEMANTIC_VERSION(0, 0, 0)
#define OBS_BETA 0
CONFIG
for h in obs-module.h util/threading-windows.h obs-frontend-api.h; do
  if [[ ! -f $prefix/include/obs/$h ]]; then
    echo "windows-deps: obs-studio unpacked, but its header $h is missing" >&2
    exit 1
  fi
done
done_with "$obs_headers_stamp"
fi

# PCRE2 is static (each program carries it; no DLL to keep beside it).
if need "$pcre2_stamp"; then
step "PCRE2 $pcre2_version"
fetch pcre2 "$pcre2_version" "$work/pcre2"
run cmake -S "$work/pcre2" -B "$work/pcre2-build" "${cross_cmake[@]}" -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON \
  -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_BUILD_PCRE2_16=OFF -DPCRE2_BUILD_PCRE2_32=OFF -DPCRE2_SUPPORT_JIT=ON \
  -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF -DPCRE2_SUPPORT_LIBBZ2=OFF -DPCRE2_SUPPORT_LIBZ=OFF \
  -DPCRE2_SUPPORT_LIBEDIT=OFF -DPCRE2_SUPPORT_LIBREADLINE=OFF
run cmake --build "$work/pcre2-build" -j "$jobs"
run cmake --install "$work/pcre2-build"
# Its pkg-config file does not say that the library is static; without PCRE2_STATIC the header
# declares every function as imported from a DLL.
run sed -i 's/^Cflags: .*/& -DPCRE2_STATIC/' "$prefix/lib/pkgconfig/libpcre2-8.pc"
grep -q -- '-DPCRE2_STATIC' "$prefix/lib/pkgconfig/libpcre2-8.pc"
done_with "$pcre2_stamp"
fi

rm -rf "$work"
echo "$prefix"
