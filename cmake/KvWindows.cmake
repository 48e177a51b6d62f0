# The Windows build (cross-compiled with mingw-w64, see cmake/toolchain-mingw64.cmake).
#
# Windows 10 is the oldest system the programs run on; wide-character APIs throughout.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NTDDI_VERSION=0x0A000000 UNICODE _UNICODE
  WIN32_LEAN_AND_MEAN NOMINMAX)
# The compiler's own runtime (libstdc++, libgcc, winpthreads) goes into each binary, so that a
# program or module needs no DLL beside it but the system's and FFmpeg's.
add_link_options(-static)
# zlib too (for PNG): mingw-w64's import library would make every program need zlib1.dll beside it.
set(ZLIB_USE_STATIC_LIBS ON)
# A tree configured before that choice found the import library: look again.
if(ZLIB_LIBRARY_RELEASE MATCHES "\\.dll\\.a$")
  unset(ZLIB_LIBRARY_RELEASE CACHE)
endif()
# Benchmarks need Google Benchmark, which the Windows dependencies do not include.
set(KV_BENCH OFF)

# What the Windows build holds so far. Each folder left out says why; it joins as the Windows side of
# the seam it needs is written.
set(KV_WINDOWS_RECEIVER_DIRS core bridge timing link capture support app panel output edit checks obsimport)
# The camera ring and source that the receiver's camera output links.
set(KV_WINDOWS_CAMERA_DIRS ring com mf)
set(kv_windows_out_receiver
  "obsimport's tests of import paths and caches, bundles, journals, OBS's folder and names, and collection rewrites: they take Linux's paths, links, named pipes and helper programs for granted"
  "link's network zones test: its home network is a Linux network namespace with its own D-Bus (kvtest::HomeLan has no Windows form)"
  "link's edit grants case of a folder without write permission: a child that gives up root and POSIX folder modes"
  "link's nft listing case: nft is Linux's firewall lister, run as a program of its own"
  "app's end-to-end tests of hostile peers, Remote and home networks: they put the receiver in Linux network namespaces (kvtest::HomeLan, ip netns)"
  "app's reconnect test: it stops and continues its sender and receiver with POSIX signals"
  "app's recording, preview and feed delay end-to-end tests: not tried under Wine yet (the feed delay measurement, kv_feed_latency, is a Linux test helper)"
  "app's set-up and local import tests: they answer the file picker through the Linux picker's answer file (KV_ZENITY_ANSWER); Windows' picker is the system's own dialog"
  "panel's network choice and home mark end-to-end tests: they find the restarted receiver by its command line in /proc (kvtest successors has no Windows form)"
  "panel's program test: it starts the panel's window under an X server and reads /proc"
  "support's end-to-end tests: not tried under Wine yet"
  "app's start-up tests: they point the data folder with XDG variables and join standard error through /bin/sh (tests/windows' Korvanel.exe test starts the Windows program instead)"
  "app's restart supervision test: it redirects the standard streams with a Linux test helper"
  "two cases of support's crash test: a dump made to hang on a FIFO, which Windows has no form of, and Linux's Korvanel crashed by a signal (tests/windows' road test crashes Korvanel.exe)"
  )
set(kv_windows_out_other
  "plugin's own test programs: they drive Linux's libobs under Xvfb (tests/windows drives korvanel-receiver.dll in the test kit's OBS host)"
  "fuzz: libFuzzer targets run in the Linux build only")
foreach(why IN LISTS kv_windows_out_receiver kv_windows_out_other)
  message(STATUS "Windows build leaves out ${why}")
endforeach()
