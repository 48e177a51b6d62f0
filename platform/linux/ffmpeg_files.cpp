#include "platform/ffmpeg_files.h"

namespace kvos {

std::string ffmpeg_library_file(const std::string& name, int major) {
  return "lib" + name + ".so." + std::to_string(major);
}

// Debian builds FFmpeg against the GnuTLS flavour; the OpenSSL one has the plain soname.
std::vector<std::string> srt_library_files() { return {"libsrt-gnutls.so.1.5", "libsrt.so.1.5"}; }

// The picture goes to OBS in system memory; no hardware decoder is tried here.
const char* ffmpeg_hw_decode_device() { return ""; }

// The plug-in links the system's FFmpeg: there is no folder of OBS's to load it from.
std::string obs_ffmpeg_dir() { return {}; }

}  // namespace kvos
