#pragma once
// NVDEC: FFmpeg's MJPEG decoder on the CUDA device of the adapter OBS draws on, working in that
// device's primary context (the one the drawing copies its pictures in), and what the drawing
// path's decoder thread makes of each JPEG: NVDEC's picture when it is NV12 in CUDA memory, else
// the CPU's, with NVDEC given up after 30 refusals in a row.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "plugin/dongle/dongle_decode.h"
#include "plugin/dongle/dongle_gpu_choice.h"
#include "plugin/dongle/dongle_source.h"

namespace kvdongle {

// FFmpeg's format chooser for NVDEC: the first offered AV_PIX_FMT_CUDA, else AV_PIX_FMT_NONE.
AVPixelFormat kvd_nvdec_format(AVCodecContext* context, const AVPixelFormat* offered);

class KvdNvdec : public KvdJpegDecoder {
 public:
  explicit KvdNvdec(const KvdFfmpeg& ffmpeg = kvd_ffmpeg(), const KvdCuda& cuda = kvd_cuda());
  ~KvdNvdec() override { close(); }
  KvdNvdec(const KvdNvdec&) = delete;
  KvdNvdec& operator=(const KvdNvdec&) = delete;
  // On OBS's Direct3D 11 device (ID3D11Device*, or null): `reason` says why it did not open, empty
  // when it did. Every step's failure leaves what was made before it for close.
  void open(void* d3d11_device);
  // Frees what open made and releases the primary context when it was retained.
  void close();
  bool opened() const { return context != nullptr; }
  // The frame received for one JPEG (any format: the caller takes only NV12 in CUDA memory), or null.
  AVFrame* decode(const std::uint8_t* bytes, std::size_t n) override;

  const KvdFfmpeg& ff;
  const KvdCuda& cuda;
  AVCodecContext* context = nullptr;
  AVBufferRef* device = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  std::int32_t cuda_device = -1;
  std::string reason = "not tried";
  kvos::cuda::Context cuda_context = nullptr;
};

// Whether a frame NVDEC gave is one the drawing copies: CUDA memory with an NV12 layout.
bool kvd_nvdec_frame_taken(const AVFrame* frame);

// One JPEG on the drawing path into `out` (its frame id and sizes set here): `nvdec` first while
// `refusals` keeps it in use and it is given (a taken picture moves into out.hw_frame); a refused
// one (any other frame, or none) counts, and the JPEG goes to the CPU, where it is taken when it
// decodes to an even width and height and converts to NV12. `turned_off` is set at the refusal
// that gives NVDEC up. False: not taken (undecodable).
bool dongle_gpu_decode(KvdJpegDecoder* nvdec, KvdNvdecRefusals& refusals, KvdCpuDecoder& cpu, const KvdFfmpeg& ff,
                       const std::vector<std::uint8_t>& jpeg, KvdPicture& out, bool* turned_off);

// Appends a decoded picture to the source's waiting ones (the caller holds the source mutex),
// dropping the oldest beyond 12 without counting them: the draw shows the newest due picture and
// older ones are never shown anyway.
inline constexpr std::size_t kKvdMaxPictures = 12;
void dongle_keep_picture(std::deque<KvdPicture>& pictures, KvdPicture&& picture);

}  // namespace kvdongle
