/*
 * Joins OBS's program subfolder to its install folder, with a default for none.
 */
#include "platform/ffmpeg_files.h"

namespace kvos {

std::string obs_ffmpeg_dir_for(const std::string& registered) {
  if (registered.empty()) return "C:\\Program Files\\obs-studio\\bin\\64bit\\";
  return registered + "\\bin\\64bit\\";
}

}  // namespace kvos
