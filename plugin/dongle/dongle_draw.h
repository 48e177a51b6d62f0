#pragma once
// The drawing path of the dongle source: the source draws itself on OBS's graphics thread. The
// picture due now goes into two textures (the luma plane and the interleaved chroma plane) and the
// NV12 effect turns them into RGB, stretching video-range pictures when the colour range is
// limited; while the dongle is away it draws the Be Right Back picture at the last picture size.
// Uploads go through OBS's graphics layer (gs_texture_set_image), so the path runs on any renderer.
#include <obs-module.h>

#include <cstdint>
#include <string>

#include "plugin/dongle/dongle_source.h"

namespace kvdongle {

// The effect's text: image (luma), image_uv (chroma), lim (1 expands 16..235), technique "Draw".
extern const char kKvdNv12Effect[];
// Inside OBS's graphics context; null with `error` set when it does not compile.
gs_effect_t* dongle_nv12_effect_create(std::string* error);

// The source's video_render: `lim` is the engine's colour range (1 limited, 0 full), read before.
void dongle_source_render(KvdSource& s, gs_effect_t* nv12, float lim);
// Be Right Back at the last picture size (1920x1080 before any); the caller holds the source mutex.
void dongle_draw_brb(KvdSource& s, gs_effect_t* nv12);
// The size OBS sees: the textures', else Be Right Back's while it shows, else 0.
std::uint32_t dongle_source_width(const KvdSource& s);
std::uint32_t dongle_source_height(const KvdSource& s);
// Inside OBS's graphics context: every texture of the source.
void dongle_source_free_textures(KvdSource& s);

}  // namespace kvdongle
