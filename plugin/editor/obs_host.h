#pragma once
// The editor's host over OBS: the collection snapshot from libobs and the frontend, what is on
// air (OBS's outputs, the projector, the core's on-air guard), the grant word, the log.
#include <obs.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "plugin/core/frontend.h"
#include "plugin/core/on_air_guard.h"
#include "plugin/editor/checkpoint.h"
#include "plugin/editor/edit_host.h"
#include "plugin/editor/obs_frame.h"

namespace kvedit {
class EditorCore;
}

namespace kvedit_obs {

class ObsHost final : public kvedit::EditHost {
 public:
  // `guard` may be null (no live-state block this run): no output beyond OBS's own is seen then.
  ObsHost(kvplugin::Frontend& frontend, const kvos::Clock& clock);
  ~ObsHost() override;
  void attach(kvedit::EditorCore* core) { core_ = core; }
  void set_guard(kvplugin::OnAirGuard* guard) { guard_ = guard; }

  bool snapshot(kvedit::CollectionView& out) override;
  int apply_change(const kvedit::Change& change) override;
  bool on_air_state(kvedit::OnAirState& out) override;
  std::uint64_t now_ms() override { return clock_.mono_ns() / 1'000'000ull; }
  std::int64_t wall_clock() override { return clock_.unix_ms() / 1000; }
  bool host_random_bytes(void* buffer, std::size_t length) override;
  bool save_checkpoint(std::string& out_name) override;
  void log(const std::string& text) override;
  int media_tidy(std::int64_t now) override;
  // Tests: the edit media folder in place of the user's (empty: the user's).
  void set_media_folder(std::string folder) { media_folder_ = std::move(folder); }
  void refresh_outputs() override;
  int on_air_session() override;
  bool obs_ready() override;
  bool editable() override;
  bool grant_valid(std::uint32_t generation) override;
  bool switch_scene(const std::string& uuid) override;
  bool in_transition() override;
  bool can_set_mute() override { return can_adjust_audio(); }
  bool can_set_volume() override { return can_adjust_audio(); }
  kvedit::RefusalCode restore_checkpoint(const std::string& name, std::string& out_collection) override;
  kvedit::RefusalCode set_muted(const std::string& uuid, bool muted) override;
  kvedit::RefusalCode set_volume_db(const std::string& uuid, int db, int& out_db) override;
  bool vcam_available() override;
  bool vcam_active() override;
  bool set_vcam(bool on) override;
  bool vcam_start_failed() override;
  bool meters_sample(kvedit::MeterSnapshot& fresh, std::uint64_t now_ns, bool in_transition) override;
  void meters_release() override;
  void meters_forget_levels() override;
  void meters_stream(bool started) override;
  // Volume-meter and mix callbacks installed now.
  int meter_callbacks() const;
  int sound_track() override;
  bool streaming_active() override { return frontend_.streaming_active(); }
  bool sound_connect(int mix, kvedit::SoundCheck& clip) override;
  void sound_disconnect() override;
  bool route_watch(bool on) override;
  // Sources the sound check's route watch holds now.
  std::size_t watched_sources() const { return watched_.size(); }
  void hook_scene_signals(const kvedit::CollectionView& view) override;
  void unhook_scene_signals() override;
  void checkpoint_set_changes(const std::string& name, std::uint64_t count) override;
  bool show_frame(const std::string& key, const std::string& label) override;
  bool show_program_frame(const std::string& key, const std::string& label) override;
  bool read_edit_frame(kvedit::FrameInfo& out) override;
  void stop_frame() override;
  bool frame_expired() override;
  void frame_label(const std::string& label) override;
  // The edit frame block's name (tests give one of their own); set before the first frame.
  void set_frame_block_name(std::string name) { frame_block_name_ = std::move(name); }
  const EditFrame* frame() const { return frame_.get(); }
  // Host stop: pictures off, the block marked empty and let go.
  void close_frame() { frame_.reset(); }

  // The plug-in's "edit-checkpoints" folder (set at module load).
  void set_checkpoint_folder(std::string folder) { checkpoint_folder_ = std::move(folder); }
  const std::string& checkpoint_folder() const { return checkpoint_folder_; }
  std::size_t hooked_scenes() const { return hooked_.size(); }
  // Whether OBS lists a collection of that name in any letter case.
  bool collection_exists(const std::string& name);
  // Each live scene's items (id, source uuid) bottom first, by the scene's uuid.
  std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>> obs_scene_map();

  struct HookedScene;
  struct Meters;

 private:
  bool can_adjust_audio() { return editable(); }
  // The OBS collection file's copy as last written, beside it; whether one was made.
  bool copy_last_saved_collection(const std::string& collection, const std::string& name);

  kvplugin::Frontend& frontend_;
  const kvos::Clock& clock_;
  kvedit::EditorCore* core_ = nullptr;
  kvplugin::OnAirGuard* guard_ = nullptr;
  std::string checkpoint_folder_;
  std::string media_folder_;
  std::vector<std::unique_ptr<HookedScene>> hooked_;
  std::string frame_block_name_ = kvedit::kEditFrameBlockName;
  std::unique_ptr<EditFrame> frame_;
  struct MetersDeleter {
    void operator()(Meters* m) const;
  };
  std::unique_ptr<Meters, MetersDeleter> meters_;
  std::vector<obs_source_t*> watched_;  // strong references, at most kRouteWatchMax
  kvedit::SoundCheck* sound_clip_ = nullptr;  // connected to OBS's audio mix `sound_mix_`
  std::size_t sound_mix_ = 0;
  Meters& meters_state();
  bool show(const std::string& key, const std::string& label, bool program);
};

// Connects (on) or disconnects OBS's global signals to the editor: the collection's signals to
// `EditorCore::signal`, the routing signals to its route counter. One editor per process.
void hook_global_signals(kvedit::EditorCore& core, bool on);

// The source of that uuid unless it is removed (the caller releases it); null for an empty or
// unknown uuid.
obs_source_t* live_source(const std::string& uuid);

// A source whose sound the gaming PC may set: a live input with audio; the plug-in's own receive
// source only while it carries an audio track.
bool is_audio_source(obs_source_t* source);

// A volume multiplier as whole dB: -100 for silence (or no number), else 20 log10 of it clamped
// to 0.00001..1000, rounded half away from zero.
int volume_to_db(float multiplier);
// The multiplier of whole dB: exactly 0 for -100.
float db_to_volume(int db);

// Whether a change of this source may change what a sound check on `track` hears: any source
// that is not a plain input, or an input with sound that is monitored or feeds that track.
bool route_source_counts(obs_source_t* source, int track);

inline constexpr std::size_t kRouteWatchMax = 256;

// Adds a saved "sources" or "groups" array to a collection's shape: each scene's items (id and
// source uuid, bottom first) and every other source's uuid.
void add_to_shape(obs_data_array_t* array, kvedit::CollectionShape& shape);

// Reads one source's record (public for the tests of the kinds' settings).
bool read_source_rec(obs_source_t* source, kvedit::SourceRec& out);

}  // namespace kvedit_obs
