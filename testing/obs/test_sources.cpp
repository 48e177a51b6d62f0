#include "testing/obs/test_sources.h"

#include <graphics/vec4.h>

#include <mutex>
#include <random>

namespace kvtest {
namespace {

// libobs reports a null result from create as a failure, so the source itself serves as the data
// of a kind that keeps no state.
void* create_nothing(obs_data_t*, obs_source_t* source) { return source; }
void destroy_nothing(void*) {}
uint32_t size_16(void*) { return 16; }

void register_kind(const char* id, uint32_t flags) {
  obs_source_info info{};
  info.id = id;
  info.type = OBS_SOURCE_TYPE_INPUT;
  info.output_flags = flags;
  info.get_name = [](void*) { return "test source"; };
  info.create = create_nothing;
  info.destroy = destroy_nothing;
  // libobs refuses a synchronous video input that has no size callbacks; sound-only kinds go
  // without.
  if (flags & OBS_SOURCE_VIDEO) {
    info.get_width = size_16;
    info.get_height = size_16;
  }
  obs_register_source(&info);
}

struct Pattern {
  std::uint32_t width, height;
};

// Takes 0xAARRGGBB, while vec4_from_rgba expects red in the lowest byte, so red and blue trade
// places: opaque red 0xFFFF0000 becomes 0xFF0000FF.
void draw_rect(gs_effect_t* solid, std::uint32_t argb, float x, std::uint32_t w, std::uint32_t h) {
  vec4 colour;
  vec4_from_rgba(&colour, ((argb >> 16) & 0xFF) | (argb & 0xFF00) | ((argb & 0xFF) << 16) | (argb & 0xFF000000));
  gs_effect_set_vec4(gs_effect_get_param_by_name(solid, "color"), &colour);
  gs_matrix_push();
  gs_matrix_translate3f(x, 0.0f, 0.0f);
  while (gs_effect_loop(solid, "Solid")) gs_draw_sprite(nullptr, 0, w, h);
  gs_matrix_pop();
}

}  // namespace

void register_pattern_source() {
  static std::once_flag once;
  std::call_once(once, [] {
    obs_source_info info{};
    info.id = kTestPatternKind;
    info.type = OBS_SOURCE_TYPE_INPUT;
    info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW;  // it draws with its own effect
    info.get_name = [](void*) { return "test pattern"; };
    info.create = [](obs_data_t* settings, obs_source_t*) -> void* {
      return new Pattern{static_cast<std::uint32_t>(obs_data_get_int(settings, "width")),
                         static_cast<std::uint32_t>(obs_data_get_int(settings, "height"))};
    };
    info.destroy = [](void* d) { delete static_cast<Pattern*>(d); };
    info.update = [](void* d, obs_data_t* settings) {
      *static_cast<Pattern*>(d) = {static_cast<std::uint32_t>(obs_data_get_int(settings, "width")),
                                   static_cast<std::uint32_t>(obs_data_get_int(settings, "height"))};
    };
    info.get_width = [](void* d) { return static_cast<Pattern*>(d)->width; };
    info.get_height = [](void* d) { return static_cast<Pattern*>(d)->height; };
    info.video_render = [](void* d, gs_effect_t*) {
      const auto* p = static_cast<Pattern*>(d);
      gs_effect_t* solid = obs_get_base_effect(OBS_EFFECT_SOLID);
      draw_rect(solid, kPatternLeft, 0.0f, p->width / 2, p->height);
      // The right half takes the remainder so that odd widths leave no gap: at 641 wide, the left
      // covers 320 pixels and the right starts at 320 and covers 321.
      draw_rect(solid, kPatternRight, static_cast<float>(p->width / 2), p->width - p->width / 2, p->height);
    };
    obs_register_source(&info);
  });
}

void register_test_sources() {
  static std::once_flag once;
  std::call_once(once, [] {
    register_kind(kTestVideoKind, OBS_SOURCE_VIDEO);
    register_kind(kTestAudioKind, OBS_SOURCE_AUDIO);
    for (const char* id : {"korvanel_dorezo", "korvanel_dorezo_camera", "korvanel_dongle"}) {
      // A display name means the id is registered, so a module loaded before this first call keeps
      // its own kind.
      if (!obs_source_get_display_name(id)) register_kind(id, OBS_SOURCE_VIDEO | OBS_SOURCE_AUDIO);
    }
  });
}

void register_dummy_output() {
  static std::once_flag once;
  std::call_once(once, [] {
    obs_output_info info = {};
    info.id = kDummyOutput;
    info.flags = OBS_OUTPUT_AUDIO;
    info.get_name = [](void*) { return "Korvanel test output"; };
    info.create = [](obs_data_t*, obs_output_t* output) -> void* { return output; };
    info.destroy = [](void*) {};
    // Capture has to begin here for the output to count as active, and the result tells libobs
    // whether the start worked. The stop callback ends it again.
    info.start = [](void* data) { return obs_output_begin_data_capture(static_cast<obs_output_t*>(data), 0); };
    info.stop = [](void* data, uint64_t) { obs_output_end_data_capture(static_cast<obs_output_t*>(data)); };
    info.raw_audio = [](void*, audio_data*) {};
    obs_register_output(&info);
  });
}

void register_mic_standin() {
  static std::once_flag once;
  std::call_once(once, [] {
    // An unknown id has output flags of 0, so anything else means a real microphone kind is
    // present and stays in use.
    if (obs_get_source_output_flags("pulse_input_capture") != 0) return;
    static obs_source_info info{};
    info.id = "pulse_input_capture";
    info.type = OBS_SOURCE_TYPE_INPUT;
    info.output_flags = OBS_SOURCE_AUDIO;
    info.get_name = [](void*) { return "mic stand-in"; };
    info.create = [](obs_data_t*, obs_source_t* s) -> void* { return s; };
    info.destroy = [](void*) {};
    obs_register_source(&info);
  });
}

void register_card_kinds() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* id : {"v4l2_input", "dshow_input"})
      if (!obs_source_get_display_name(id)) register_kind(id, OBS_SOURCE_VIDEO | OBS_SOURCE_ASYNC);
    if (!obs_source_get_display_name("color_source")) register_kind("color_source", OBS_SOURCE_VIDEO);
  });
}

void register_gaming_pc_sound_kinds() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* id : {"korvanel_dorezo_mic", "korvanel_dorezo_app"})
      if (!obs_source_get_display_name(id)) register_kind(id, OBS_SOURCE_AUDIO);
  });
}

obs_source_t* make_source(const char* kind, const std::string& name) {
  return obs_source_create(kind, name.c_str(), nullptr, nullptr);
}

// Registers its service kind on first use. The caller owns the returned reference and keeps its
// own on `settings`.
obs_service_t* make_service(obs_data_t* settings) {
  static std::once_flag once;
  std::call_once(once, [] {
    obs_service_info info{};
    info.id = "kv_test_service";
    info.get_name = [](void*) { return "test service"; };
    info.create = [](obs_data_t*, obs_service_t* service) -> void* { return service; };
    info.destroy = [](void*) {};
    obs_register_service(&info);
  });
  return obs_service_create("kv_test_service", "kv-service", settings, nullptr);
}

// Joins two random numbers so that test processes running side by side get different names. For
// the tag "rx" and the numbers 12 and 345 the name is Local\KvTest-rx-12345.
std::string unique_object_name(const std::string& tag) {
  std::random_device rd;
  return "Local\\KvTest-" + tag + "-" + std::to_string(rd()) + std::to_string(rd());
}

// The filter kind has to be registered already. The enabled state is set before the filter is
// attached, so a disabled one never runs. The result is a borrowed pointer: the reference made
// here is released, and the filter lives on through the source's own.
obs_source_t* add_delay_filter(obs_source_t* source, const char* id, const char* name, int delay_ms, bool on) {
  obs_data_t* s = obs_data_create();
  obs_data_set_int(s, "delay_ms", delay_ms);
  obs_source_t* f = obs_source_create_private(id, name, s);
  obs_data_release(s);
  obs_source_set_enabled(f, on);
  obs_source_filter_add(source, f);
  obs_source_release(f);
  return f;
}

// The list owns the one reference, so callers must not release the result or use it after clear().
// Null `settings_json` creates the source with its kind's defaults.
obs_source_t* MadeSources::make(const char* id, const char* name, const char* settings_json) {
  obs_data_t* settings = settings_json ? obs_data_create_from_json(settings_json) : nullptr;
  obs_source_t* s = obs_source_create(id, name, settings, nullptr);
  obs_data_release(settings);
  list.push_back(s);
  return s;
}

obs_scene_t* MadeSources::scene(const char* name) {
  obs_scene_t* sc = obs_scene_create(name);
  // The list takes its own reference to the scene's source before the scene's first one is
  // released; in the other order the scene would be destroyed here. The returned pointer is
  // borrowed until clear().
  list.push_back(obs_source_get_ref(obs_scene_get_source(sc)));
  obs_scene_release(sc);
  return sc;
}

void MadeSources::clear() {
  for (obs_source_t* s : list) {
    // Removal tells OBS and any scene showing the source to let go of it, and needs the reference
    // that the next line gives up.
    obs_source_remove(s);
    obs_source_release(s);
  }
  list.clear();
}

}  // namespace kvtest
