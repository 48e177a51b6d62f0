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
  "link's nft listing case: nft is Linux's firewall lister, run as a program of its own"
  "app's home network end-to-end tests: they show Linux's way to a trusted home network, the user's mark in the panel; on Windows the category is the Network List Manager's alone (the marks are not asked), and Wine 8's is a stub: measured, Korvanel.exe under a wineserver started inside the home namespace of such a LAN finds the Ethernet adapter with its private address and router and still says the home network could not be verified as Private (windows_answers_test shows the decision on what Windows answers)"
  "app's Remote end-to-end tests: the receiver with its Remote switch is a Linux test helper (kv_remote_receiver), and it must sit in the namespace that holds the Tailscale address; under Wine a program's sockets are its wineserver's, so that would be a wineserver of its own, and the test's feed block, named objects and data folder would then be another prefix's"
  "app's network mark command test: it runs the program in a home LAN of Linux network namespaces, and Wine 8 reads a program's adapters in its device service (nsiproxy in winedevice.exe), which stays in the run's namespace; on Windows the command points to Windows' own network settings instead (link's network marks test)"
  )
set(kv_windows_out_other
  "plugin's own test programs: they drive Linux's libobs under Xvfb (tests/windows drives korvanel-receiver.dll in the test kit's OBS host)"
  "fuzz: libFuzzer targets run in the Linux build only")
foreach(why IN LISTS kv_windows_out_receiver kv_windows_out_other)
  message(STATUS "Windows build leaves out ${why}")
endforeach()
