// The feed's stream headers as a hostile sender may shape them (absurd picture sizes, codec changes,
// dozens of tracks, broken metadata): opened with the feed's demuxer list and probed the way the
// media loop does, then read by the receiver's own stream rules. Nothing may crash, and a picture
// stream the size rule takes must be within 3840x2160.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/dynamic_library.h"
#include "receiver/capture/decoder_setup.h"
#include "receiver/capture/feed_markers.h"
#include "receiver/capture/ffmpeg.h"
#include "receiver/capture/tracks.h"

namespace {

struct Input {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0, at = 0;
};

int read_input(void* opaque, std::uint8_t* buffer, int n) {
  auto* in = static_cast<Input*>(opaque);
  const std::size_t left = in->size - in->at;
  if (left == 0) return AVERROR_EOF;
  const std::size_t take = left < static_cast<std::size_t>(n) ? left : static_cast<std::size_t>(n);
  std::memcpy(buffer, in->data + in->at, take);
  in->at += take;
  return static_cast<int>(take);
}

// The in-memory reader comes from libavformat itself; the receiver never needs it.
struct Avio {
  decltype(&::avio_alloc_context) alloc = nullptr;
  decltype(&::avio_context_free) free = nullptr;
  decltype(&::av_malloc) malloc = nullptr;
  decltype(&::av_free) release = nullptr;
  bool ok = false;
};

const Avio& avio() {
  static const Avio a = [] {
    Avio out;
    if (!kvcapture::load_ffmpeg("")) return out;
    static kvos::DynamicLibrary format = kvos::DynamicLibrary::open(kvcapture::avformat_file_name());
    static kvos::DynamicLibrary util = kvos::DynamicLibrary::open(kvcapture::avutil_file_name());
    out.alloc = reinterpret_cast<decltype(out.alloc)>(format.symbol("avio_alloc_context"));
    out.free = reinterpret_cast<decltype(out.free)>(format.symbol("avio_context_free"));
    out.malloc = reinterpret_cast<decltype(out.malloc)>(util.symbol("av_malloc"));
    out.release = reinterpret_cast<decltype(out.release)>(util.symbol("av_free"));
    out.ok = out.alloc && out.free && out.malloc && out.release;
    if (out.ok) kvcapture::ffdecode().av_log_set_level(AV_LOG_QUIET);
    return out;
  }();
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Avio& io = avio();
  if (!io.ok) std::abort();  // FFmpeg must be installed for this target
  kvcapture::FFDecode& ff = kvcapture::ffdecode();
  Input input{data, size, 0};
  constexpr int k_buffer = 4096;
  auto* buffer = static_cast<unsigned char*>(io.malloc(k_buffer));
  AVIOContext* pb = io.alloc(buffer, k_buffer, 0, &input, read_input, nullptr, nullptr);
  AVFormatContext* in = ff.avformat_alloc_context();
  in->pb = pb;
  // Smaller than the media loop's limits, so each run stays quick; the rules are the same.
  AVDictionary* options = nullptr;
  ff.av_dict_set(&options, "format_whitelist", kvcapture::k_feed_formats, 0);
  ff.av_dict_set(&options, "protocol_whitelist", "srt", 0);
  ff.av_dict_set(&options, "probesize", "65536", 0);
  ff.av_dict_set(&options, "analyzeduration", "200000", 0);
  const int opened = ff.avformat_open_input(&in, nullptr, nullptr, &options);
  ff.av_dict_free(&options);
  if (opened >= 0) {
    const bool probed = kvcapture::find_feed_stream_info(in) >= 0;
    for (unsigned i = 0; probed && i < in->nb_streams; ++i) {
      const AVStream* s = in->streams[i];
      (void)kvcapture::stream_role(*in, *s, ff.av_dict_get);
      if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
          kvcapture::picture_stream_size_ok(s->codecpar->width, s->codecpar->height) &&
          (s->codecpar->width > kvcapture::k_max_picture_width || s->codecpar->height > kvcapture::k_max_picture_height))
        std::abort();
    }
    for (unsigned i = 0; probed && i < in->nb_programs; ++i) {
      const AVDictionaryEntry* e = ff.av_dict_get(in->programs[i]->metadata, "service_name", nullptr, 0);
      if (!e || !e->value) continue;
      const std::string banner = e->value;
      (void)kvcapture::banner_latency_hint(banner);
      const std::size_t at = banner.find(kvcapture::k_card_layout_marker);
      if (at != std::string::npos)
        (void)kvcapture::parse_card_layout(std::string_view(banner).substr(at + kvcapture::k_card_layout_marker.size()));
    }
    ff.avformat_close_input(&in);
  }
  // avformat_open_input frees the context on failure; the reader and its buffer (which FFmpeg may
  // have replaced) stay ours.
  if (pb) io.release(pb->buffer);
  io.free(&pb);
  return 0;
}
