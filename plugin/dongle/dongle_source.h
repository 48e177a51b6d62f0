#pragma once
// The `korvanel_dongle` source's own record: the newest frame handed over by the engine, the decoder
// thread that turns it into an OBS picture, its counters, and its copies of the engine's settings
// (so an update sends only what the user changed).
#include <obs-module.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin/dongle/dongle_decode.h"

namespace kvdongle {

inline constexpr std::int64_t kKvdUnknown = std::numeric_limits<std::int64_t>::min();

// A decoded picture waiting to be drawn (the drawing path): either NVDEC's, in CUDA memory with an
// NV12 layout (`hw_frame`, freed when the last holder lets go), or the CPU's as NV12 bytes: width x
// height luma bytes then height/2 rows of width bytes of Cb, Cr pairs.
struct KvdPicture {
  std::int64_t frame_id = -1;
  std::shared_ptr<AVFrame> hw_frame;
  std::vector<std::uint8_t> nv12;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// The CUDA side of a source's two textures on Direct3D 11: their registrations with CUDA, made in
// the decoder thread's NVDEC context (the device's primary context, which FFmpeg decodes in too).
struct KvdInterop {
  void* luma_texture = nullptr;    // ID3D11Texture2D* behind `luma`
  void* chroma_texture = nullptr;  // and behind `chroma`
  kvos::cuda::GraphicsResource luma_resource = nullptr;
  kvos::cuda::GraphicsResource chroma_resource = nullptr;
  kvos::cuda::Context cuda_context = nullptr;
  std::int32_t width = 0, height = 0, chroma_height = 0;
  bool registered = false;
};

struct KvdSource {
  obs_source_t* source = nullptr;
  std::thread decoder;
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<std::uint8_t> pending;
  std::int64_t pending_ns = 0;
  bool pending_set = false;
  bool stop = false;
  std::int64_t frames_out = 0;
  std::int64_t undecodable = 0;
  std::int64_t dropped = 0;
  std::int64_t cleared = 0;
  std::uint64_t brb_generation = 0;
  std::deque<std::pair<std::int64_t, std::vector<std::uint8_t>>> queue;
  std::int64_t due_id = -1;
  std::atomic<bool> brb_shown{false};
  bool brb_wanted = false;
  std::int32_t last_width = 0;
  std::int32_t last_height = 0;
  // The drawing path (the source draws itself): decoded pictures, what is in the textures, and the
  // textures, touched only on OBS's graphics thread. The sizes are read by OBS without the mutex.
  std::deque<KvdPicture> pictures;
  std::int64_t shown_id = -1;
  bool waiting = true;
  gs_texture_t* luma = nullptr;
  gs_texture_t* chroma = nullptr;
  gs_texture_t* brb_luma = nullptr;
  gs_texture_t* brb_chroma = nullptr;
  KvdInterop interop;
  std::atomic<std::int32_t> tex_width{0};
  std::atomic<std::int32_t> tex_height{0};
  std::int32_t tex_chroma_height = 0;
  std::atomic<std::int32_t> brb_width{0};
  std::atomic<std::int32_t> brb_height{0};
  std::int64_t uploads = 0;
  std::int64_t late = 0;
  std::int64_t cpu_decoded = 0;
  std::string device_text;
  std::string range_text = "?";
  std::int64_t buffer_value = kKvdUnknown;
  std::int64_t offset_value = kKvdUnknown;
};

// Decodes one taken frame and gives it to OBS unless the source switched to Be Right Back since it
// was taken (`generation` is brb_generation at the take). `limited` is the colour range in force.
void dongle_decode_step(KvdSource& s, KvdCpuDecoder& decoder, const std::vector<std::uint8_t>& jpeg,
                        std::int64_t time_ns, std::uint64_t generation, bool limited);
// The decoder thread's body: until `stop`, the newest pending frame each time.
void dongle_decoder_thread(KvdSource* s);
// The drawing path's decoder thread: each queued frame in turn to an NV12 picture for the draw,
// through NVDEC when the module chose it, else (and for every frame NVDEC refuses) on the CPU.
void dongle_picture_thread(KvdSource* s);
// Copies the engine's buffer, sound offset, range mode and chosen device into the source's copies
// and into its OBS settings (when given).
void dongle_pull_settings(KvdSource* s, obs_data_t* settings);
// The line a device choice or a range sends: `kvd_quote` puts the text in quotes, a backslash before
// `"` and `\`, bytes below 0x20 left out.
std::string kvd_quote(std::string_view text);

}  // namespace kvdongle
