#pragma once
// Decodes a whole recorded clip's pictures with a given decoder threading, as the media loop does
// (one packet sent, then every picture taken), and tells how many pictures the decoder held back
// and what it gave. Header only, for the capture tests and the decode benchmark.
#include <cstdint>
#include <string>
#include <vector>

#include "receiver/capture/decoder_setup.h"
#include "receiver/capture/ffmpeg.h"

namespace kvtest {

// The picture packets of a file, read once.
class DecodeClip {
 public:
  explicit DecodeClip(const std::string& path) {
    kvcapture::FFDecode& ff = kvcapture::ffdecode();
    if (ff.avformat_open_input(&in_, path.c_str(), nullptr, nullptr) < 0) return;
    if (ff.avformat_find_stream_info(in_, nullptr) < 0) return;
    for (unsigned i = 0; i < in_->nb_streams; ++i)
      if (in_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        video_ = static_cast<int>(i);
        break;
      }
    if (video_ < 0) return;
    for (;;) {
      AVPacket* p = ff.av_packet_alloc();
      if (!p || ff.av_read_frame(in_, p) < 0) {
        ff.av_packet_free(&p);
        break;
      }
      if (p->stream_index == video_)
        packets_.push_back(p);
      else
        ff.av_packet_free(&p);
    }
  }
  ~DecodeClip() {
    kvcapture::FFDecode& ff = kvcapture::ffdecode();
    for (AVPacket*& p : packets_) ff.av_packet_free(&p);
    if (in_) ff.avformat_close_input(&in_);
  }
  DecodeClip(const DecodeClip&) = delete;
  DecodeClip& operator=(const DecodeClip&) = delete;

  bool ok() const { return !packets_.empty(); }
  const AVStream* stream() const { return in_->streams[video_]; }
  const std::vector<AVPacket*>& packets() const { return packets_; }

 private:
  AVFormatContext* in_ = nullptr;
  int video_ = -1;
  std::vector<AVPacket*> packets_;
};

struct DecodeResult {
  bool ok = false;
  std::int64_t pictures = 0;
  // The most pictures that had gone into the decoder but not come out yet, counted when a
  // picture comes out (0: every picture comes out of the packet that carried it).
  int held = 0;
  std::vector<std::uint64_t> hashes;  // one per picture (FNV-1a of its I420 planes), when asked
};

inline std::uint64_t picture_hash(const AVFrame* f) {
  std::uint64_t h = 1469598103934665603ull;
  for (int p = 0; p < 3; ++p) {
    const int w = p ? (f->width + 1) / 2 : f->width, rows = p ? (f->height + 1) / 2 : f->height;
    for (int y = 0; y < rows; ++y) {
      const std::uint8_t* r = f->data[p] + static_cast<std::ptrdiff_t>(y) * f->linesize[p];
      for (int x = 0; x < w; ++x) h = (h ^ r[x]) * 1099511628211ull;
    }
  }
  return h;
}

// The main picture decoder the receiver opens for this clip on `cpus` CPUs, as it would choose
// at the clip's first packet.
inline kvcapture::DecoderThreads receiver_choice(const DecodeClip& clip, int cpus) {
  return kvcapture::main_decoder_threads(kvcapture::picture_stream_of(clip.stream(), *clip.packets().front()), cpus);
}

inline DecodeResult decode_clip(const DecodeClip& clip, const kvcapture::DecoderThreads& threads, bool hashes = false) {
  kvcapture::FFDecode& ff = kvcapture::ffdecode();
  DecodeResult r;
  AVCodecContext* dec = kvcapture::open_decoder_with(clip.stream(), threads);
  AVFrame* frame = ff.av_frame_alloc();
  if (!dec || !frame) {
    if (dec) ff.avcodec_free_context(&dec);
    ff.av_frame_free(&frame);
    return r;
  }
  std::int64_t sent = 0;
  auto take = [&] {
    while (ff.avcodec_receive_frame(dec, frame) >= 0) {
      const std::int64_t waiting = sent - r.pictures - 1;
      if (waiting > r.held) r.held = static_cast<int>(waiting);
      ++r.pictures;
      if (hashes) r.hashes.push_back(picture_hash(frame));
      ff.av_frame_unref(frame);
    }
  };
  for (const AVPacket* p : clip.packets()) {
    if (ff.avcodec_send_packet(dec, p) < 0) continue;
    ++sent;
    take();
  }
  // The end of the clip: what the decoder still holds comes out without counting as held.
  const int held = r.held;
  ff.avcodec_send_packet(dec, nullptr);
  take();
  r.held = held;
  r.ok = true;
  ff.av_frame_free(&frame);
  ff.avcodec_free_context(&dec);
  return r;
}

}  // namespace kvtest
