// OBS's FFmpeg folder from what OBS's installer registered, with the registered values fed in. The
// rule is Windows' (OBS's install folder and its 64-bit program folder), checked on every host.
#include "platform/ffmpeg_files.h"

#include <gtest/gtest.h>

namespace kvos {
namespace {

TEST(ObsFfmpegDir, TheRegisteredInstallFolderOrTheDefaultOne) {
  const struct {
    const char* registered;
    const char* folder;
  } cases[] = {
      {"", "C:\\Program Files\\obs-studio\\bin\\64bit\\"},  // nothing registered, or empty text
      {"C:\\Program Files\\obs-studio", "C:\\Program Files\\obs-studio\\bin\\64bit\\"},
      {"D:\\Streaming\\OBS", "D:\\Streaming\\OBS\\bin\\64bit\\"},
      {"E:\\\xC3\x89missions", "E:\\\xC3\x89missions\\bin\\64bit\\"},  // a folder name in UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(obs_ffmpeg_dir_for(c.registered), c.folder) << c.registered;
}

}  // namespace
}  // namespace kvos
