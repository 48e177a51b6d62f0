#pragma once
// Minimal source kinds for tests in the libobs host: stand-ins under the ids the plug-in keys on
// (Gaming PC, its camera, the dongle) and plain picture and sound sources.
#include <obs.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

inline constexpr char kTestVideoKind[] = "kv_test_video";
inline constexpr char kTestAudioKind[] = "kv_test_audio";

// Registers the kinds once per process (the Gaming PC, camera and dongle ids only when nothing
// registered them before).
void register_test_sources();

// A picture source of the size its "width" and "height" settings give: the left half (width / 2
// pixels) kPatternLeft, the rest kPatternRight (0xAARRGGBB).
inline constexpr char kTestPatternKind[] = "kv_test_pattern";
inline constexpr std::uint32_t kPatternLeft = 0xFF2050E0;
inline constexpr std::uint32_t kPatternRight = 0xFFE0A010;
void register_pattern_source();

// Stand-ins under the ids of a Linux capture card ("v4l2_input", asynchronous), a Windows DirectShow
// card ("dshow_input", asynchronous) and a colour source ("color_source"), 16x16, once per process
// (ids already registered keep their owner).
void register_card_kinds();

// A mic under the Linux audio input's id ("pulse_input_capture") that sends sound only when the test
// pushes a block (output_stereo_block in tone_source.h); once per process (an id already
// registered keeps its owner).
void register_mic_standin();

// Stand-ins under the ids of the Gaming PC's mic and app sound sources (sound only), once per
// process (ids already registered keep their owner).
void register_gaming_pc_sound_kinds();
// An output kind that another plug-in could have added: it starts and stops at once, with no
// encoders, so its activity is what the test says. Registered once per process.
inline constexpr char kDummyOutput[] = "kv_test_dummy_output";
void register_dummy_output();

// A new source of that kind (release it with obs_source_release).
obs_source_t* make_source(const char* kind, const std::string& name);

// A streaming service whose settings are `settings` (a service kind of its own is registered once).
obs_service_t* make_service(obs_data_t* settings);

// Sources and scenes a test made, removed and released together (before libobs shuts down).
struct MadeSources {
  ~MadeSources() { clear(); }
  // A source of that kind with settings from JSON (none when null).
  obs_source_t* make(const char* id, const char* name, const char* settings_json = nullptr);
  obs_scene_t* scene(const char* name);
  void clear();
  std::vector<obs_source_t*> list;  // one reference each
};

// A filter of kind `id` with that "delay_ms", on or off, added last to `source` (the source holds
// it; the pointer is borrowed).
obs_source_t* add_delay_filter(obs_source_t* source, const char* id, const char* name, int delay_ms, bool on = true);

// A name no other test process uses, for shared objects: "Local\KvTest-<tag>-<random>".
std::string unique_object_name(const std::string& tag);

}  // namespace kvtest
