// How the dongle finds OBS's FFmpeg: the libraries the process has loaded, else those of OBS's
// program folder. On Linux the plug-in's own FFmpeg is loaded (it links it); the Windows test
// program links none, so there the folder is asked and loaded from.
#include "plugin/dongle/dongle_ffmpeg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/dynamic_library.h"
#include "platform/ffmpeg_files.h"
#include "testing/temp_dir.h"

namespace kvdongle {
namespace {

bool ffmpeg_loaded() {
  return !kvos::DynamicLibrary::loaded_path(kvos::ffmpeg_library_file("avcodec", LIBAVCODEC_VERSION_MAJOR)).empty() &&
         !kvos::DynamicLibrary::loaded_path(kvos::ffmpeg_library_file("avutil", LIBAVUTIL_VERSION_MAJOR)).empty();
}

// A folder's path as the loader takes it, ending in the separator the folder rule ends in.
std::string folder_of(const std::string& path) {
  const char sep = path.find('\\') != std::string::npos || (path.size() > 1 && path[1] == ':') ? '\\' : '/';
  return path + sep;
}

TEST(DongleFfmpeg, AFolderWithoutFfmpegIsNotReadyUnlessTheProcessHasItLoaded) {
  kvtest::TempDir empty;
  const bool loaded = ffmpeg_loaded();
  bool asked = false;
  const KvdFfmpeg t = kvd_find_ffmpeg([&] {
    asked = true;
    return folder_of(empty.path());
  }, nullptr);
  // Loaded libraries are taken as they are; the folder is asked only for missing ones.
  EXPECT_EQ(asked, !loaded);
  EXPECT_EQ(t.ready, loaded);
  if (!loaded) {
    EXPECT_EQ(t.avcodec_find_decoder, nullptr);
  }
}

TEST(DongleFfmpeg, TheLoadedOrTheFolderFfmpegDecodesMjpeg) {
  const char* dir = std::getenv("KV_FFMPEG_DIR");
  const bool loaded = ffmpeg_loaded();
  if (!loaded && !dir) GTEST_SKIP() << "no FFmpeg loaded and no folder named (KV_FFMPEG_DIR)";
  const KvdFfmpeg t = kvd_find_ffmpeg([&] { return folder_of(dir ? dir : ""); }, nullptr);
  ASSERT_TRUE(t.ready);
  EXPECT_TRUE(ffmpeg_loaded()) << "the folder's libraries stay loaded";
  const AVCodec* mjpeg = t.avcodec_find_decoder(AV_CODEC_ID_MJPEG);
  ASSERT_NE(mjpeg, nullptr);
  AVCodecContext* ctx = t.avcodec_alloc_context3(mjpeg);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(t.avcodec_open2(ctx, mjpeg, nullptr), 0);
  t.avcodec_free_context(&ctx);
}

// A system whose plug-in has only the FFmpeg it links names no folder: the linked table, as given.
TEST(DongleFfmpeg, NoFolderMeansTheLinkedTable) {
  if (ffmpeg_loaded()) GTEST_SKIP() << "the process has FFmpeg loaded: the loaded libraries are taken";
  static bool linked_asked = false;
  const KvdFfmpeg t = kvd_find_ffmpeg([] { return std::string(); }, [] {
    linked_asked = true;
    KvdFfmpeg l;
    l.ready = true;
    return l;
  });
  EXPECT_TRUE(linked_asked);
  EXPECT_TRUE(t.ready);
  EXPECT_FALSE(kvd_find_ffmpeg([] { return std::string(); }, nullptr).ready);
}

}  // namespace
}  // namespace kvdongle
