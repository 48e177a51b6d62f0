#pragma once
// Turning the dongle's MJPEG pictures into pictures OBS can show: the FFmpeg entry points the
// plug-in links, the CUDA driver looked for at run time, the CPU decoder (one thread per codec
// context) and the NV12 conversion of the drawing path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <obs-module.h>

namespace kvdongle {

// FFmpeg's entry points in one table, so a test can hand a decoder a table that is not ready.
struct KvdFfmpeg {
  const AVCodec* (*avcodec_find_decoder)(enum AVCodecID) = nullptr;
  AVCodecContext* (*avcodec_alloc_context3)(const AVCodec*) = nullptr;
  int (*avcodec_open2)(AVCodecContext*, const AVCodec*, AVDictionary**) = nullptr;
  void (*avcodec_free_context)(AVCodecContext**) = nullptr;
  int (*avcodec_send_packet)(AVCodecContext*, const AVPacket*) = nullptr;
  int (*avcodec_receive_frame)(AVCodecContext*, AVFrame*) = nullptr;
  AVPacket* (*av_packet_alloc)() = nullptr;
  void (*av_packet_free)(AVPacket**) = nullptr;
  void (*avcodec_flush_buffers)(AVCodecContext*) = nullptr;
  AVFrame* (*av_frame_alloc)() = nullptr;
  void (*av_frame_free)(AVFrame**) = nullptr;
  void (*av_frame_unref)(AVFrame*) = nullptr;
  void (*av_log_set_level)(int) = nullptr;
  bool ready = false;
};
// The process's table, filled once from the linked libavcodec and libavutil.
const KvdFfmpeg& kvd_ffmpeg();

// The NVIDIA driver (nvcuda.dll on Windows, libcuda.so.1 on Linux), looked for once; ready only
// when it loaded with every entry point and cuInit gave 0.
struct KvdCuda {
  bool ready = false;
};
const KvdCuda& kvd_cuda();
// Why NVDEC cannot decode for OBS here; OBS draws with OpenGL on this system, so with a driver
// present it is still not drawing on a device NVDEC could hand pictures to.
std::string kvd_nvdec_reason(const KvdCuda& cuda, const KvdFfmpeg& ffmpeg);

// FFmpeg's MJPEG decoder with one thread. A decoder whose table is not ready, or whose codec did not
// open, fails every picture.
class KvdCpuDecoder {
 public:
  explicit KvdCpuDecoder(const KvdFfmpeg& ffmpeg = kvd_ffmpeg());
  ~KvdCpuDecoder();
  KvdCpuDecoder(const KvdCpuDecoder&) = delete;
  KvdCpuDecoder& operator=(const KvdCpuDecoder&) = delete;
  bool usable() const { return context_ && packet_ && frame_; }
  // One JPEG to one picture (valid until the next call), or null.
  const AVFrame* decode(const std::uint8_t* bytes, std::size_t n);

 private:
  const KvdFfmpeg& ff_;
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
};

// The OBS format of a decoded picture: I420, I422 or I444 by its chroma; VIDEO_FORMAT_NONE for any
// other (a gray JPEG among them).
video_format kvd_obs_format(int pix_fmt);

// The planar picture to NV12 (w x h luma, then h/2 rows of w/2 Cb,Cr pairs, each the rounded mean of
// the source block it covers); false for a layout other than 4:2:0, 4:2:2 or 4:4:4.
bool kvd_to_nv12(const AVFrame* frame, std::vector<std::uint8_t>& out);

}  // namespace kvdongle
