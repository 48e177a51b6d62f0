# Cross-builds the Windows binaries with Debian's mingw-w64 (the posix thread model, for std::thread).
# KV_WINDOWS_DEPS names the prefix that tools/windows-deps.sh filled with the third-party libraries.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(kv_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${kv_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${kv_host}-g++-posix)
set(CMAKE_RC_COMPILER ${kv_host}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${kv_host})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KV_WINDOWS_DEPS)
if(KV_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${KV_WINDOWS_DEPS})
endif()
# pkg-config answers from the Windows prefix alone: the machine's own .pc files describe Linux
# libraries, whose headers and flags a Windows binary must not be built with.
if(KV_WINDOWS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} "${KV_WINDOWS_DEPS}/lib/pkgconfig")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "")
endif()
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Test programs run under Wine, each in a prefix the run made for itself.
get_filename_component(kv_tools_dir "${CMAKE_CURRENT_LIST_DIR}/../tools" ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${kv_tools_dir}/wine-run.sh")
