#pragma once
// The one interface through which the scene editor reaches OBS. The editor's logic runs above it,
// so it runs against OBS (`kvedit_obs::ObsHost`) or a host of a test alike. The operations are
// called on OBS's UI thread.
#include <cstddef>
#include <cstdint>
#include <string>

#include "plugin/editor/collection_view.h"
#include "plugin/editor/refusal.h"

namespace kvedit {

struct Change;     // one change to OBS (edit operations)
struct FrameInfo;  // the header of the latest edit frame picture
struct MeterSnapshot;
class SoundCheck;

class EditHost {
 public:
  virtual ~EditHost() = default;

  virtual bool snapshot(CollectionView& out) = 0;
  virtual int apply_change(const Change& change) = 0;  // 0 done, 1 gone, 4 not done
  // True only when nothing is on air; `out` says what is.
  virtual bool on_air_state(OnAirState& out) = 0;
  virtual std::uint64_t now_ms() = 0;
  virtual std::int64_t wall_clock() { return 0; }
  // Fills the buffer with unpredictable bytes; false when the system's generator failed (the
  // buffer then holds the fallback's bytes, good for names but never for a credential).
  virtual bool host_random_bytes(void* buffer, std::size_t length) = 0;
  virtual bool save_checkpoint(std::string& out_name) = 0;
  virtual RefusalCode restore_checkpoint(const std::string& name, std::string& out_collection) {
    (void)name;
    (void)out_collection;
    return RefusalCode::bad_field;
  }
  virtual void log(const std::string& text) { (void)text; }
  // One tidy of the edit media folder at `now` (Unix seconds): how many files went, -1 when this
  // host has no usable folder.
  virtual int media_tidy(std::int64_t now) {
    (void)now;
    return -1;
  }
  virtual bool show_frame(const std::string& key, const std::string& label) {
    (void)key;
    (void)label;
    return false;
  }
  virtual bool read_edit_frame(FrameInfo& out) {
    (void)out;
    return false;
  }
  virtual bool show_program_frame(const std::string& key, const std::string& label) {
    return show_frame(key, label);
  }
  virtual void stop_frame() {}
  // Pictures were on and nobody asked for one for 2 s: the UI tick switches them off.
  virtual bool frame_expired() { return false; }
  // The label the next pictures carry (the editor's current rev); the deadline stays.
  virtual void frame_label(const std::string& label) { (void)label; }
  virtual void refresh_outputs() {}
  virtual int on_air_session() { return 0; }
  virtual bool obs_ready() { return false; }
  virtual bool editable() { return false; }
  virtual bool in_transition() { return false; }
  virtual bool switch_scene(const std::string& uuid) {
    (void)uuid;
    return false;
  }
  // Whether the edit block's grant word still equals the generation (never for 0). A host that
  // keeps no grants of its own never refuses for one.
  virtual bool grant_valid(std::uint32_t generation) {
    (void)generation;
    return true;
  }
  virtual bool can_set_mute() { return false; }
  virtual RefusalCode set_muted(const std::string& uuid, bool muted) {
    (void)uuid;
    (void)muted;
    return RefusalCode::bad_field;
  }
  virtual bool can_set_volume() { return false; }
  virtual RefusalCode set_volume_db(const std::string& uuid, int db, int& out_db) {
    (void)uuid;
    (void)db;
    (void)out_db;
    return RefusalCode::bad_field;
  }
  virtual bool vcam_available() { return false; }
  virtual bool vcam_active() { return false; }
  virtual bool set_vcam(bool on) {
    (void)on;
    return false;
  }
  virtual bool vcam_start_failed() { return false; }

  // One sampling of the sound levels into `fresh` (all but its list identity); false when this
  // host has no meters.
  virtual bool meters_sample(MeterSnapshot& fresh, std::uint64_t now_ns, bool in_transition) {
    (void)fresh;
    (void)now_ns;
    (void)in_transition;
    return false;
  }
  // Every meter and level callback removed and their sources let go.
  virtual void meters_release() {}
  // The levels forgotten (the meters stay): a new program or a stream start shows no old level.
  virtual void meters_forget_levels() {}
  // The stream started (its sound track is recorded for the mix probe) or ended, or the profile
  // changed (no recorded track any more).
  virtual void meters_stream(bool started) { (void)started; }

  // The sound check. The profile's streaming track 1..6 (0 when the profile names no single one).
  virtual int sound_track() { return 0; }
  virtual bool streaming_active() { return false; }
  // Connects OBS's audio mix `mix` (48 kHz, 16-bit stereo) to the clip's `audio`; false when there
  // is no audio or the connection failed. At most one connection; disconnect returns only once
  // the audio thread is out of the callback.
  virtual bool sound_connect(int mix, SoundCheck& clip) {
    (void)mix;
    (void)clip;
    return false;
  }
  virtual void sound_disconnect() {}
  // Takes a reference of every source and follows its routing signals into the route counter;
  // false when there were more than the watch holds. Off: every hook and reference let go.
  virtual bool route_watch(bool on) {
    (void)on;
    return true;
  }

  // While a session is open every scene's change signals are followed (a scene already followed
  // is skipped); afterwards they are let go.
  virtual void hook_scene_signals(const CollectionView& view) { (void)view; }
  virtual void unhook_scene_signals() {}
  // Writes a finished session's change count into the info file of the checkpoint that backed it.
  virtual void checkpoint_set_changes(const std::string& name, std::uint64_t count) {
    (void)name;
    (void)count;
  }
};

}  // namespace kvedit
