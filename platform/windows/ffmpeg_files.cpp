#include "platform/ffmpeg_files.h"

#include <windows.h>

#include "platform/windows/wide.h"

namespace kvos {

// FFmpeg's Windows build puts the ABI version into the DLL's name ("avutil-59.dll").
std::string ffmpeg_library_file(const std::string& name, int major) { return name + "-" + std::to_string(major) + ".dll"; }

// OBS Studio's FFmpeg folder holds libsrt under this name.
std::vector<std::string> srt_library_files() { return {"srt.dll"}; }

const char* ffmpeg_hw_decode_device() { return "d3d11va"; }

std::string obs_ffmpeg_dir() {
  // OBS's installer writes its install folder as the key's default value. A value that fails to
  // read (missing, not text, longer than the buffer) counts as none.
  wchar_t value[260] = {};  // 520 bytes
  DWORD bytes = sizeof value;
  std::string registered;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\OBS Studio", nullptr, RRF_RT_REG_SZ, nullptr, value, &bytes) ==
      ERROR_SUCCESS)
    registered = win::narrow(value);
  return obs_ffmpeg_dir_for(registered);
}

}  // namespace kvos
