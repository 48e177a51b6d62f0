#pragma once
// Card sync's two knobs and the one path every change of them takes: the picture delay (a Render
// Delay filter "Korvanel card sync" on the card) and the sound offset of the Gaming PC's sound
// sources (its camera gets the same delay as a filter). The gate refuses writes on air and keeps
// automatic writes to one per 60 s; the sound offset goes in two passes so that going on air in
// between leaves it as it was.
#include <obs.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "plugin/core/on_air_guard.h"

namespace kvcard {

class CardMode;

inline constexpr char kCameraSyncFilterName[] = "Korvanel card sync (camera)";
inline constexpr char kRenderDelayKind[] = "gpu_delay";
inline constexpr char kAsyncDelayFilterKind[] = "async_delay_filter";
inline constexpr int kRenderDelayMaxMs = 500;
inline constexpr std::int64_t kAutoWriteGapNs = 60'000'000'000ll;
inline constexpr std::uint32_t kPassWaitMs = 120;

enum WriteCode : int { kWritten = 0, kNoChange = 1, kHeldOnAir = 2, kHeldByLimit = 3 };
enum WriteKind : int { kAutomaticWrite = 0, kCheckSyncWrite = 1 };
// Present picture values for the gate besides a delay.
inline constexpr int kOtherFilterType = -1, kNoFilter = -2;

// On/off and position of a card sync filter taken off for a check.
struct SavedFilterState {
  bool enabled = true;
  std::int64_t index = -1;
};

// The write gate's counters and marks, under its own mutex (never taken while the card mutex is held).
struct WriteGate {
  std::mutex mutex;
  std::uint32_t counter = 0;
  std::int64_t last_write_ns = 0;  // 0: never
  std::uint32_t held_on_air = 0, held_by_limit = 0, no_change = 0;
  int held_code = -1, held_picture = 0, held_sound = 0;
  bool picture_changed = false;
};

// The names of the set on-air flags joined by "+", "offline" when none.
std::string onair_text(const kvplugin::OnAirSnapshot& air);
// A Render Delay value for `ms` at that frame rate: whole frames, at most 500 ms.
int render_delay_round(double ms, std::uint32_t fps_num, std::uint32_t fps_den);
// The filter id `name` needs on `source` for `*ms` (null and 0 for none); `*ms` becomes the value written.
const char* card_filter_kind(obs_source_t* source, const char* name, int* ms);
// Puts the named delay filter in place (id null: removes it); false when a new one could not be made.
bool card_filter_set(obs_source_t* source, const char* name, const char* id, int delay_ms, const SavedFilterState* saved);
// The card sync filter's "delay_ms" when it exists and is on (else 0), and the first Gaming PC
// source's sync offset in ms (0 without one).
struct DelayNow {
  int picture_ms = 0;
  double sound_ms = 0;
};
DelayNow card_delay_now(obs_source_t* card);

// The card's delay filters: Video Delay (Async) ones (which can make the picture stutter) and
// delay filters that are not Korvanel's.
struct FilterAudit {
  int async_count = 0;
  bool legacy_ours = false;
  int foreign = 0;
  int foreign_active_ms = 0;
  std::string text;
  std::string strongest_name, strongest_id;
  int strongest_ms = 0;
  bool strongest_on = false;
};
FilterAudit card_filter_audit(obs_source_t* card);
void card_filter_audit_log(obs_source_t* card);

// The write path, on OBS's UI thread.
int card_write_gate(CardMode& mode, int kind, int present_picture, int target_picture, int present_sound,
                    int target_sound, const char* reason);
int card_sync_write(CardMode& mode, obs_source_t* card, int picture_ms, int sound_ms, int kind, const char* reason,
                    const SavedFilterState* saved, bool* ok);
int card_picture_write(CardMode& mode, obs_source_t* card, int picture_ms, int kind, const char* reason,
                       const SavedFilterState* saved, bool* ok);
// Turns a Video Delay (Async) card sync filter into Render Delay; true when nothing is left to do.
bool card_async_convert(CardMode& mode);

}  // namespace kvcard
