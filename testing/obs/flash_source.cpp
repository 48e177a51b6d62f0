/*
 * Draws a flat rectangle through libobs, choosing a dark or a white level for each video frame.
 * Each source owns one Flash, made by its create callback and deleted by its destroy callback.
 * Settings fill in the two levels, and a test hands over time windows or a function, which the
 * render callback reads on its next frame. A kind has to be registered before a source of it is
 * created.
 */
#include "testing/obs/flash_source.h"

#include <graphics/vec4.h>

#include <cstring>
#include <mutex>

namespace kvtest {
namespace {

// The mutex covers the levels, windows and function, which can change while the render thread
// draws. The size is not written after construction, so it is read without the lock.
struct Flash {
  std::mutex mutex;
  std::uint32_t width = 320, height = 180;
  int dark = 0, white = 255;
  std::vector<std::pair<std::int64_t, std::int64_t>> windows;
  std::function<bool(std::int64_t)> white_at;
};

void read_settings(Flash* f, obs_data_t* settings) {
  std::lock_guard lock(f->mutex);
  // A key without a user value leaves its level alone: a new source with empty settings keeps 0
  // and 255, rather than taking the 0 that a missing integer reads as.
  if (obs_data_has_user_value(settings, "dark")) f->dark = static_cast<int>(obs_data_get_int(settings, "dark"));
  if (obs_data_has_user_value(settings, "white")) f->white = static_cast<int>(obs_data_get_int(settings, "white"));
}

void register_flash(const char* id, std::uint32_t flags) {
  obs_source_info info{};
  info.id = id;
  info.type = OBS_SOURCE_TYPE_INPUT;
  info.output_flags = flags;
  info.get_name = [](void*) { return "test flash"; };
  info.create = [](obs_data_t* settings, obs_source_t*) -> void* {
    auto* f = new Flash;
    read_settings(f, settings);
    return f;
  };
  info.destroy = [](void* d) { delete static_cast<Flash*>(d); };
  info.update = [](void* d, obs_data_t* settings) { read_settings(static_cast<Flash*>(d), settings); };
  info.get_width = [](void* d) { return static_cast<Flash*>(d)->width; };
  info.get_height = [](void* d) { return static_cast<Flash*>(d)->height; };
  info.video_render = [](void* d, gs_effect_t*) {
    auto* f = static_cast<Flash*>(d);
    const auto now = static_cast<std::int64_t>(obs_get_video_frame_time());
    int level, dark, white;
    std::function<bool(std::int64_t)> white_at;
    {
      std::lock_guard lock(f->mutex);
      dark = f->dark;
      white = f->white;
      level = dark;
      // Windows are half-open: with [1000, 2000) a frame at 1000 is white and one at 2000 is dark.
      for (const auto& [from, until] : f->windows)
        if (now >= from && now < until) level = white;
      // The copy stays callable if flash_source_follow replaces the function meanwhile.
      white_at = f->white_at;
    }
    // Asked outside the lock: the function may take its time reading what it follows.
    if (white_at) level = white_at(now) ? white : dark;
    vec4 colour;
    vec4_set(&colour, level / 255.0f, level / 255.0f, level / 255.0f, 1.0f);
    gs_effect_t* solid = obs_get_base_effect(OBS_EFFECT_SOLID);
    gs_effect_set_vec4(gs_effect_get_param_by_name(solid, "color"), &colour);
    while (gs_effect_loop(solid, "Solid")) gs_draw_sprite(nullptr, 0, f->width, f->height);
  };
  obs_register_source(&info);
}

}  // namespace

void register_flash_source() {
  static std::once_flag once;
  std::call_once(once, [] { register_flash(kTestFlashKind, OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW); });
}

bool register_flash_source_as(const char* id) {
  // An id that is already registered is not registered twice; the display name tells whether it is
  // this kind.
  if (obs_source_get_display_name(id)) return std::strcmp(obs_source_get_display_name(id), "test flash") == 0;
  register_flash(id, OBS_SOURCE_VIDEO | OBS_SOURCE_AUDIO | OBS_SOURCE_CUSTOM_DRAW);
  return true;
}

void flash_source_set(obs_source_t* source, std::vector<std::pair<std::int64_t, std::int64_t>> windows) {
  // This is the pointer the create callback returned, so the source must be of a kind registered
  // here.
  auto* f = static_cast<Flash*>(obs_obj_get_data(source));
  if (f == nullptr) return;
  std::lock_guard lock(f->mutex);
  f->windows = std::move(windows);
}

void flash_source_follow(obs_source_t* source, std::function<bool(std::int64_t frame_ns)> white_at) {
  auto* f = static_cast<Flash*>(obs_obj_get_data(source));
  if (f == nullptr) return;
  std::lock_guard lock(f->mutex);
  f->white_at = std::move(white_at);
}

}  // namespace kvtest
