/*
 * Answers the editor's host calls from plain fields and records what was asked, so a test can set
 * up a situation and then count or compare the calls. Changes and scene switches are carried out
 * on `view`, which the next snapshot hands back, so the editor sees the effect of its own edits.
 * The `during_` hooks run in the middle of a call and let a test alter the host at that moment.
 * The result fields force failures, and in most calls the request is recorded before the failure
 * is returned.
 */
#pragma once
// A host for the scene editor without OBS: the collection is whatever the test puts in `view`,
// the on-air state and grant word are fields, log lines are kept.
#include <cstring>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "plugin/editor/change.h"
#include "plugin/editor/edit_frame.h"
#include "plugin/editor/edit_host.h"
#include "plugin/editor/meters.h"
#include "plugin/editor/soundcheck.h"

namespace kvtest {

class FakeEditHost final : public kvedit::EditHost {
 public:
  bool snapshot(kvedit::CollectionView& out) override {
    // Failed snapshots are counted too.
    ++snapshots;
    if (!snapshot_ok) return false;
    out = view;
    return true;
  }
  // Carries the change out on `view` (or answers `change_result` when it is 0 or more).
  int apply_change(const kvedit::Change& change) override {
    ++changes;
    // Runs before the forced result and before any lookup, so the hook can remove the scene or
    // item that the change is aimed at.
    if (during_change) during_change(change);
    // A forced result leaves `view` untouched, even when it is 0.
    if (change_result >= 0) return change_result;
    kvedit::SceneRec* scene = nullptr;
    for (kvedit::SceneRec& s : view.scenes) scene = s.uuid == change.scene ? &s : scene;
    // This change names a source and not a scene, so it is handled before a missing scene is
    // answered with 1.
    if (change.type == kvedit::ChangeType::set_browser_url) {
      for (kvedit::SourceRec& s : view.sources) {
        if (s.uuid != change.source) continue;
        // The fake answers 1 when the target is not found, and 4 when the source is of another
        // kind or the change type is not played here.
        if (s.id != "browser_source") return 4;
        // Only whether a URL is set is kept; the URL itself does not reach the view.
        s.link_set = !change.url.empty();
        return 0;
      }
      return 1;
    }
    if (!scene) return 1;
    // An index equal to the size means that the item was not found.
    std::size_t at = scene->items.size();
    for (std::size_t i = 0; i < scene->items.size(); ++i) at = scene->items[i].id == change.item ? i : at;
    if (at == scene->items.size()) return 1;
    kvedit::ItemRec& item = scene->items[at];
    switch (change.type) {
      case kvedit::ChangeType::set_position:
        item.pos_x = static_cast<float>(change.transform.pos_x);
        item.pos_y = static_cast<float>(change.transform.pos_y);
        return 0;
      case kvedit::ChangeType::set_visible: item.visible = change.value; return 0;
      case kvedit::ChangeType::set_order: {
        const auto top = static_cast<std::int64_t>(scene->items.size()) - 1;
        // Positions outside the list are pulled to its ends: with three items, -5 becomes 0 and 9
        // becomes 2.
        const auto to = static_cast<std::size_t>(change.position < 0 ? 0 : (change.position > top ? top : change.position));
        // A copy is needed because `item` refers into the vector, and the erase would leave it
        // naming another element or none.
        const kvedit::ItemRec moved = item;
        scene->items.erase(scene->items.begin() + static_cast<std::ptrdiff_t>(at));
        // The target counts in the list without the moved item. Moving A to 2 in A, B, C first
        // leaves B, C and then gives B, C, A.
        scene->items.insert(scene->items.begin() + static_cast<std::ptrdiff_t>(to), moved);
        return 0;
      }
      default: return 4;
    }
  }
  bool on_air_state(kvedit::OnAirState& out) override {
    // The hook runs before the state is read, so it can change the answer of this same call.
    if (during_on_air_state) during_on_air_state();
    out = on_air;
    return on_air == kvedit::OnAirState::idle;
  }
  std::uint64_t now_ms() override { return ms; }
  bool host_random_bytes(void* buffer, std::size_t length) override {
    // Each call fills the buffer with a single byte value and the next call uses the following
    // one: first 0xab, then 0xac. Credentials are thus predictable but differ between sessions.
    std::memset(buffer, random_byte, length);
    // Points into the caller's own buffer, so that log() can look at it later. It may be read only
    // while that buffer still exists.
    random_at = static_cast<unsigned char*>(buffer);
    random_length = length;
    ++random_byte;
    return random_strong;
  }
  // Gives the next name of `checkpoints` (or "" when none is left) and `save_ok`.
  bool save_checkpoint(std::string& out) override {
    ++saves;
    // The name is used up even when `save_ok` makes the save fail.
    out = next_checkpoint < checkpoints.size() ? checkpoints[next_checkpoint++] : std::string();
    if (during_save) during_save();
    return save_ok;
  }
  void log(const std::string& text) override {
    // The 24 bytes a session's credentials came from are gone before its open is logged.
    if (text == "edit open ok" && random_at) {
      // Starts as true and turns false at the first byte that is not zero.
      random_wiped = true;
      for (std::size_t i = 0; i < random_length; ++i) random_wiped = random_wiped && random_at[i] == 0;
    }
    // Any log line drops the pointer, so the check happens only if the open is the first line
    // after the random bytes were drawn. It also keeps a later line from reading a buffer that is
    // gone.
    random_at = nullptr;
    lines.push_back(text);
  }
  std::int64_t wall_clock() override { return wall; }
  // Answers `restore_result` (and `restored_name` when ok); `during_restore` runs first.
  kvedit::RefusalCode restore_checkpoint(const std::string& name, std::string& out) override {
    // Recorded before the hook and the result, so refused restores are listed as well.
    restores.push_back(name);
    if (during_restore) during_restore();
    out = restore_result == kvedit::RefusalCode::ok ? restored_name : std::string();
    return restore_result;
  }
  // Records the time of each edit media tidy.
  int media_tidy(std::int64_t now) override {
    tidies.push_back(now);
    return 0;
  }
  void hook_scene_signals(const kvedit::CollectionView&) override { hooked = true; }
  void unhook_scene_signals() override { hooked = false; }
  void checkpoint_set_changes(const std::string& name, std::uint64_t count) override {
    changes_written.emplace_back(name, count);
  }
  void stop_frame() override { ++frame_stops; }
  bool show_frame(const std::string& key, const std::string& label) override {
    // The first word tells a scene frame from a program frame in the shared list, which also keeps
    // their order.
    shows.push_back("scene " + key + " " + label);
    return frame_on;
  }
  bool show_program_frame(const std::string& key, const std::string& label) override {
    shows.push_back("program " + key + " " + label);
    return frame_on;
  }
  void frame_label(const std::string& label) override { labels.push_back(label); }
  bool read_edit_frame(kvedit::FrameInfo& out) override {
    if (!frame_ready) return false;
    out = frame;
    return true;
  }
  int on_air_session() override { return session_counter; }
  bool obs_ready() override { return ready; }
  bool editable() override { return ready && can_edit; }
  // Grant 0 is refused even when the grant word is 0 too, which is the state of a fresh host.
  bool grant_valid(std::uint32_t g) override { return g != 0 && g == grant_word; }
  bool in_transition() override { return transition; }
  // Gives `meter_rows` as the sampling's rows (a host without meters when `meters_there` is off).
  bool meters_sample(kvedit::MeterSnapshot& fresh, std::uint64_t now_ns, bool in_transition) override {
    (void)now_ns;
    ++meter_samples;
    // The rows are filled in even when the call reports a host without meters. `fd` gets one zero
    // for each row, so both lists have the same length.
    fresh.rows = meter_rows;
    fresh.fd.assign(meter_rows.size(), 0);
    fresh.u = in_transition;
    return meters_there;
  }
  void meters_release() override { ++meter_releases; }
  void meters_forget_levels() override { ++meter_forgets; }
  // The program moves to the scene asked (when `switch_ok`).
  bool switch_scene(const std::string& uuid) override {
    switches.push_back(uuid);
    if (switch_ok) view.program_scene = uuid;
    return switch_ok;
  }
  bool can_set_mute() override { return audio_ok; }
  bool can_set_volume() override { return audio_ok; }
  kvedit::RefusalCode set_muted(const std::string& uuid, bool muted) override {
    mutes.emplace_back(uuid, muted);
    return mute_result;
  }
  // Answers `volume_result` with the asked level plus `volume_off_db` read back.
  kvedit::RefusalCode set_volume_db(const std::string& uuid, int db, int& out_db) override {
    volumes.emplace_back(uuid, db);
    // With an offset of 1, asking for -10 reads back as -9, which plays a host that rounds the
    // level.
    out_db = db + volume_off_db;
    return volume_result;
  }
  bool vcam_available() override { return vcam_there; }
  bool vcam_active() override { return vcam_on; }
  // A start is asynchronous: the camera runs only once a test says so.
  bool set_vcam(bool on) override {
    vcam_asks.push_back(on);
    // A stop takes effect at once. A start leaves `vcam_on` as it was, so a test sets it to play
    // the camera coming up.
    if (!on && vcam_ok) vcam_on = false;
    return vcam_ok;
  }

  int sound_track() override { return track; }
  bool streaming_active() override { return streaming; }
  // The test plays the audio thread through `sound_clip` while it is connected.
  bool sound_connect(int mix, kvedit::SoundCheck& clip) override {
    // The mix is noted before a refusal, so a test can see which one was asked for.
    sound_mix = mix;
    if (!sound_ok) return false;
    // Borrowed, not owned: the pointer may be used until sound_disconnect() clears it.
    sound_clip = &clip;
    return true;
  }
  void sound_disconnect() override {
    sound_clip = nullptr;
    ++sound_disconnects;
  }
  bool route_watch(bool on) override {
    watching = on && watch_ok;
    ++watch_calls;
    // Turning the watch off succeeds regardless of `watch_ok`. Turning it on while that is off
    // fails and leaves `watching` false.
    return !on || watch_ok;
  }

  kvedit::CollectionView view;
  bool snapshot_ok = true;
  int snapshots = 0;
  kvedit::OnAirState on_air = kvedit::OnAirState::idle;
  // The clock stands still until a test moves it.
  std::uint64_t ms = 1000;
  unsigned char random_byte = 0xab;
  std::vector<std::string> lines;
  int frame_stops = 0;
  std::vector<std::string> shows, labels;
  bool frame_on = true, frame_ready = false;
  kvedit::FrameInfo frame;
  int session_counter = 0;
  bool ready = true, can_edit = true;
  std::uint32_t grant_word = 0;
  bool random_strong = true;
  unsigned char* random_at = nullptr;
  std::size_t random_length = 0;
  bool random_wiped = false;
  std::vector<std::string> checkpoints;
  // Index of the next unused name in `checkpoints`; it moves on with each save until the names run
  // out.
  std::size_t next_checkpoint = 0;
  bool save_ok = true;
  int saves = 0;
  std::function<void()> during_save;
  int changes = 0;
  std::vector<std::int64_t> tidies;
  std::vector<std::string> restores;
  kvedit::RefusalCode restore_result = kvedit::RefusalCode::ok;
  std::string restored_name = "Main (before edit 17 Dec 14:05)";
  std::function<void()> during_restore;
  // A negative value means that changes are really carried out on `view`.
  int change_result = -1;
  std::function<void(const kvedit::Change&)> during_change;
  std::function<void()> during_on_air_state;
  std::int64_t wall = 1'700'000'000;
  bool hooked = false;
  std::vector<std::pair<std::string, std::uint64_t>> changes_written;
  bool transition = false, switch_ok = true;
  std::vector<std::string> switches;
  bool audio_ok = false;  // a host without sound controls unless a test gives them
  kvedit::RefusalCode mute_result = kvedit::RefusalCode::ok, volume_result = kvedit::RefusalCode::ok;
  int volume_off_db = 0;
  std::vector<std::pair<std::string, bool>> mutes;
  std::vector<std::pair<std::string, int>> volumes;
  bool vcam_there = false, vcam_on = false, vcam_ok = true;
  std::vector<bool> vcam_asks;
  bool meters_there = true;
  std::vector<std::string> meter_rows;
  int meter_samples = 0, meter_releases = 0, meter_forgets = 0;
  int track = 1;
  bool streaming = false, sound_ok = true, watch_ok = true, watching = false;
  // The mix stays at -1 until a connect is tried.
  int sound_mix = -1, sound_disconnects = 0, watch_calls = 0;
  kvedit::SoundCheck* sound_clip = nullptr;
};

}  // namespace kvtest
