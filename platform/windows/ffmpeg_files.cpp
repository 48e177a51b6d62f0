#include "platform/ffmpeg_files.h"

namespace kvos {

// FFmpeg's Windows build puts the ABI version into the DLL's name ("avutil-59.dll").
std::string ffmpeg_library_file(const std::string& name, int major) { return name + "-" + std::to_string(major) + ".dll"; }

// OBS Studio's FFmpeg folder holds libsrt under this name.
std::vector<std::string> srt_library_files() { return {"srt.dll"}; }

const char* ffmpeg_hw_decode_device() { return "d3d11va"; }

}  // namespace kvos
