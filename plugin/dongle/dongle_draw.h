#pragma once
// The drawing path of the dongle source: the source draws itself on OBS's graphics thread. The
// picture due now goes into two textures (the luma plane and the interleaved chroma plane) and the
// NV12 effect turns them into RGB, stretching video-range pictures when the colour range is
// limited; while the dongle is away it draws the Be Right Back picture at the last picture size.
// On Direct3D 11 the textures are filled straight through OBS's device: NVDEC's pictures by a copy
// inside the GPU (the textures registered with CUDA), the CPU's with UpdateSubresource. On OpenGL
// (the tests' drawing on Linux) uploads go through OBS's graphics layer (gs_texture_set_image).
#include <obs-module.h>

#include <cstdint>
#include <string>

#include "plugin/dongle/dongle_source.h"

namespace kvdongle {

// The effect's text: image (luma), image_uv (chroma), lim (1 expands 16..235), technique "Draw".
extern const char kKvdNv12Effect[];
// Inside OBS's graphics context; null with `error` set when it does not compile.
gs_effect_t* dongle_nv12_effect_create(std::string* error);

// What the drawing fills its textures through.
struct KvdDrawDevice {
  void* d3d11 = nullptr;            // OBS's ID3D11Device*; null when OBS draws with OpenGL
  const KvdCuda* cuda = nullptr;    // the driver NVDEC's pictures are copied with
};

// The source's video_render: `lim` is the engine's colour range (1 limited, 0 full), read before.
void dongle_source_render(KvdSource& s, gs_effect_t* nv12, float lim, const KvdDrawDevice& device);
// Be Right Back at the last picture size (1920x1080 before any); the caller holds the source mutex.
void dongle_draw_brb(KvdSource& s, gs_effect_t* nv12, const KvdDrawDevice& device);
// Takes both textures out of CUDA (in the interop's context, when it has one); inside OBS's
// graphics context.
void kvd_interop_release(KvdInterop& interop, const KvdCuda& cuda);
// The size OBS sees: the textures', else Be Right Back's while it shows, else 0.
std::uint32_t dongle_source_width(const KvdSource& s);
std::uint32_t dongle_source_height(const KvdSource& s);
// Inside OBS's graphics context: every texture of the source.
void dongle_source_free_textures(KvdSource& s);

}  // namespace kvdongle
