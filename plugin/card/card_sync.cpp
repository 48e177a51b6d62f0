/*
 * Turns a wanted picture delay and sound offset into OBS changes. Both writers run through
 * write_impl, which rounds the picture target, reads the present values and asks card_write_gate
 * whether a change is due and allowed; then it sets the card's filter, and after that the sound
 * offsets in two passes with a pause between them. The gate shares its counters, last write time
 * and last held decision through mode.write_gate, whose mutex is released around the OBS calls
 * that change filters and offsets. The audit and card_delay_now only read. card_async_convert uses
 * the picture path to replace an old filter type, and leaves its pending mark set when that write
 * is held or fails.
 */
#include "plugin/card/card_sync.h"

#include <obs.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "plugin/card/card_mode.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/core/obs_compat.h"
#include "plugin/core/plugin_log.h"
#include "plugin/core/program_scan.h"

namespace kvcard {
namespace {

constexpr std::size_t kAuditFilters = 24;
constexpr std::size_t kSyncSourcesMax = 32;
// Together with the fixed sentence around it (about 154 characters) a list of 160 still fits the
// 320 byte buffer in card_filter_audit.
constexpr std::size_t kAuditListMax = 160;

std::string str_of(const char* s) { return s ? s : ""; }
bool same(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }
bool is_delay_kind(const char* id) { return same(id, kRenderDelayKind) || same(id, kAsyncDelayFilterKind); }

const char* kind_text(int kind) { return kind == kCheckSyncWrite ? "Check sync" : "automatic"; }

// The two negative marks print as 0 with a note, so kNoFilter becomes "0 (no filter)".
std::string picture_text(int present) {
  std::string out = std::to_string(std::max(present, 0));
  if (present == kOtherFilterType) out += " (other filter type)";
  if (present == kNoFilter) out += " (no filter)";
  return out;
}

// obs_source_get_settings hands out a reference, so it is released once the number is read.
std::int64_t delay_setting(obs_source_t* filter) {
  obs_data_t* s = obs_source_get_settings(filter);
  const std::int64_t ms = obs_data_get_int(s, "delay_ms");
  obs_data_release(s);
  return ms;
}

// The Gaming PC's sound sources and its cameras, with references.
struct SyncSources {
  // Each entry owns one reference taken in collect; the destructor gives them back on each way out
  // of write_impl, the hold between the passes included.
  std::vector<obs_source_t*> sound, cameras;
  ~SyncSources() {
    for (obs_source_t* s : sound) obs_source_release(s);
    for (obs_source_t* s : cameras) obs_source_release(s);
  }
};

// Collects first and changes later: the offsets are written twice with a pause between, and the
// references keep the sources alive after OBS has finished its enumeration.
void collect(SyncSources* out) {
  obs_enum_sources(
      [](void* param, obs_source_t* source) {
        return kvplugin::from_obs_or<bool>(false, "listing the sources", [&]() -> bool {
          auto& o = *static_cast<SyncSources*>(param);
          // The cap counts sound sources and cameras together; returning false ends OBS's
          // enumeration, so later sources are left out.
          if (o.sound.size() + o.cameras.size() >= kSyncSourcesMax) return false;
          const char* id = obs_source_get_unversioned_id(source);
          if (same(id, kvplugin::kGamingPcKind) || same(id, kvplugin::kGamingPcMicKind) ||
              same(id, kvplugin::kGamingPcAppKind))
            o.sound.push_back(obs_source_get_ref(source));
          else if (same(id, kvplugin::kGamingPcCameraKind))
            o.cameras.push_back(obs_source_get_ref(source));
          return true;
        });
      },
      out);
}

// Pass 1 moves every source at 0 off 0 first, so that the final offset lands as a change of an
// offset OBS already applies rather than the start of one.
void card_sync_offsets_set(int pass, int target_ms, obs_source_t* source) {
  const std::int64_t now = obs_source_get_sync_offset(source);
  // OBS keeps sync offsets in nanoseconds: 40 ms becomes 40'000'000.
  const std::int64_t want = static_cast<std::int64_t>(target_ms) * 1'000'000;
  if (pass == 1) {
    // One nanosecond is enough to leave 0 and is not audible. A target of 0 needs no such step,
    // and a source already off 0 keeps its offset until pass 2.
    if (now == 0 && target_ms != 0) obs_source_set_sync_offset(source, 1);
  } else if (now != want) {
    obs_source_set_sync_offset(source, want);
  }
}

// Rounds to whole ms, so the 1 ns that pass 1 may leave behind reads as 0 and a repeated write of
// 40 ms still counts as a change. Without a source it gives 0.
int present_sound_ms() {
  obs_source_t* kv = dorezo_source_get();
  const int ms = kv ? static_cast<int>(std::llround(static_cast<double>(obs_source_get_sync_offset(kv)) / 1e6)) : 0;
  obs_source_release(kv);
  return ms;
}

// A null sound_ms means picture only. *ok turns false only when the picture filter could not be
// put in place, and the return value is then still kWritten, so callers have to look at both.
int write_impl(CardMode& mode, obs_source_t* card, int picture_ms, const int* sound_ms, int kind, const char* reason,
               const SavedFilterState* saved, bool* ok) {
  *ok = true;
  int target_picture = picture_ms;
  // Rounds the target before the comparison below. At 30 fps a wish for 75 ms becomes 67, the
  // value the filter already holds after the first write, so a repeat is seen as no change.
  const char* id = card_filter_kind(card, kCardSyncFilterName, &target_picture);
  obs_source_t* filter = card ? obs_source_get_filter_by_name(card, kCardSyncFilterName) : nullptr;
  // A target of 0 gives a null id, which would remove the filter. With a filter present, or a
  // saved state to restore, the id is set again, so the filter stays at 0 ms with its on/off state
  // and position.
  if (!id && (filter || saved)) id = kRenderDelayKind;
  // Targets are 0 or more, so the negative marks below differ from all of them and a missing or
  // wrong filter counts as a change. With no filter and none needed this stays 0, equal to the
  // target.
  int present_picture = 0;
  if (filter)
    present_picture = same(obs_source_get_unversioned_id(filter), id) ? static_cast<int>(delay_setting(filter))
                                                                      : kOtherFilterType;
  else if (id)
    present_picture = kNoFilter;
  obs_source_release(filter);
  const int present_sound = present_sound_ms();
  // For a picture-only write the sound target equals the present value, so just the picture
  // decides whether the gate sees a change.
  const int target_sound = sound_ms ? *sound_ms : present_sound;

  // The gate counts the write and notes its time before anything is changed, so a write that stops
  // between the passes also starts the 60 s gap.
  const int code =
      card_write_gate(mode, kind, present_picture, target_picture, present_sound, target_sound, reason);
  if (code != kWritten) return code;
  {
    // picture_changed tells a caller, after kHeldOnAir, whether the picture went in before the
    // hold. It is cleared first so that an earlier write's mark can't be taken for this one's.
    std::lock_guard<std::mutex> lock(mode.write_gate.mutex);
    mode.write_gate.picture_changed = false;
  }
  if (present_picture != target_picture) {
    *ok = card_filter_set(card, kCardSyncFilterName, id, target_picture, saved);
    // Taken after card_filter_set has returned, so the gate's mutex is not held during OBS calls.
    std::lock_guard<std::mutex> lock(mode.write_gate.mutex);
    mode.write_gate.picture_changed = *ok;
  }
  // If the picture failed, the sound stays untouched: moving just one of the two would shift them
  // against each other.
  if (!*ok || !sound_ms) return kWritten;

  SyncSources sources;
  collect(&sources);
  for (obs_source_t* s : sources.sound) card_sync_offsets_set(1, target_sound, s);
  mode.sleep_ms(kPassWaitMs);
  // Takes a new snapshot, because an output may have started during the pause and the gate's
  // answer is from before it.
  const kvplugin::OnAirSnapshot air = mode.on_air_now();
  if (air.any()) {
    kvplugin::plugin_log_at(LOG_INFO,
                            "card sync write HELD: OBS went on air during the write, the final sound offset (%d ms) "
                            "waits until OBS is offline",
                            target_sound);
    // picture_changed keeps its value here; sources that were at 0 now stand at 1 ns, the others
    // at their old offset.
    return kHeldOnAir;
  }
  for (obs_source_t* s : sources.sound) card_sync_offsets_set(2, target_sound, s);
  // A camera gets the sound's delay as a filter. Each one starts from its own copy of the target,
  // as card_filter_kind may cap it by source type. A target of 0 or less gives a null id, and the
  // camera's filter is removed.
  for (obs_source_t* cam : sources.cameras) {
    int ms = target_sound;
    const char* cam_id = card_filter_kind(cam, kCameraSyncFilterName, &ms);
    card_filter_set(cam, kCameraSyncFilterName, cam_id, ms, nullptr);
  }
  std::lock_guard<std::mutex> lock(mode.write_gate.mutex);
  mode.write_gate.picture_changed = false;
  return kWritten;
}

}  // namespace

std::string onair_text(const kvplugin::OnAirSnapshot& air) {
  // The table's order is the order in the text, whichever flag was set first.
  const std::pair<bool, const char*> flags[] = {
      {air.streaming != 0, "streaming"},       {air.recording != 0, "recording"},
      {air.virtualcam != 0, "virtual camera"}, {air.replay != 0, "replay buffer"},
      {air.platform_output != 0, "Korvanel output"}, {air.projector != 0, "Korvanel projector"},
      {air.other_output != 0, "OBS output"},   {air.starting != 0, "output transition"},
      {air.reconnecting != 0, "reconnecting"}};
  std::string out;
  for (const auto& [set, name] : flags)
    if (set) out += (out.empty() ? "" : "+") + std::string(name);
  return out.empty() ? "offline" : out;
}

int render_delay_round(double ms, std::uint32_t fps_num, std::uint32_t fps_den) {
  // Written as !(ms > 0) so that NaN ends here too; ms <= 0 would let it through.
  if (!(ms > 0)) return 0;
  double r = std::min(ms, static_cast<double>(kRenderDelayMaxMs));
  // Frame length in ns, 16'666'666 at 60 fps, or 0 when the rate isn't known.
  const std::uint64_t f = fps_num && fps_den ? static_cast<std::uint64_t>(fps_den) * 1'000'000'000ull / fps_num : 0;
  if (f > 1'000'000) {
    // Nearest number of frames, at least one. 75 ms at 60 fps: (75'000'000 + 8'333'333) /
    // 16'666'666 gives 5 frames, 83.3 ms, written as 84. 1 ms gives one frame, 17.
    const std::uint64_t n = std::max<std::uint64_t>(static_cast<std::uint64_t>((r * 1e6 + f / 2) / f), 1);
    // Rounds up because the setting is in whole ms: 83 would be less than the five frames, 84
    // covers them.
    r = std::ceil(static_cast<double>(n * f) / 1e6);
    if (r > kRenderDelayMaxMs) {
      // Rounding can pass the maximum: 500 ms at 30000/1001 fps is nearest to 15 frames, 501 ms.
      // The most frames that fit are 14, which gives 468. The last min covers a frame longer than
      // 500 ms.
      const std::uint64_t most = std::max<std::uint64_t>(500'000'000ull / f, 1);
      r = std::min(std::ceil(static_cast<double>(most * f) / 1e6), static_cast<double>(kRenderDelayMaxMs));
    }
  } else {
    // With no known rate, or frames of 1 ms or less, there is no useful frame grid and whole ms
    // are enough: 499.2 becomes 500.
    r = std::ceil(r);
  }
  return static_cast<int>(r);
}

const char* card_filter_kind(obs_source_t* source, const char* name, int* ms) {
  // Negative wishes end as 0 too, so the caller's value and the null id agree.
  if (*ms <= 0) {
    *ms = 0;
    return nullptr;
  }
  if (same(name, kCardSyncFilterName)) {
    obs_video_info ovi{};
    // Without running video the rate is set to 0, which makes render_delay_round work in whole ms.
    if (!obs_get_video_info(&ovi)) ovi.fps_num = ovi.fps_den = 0;
    *ms = render_delay_round(*ms, ovi.fps_num, ovi.fps_den);
    return kRenderDelayKind;
  }
  // Only sources with asynchronous video can carry the async filter, and its delay isn't capped
  // here. Other sources get Render Delay with its 500 ms limit, and neither is rounded to frames.
  if (source && (obs_source_get_output_flags(source) & OBS_SOURCE_ASYNC)) return kAsyncDelayFilterKind;
  *ms = std::min(*ms, kRenderDelayMaxMs);
  return kRenderDelayKind;
}

// Changes an existing filter of the right type in place, and otherwise makes the new filter before
// it takes the old one off. saved counts only when no filter of that name is there: an existing
// filter's own state wins.
bool card_filter_set(obs_source_t* source, const char* name, const char* id, int delay_ms,
                     const SavedFilterState* saved) {
  if (!source) return false;
  obs_source_t* old = obs_source_get_filter_by_name(source, name);
  // Removing a filter that isn't there counts as success.
  if (!id) {
    if (old) obs_source_filter_remove(source, old);
    obs_source_release(old);
    return true;
  }
  bool on = saved ? saved->enabled : true;
  std::int64_t position = saved ? saved->index : -1;
  if (old) {
    if (same(obs_source_get_unversioned_id(old), id)) {
      // Only "delay_ms" is touched, and only when it differs; the user's on/off state and the
      // filter's position stay.
      if (delay_setting(old) != delay_ms) {
        obs_data_t* s = obs_data_create();
        obs_data_set_int(s, "delay_ms", delay_ms);
        obs_source_update(old, s);
        obs_data_release(s);
      }
      obs_source_release(old);
      return true;
    }
    // Another filter type under our name: the new one takes its place and its on/off state.
    on = obs_source_enabled(old);
    position = kvcompat::source_filter_get_index(source, old);
  }
  obs_source_t* made = nullptr;
  // The display name is null for a type that no loaded module registered, so the missing type is
  // noticed before a source is created for it.
  if (obs_source_get_display_name(id)) {
    obs_data_t* s = obs_data_create();
    obs_data_set_int(s, "delay_ms", delay_ms);
    made = obs_source_create_private(id, name, s);
    obs_data_release(s);
  }
  // The old filter is still on the source at this point, so a failure leaves the picture delay as
  // it was.
  if (!made) {
    obs_source_release(old);
    return false;
  }
  // Switched off before it is added, so a filter that should be off does not delay a single frame.
  if (!on) obs_source_set_enabled(made, false);
  if (old) obs_source_filter_remove(source, old);
  obs_source_release(old);
  obs_source_filter_add(source, made);
  // The index counts places in the source's filter list, so it can be set only after the filter
  // was added. -1 leaves it where OBS put it.
  if (position >= 0) kvcompat::source_filter_set_index(source, made, static_cast<std::size_t>(position));
  // Gives up the reference from creation; the source holds its own since the filter was added.
  obs_source_release(made);
  return true;
}

DelayNow card_delay_now(obs_source_t* card) {
  DelayNow now;
  if (obs_source_t* filter = card ? obs_source_get_filter_by_name(card, kCardSyncFilterName) : nullptr) {
    // A filter that is switched off delays nothing, so its setting isn't reported.
    if (obs_source_enabled(filter)) now.picture_ms = static_cast<int>(delay_setting(filter));
    obs_source_release(filter);
  }
  if (obs_source_t* kv = dorezo_source_get()) {
    // Keeps the fraction, unlike present_sound_ms: 1 ns shows as 0.000001 ms.
    now.sound_ms = static_cast<double>(obs_source_get_sync_offset(kv)) / 1e6;
    obs_source_release(kv);
  }
  return now;
}

FilterAudit card_filter_audit(obs_source_t* card) {
  struct Walk {
    FilterAudit audit;
    std::size_t seen = 0;
    // Rank for naming one foreign filter: 1 for off, 3 for on with a delay, plus 1 for Render
    // Delay. On beats off whatever the type, and on a tie the first one found stays.
    int best_rank = 0;
    std::string list;
  } w;
  if (card)
    obs_source_enum_filters(
        card,
        [](obs_source_t*, obs_source_t* filter, void* param) {
          kvplugin::from_obs("listing the filters", [&] {
            auto& w = *static_cast<Walk*>(param);
            // Counts filters of all types, not just delays. The callback returns nothing, so OBS
            // goes on calling it and the filters after the 24th are passed over.
            if (w.seen++ >= kAuditFilters) return;
            const char* id = obs_source_get_unversioned_id(filter);
            if (!is_delay_kind(id)) return;
            const std::string name = str_of(obs_source_get_name(filter));
            const bool ours = name == kCardSyncFilterName;
            const std::int64_t ms = std::max<std::int64_t>(delay_setting(filter), 0);
            const bool on = obs_source_enabled(filter) && ms > 0;
            if (same(id, kAsyncDelayFilterKind)) {
              ++w.audit.async_count;
              if (ours) w.audit.legacy_ours = true;
              const std::string item = (w.list.empty() ? "\"" : ", \"") + (name.empty() ? "no name" : name) + "\"";
              // A name that doesn't fit is left out whole rather than cut, while async_count still
              // includes it.
              if (w.list.size() + item.size() <= kAuditListMax) w.list += item;
            }
            // Our own filter counts among the async ones but never as foreign.
            if (ours) return;
            ++w.audit.foreign;
            if (on) w.audit.foreign_active_ms += static_cast<int>(ms);
            const int rank = (on ? 3 : 1) + (same(id, kRenderDelayKind) ? 1 : 0);
            if (rank > w.best_rank) {
              w.best_rank = rank;
              w.audit.strongest_name = name;
              w.audit.strongest_id = str_of(id);
              w.audit.strongest_ms = static_cast<int>(ms);
              w.audit.strongest_on = on;
            }
          });
        },
        &w);
  FilterAudit audit = w.audit;
  if (audit.async_count > 0) {
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  "Found %d old Async Delay filter%s on this capture card (%s). They can make the picture stutter. "
                  "Korvanel never removes them: switch to Render Delay yourself.",
                  audit.async_count, audit.async_count == 1 ? "" : "s", w.list.c_str());
    audit.text = buf;
  } else {
    audit.text = "No old Async Delay filters on this capture card.";
  }
  return audit;
}

void card_filter_audit_log(obs_source_t* card) {
  const FilterAudit a = card_filter_audit(card);
  if (a.async_count > 0) kvplugin::plugin_log_at(LOG_INFO, "card sync audit: %s", a.text.c_str());
  // A foreign async filter is part of both counts and so can appear in both lines.
  if (a.foreign > 0)
    kvplugin::plugin_log_at(LOG_INFO,
                            "card sync audit: %d delay filter(s) on the capture card are not Korvanel's (%d ms "
                            "active); Korvanel never changes them",
                            a.foreign, a.foreign_active_ms);
}

int card_write_gate(CardMode& mode, int kind, int present_picture, int target_picture, int present_sound,
                    int target_sound, const char* reason) {
  const bool unchanged = target_picture == present_picture && target_sound == present_sound;
  // The on-air state is asked for only when something would change, and before the gate's mutex is
  // taken.
  const kvplugin::OnAirSnapshot air = unchanged ? kvplugin::OnAirSnapshot{} : mode.on_air_now();
  const std::int64_t now = static_cast<std::int64_t>(mode.clock().mono_ns());
  WriteGate& g = mode.write_gate;
  std::lock_guard<std::mutex> lock(g.mutex);
  int code = kWritten;
  // The order matters: no change comes before on air, so a write that would do nothing is not
  // reported as held. The 60 s limit applies to automatic writes only, though a Check sync write
  // restarts the gap as well.
  if (unchanged) code = kNoChange;
  else if (air.any()) code = kHeldOnAir;
  else if (kind == kAutomaticWrite && g.last_write_ns != 0 && now - g.last_write_ns < kAutoWriteGapNs)
    code = kHeldByLimit;
  const std::string from = picture_text(present_picture);
  const char* why = reason ? reason : "";
  switch (code) {
    case kWritten:
      ++g.counter;
      // 0 means "never written", so a clock reading of 0 is stored as 1.
      g.last_write_ns = now != 0 ? now : 1;
      // Forgets the last held decision, so the next hold is logged even if it has the same
      // targets.
      g.held_code = -1;
      kvplugin::plugin_log_at(LOG_INFO, "card sync write #%u: picture %s -> %d ms, sound %d -> %d ms (%s; %s; OBS %s)",
                              g.counter, from.c_str(), target_picture, present_sound, target_sound, why,
                              kind_text(kind), onair_text(air).c_str());
      break;
    case kNoChange:
      ++g.no_change;
      kvplugin::plugin_log_at(LOG_INFO, "card sync: no change needed (picture %d ms, sound %d ms; %s; %s)",
                              target_picture, target_sound, why, kind_text(kind));
      break;
    default: {
      (code == kHeldOnAir ? g.held_on_air : g.held_by_limit) += 1;
      // Automatic sync can ask for the same write again and again. Each refusal is counted, but
      // only a new code or target gets a log line.
      if (g.held_code == code && g.held_picture == target_picture && g.held_sound == target_sound) break;
      g.held_code = code;
      g.held_picture = target_picture;
      g.held_sound = target_sound;
      if (code == kHeldOnAir) {
        kvplugin::plugin_log_at(LOG_INFO,
                                "card sync write HELD (OBS on air: %s): picture %s -> %d ms, sound %d -> %d ms (%s; "
                                "%s). Nothing changes until OBS is offline (%u held so far)",
                                onair_text(air).c_str(), from.c_str(), target_picture, present_sound, target_sound,
                                why, kind_text(kind), g.held_on_air + g.held_by_limit);
      } else {
        const std::int64_t left = g.last_write_ns + kAutoWriteGapNs - now;
        // Rounds up to full seconds, so 29.2 s left reads "next in 30 s" and 0 appears only once
        // the gap is over.
        const int next_s = left > 0 ? static_cast<int>((left + 999'999'999) / 1'000'000'000) : 0;
        kvplugin::plugin_log_at(LOG_INFO,
                                "card sync write HELD (at most one automatic change per 60 s; next in %d s): picture "
                                "%s -> %d ms, sound %d -> %d ms (%s; %s)",
                                next_s, from.c_str(), target_picture, present_sound, target_sound, why,
                                kind_text(kind));
      }
    }
  }
  return code;
}

int card_sync_write(CardMode& mode, obs_source_t* card, int picture_ms, int sound_ms, int kind, const char* reason,
                    const SavedFilterState* saved, bool* ok) {
  return write_impl(mode, card, picture_ms, &sound_ms, kind, reason, saved, ok);
}

int card_picture_write(CardMode& mode, obs_source_t* card, int picture_ms, int kind, const char* reason,
                       const SavedFilterState* saved, bool* ok) {
  return write_impl(mode, card, picture_ms, nullptr, kind, reason, saved, ok);
}

bool card_async_convert(CardMode& mode) {
  bool due = false;
  {
    // The card mutex is released before the write, because the gate's mutex must not be taken
    // while it is held.
    std::lock_guard<std::mutex> lock(mode.mutex);
    due = !mode.state.source.empty() && mode.state.enabled && mode.state.applied;
  }
  obs_source_t* card = due ? mode.card_source_get() : nullptr;
  obs_source_t* filter = card ? obs_source_get_filter_by_name(card, kCardSyncFilterName) : nullptr;
  // 0 stands for "nothing to convert": no card, no filter of ours, or one that is Render Delay
  // already.
  const std::int64_t ms = filter && same(obs_source_get_unversioned_id(filter), kAsyncDelayFilterKind)
                              ? delay_setting(filter)
                              : 0;
  obs_source_release(filter);
  bool done = true;
  if (ms > 0) {
    bool ok = false;
    // The cap keeps the narrowing to int in range; the rounding in write_impl then brings the
    // value to at most 500.
    const int code = card_picture_write(mode, card, static_cast<int>(std::min<std::int64_t>(ms, 10000)),
                                        kAutomaticWrite, "OBS start: convert Video Delay (Async) to Render Delay",
                                        nullptr, &ok);
    // Held and failed writes leave the conversion pending so that it can be tried again.
    done = !(code == kHeldOnAir || code == kHeldByLimit || !ok);
  }
  obs_source_release(card);
  std::lock_guard<std::mutex> lock(mode.mutex);
  mode.state.async_convert_pending = !done;
  return done;
}

}  // namespace kvcard
