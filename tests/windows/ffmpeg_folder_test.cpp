// The FFmpeg libraries of the Windows build are the ones the receiver can use: they load from one
// folder by their release's file names, find libsrt beside them, export every entry point the
// receiver resolves, and carry the codecs, containers and the SRT protocol of the feed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "platform/dynamic_library.h"

namespace {

// Three FFmpeg libraries are loaded once per process and probed by name through function pointers,
// so this program needs none of FFmpeg's headers. The tests share one instance of this struct,
// which the first call of loaded() fills from the folder an environment variable names. A failed
// load does not stop the run there: its reason is kept as text, and the first test asserts on the
// handles and prints it. The other tests go straight to looking up symbols.
struct Folder {
  kvos::DynamicLibrary avutil, avcodec, avformat;
  std::string errors;  // the loader's reasons, for the failure message
};

// An unset variable becomes an empty string, since building a std::string from a null pointer is
// undefined; the first test asserts on the empty result.
std::string folder() {
  const char* dir = std::getenv("KV_FFMPEG_DIR");
  return dir ? dir : "";
}

// The function's static is initialised by whichever test calls first, so any test can run alone or
// in any order. The handles then stay open until the process exits, which keeps the function
// pointers bound from them usable.
const Folder& loaded() {
  static const Folder f = [] {
    Folder out;
    const std::string dir = folder();
    // In dependency order, as the receiver loads them.
    std::string error;
    // The pairs hold pointers to the members, so assigning through lib fills out itself and not a
    // copy.
    for (auto [lib, name] : {std::pair{&out.avutil, "avutil-59.dll"}, std::pair{&out.avcodec, "avcodec-61.dll"},
                             std::pair{&out.avformat, "avformat-61.dll"}}) {
      *lib = kvos::DynamicLibrary::open(dir + "/" + name, &error);
      // The loop goes on after a failure, so errors can hold a line for more than one library.
      if (!lib->valid()) out.errors += error + "\n";
    }
    return out;
  }();
  return f;
}

TEST(FfmpegFolder, LoadsByTheReleaseFileNamesWithLibsrtBeside) {
  ASSERT_FALSE(folder().empty()) << "KV_FFMPEG_DIR names the build's FFmpeg folder";
  const Folder& f = loaded();
  ASSERT_TRUE(f.avutil.valid() && f.avcodec.valid() && f.avformat.valid()) << f.errors;
  // libavformat pulled libsrt in from its own folder.
  EXPECT_TRUE(kvos::DynamicLibrary::find_loaded("srt.dll").valid());
  using Version = unsigned (*)();
  // Null at first, so a pointer that bind leaves unset fails the assertion below instead of being
  // called.
  Version util = nullptr, codec = nullptr, format = nullptr;
  f.avutil.bind("avutil_version", util);
  f.avcodec.bind("avcodec_version", codec);
  f.avformat.bind("avformat_version", format);
  ASSERT_TRUE(util && codec && format);
  // FFmpeg packs a version as major << 16 | minor << 8 | micro: 61.19.100 is 4002660, and shifting
  // right by 16 gives 61, the number in the DLL's name.
  EXPECT_EQ(util() >> 16, 59u);
  EXPECT_EQ(codec() >> 16, 61u);
  EXPECT_EQ(format() >> 16, 61u);
}

TEST(FfmpegFolder, ExportsEveryEntryPointTheReceiverResolves) {
  const Folder& f = loaded();
  // Each name is looked up in the library paired with it; the prefix alone does not tell which, as
  // av_packet_alloc belongs to avcodec and av_frame_alloc to avutil.
  const struct {
    const kvos::DynamicLibrary* lib;
    const char* name;
  } names[] = {
      {&f.avcodec, "avcodec_find_decoder"},       {&f.avcodec, "avcodec_alloc_context3"},
      {&f.avcodec, "avcodec_open2"},              {&f.avcodec, "avcodec_send_packet"},
      {&f.avcodec, "avcodec_receive_frame"},      {&f.avcodec, "avcodec_parameters_to_context"},
      {&f.avcodec, "av_packet_alloc"},            {&f.avcodec, "av_packet_unref"},
      {&f.avcodec, "avcodec_free_context"},       {&f.avcodec, "avcodec_parameters_alloc"},
      {&f.avcodec, "avcodec_parameters_copy"},    {&f.avcodec, "avcodec_parameters_free"},
      {&f.avcodec, "av_packet_clone"},            {&f.avcodec, "av_packet_free"},
      {&f.avformat, "avformat_open_input"},       {&f.avformat, "avformat_find_stream_info"},
      {&f.avformat, "av_read_frame"},             {&f.avformat, "avformat_close_input"},
      {&f.avformat, "avformat_network_init"},     {&f.avformat, "avformat_alloc_context"},
      {&f.avformat, "avformat_alloc_output_context2"}, {&f.avformat, "avformat_free_context"},
      {&f.avformat, "avformat_new_stream"},       {&f.avformat, "avio_open"},
      {&f.avformat, "avio_closep"},               {&f.avformat, "avformat_write_header"},
      {&f.avformat, "av_interleaved_write_frame"}, {&f.avformat, "av_write_trailer"},
      {&f.avutil, "av_frame_alloc"},              {&f.avutil, "av_frame_unref"},
      {&f.avutil, "av_dict_set"},                 {&f.avutil, "av_dict_get"},
      {&f.avutil, "av_dict_free"},                {&f.avutil, "av_strerror"},
      {&f.avutil, "av_log_set_level"},            {&f.avutil, "av_rescale_q"},
  };
  // EXPECT rather than ASSERT, so one run names every missing symbol.
  for (const auto& n : names) EXPECT_NE(n.lib->symbol(n.name), nullptr) << n.name;
}

TEST(FfmpegFolder, CarriesTheFeedsCodecsContainersAndSrt) {
  const Folder& f = loaded();
  using ByName = const void* (*)(const char*);
  using GuessFormat = const void* (*)(const char*, const char*, const char*);
  using EnumProtocols = const char* (*)(void**, int);
  // The results are only compared with null, so const void* can stand for FFmpeg's own struct
  // pointers.
  ByName decoder = nullptr, demuxer = nullptr;
  GuessFormat muxer = nullptr;
  EnumProtocols protocols = nullptr;
  f.avcodec.bind("avcodec_find_decoder_by_name", decoder);
  f.avformat.bind("av_find_input_format", demuxer);
  f.avformat.bind("av_guess_format", muxer);
  f.avformat.bind("avio_enum_protocols", protocols);
  ASSERT_TRUE(decoder && demuxer && muxer && protocols);
  for (const char* name : {"h264", "hevc", "aac", "pcm_s16le"}) EXPECT_NE(decoder(name), nullptr) << name;
  EXPECT_NE(demuxer("mpegts"), nullptr);
  // With no file name or MIME type given, only the short name can match.
  for (const char* name : {"matroska", "mp4"}) EXPECT_NE(muxer(name, nullptr, nullptr), nullptr) << name;
  // Reading and writing are checked apart, because a protocol can be built for one direction only.
  bool srt_in = false, srt_out = false, file_out = false;
  void* opaque = nullptr;
  while (const char* p = protocols(&opaque, 0)) srt_in |= std::string(p) == "srt";
  opaque = nullptr;
  // The second argument selects output protocols (0 lists input ones), and a null opaque starts at
  // the first. The |= keeps an earlier match when later names differ.
  while (const char* p = protocols(&opaque, 1)) {
    srt_out |= std::string(p) == "srt";
    file_out |= std::string(p) == "file";
  }
  EXPECT_TRUE(srt_in);
  EXPECT_TRUE(srt_out);
  EXPECT_TRUE(file_out);
}

}  // namespace
