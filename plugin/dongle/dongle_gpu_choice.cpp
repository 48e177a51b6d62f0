/*
 * Turns answers gathered elsewhere about the driver, FFmpeg and the graphics device into the
 * decode and drawing path, the texts that describe it, and the per-picture texture decisions. The
 * functions work only on the values passed in, apart from the refusal counter, which keeps state
 * between calls.
 */
#include "plugin/dongle/dongle_gpu_choice.h"

namespace kvdongle {

// The first failed answer names the reason, so the order runs from the basic needs to the last
// step. Empty means NVDEC can be used.
std::string kvd_nvdec_reason(const KvdNvdecAnswers& a) {
  if (!a.cuda_ready) return "no NVIDIA driver (nvcuda.dll)";
  if (!a.ffmpeg_ready) return "OBS's FFmpeg not found";
  if (!a.adapter_is_cuda) return "OBS isn't drawing on an NVIDIA GPU";
  if (!a.mjpeg_decoder || !a.cuda_device_context) return "NVDEC unavailable";
  if (!a.primary_context) return "CUDA context failed";
  if (!a.codec_opened) return "NVDEC MJPEG wouldn't open";
  return {};
}

KvdGpuChoice kvd_choose_gpu(const KvdGpuAnswers& a) {
  KvdGpuChoice c;
  if (!a.d3d11) {
    c.decode_reason = "OBS isn't using Direct3D 11";
    return c;
  }
  c.decode_reason = a.probe_reason;
  c.nvdec = a.nvdec_asked && a.probe_reason.empty();
  if (!a.nvdec_asked) c.decode_reason = "CPU decode by default (dongle MJPEG is 4:2:2; NVDEC not verified on dongle hardware yet)";
  // Later reasons overwrite earlier ones, so a shader failure wins. nvdec can stay true then,
  // which is why the text functions test gpu_path first.
  if (!a.effect_made) c.decode_reason = "the shader didn't compile: " + (a.effect_error.empty() ? "?" : a.effect_error);
  c.gpu_path = a.effect_made;
  return c;
}

std::string kvd_mode_line(const KvdGpuChoice& c, bool d3d11) {
  if (!c.gpu_path) return "CPU mode (" + c.decode_reason + ")";
  if (c.nvdec) return "GPU mode: NVDEC straight into OBS's textures";
  return std::string(d3d11 ? "D3D11 mode" : "GPU drawing") + ", CPU decode (" + c.decode_reason + ")";
}

std::string kvd_decode_text(const KvdGpuChoice& c, bool ffmpeg_ready) {
  if (c.gpu_path) {
    if (c.nvdec) return "NVIDIA GPU (NVDEC), straight to OBS's textures";
    return "CPU (OBS's FFmpeg), drawn on OBS's GPU (no NVDEC: " + c.decode_reason + ")";
  }
  if (!ffmpeg_ready) return "none: OBS's FFmpeg is missing";
  std::string text = "CPU (OBS's FFmpeg)";
  if (!c.decode_reason.empty()) text += " (no GPU path: " + c.decode_reason + ")";
  return text;
}

bool kvd_nvdec_accepts(bool cuda_format, bool has_frames_context, bool nv12_layout) {
  return cuda_format && has_frames_context && nv12_layout;
}

// True only on the call that reaches kInARow and switches off; later calls return false without
// counting.
bool KvdNvdecRefusals::refused() {
  if (off_) return false;
  if (++refusals_ < kInARow) return false;
  off_ = true;
  return true;
}

// Chroma has half the rows: 1080 needs 540. Unregistered textures fail a GPU picture only while a
// CUDA context exists; without one they fit, and kvd_upload_route answers fails.
bool kvd_textures_fit(const KvdTextureState& t, int w, int h, bool gpu_picture) {
  if (!t.luma || t.width != w || t.height != h || t.chroma_height != h / 2) return false;
  return !gpu_picture || t.registered || !t.cuda_context;
}

KvdUpload kvd_upload_route(bool gpu_picture, const KvdTextureState& t, bool chroma, bool device_context) {
  if (gpu_picture) return t.registered ? KvdUpload::gpu_copy : KvdUpload::fails;
  return t.luma && chroma && device_context ? KvdUpload::from_memory : KvdUpload::fails;
}

}  // namespace kvdongle
