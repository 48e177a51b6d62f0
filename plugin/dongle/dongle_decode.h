#pragma once
// Turning the dongle's MJPEG pictures into pictures OBS can show: the FFmpeg entry points the
// plug-in links, the CUDA driver looked for at run time, the CPU decoder (one thread per codec
// context) and the NV12 conversion of the drawing path. NVDEC is in dongle_nvdec.h.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <obs-module.h>

#include "platform/gpu_driver.h"
#include "plugin/dongle/dongle_ffmpeg.h"

namespace kvdongle {

// The process's table, found once with OBS's FFmpeg folder (kvos::obs_ffmpeg_dir).
const KvdFfmpeg& kvd_ffmpeg();

// The NVIDIA driver (nvcuda.dll on Windows, libcuda.so.1 on Linux) with its entry points, looked
// for once; ready only when it loaded with every entry point and cuInit gave 0.
struct KvdCuda : kvos::CudaEntryPoints {
  bool ready = false;
};
const KvdCuda& kvd_cuda();

// One JPEG to one picture through a codec context: sent, then one frame received (the frame is
// unreferenced first); a send that fails flushes the decoder. Null when either step fails.
AVFrame* kvd_decode_jpeg(const KvdFfmpeg& ff, AVCodecContext* context, AVPacket* packet, AVFrame* frame,
                         const std::uint8_t* bytes, std::size_t n);

// A decoder of JPEGs, on the CPU or on the GPU; the picture it gives is its own, valid until its
// next call, and in whatever format the decoder made.
class KvdJpegDecoder {
 public:
  virtual ~KvdJpegDecoder() = default;
  virtual AVFrame* decode(const std::uint8_t* bytes, std::size_t n) = 0;
};

// FFmpeg's MJPEG decoder with one thread. A decoder whose table is not ready, or whose codec did not
// open, fails every picture.
class KvdCpuDecoder : public KvdJpegDecoder {
 public:
  explicit KvdCpuDecoder(const KvdFfmpeg& ffmpeg = kvd_ffmpeg());
  ~KvdCpuDecoder() override;
  KvdCpuDecoder(const KvdCpuDecoder&) = delete;
  KvdCpuDecoder& operator=(const KvdCpuDecoder&) = delete;
  bool usable() const { return context_ && packet_ && frame_; }
  // One JPEG to one picture (valid until the next call), or null.
  AVFrame* decode(const std::uint8_t* bytes, std::size_t n) override;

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
