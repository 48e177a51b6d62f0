# The Windows build (cross-compiled with mingw-w64, see cmake/toolchain-mingw64.cmake).
#
# Windows 10 is the oldest system the programs run on; wide-character APIs throughout.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NTDDI_VERSION=0x0A000000 UNICODE _UNICODE
  WIN32_LEAN_AND_MEAN NOMINMAX)
# The compiler's own runtime (libstdc++, libgcc, winpthreads) goes into each binary, so that a
# program or module needs no DLL beside it but the system's and FFmpeg's.
add_link_options(-static)
# Benchmarks need Google Benchmark, which the Windows dependencies do not include.
set(KV_BENCH OFF)

# What the Windows build holds so far. Each folder left out says why; it joins as the Windows side of
# the seam it needs is written.
set(KV_WINDOWS_RECEIVER_DIRS core bridge timing link capture edit obsimport)
set(kv_windows_out_receiver
  "obsimport's tests of import paths and caches, bundles, journals, OBS's folder and names, and collection rewrites: they take Linux's paths, links, named pipes and helper programs for granted"
  "link's network zones test: its home network is a Linux network namespace with its own D-Bus (kvtest::HomeLan has no Windows form)"
  "link's edit grants test: one case forks a child that gives up root and POSIX folder modes, and its symbolic-link case fails under Wine"
  "link's tests of the control session, pairing (exchange, store, paired PCs), destinations, firewall rules, network files and marks, connections and the receiver's ok state: they fail under Wine, causes not yet looked into"
  "edit's end-to-end relay test: it starts Korvanel and the plug-in stand-in, which the Windows build does not make yet"
  "capture's tests that load FFmpeg (capture, recorder, recovery, tracks, OBS recording, the capture API, FFmpeg loading): the test program does not find the Windows prefix's FFmpeg DLLs yet"
  "capture's tests that feed real streams (media loop, decoder set-up, picture and sound paths): they need the Linux test helpers around ffmpeg (decode runs, the live receiver, UDP probes, free ports)"
  "app, panel, output, checks: not tried in the Windows build yet (capture below them builds there now)"
  "support: needs PCRE2 built for Windows")
set(kv_windows_out_other
  "camera/tool (kv-vcam): it plays sound through the receiver's output, not in the Windows build yet"
  "plugin (but the part of its core the projector module uses): the receiver module needs the receiver's app, panel and output libraries in the Windows build"
  "fuzz: libFuzzer targets run in the Linux build only")
foreach(why IN LISTS kv_windows_out_receiver kv_windows_out_other)
  message(STATUS "Windows build leaves out ${why}")
endforeach()
