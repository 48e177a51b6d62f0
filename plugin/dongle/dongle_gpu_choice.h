#pragma once
// The dongle's choices between the GPU and the CPU, made from what the system answered: whether
// the source draws itself (the GPU path: OBS on Direct3D 11 and the NV12 effect made) and whether
// NVDEC decodes (the probe opened and the user asked for it), the texts that say so, and when a
// decoder thread gives NVDEC up for the CPU. No FFmpeg, CUDA or OBS here: callers feed the answers.
#include <cstddef>
#include <cstdint>
#include <string>

namespace kvdongle {

// What the NVDEC probe's steps answered, in the order it takes them; a step is only reached when
// every step before it succeeded.
struct KvdNvdecAnswers {
  bool cuda_ready = false;           // nvcuda.dll loaded, its entry points found, cuInit gave 0
  bool ffmpeg_ready = false;         // OBS's FFmpeg with every entry point
  bool adapter_is_cuda = false;      // OBS's Direct3D 11 device was given and its adapter is a CUDA device
  bool mjpeg_decoder = false;        // FFmpeg has the MJPEG decoder
  bool cuda_device_context = false;  // FFmpeg made the CUDA device context in the primary context
  bool primary_context = false;      // the device's primary context was retained
  bool codec_opened = false;         // the MJPEG decoder opened on the CUDA device
};
// Why NVDEC did not open: the first failing step's text; empty when it opened.
std::string kvd_nvdec_reason(const KvdNvdecAnswers& a);

// What module load found.
struct KvdGpuAnswers {
  bool d3d11 = false;         // OBS draws with Direct3D 11
  std::string probe_reason;   // the NVDEC probe's reason (empty: it opened)
  bool nvdec_asked = false;   // KORVANEL_DONGLE_NVDEC is set
  bool effect_made = false;   // the NV12 effect compiled
  std::string effect_error;   // OBS's error text when it did not
};
struct KvdGpuChoice {
  bool gpu_path = false;
  bool nvdec = false;
  std::string decode_reason;  // why the preferred path is not in use; may be empty
};
KvdGpuChoice kvd_choose_gpu(const KvdGpuAnswers& a);
// The load's line after "[Korvanel Dongle] ": the mode and why. `d3d11` names the GPU path's
// renderer ("D3D11 mode"; a GPU path on another renderer is "GPU drawing").
std::string kvd_mode_line(const KvdGpuChoice& c, bool d3d11);
// The engine's decode text for the status.
std::string kvd_decode_text(const KvdGpuChoice& c, bool ffmpeg_ready);

// A decoder thread's NVDEC picture is taken only in CUDA memory with an NV12 layout (4:2:0:
// chroma of half the height); NV16 and every other layout are refused.
bool kvd_nvdec_accepts(bool cuda_format, bool has_frames_context, bool nv12_layout);

inline constexpr char kNvdecStartFailedLine[] = "[Korvanel Dongle] NVDEC failed to start (%s): decoding on the CPU";
inline constexpr char kNvdecRefusedLine[] =
    "[Korvanel Dongle] NVDEC refused 30 frames in a row: decoding on the CPU from now on";
inline constexpr char kNvdecRefusedText[] =
    "CPU (OBS's FFmpeg), drawn on OBS's GPU (NVDEC refused this dongle's frames)";

// A decoder thread's NVDEC over its life: in use until 30 pictures in a row were refused (a
// failed decode, a lost device and a wrong layout alike), then off for good; every refused JPEG
// is decoded on the CPU as well.
class KvdNvdecRefusals {
 public:
  static constexpr int kInARow = 30;
  bool in_use() const { return !off_; }
  void accepted() { refusals_ = 0; }
  // True exactly once: at the refusal that turns NVDEC off (log kNvdecRefusedLine and set the
  // engine's decode text to kNvdecRefusedText then).
  bool refused();

 private:
  int refusals_ = 0;
  bool off_ = false;
};

// The drawing's textures as they stand, and whether they take a picture of w x h as they are:
// kept when they exist at that size and either the picture is in memory, or the textures are
// registered with CUDA already, or there is no CUDA context to register them in; else remade (and
// registered when a context exists).
struct KvdTextureState {
  bool luma = false;
  int width = 0, height = 0, chroma_height = 0;
  bool registered = false;     // both textures are registered with CUDA
  bool cuda_context = false;   // the decoder thread's NVDEC context is known
};
bool kvd_textures_fit(const KvdTextureState& t, int w, int h, bool gpu_picture);

// How a picture reaches the textures: an NVDEC picture by a copy inside the GPU, only while the
// textures are registered; a picture in memory by an upload, only with both textures and a device
// context to upload through. A failed route counts the picture undecodable and keeps the one before.
enum class KvdUpload { gpu_copy, from_memory, fails };
KvdUpload kvd_upload_route(bool gpu_picture, const KvdTextureState& t, bool chroma, bool device_context);

// The draw's pick among the waiting pictures (in order, `id_at(i)` the frame id of the i-th): the
// largest frame id not above the due one, the first of equal ids; `count` when none is.
template <class IdAt>
std::size_t kvd_pick_picture(std::size_t count, std::int64_t due_id, IdAt id_at) {
  std::size_t pick = count;
  for (std::size_t i = 0; i < count; ++i)
    if (id_at(i) <= due_id && (pick == count || id_at(i) > id_at(pick))) pick = i;
  return pick;
}

}  // namespace kvdongle
