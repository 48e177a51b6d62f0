/*
 * Answers numbered requests that check how the music source reaches OBS's audio tracks, and offers
 * a fix for what the check finds. A request enters at music_diagnosis, which reads the live state,
 * rechecks the pending run and then starts a check, takes one phase report or sends program
 * information. The run (status, deadline, context) and the check state (slots, phases,
 * measurements) are separate parts of one Checks record, shared by the requests, the regular pass,
 * the frontend events and the fix hooks. music_check_start chooses the sources and opens the taps,
 * music_phase_step moves through phases 0 to 4, and music_check_tick ends a check whose run or
 * output setup no longer holds. The replay buffer may be stopped for the listening time and is
 * started again by replay_buffer_restore.
 */
#include "plugin/music/music_check.h"

#include <obs.h>
#include <util/config-file.h>
#include <util/platform.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "plugin/audio/audio_items.h"
#include "plugin/audio/default_output_watch.h"
#include "plugin/core/obs_compat.h"
#include "plugin/core/event_log.h"
#include "plugin/core/plugin_log.h"
#include "plugin/core/program_info.h"
#include "plugin/core/request_handler.h"
#include "plugin/music/envelope.h"
#include "receiver/core/text.h"

namespace kvmusic {
namespace {

using kvplugin::Module;
using kvplugin::RxRequestRecord;

// Smallest time between two phases. Phases 1 to 4 each wait for it, so a full check takes at least
// 4 x 1700 = 6800 ms, which has to fit well inside kCaptureSeconds.
constexpr int kPhaseGapMs = 1700;
constexpr int kMeasureLeadMs = 150;
constexpr double kQuietDb = -58.0;
constexpr double kTooQuietDb = -48.0;
constexpr int kCaptureSeconds = 45;

// Everything here is touched on OBS's UI thread only (the taps share just the rings).
struct Checks {
  MusicRun run;
  MusicCheckState state;
  MusicFix fix;
  // replay_stopped means the check asked for the stop and still owes a restart. replay_confirmed
  // means OBS has reported the stop since. Together they tell a stop still under way from a replay
  // buffer that was started again in the meantime.
  bool replay_stopped = false, replay_confirmed = false;
  bool force_untapped = false;
  // Made on first use in render_stats, because it needs the module's clock.
  std::unique_ptr<kvplugin::RenderStats> stats;
};
Checks& checks() {
  static Checks c;
  return c;
}

const kvos::Clock& clock_of(const Module& m) { return m.options.clock ? *m.options.clock : kvos::system_clock(); }
std::int64_t now_ns(const Module& m) { return static_cast<std::int64_t>(clock_of(m).mono_ns()); }

bool ieq(std::string_view a, std::string_view b) { return kvcore::ascii_lower(a) == kvcore::ascii_lower(b); }

// The current profile's configuration: OBS's own, else the profile folder's basic.ini opened here.
class ProfileConfig {
 public:
  explicit ProfileConfig(Module& m) {
    // A handle from the frontend is borrowed and must not be closed here. owned_ is set only by
    // the config_open below, so the destructor can tell the two apart. get() stays null when
    // neither way gives a configuration.
    config_ = m.frontend ? m.frontend->profile_config() : nullptr;
    if (config_ || !m.frontend) return;
    const std::string dir = m.frontend->current_profile_path();
    if (dir.empty()) return;
    if (config_open(&owned_, (dir + "/basic.ini").c_str(), CONFIG_OPEN_EXISTING) == CONFIG_SUCCESS) config_ = owned_;
  }
  ~ProfileConfig() {
    if (owned_) config_close(owned_);
  }
  config_t* get() const { return config_; }

 private:
  config_t* config_ = nullptr;
  config_t* owned_ = nullptr;
};

void take_snapshot(Module& m, OutputSnapshot* out) {
  ProfileConfig profile(m);
  profile_output_snapshot(profile.get(), m.frontend ? m.frontend->streaming_service() : nullptr, out);
}

std::string saved_choice(Module& m) {
  ProfileConfig profile(m);
  const char* v = profile.get() ? config_get_string(profile.get(), "Korvanel", "MusicCheckSourceUuid") : nullptr;
  // The text belongs to the configuration. It is copied into the returned string before `profile`
  // goes out of scope and may close that configuration.
  return v ? v : "";
}

std::string monitoring_device() {
  const char* name = nullptr;
  const char* id = nullptr;
  obs_get_audio_monitoring_device(&name, &id);
  // The cut to 255 bytes bounds the memcpy into the check state. music_check_tick gets the id the
  // same way, so a longer id is cut alike on both sides and still compares equal.
  return id ? std::string(id).substr(0, 255) : std::string();
}

std::uint32_t device_generation() {
  // The +1 keeps 0 free for "no watch running": a running watch with no changes yet gives 1.
  // music_check_start refuses to start on 0.
  return kvaudio::default_output_watch_running() ? kvaudio::default_output_changes() + 1 : 0;
}

std::string setting_text(obs_source_t* source, const char* name) {
  obs_data_t* settings = obs_source_get_settings(source);
  const char* v = settings ? obs_data_get_string(settings, name) : nullptr;
  // Copied before the release, since the text belongs to the settings object and may go away with
  // the reference.
  std::string out = v ? v : "";
  obs_data_release(settings);
  return out;
}

bool dorezo_name_ok_of(obs_source_t* source) {
  const std::string name = setting_text(source, "name");
  // A source without a name setting passes, and case does not matter: "" and "dorezo" are fine,
  // any other name fails.
  return name.empty() || ieq(name, "DoreZO");
}

// The Program's sources and the live-state record.
struct Program {
  kvplugin::ProgramRecord record;
  kvplugin::SourceList list;
  obs_source_t* scene = nullptr;
  ~Program() {
    list.release();
    obs_source_release(scene);
  }
  // Scene items count while visible and global sources always count. A source that is in the list
  // but hidden is not audible here.
  bool audible(std::string_view uuid) const {
    for (const auto& e : list.entries)
      if ((e.visible || e.global) && kvcompat::source_uuid(e.source) == uuid) return true;
    return false;
  }
};
void program_take(Module& m, Program* p) {
  p->scene = m.frontend ? m.frontend->current_scene() : nullptr;
  kvplugin::live_state_compose(p->scene, m.live ? m.live->card : kvplugin::CardSelection{}, &p->record, &p->list);
}

// Keeps the order of the Program's list. music_candidates_scan returns an index into this vector,
// which music_check_start turns back into a uuid.
std::vector<ScanSource> scan_sources(const Program& p) {
  std::vector<ScanSource> out;
  for (const auto& e : p.list.entries) {
    ScanSource s;
    obs_source_t* src = e.source;
    s.uuid = kvcompat::source_uuid(src);
    const char* name = obs_source_get_name(src);
    s.name = name ? name : "";
    const char* id = obs_source_get_unversioned_id(src);
    s.unversioned_id = id ? id : "";
    s.audible = e.visible || e.global;
    s.active = obs_source_active(src);
    s.enabled = obs_source_enabled(src);
    s.skipped = kvaudio::skip_in_audio_list(src);
    s.gaming_pc_label = kvaudio::own_source_role(src);
    s.dorezo_name_ok = dorezo_name_ok_of(src);
    // The window setting is read just for application captures; other kinds leave it empty.
    if (s.unversioned_id == kAppCaptureId) s.window = setting_text(src, "window");
    out.push_back(std::move(s));
  }
  return out;
}

kvbridge::ObsStateBlock* live_block(Module& m) { return m.live ? m.live->block() : nullptr; }

// OBS's state code and the check context as the live state publishes them, with the receiver's
// run from its feed block.
struct Now {
  CheckView view;
  kvplugin::RxPeek peek;
};
Now read_now(Module& m, bool source_present) {
  Now n;
  n.peek = kvplugin::rx_block_peek(m.options.rx_block_name, clock_of(m));
  if (kvbridge::ObsStateBlock* b = live_block(m)) {
    n.view.state = static_cast<std::int32_t>(kvbridge::rx_load(b->state));
    n.view.context = kvbridge::rx_load(b->binding_generation);
  } else {
    n.view.state = kRunObsUnknown;
  }
  // These flags overrule the published state: while OBS closes, is not eligible or is in the
  // middle of a change, the block may still show an older, better state.
  if (m.obs_closing.load() || !m.eligible.load() || m.changing_bits.load() != 0) n.view.state = kRunObsUnknown;
  n.view.feed = n.peek.feed_id;
  n.view.source_present = source_present;
  return n;
}

bool source_present(const char* uuid) {
  // No uuid means the source is chosen automatically, so there is no particular source that could
  // be absent.
  if (!uuid || !*uuid) return true;
  obs_source_t* s = kvcompat::source_by_uuid(uuid);
  // A source can still be found by uuid after its removal, as long as something holds a reference,
  // so the removed flag is tested as well.
  const bool present = s && !obs_source_removed(s);
  obs_source_release(s);
  return present;
}

kvplugin::OnAirGuard* guard() {
  kvplugin::RequestServices* s = kvplugin::request_services();
  return s ? s->guard.get() : nullptr;
}

bool replay_running(Module& m) { return m.frontend && m.frontend->replay_buffer_active(); }

// The pending run checked again (the live-state pass and each request).
void recheck_pending(Module& m, const Now& n) {
  MusicRun& run = checks().run;
  if (!run.pending()) return;
  // A new receiver session or another PC generation ends the run before anything else is judged,
  // as its context and feed belong to the old connection.
  if (n.peek.session_id != static_cast<std::uint32_t>(run.session_id) ||
      n.peek.pc_generation != static_cast<std::uint32_t>(run.pc_id)) {
    run.status = kRunPcChanged;
    return;
  }
  CheckView view = n.view;
  // The caller's view may speak of the source named in the current request. The run is judged by
  // the source it was begun with.
  view.source_present = !run.has_uuid() || source_present(run.uuid);
  // An active replay buffer counts as being on air, except for an 'M' run, which stops that buffer
  // itself and must not fail while the stop is under way.
  if (view.state == kRunDone && run.kind != 'M' && replay_running(m)) view.state = kRunOnAir;
  const std::int32_t code = music_check_verdict(run.context, run.feed, run.deadline, now_ns(m), view);
  // kRunDone here means that nothing speaks against the run, so the status is left as it is. Any
  // other code ends it.
  if (code != kRunDone) run.status = code;
}

// Can be called at any time and does nothing unless a restart is owed. If the buffer is still
// active and the stop is not confirmed, OBS is still stopping it, so the flags stay for a later
// call. If it is active after a confirmed stop, something else started it again and just the flags
// are cleared.
void replay_buffer_restore(Module& m) {
  Checks& c = checks();
  if (!c.replay_stopped) return;
  // The buffer stays off while an unfinished check is still capturing. Callers that want it back
  // must first stop the capture, reset the state or set `finished`.
  if (c.state.run_id != 0 && !c.state.finished && music_capture().running()) return;
  if (!replay_running(m)) {
    // Cleared before the start call, so that an event arriving during that call finds nothing left
    // to restart. While OBS closes, the debt is dropped without a start.
    c.replay_stopped = c.replay_confirmed = false;
    if (m.frontend && !m.obs_closing.load()) {
      kvplugin::plugin_log("music check: replay buffer started again");
      m.frontend->replay_buffer_start();
    }
  } else if (c.replay_confirmed) {
    c.replay_stopped = c.replay_confirmed = false;
  }
}

// Ends the check and, with a code other than 0, the pending run too. Code 0 keeps the run's
// status, for a run that is already over or replaced. The state is reset before the restore, which
// would otherwise see an unfinished check. An offered fix is not withdrawn here.
void end_check(Module& m, std::int32_t code) {
  Checks& c = checks();
  if (c.run.pending() && code != 0) c.run.status = code;
  music_capture().stop();
  c.state = MusicCheckState{};
  replay_buffer_restore(m);
}

bool audio_float_planar() {
  if (checks().force_untapped) return false;
  audio_t* audio = obs_get_audio();
  const audio_output_info* info = audio ? audio_output_get_info(audio) : nullptr;
  // The taps need planar float samples. In any other format the check goes on without listening.
  return info && info->format == AUDIO_FORMAT_FLOAT_PLANAR;
}

// Builds a fresh check: picks the music source, gives it slot 0, fills the other slots with sounds
// to compare, then opens the taps. kRunDone does not promise that anything is tapped, which is
// what capture_active tells. Every early failure return leaves run_id at 0, so music_check_tick
// sees no check.
std::int32_t music_check_start(Module& m, const CheckRequest& req, const Program& program) {
  Checks& c = checks();
  music_capture().stop();
  c.state = MusicCheckState{};
  replay_buffer_restore(m);
  // An offer from an earlier check rests on that check's measurements and must not be applied once
  // a new one begins.
  c.fix.withdraw();
  MusicCheckState& s = c.state;
  if (!kvaudio::default_output_watch_running() && !kvaudio::default_output_watch_start()) return kRunUnavailable;
  s.device_generation = device_generation();
  if (s.device_generation == 0 || program.list.incomplete) return kRunUnavailable;

  kvaudio::AudioSourceSet set;
  kvaudio::audio_sources_collect(&set);
  // items[i] describes set.list[i]. The same index is used for both below, so neither may be
  // sorted or filtered alone.
  std::vector<kvaudio::AudioItem> items(set.list.size());
  for (std::size_t i = 0; i < set.list.size(); ++i) kvaudio::audio_item_fill(set.list[i], &items[i]);
  int music = -1;
  s.automatic = !req.uuid[0];
  if (!s.automatic) {
    int found = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!items[i].active || !items[i].music || !program.audible(items[i].uuid)) continue;
      ++found;
      music = static_cast<int>(i);
    }
    // The named source must be the one and only active, audible music item. With two such items
    // the request fails even if one matches. Testing `found` first also keeps items[-1] from being
    // read when none was found.
    if (found != 1 || std::strcmp(items[music].uuid, req.uuid) != 0 || !dorezo_name_ok_of(set.list[music]))
      return kRunSourceChanged;
  } else {
    const std::vector<ScanSource> sources = scan_sources(program);
    const int chosen = music_candidates_scan(sources, saved_choice(m), &s.candidates);
    if (chosen >= 0) {
      // The chosen index counts Program sources, not audio items, so the uuid links the two lists.
      // A chosen source with no audio item leaves `music` at -1.
      for (std::size_t i = 0; i < items.size(); ++i)
        if (sources[static_cast<std::size_t>(chosen)].uuid == items[i].uuid) music = static_cast<int>(i);
    }
    if (music < 0) {
      s.candidates.chosen = -1;
      // With candidates or a saved choice the check goes on without a music source: no slots are
      // filled and no taps opened. It is refused only when there is neither.
      if (s.candidates.count == 0 && !s.candidates.saved_choice) return kRunSourceChanged;
    }
  }
  take_snapshot(m, &s.snapshot);
  s.cls = output_settings_classify(s.snapshot);
  s.live_track = s.cls.live_track;
  s.run_id = req.run_id;
  // With -1 the "next phase" test in music_phase_step accepts phase 0 as the first one.
  s.phase = -1;
  const std::string monitor = monitoring_device();
  // Copies no terminator and relies on the state having just been reset. music_check_tick later
  // compares this buffer as a C string.
  std::memcpy(s.monitor_device, monitor.data(), monitor.size());

  std::uint32_t track_taps = 0;
  if (music >= 0) {
    const kvaudio::AudioItem& it = items[static_cast<std::size_t>(music)];
    s.has_source = true;
    s.on_streaming_pc = s.automatic && !it.music;
    s.cls.pending &= ~kPendingServiceRead;
    const bool monitor_only = it.monitoring == OBS_MONITORING_TYPE_MONITOR_ONLY;
    // The low six bits stand for tracks 1 to 6, so 0x05 means tracks 1 and 3. A muted, silent or
    // monitor-only source reaches no track, which gives 0 here, while slot_mixers below keeps the
    // routing as it is set.
    s.effective_mixers = it.muted || it.silent || monitor_only ? 0 : it.mixers & 0x3Fu;
    s.muted = it.muted || it.silent;
    s.monitor_only = monitor_only;
    s.monitored_audible = it.monitoring != OBS_MONITORING_TYPE_NONE && !s.muted;
    std::memcpy(s.slot_uuid[0], it.uuid, sizeof s.slot_uuid[0]);
    s.slot_mixers[0] = it.mixers & 0x3Fu;
    s.slot_count = 1;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const kvaudio::AudioItem& o = items[i];
      if (static_cast<int>(i) == music || !o.active || !program.audible(o.uuid) || o.muted || o.silent ||
          o.monitoring == OBS_MONITORING_TYPE_MONITOR_ONLY || (o.mixers & 0x3Fu) == 0)
        continue;
      const std::string_view kind = o.kind ? o.kind : "other";
      // When the music is monitored on the very device that a desktop capture records, it enters
      // the mix a second time through that capture. The tracks of such captures are collected
      // here, before the slot limit, so a capture that gets no slot still counts.
      if (s.monitored_audible && s.monitor_device[0] && kind == "desktop" &&
          setting_text(set.list[i], "device_id") == s.monitor_device)
        s.monitoring_loop |= o.mixers & 0x3Fu;
      if (s.slot_count >= kSlots) continue;
      const std::string_view role = o.role;
      const bool reference = ieq(role, "Game") || ieq(role, "Game audio") || kind == "desktop" || kind == "mic" ||
                             role == "Mic" || role == "System";
      if (!reference && (kind == "cam" || kind == "app")) {
        // a camera or app sound is compared but is no reference
      } else if (!reference) {
        continue;
      }
      const int slot = s.slot_count++;
      std::memcpy(s.slot_uuid[slot], o.uuid, sizeof s.slot_uuid[slot]);
      s.slot_mixers[slot] = o.mixers & 0x3Fu;
      if (kind == "desktop") s.desktop_slots |= 1u << slot;
      bool candidate = false;
      for (int k = 0; k < s.candidates.count; ++k) candidate = candidate || std::strcmp(s.candidates.list[k].uuid, o.uuid) == 0;
      // A reference is a sound known to be something other than the music. A candidate could be
      // the music itself, so it gets a slot but not the reference bit.
      if (reference && !candidate) s.reference_slots |= 1u << slot;
    }
    track_taps = s.cls.live_bit() | s.cls.vod_bit() | (s.cls.rec_tracks & 0x3Fu);
  }
  if (!audio_float_planar()) {
    // Without taps each track is marked as waiting for both kinds of capture. The check still
    // counts as started and answers from the settings; capture_active being false keeps
    // music_check_tick from taking the missing capture for an expired one.
    for (std::uint32_t& p : s.pending) p = kPendingCaptureTap | kPendingBusTap;
    s.capture_active = false;
    return kRunDone;
  }
  if (music >= 0) {
    if (replay_running(m) && !c.replay_stopped) {
      // The flags are set before the stop call, so that a stopped event delivered during the call
      // is recorded as the confirmation. When a stop is already owed from before, it is not asked
      // for twice.
      c.replay_stopped = true;
      c.replay_confirmed = false;
      kvplugin::plugin_log("music check: replay buffer stopped while the check listens");
      m.frontend->replay_buffer_stop();
    }
    std::string uuids[kSlots];
    for (int i = 0; i < s.slot_count; ++i) uuids[i] = s.slot_uuid[i];
    const int taps = music_capture().start(uuids, s.slot_count, track_taps, kCaptureSeconds);
    int wanted = s.slot_count;
    // One tap per slot plus one per track bit: three slots and track_taps 0x05 want 3 + 2 = 5. A
    // smaller number undoes the whole start, because a track without its tap would go unmeasured.
    for (int t = 0; t < kTracks; ++t) wanted += (track_taps >> t) & 1;
    if (taps != wanted) {
      music_capture().stop();
      c.state = MusicCheckState{};
      replay_buffer_restore(m);
      return kRunUnavailable;
    }
    s.capture_active = taps > 0;
  }
  return kRunDone;
}

double window_level(const float* w) { return kvaudio::sample_energy(w, kWindowMs); }

// Phases 1 and 3 measure the music against the tracks and the other slots. Phases 2 and 4 note
// whether the source has gone quiet, and phase 4 also looks for the reference sounds in the
// tracks.
void music_phase_measure(MusicCheckState& s, const PhaseReport& report, std::int64_t t) {
  MusicCapture& cap = music_capture();
  // Static to keep the windows off the stack, which is fine on a single thread but rules out
  // nested calls. `source` holds the music first and is reused for the reference slots in phase 4,
  // after the music's level has been taken.
  static float source[kWindowMs], other[kWindowMs];
  const bool read = cap.recent_window(0, t, source);
  // The low level is just a filler for an unread window. The quiet flags also require `read`, so
  // missing samples do not pass as silence.
  const double level = read ? window_level(source) : -120.0;
  if (report.phase == 2) {
    s.phase2_quiet = read && level < kQuietDb;
  } else if (report.phase == 4) {
    s.phase4_quiet = read && level < kQuietDb;
    for (int slot = 1; slot < s.slot_count; ++slot) {
      if (!(s.reference_slots & (1u << slot)) || !cap.recent_window(slot, t, source)) continue;
      for (int n = 1; n <= 6; ++n) {
        // Track taps follow the slot taps, so track n is tap kSlots + n - 1 and bit n - 1. Only
        // tracks the reference is routed to are compared, as it cannot be expected in the others.
        if (!(s.slot_mixers[slot] & (1u << (n - 1))) || !cap.recent_window(kSlots + n - 1, t, other)) continue;
        if (measure_windows(source, other, kWindowMs).heard) s.reference_heard |= 1u << (n - 1);
      }
    }
  } else {
    const bool marked = !s.on_streaming_pc && (report.flags & 4u);
    const bool quiet = read && level < kQuietDb;
    if (report.phase == 1) {
      s.marked1 = marked;
      s.quiet1 = quiet;
    } else {
      s.marked3 = marked;
      s.quiet3 = quiet;
    }
    // Stays set once either phase was too quiet or could not be read. At -50 dB the music is too
    // quiet to judge but not quiet; at -60 dB it is both.
    s.too_quiet = s.too_quiet || !read || level < kTooQuietDb;
    // Needs both playing phases marked by the report and quiet at the source, so one short gap in
    // the music is not enough.
    s.silent_both = s.marked1 && s.marked3 && s.quiet1 && s.quiet3;
    if (!read) return;
    for (int n = 1; n <= 6; ++n)
      if (cap.recent_window(kSlots + n - 1, t, other))
        s.records[track_record(report.phase, n)] = measure_windows(source, other, kWindowMs);
    for (int slot = 1; slot <= 5 && slot < s.slot_count; ++slot)
      if (cap.recent_window(slot, t, other))
        s.records[slot_record(report.phase, slot)] = measure_windows(source, other, kWindowMs);
  }
}

// One "P" with a phase report; `written` says whether the report reached the card block.
std::int32_t music_phase_step(Module& m, const RxRequestRecord& r, const PhaseReport* report, const Program& program,
                              bool* written) {
  Checks& c = checks();
  MusicCheckState& s = c.state;
  *written = false;
  if (s.run_id == 0) return kRunUnavailable;
  if (!report) return kRunInvalid;
  if (s.automatic) {
    Candidates again;
    // An automatic choice holds just as long as the set of candidates does. The scan is repeated
    // at each report and its fingerprint compared with the one from the start.
    music_candidates_scan(scan_sources(program), saved_choice(m), &again);
    if (program.list.incomplete || again.fingerprint != s.candidates.fingerprint) {
      kvplugin::plugin_log("music check: the Program's sound sources changed (%s, %d candidate(s), %d at the start)",
                           program.list.incomplete ? "list incomplete" : "other fingerprint", again.count,
                           s.candidates.count);
      end_check(m, kRunProgramChanged);
      return kRunProgramChanged;
    }
  }
  const std::uint32_t live_bit = s.cls.live_bit();
  const std::uint32_t allowed = (s.cls.rec_tracks & live_bit) | s.cls.clean_tracks;
  // A report may name the live track if it is recorded too, and the clean tracks. With rec_tracks
  // 0x03, live bit 0x01 and clean_tracks 0x02, allowed is 0x03, and a mask of 0x04 is refused.
  if (report->track_mask & ~allowed) return kRunInvalid;
  if (s.have_first) {
    // Every later report must describe the same recording as the first. For a source on the
    // streaming PC the track mask alone is compared, not the tokens or the flag.
    const bool same = s.on_streaming_pc ? report->track_mask == s.first_tracks
                                        : report->token_a == s.token_a && report->token_b == s.token_b &&
                                              report->track_mask == s.first_tracks &&
                                              (report->flags & 8u) == (s.first_flags & 8u);
    if (!same) {
      kvplugin::plugin_log("music check: phase %d reports other tokens or tracks than the first", report->phase);
      end_check(m, kRunProgramChanged);
      return kRunProgramChanged;
    }
  }
  s.capture_state = static_cast<int>(report->flags & 3u);
  // Set back by kMeasureLeadMs for the windows. phase_start_ms is taken from the same value, so
  // the shift cancels out in the gap test.
  const std::int64_t t = now_ns(m) / 1'000'000 - kMeasureLeadMs;
  const bool new_phase = report->phase != s.phase;
  if (s.capture_state == 1 && new_phase) {
    if (report->phase != s.phase + 1) return kRunInvalid;
    // With the last phase begun at 10000 ms, a next phase at 11600 is refused and one at 11700
    // accepted. Phase 0 has no predecessor to wait for, and a repeated report of the current phase
    // skips both tests.
    if (report->phase > 0 && t - s.phase_start_ms < kPhaseGapMs) return kRunInvalid;
  }
  const std::uint32_t vod_bit = s.cls.vod_bit();
  const bool no_choice = s.automatic && s.candidates.chosen < 0;
  // Without a chosen source there is no statement to make about any track, so nothing is marked as
  // protected.
  s.protected_mask = no_choice ? 0 : vod_bit | (s.cls.vod_same_as_live ? live_bit : 0) | report->track_mask;
  for (int n = 1; n <= 6; ++n) {
    const std::uint32_t bit = 1u << (n - 1);
    const bool vod_like = (bit & vod_bit) || (n == s.live_track && s.cls.vod_same_as_live);
    if ((report->track_mask & bit) && !(s.on_streaming_pc && vod_like)) s.pending[n - 1] |= s.cls.pending & kPendingRecTracks;
    if (vod_like) s.pending[n - 1] |= s.cls.pending & (kPendingSimpleVod | kPendingServiceRead);
  }
  // A repeated report of the same phase is not measured again and does not restart the gap; it
  // just gets the current text once more.
  if (s.capture_state != 1 || new_phase) {
    s.phase = report->phase;
    s.phase_start_ms = t;
    if (!s.have_first) {
      s.have_first = true;
      s.token_a = report->token_a;
      s.token_b = report->token_b;
      s.first_flags = report->flags;
      s.first_tracks = report->track_mask;
    }
    if (s.capture_state == 1 && s.capture_active && s.phase > 0) {
      music_phase_measure(s, *report, t);
      if (s.phase == 1 || s.phase == 3) {
        // The fallback to track 1 keeps the index valid when there is no live track from 1 to 6.
        // It affects the log line alone.
        const Measure& live = s.records[track_record(s.phase, s.live_track >= 1 && s.live_track <= 6 ? s.live_track : 1)];
        kvplugin::plugin_log("music check: phase %d: live track measured %d heard %d lag %.1f ms gain %.2f%s",
                             s.phase, live.measured ? 1 : 0, live.heard ? 1 : 0, live.lag_ms, live.gain,
                             s.too_quiet ? ", the music is too quiet" : "");
      } else {
        kvplugin::plugin_log("music check: phase %d: the music is %s", s.phase,
                             (s.phase == 2 ? s.phase2_quiet : s.phase4_quiet) ? "quiet" : "still playing");
      }
    }
    if (s.phase == 4 && s.capture_state == 1) {
      // Must come before the restore, which holds the replay buffer back while an unfinished check
      // is capturing. The state is kept, so later reports of phase 4 can still be answered.
      s.finished = true;
      music_capture().stop();
      // The live-state generation goes into the offer; ObsFixHost::change_counter gives the same
      // counter when the fix is applied.
      c.fix.offer_make(s, m.live ? m.live->generation() : 0);
      replay_buffer_restore(m);
    }
  }
  const std::string text = mix_check_report(s, c.fix.offer());
  kvplugin::RequestServices* services = kvplugin::request_services();
  if (services && services->card && !text.empty()) {
    kvbridge::text_slot_write(services->card.block()->slot_b, static_cast<std::int32_t>(r.session_id),
                              static_cast<std::int32_t>(r.request_id), clock_of(m).mono_ns(), text);
    *written = true;
  }
  // Comes after the text is written, since end_check clears the state the text is made from.
  // music_diagnosis lets this one status pass, so that the last report still reaches the reader.
  if (s.capture_state != 1) end_check(m, kRunFeedChanged);
  return *written ? kRunDone : kRunUnavailable;
}

void write_result(Module& m, RxRequestRecord& r, std::int32_t code, const char* text, std::uint64_t value) {
  // The caller's text is used for kRunDone alone; every other code brings its own text. The record
  // and the live state receive the same answer.
  const char* t = code == kRunDone ? text : run_code_text(code);
  std::snprintf(r.result_text, sizeof r.result_text, "%s", t);
  r.ok = code == kRunDone;
  if (m.live) m.live->write_request_result(r.session_id, r.request_id, code, t, value);
}

kvplugin::RenderStats& render_stats(Module& m) {
  Checks& c = checks();
  if (!c.stats) c.stats = std::make_unique<kvplugin::RenderStats>(clock_of(m));
  return *c.stats;
}

// The OBS side of the fix and the undo.
class ObsFixHost final : public FixHost {
 public:
  explicit ObsFixHost(Module& m) : m_(m) {}
  bool closing() override { return m_.obs_closing.load() != 0; }
  bool obs_busy() override {
    kvplugin::RequestServices* s = kvplugin::request_services();
    return (s && s->setup_busy) || !m_.eligible.load() || m_.changing_bits.load() != 0;
  }
  bool check_running() override { return checks().state.run_id != 0 && !checks().state.finished; }
  bool replay_restarting() override { return checks().replay_stopped; }
  bool outputs_busy(std::int32_t* generation) override {
    kvplugin::OnAirGuard* g = guard();
    // Without the guard there is no generation to compare, and just streaming and recording are
    // looked at.
    if (!g) {
      *generation = 0;
      return m_.frontend->streaming_active() || m_.frontend->recording_active();
    }
    const bool busy = g->snapshot().any();
    *generation = g->generation();
    return busy;
  }
  std::uint32_t change_counter() override { return m_.live ? m_.live->generation() : 0; }
  void snapshot(OutputSnapshot* out) override { take_snapshot(m_, out); }
  bool mixers(const char* uuid, std::uint32_t* out) override {
    obs_source_t* s = kvcompat::source_by_uuid(uuid);
    if (!s || obs_source_removed(s)) {
      obs_source_release(s);
      return false;
    }
    *out = obs_source_get_audio_mixers(s) & 0x3Fu;
    obs_source_release(s);
    return true;
  }
  void set_mixers(const char* uuid, std::uint32_t mixers) override {
    obs_source_t* s = kvcompat::source_by_uuid(uuid);
    if (!s) return;
    // Replaces the six track bits and keeps the higher ones: 0xC3 with new mixers 0x05 becomes
    // 0xC5.
    const std::uint32_t keep = obs_source_get_audio_mixers(s) & ~0x3Fu;
    obs_source_set_audio_mixers(s, keep | mixers);
    obs_source_release(s);
  }

 private:
  Module& m_;
};

kvplugin::FeatureAnswer hook_fix(long id) {
  ObsFixHost host(kvplugin::module());
  kvplugin::FeatureAnswer a = checks().fix.apply(host, id);
  kvplugin::plugin_log_at(LOG_INFO, "music check: fix %ld: %s", id, a.ok ? "done" : "refused");
  return a;
}
kvplugin::FeatureAnswer hook_undo() {
  ObsFixHost host(kvplugin::module());
  return checks().fix.undo(host);
}
std::uint32_t hook_undo_mask() { return checks().fix.undo_mask(); }

void hook_event(Module& m, enum obs_frontend_event event, std::uint32_t set, std::uint32_t cleared) {
  music_event(m, event, set, cleared);
}

// Filled by position, so the order must match MusicHooks. music_pass and music_unload have the
// same signature, and the compiler would accept them swapped.
constexpr kvplugin::MusicHooks kHooks{music_diagnosis, music_pass,      hook_event, music_holds_replay,
                                      hook_fix,        hook_undo,       hook_undo_mask, music_unload};

}  // namespace

// Returns without any answer while OBS closes or when there is no live block to publish in.
// Otherwise every path ends in write_result, exactly once.
void music_diagnosis(Module& m, RxRequestRecord& r) {
  if (m.obs_closing.load() || !live_block(m)) return;
  Checks& c = checks();
  const std::int64_t now = now_ns(m);
  if (!request_time_ok(r.time_ns, now)) return write_result(m, r, kRunExpired, "", 0);
  kvplugin::RequestServices* services = kvplugin::request_services();
  if (services && services->setup_busy) return write_result(m, r, kRunBusy, "", 0);

  // The argument may fill its array without a terminator, so its length is bounded by the array.
  const std::string_view arg(r.argument, strnlen(r.argument, sizeof r.argument));
  CheckRequest req;
  PhaseReport report;
  // 34 characters are a 9-character request followed by a 25-character phase report. Any other
  // length is parsed as a plain request.
  const bool with_report = arg.size() == 34 && arg[0] == 'P';
  const bool parsed = with_report ? check_request_parse(arg.substr(0, 9), &req) && phase_report_parse(arg.substr(9), &report)
                                  : check_request_parse(arg, &req);
  if (!parsed) return write_result(m, r, kRunInvalid, "", 0);

  Program program;
  program_take(m, &program);
  const bool present = source_present(req.uuid);
  if (req.kind != 'P')
    if (kvplugin::OnAirGuard* g = guard()) g->outputs_refresh(false);
  Now n = read_now(m, present);
  // The old run is brought up to date and its check cleaned up before music_run_begin decides, so
  // a run that has just become invalid does not block or mislead the new request.
  recheck_pending(m, n);
  music_check_tick(m);

  const bool music_request = req.kind == 'M' || with_report || ((req.kind == 'P' || req.kind == 'C') && c.run.kind == 'M' && req.run_id == c.run.run_id);
  if (with_report && !(c.run.kind == 'M' && c.run.deadline != 0)) return write_result(m, r, kRunInvalid, "", 0);
  // A music run is stepped by 'P' with a report; the plain form belongs to the other runs.
  if (req.kind == 'P' && !with_report && c.run.kind == 'M' && c.run.run_id == req.run_id)
    return write_result(m, r, kRunInvalid, "", 0);
  // Requests of the music run are spared this, as the check itself deals with the replay buffer.
  if (n.view.state == kRunDone && !music_request && replay_running(m)) n.view.state = kRunOnAir;
  RunIds ids{static_cast<std::int32_t>(n.peek.session_id), static_cast<std::int32_t>(n.peek.pc_generation), r.session_id,
             r.request_id, r.pc_generation};
  std::int32_t code = music_run_begin(c.run, ids, req, r.time_ns, now, n.view);
  // The deadline is returned just to the session, PC and run number that own the run; any other
  // request gets 0.
  const bool ours = ids.session_id == c.run.session_id && ids.pc_id == c.run.pc_id && req.run_id == c.run.run_id;
  const std::uint64_t value = ours ? static_cast<std::uint64_t>(c.run.deadline) : 0;

  bool written = false;
  const char* text = "";
  if (code == kRunDone && req.kind == 'M') {
    code = music_check_start(m, req, program);
    // A run whose check could not start must not stay pending, or it would wait for phases that
    // cannot be measured.
    if (code != kRunDone && c.run.pending()) c.run.status = code;
  } else if (code == kRunDone && with_report) {
    code = music_phase_step(m, r, &report, program, &written);
  }
  music_check_tick(m);
  // The text is already in the slot, but the answer points to it only if nothing went on air and
  // the run still holds after the measuring.
  if (written) {
    std::int32_t final_code = kRunDone;
    if (kvplugin::OnAirGuard* g = guard()) {
      // The check holds the replay buffer itself; it is not an output here.
      const kvplugin::OnAirSnapshot snap = g->snapshot_full();
      final_code = snap.starting ? kRunStarting : snap.reconnecting ? kRunReconnecting : snap.any() ? kRunOnAir : kRunDone;
    }
    if (final_code == kRunDone) {
      const Now later = read_now(m, true);
      CheckView v = later.view;
      // The outputs were asked directly just above, so the state is set to kRunDone and the
      // verdict covers the context, the feed and the deadline.
      v.state = kRunDone;
      final_code = music_check_verdict(c.run.context, c.run.feed, c.run.deadline, now_ns(m), v);
    }
    if (final_code == kRunDone) final_code = c.run.status == kRunFeedChanged ? kRunDone : c.run.status;
    code = final_code;
    if (code == kRunDone) text = "music.diagnosis";
  }
  // An 'S' run starts with empty render statistics, so the later program information covers that
  // run's own time.
  if (code == kRunDone && req.kind == 'S') render_stats(m).reset();
  if (code == kRunDone && req.kind == 'P' && !with_report && c.run.kind == 'S' && services && services->card) {
    std::string json;
    kvplugin::program_info_json(json, program.scene, program.list, program.record, c.run.context, c.run.feed,
                                m.live ? m.live->card : kvplugin::CardSelection{}, render_stats(m),
                                m.frontend ? m.frontend->current_profile_path() : std::string());
    std::int32_t again = kRunDone;
    if (kvplugin::OnAirGuard* g = guard()) {
      const kvplugin::OnAirSnapshot snap = g->snapshot();
      again = snap.starting ? kRunStarting : snap.reconnecting ? kRunReconnecting : snap.any() ? kRunOnAir : kRunDone;
    }
    // Composing the text takes time, so the outputs and the run are judged again before it is
    // written. Unlike the phase report, nothing reaches the slot when this fails or the text is
    // too long.
    if (again == kRunDone) again = music_check_verdict(c.run.context, c.run.feed, c.run.deadline, now_ns(m), read_now(m, true).view);
    if (again == kRunDone && json.size() <= kvplugin::kProgramInfoMax) {
      kvbridge::text_slot_write(services->card.block()->slot_b, static_cast<std::int32_t>(r.session_id),
                                static_cast<std::int32_t>(r.request_id), clock_of(m).mono_ns(), json);
      text = "stream.inventory";
    } else {
      code = again == kRunDone ? kRunUnavailable : again;
    }
  }
  write_result(m, r, code, text, value);
}

void music_pass(Module& m) {
  if (m.obs_closing.load()) return;
  Checks& c = checks();
  if (c.run.pending()) recheck_pending(m, read_now(m, true));
  music_check_tick(m);
  // Statistics are gathered just while a run is pending or a check is unfinished; at other times
  // render_stats is not even created.
  if (c.run.pending() || (c.state.run_id != 0 && !c.state.finished)) render_stats(m).update(nullptr, c.run.deadline);
}

// Safe to call often, and called around every request, pass and event. It settles an owed replay
// restart first, even with no check left, then ends the check if its run is over or replaced, if
// the output setup moved, or if the capture ran out.
void music_check_tick(Module& m) {
  Checks& c = checks();
  replay_buffer_restore(m);
  MusicCheckState& s = c.state;
  if (s.run_id == 0) return;
  if (c.run.pending() && c.run.kind == 'M' && c.run.run_id == s.run_id) {
    // Gives the capture the current OBS time first, so that the running() test below sees a
    // capture whose time is up.
    music_capture().life_over(os_gettime_ns());
    OutputSnapshot snap;
    take_snapshot(m, &snap);
    const std::string monitor = monitoring_device();
    if (device_generation() == s.device_generation && monitor == s.monitor_device && snapshot_equal(snap, s.snapshot)) {
      // An untapped or finished check has no capture to lose, so it stays until its run ends.
      if (!s.capture_active || s.finished || music_capture().running()) return;
      end_check(m, kRunExpired);
    } else {
      kvplugin::plugin_log("music check: the default output, the monitoring device or the profile's output changed");
      end_check(m, kRunProgramChanged);
    }
    return;
  }
  end_check(m, 0);
}

void music_event(Module& m, enum obs_frontend_event event, std::uint32_t set, std::uint32_t cleared) {
  Checks& c = checks();
  switch (event) {
    case OBS_FRONTEND_EVENT_EXIT:
    case OBS_FRONTEND_EVENT_SCRIPTING_SHUTDOWN:
      // Forgets the owed restart, so that no replay buffer is started while OBS shuts down.
      c.replay_stopped = c.replay_confirmed = false;
      if (c.run.pending()) c.run.status = kRunObsUnknown;
      break;
    case OBS_FRONTEND_EVENT_REPLAY_BUFFER_STOPPED:
      if (c.replay_stopped) c.replay_confirmed = true;
      break;
    case OBS_FRONTEND_EVENT_SCENE_CHANGED:
    case OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING:
    case OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED:
    case OBS_FRONTEND_EVENT_PROFILE_CHANGING:
    case OBS_FRONTEND_EVENT_PROFILE_CHANGED:
      if (c.run.pending()) {
        kvplugin::plugin_log("music check: OBS's scene, collection or profile changed (event %d)", static_cast<int>(event));
        c.run.status = kRunProgramChanged;
      }
      break;
    default:
      break;
  }
  // An output that starts or goes live ends the pending run; a start takes precedence when both
  // masks are set. The tick below then sees the changed run and cleans up its check.
  if (c.run.pending() && (set || cleared || event == OBS_FRONTEND_EVENT_VIRTUALCAM_STARTED))
    c.run.status = set ? kRunStarting : kRunOnAir;
  music_check_tick(m);
}

// True from the stop request until the buffer is restarted, found running again after a confirmed
// stop, or given up at exit.
bool music_holds_replay() { return checks().replay_stopped; }

void music_unload(Module& m) {
  music_check_tick(m);
  // The tick may leave a valid check running, so the taps are stopped here in any case.
  music_capture().stop();
}

// These return the live objects, not copies, so their contents change with the next request, pass
// or event.
const MusicRun& music_run_now() { return checks().run; }
const MusicCheckState& music_state_now() { return checks().state; }
MusicFix& music_fix_now() { return checks().fix; }
// Read when a check starts; a check that is already listening goes on as it is.
void music_force_untapped(bool on) { checks().force_untapped = on; }

const kvplugin::MusicHooks& music_hooks() { return kHooks; }

}  // namespace kvmusic
