#include "receiver/capture/decoder_setup.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "receiver/capture/feed_markers.h"

namespace kvcapture {
namespace {

// FFmpeg keeps at most this many threads per decoder where it chooses itself; more buy nothing here.
constexpr int k_max_threads = 16;
// Pictures the frame threads may hold beyond a one-thread decode.
constexpr int k_held_pictures = 2;
// Decoding capacity kept beyond the frame rate, for a streaming PC that also runs OBS and encodes.
constexpr double k_capacity_margin = 3.0;

// What one thread of a typical desktop core spends per pixel of a live picture (ns), from the
// decode benchmark's one-thread runs (about 3.2 to 4 ns at 2.6 GHz, taken a little low). Zero for
// codecs not measured: they get the two held pictures only.
double one_thread_ns_per_pixel(AVCodecID codec) {
  switch (codec) {
    case AV_CODEC_ID_H264: return 3.0;
    case AV_CODEC_ID_HEVC: return 3.0;
    default: return 0;
  }
}

// A profile without B pictures: its pictures come out in decoding order, so FFmpeg's low-delay
// output changes nothing.
bool never_reorders(const PictureStream& s) {
  return s.codec == AV_CODEC_ID_H264 &&
         (s.profile == FF_PROFILE_H264_BASELINE || s.profile == FF_PROFILE_H264_CONSTRAINED_BASELINE);
}

double stream_fps(const AVStream* s) {
  for (const AVRational r : {s->avg_frame_rate, s->r_frame_rate})
    if (r.num > 0 && r.den > 0) return static_cast<double>(r.num) / r.den;
  return 0;
}

bool same(const DecoderThreads& a, const DecoderThreads& b) {
  return a.mode == b.mode && a.count == b.count && a.low_delay == b.low_delay;
}

// One picture's one-thread decode time in frame intervals; 0 when unknown.
double picture_in_intervals(const PictureStream& s) {
  if (!(s.fps > 0) || s.width <= 0 || s.height <= 0) return 0;
  return static_cast<double>(s.width) * s.height * one_thread_ns_per_pixel(s.codec) * s.fps / 1e9;
}

}  // namespace

int frame_thread_cap(const PictureStream& s) {
  // While one thread would still be decoding a picture, threads that wait for later packets hold
  // nothing back that a single thread would not.
  return std::min(1 + k_held_pictures + static_cast<int>(picture_in_intervals(s)), k_max_threads);
}

int frame_threads_needed(const PictureStream& s) {
  const double intervals = picture_in_intervals(s);
  // Unknown size, rate or codec: as many as the budget allows.
  if (intervals <= 0) return frame_thread_cap(s);
  return std::max(1, static_cast<int>(std::ceil(intervals * k_capacity_margin)));
}

DecoderThreads main_decoder_threads(const PictureStream& s, int cpus) {
  DecoderThreads t;
  cpus = std::min(cpus, k_max_threads);
  if (s.codec == AV_CODEC_ID_H264 && s.slices > 1) {
    // No more threads than real time needs: each picture waits for its slowest slice, and a
    // thread the system puts aside stalls the whole media loop, sound included.
    t.mode = DecodeThreading::slices;
    t.count = std::max(1, std::min({cpus, s.slices, frame_threads_needed(s)}));
    t.low_delay = never_reorders(s);
  } else {
    t.mode = DecodeThreading::frames;
    t.count = std::max(1, std::min({cpus, frame_thread_cap(s), frame_threads_needed(s)}));
  }
  if (t.count <= 1) {
    t.mode = DecodeThreading::single;
    t.count = 1;
  }
  return t;
}

DecoderThreads camera_decoder_threads() { return DecoderThreads{DecodeThreading::frames, 2, false}; }

DecoderThreads main_decoder_start_threads(int cpus) {
  DecoderThreads t;
  cpus = std::min(cpus, k_max_threads);
  if (cpus > 1) {
    t.mode = DecodeThreading::slices;
    t.count = cpus;
  }
  return t;
}

int usable_cpus() {
  const FFDecode& ff = ffdecode();
  return ff.av_cpu_count ? std::max(1, ff.av_cpu_count()) : 1;
}

int find_feed_stream_info(AVFormatContext* in) {
  FFDecode& ff = ffdecode();
  std::vector<AVDictionary*> options(in->nb_streams, nullptr);
  const std::string most = std::to_string(k_decode_max_pixels);
  for (AVDictionary*& o : options) ff.av_dict_set(&o, "max_pixels", most.c_str(), 0);
  const int r = ff.avformat_find_stream_info(in, options.empty() ? nullptr : options.data());
  for (AVDictionary*& o : options) ff.av_dict_free(&o);
  return r;
}

AVCodecContext* open_decoder_with(const AVStream* s, const DecoderThreads& threads) {
  FFDecode& ff = ffdecode();
  const AVCodec* codec = ff.avcodec_find_decoder(s->codecpar->codec_id);
  if (!codec) return nullptr;
  AVCodecContext* ctx = ff.avcodec_alloc_context3(codec);
  if (!ctx) return nullptr;
  if (ff.avcodec_parameters_to_context(ctx, s->codecpar) < 0) {
    ff.avcodec_free_context(&ctx);
    return nullptr;
  }
  if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) ctx->max_pixels = k_decode_max_pixels;
  if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && threads.count == 0) {
    ctx->thread_count = 0;  // FFmpeg's own choice, kept for comparisons
  } else if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
    ctx->thread_count = threads.count;
    ctx->thread_type = threads.mode == DecodeThreading::frames   ? FF_THREAD_FRAME
                       : threads.mode == DecodeThreading::slices ? FF_THREAD_SLICE
                                                                 : 0;
    if (threads.low_delay) ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  }
  if (ff.avcodec_open2(ctx, codec, nullptr) < 0) {
    ff.avcodec_free_context(&ctx);
    return nullptr;
  }
  return ctx;
}

PictureStream picture_stream_of(const AVStream* s, const AVPacket& first_packet) {
  PictureStream p;
  p.codec = s->codecpar->codec_id;
  p.width = s->codecpar->width;
  p.height = s->codecpar->height;
  p.fps = stream_fps(s);
  p.profile = s->codecpar->profile;
  p.reorder = s->codecpar->video_delay;
  if (p.codec == AV_CODEC_ID_H264 && first_packet.data)
    p.slices = scan_h264_access_unit(first_packet.data, static_cast<std::size_t>(first_packet.size)).slices;
  return p;
}

AVCodecContext* retune_main_decoder(AVCodecContext* dec, const AVStream* s, const AVPacket& first_packet,
                                    DecoderThreads& chosen) {
  const int cpus = usable_cpus();
  chosen = main_decoder_threads(picture_stream_of(s, first_packet), cpus);
  DecoderThreads opened = main_decoder_start_threads(cpus);
  opened.low_delay = dec && (dec->flags & AV_CODEC_FLAG_LOW_DELAY) != 0;
  if (dec && same(chosen, opened)) return dec;
  AVCodecContext* fresh = open_decoder_with(s, chosen);
  if (!fresh) {
    chosen = opened;
    return dec;
  }
  if (dec) ffdecode().avcodec_free_context(&dec);
  return fresh;
}

const char* threading_text(const DecoderThreads& t, char* buf, std::size_t size) {
  const char* kind = t.mode == DecodeThreading::frames ? " frame" : t.mode == DecodeThreading::slices ? " slice" : "";
  std::snprintf(buf, size, "%d%s thread%s%s", t.count, kind, t.count == 1 ? "" : "s", t.low_delay ? ", low delay" : "");
  return buf;
}

}  // namespace kvcapture
