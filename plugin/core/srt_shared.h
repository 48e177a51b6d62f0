#pragma once
// What the control path shares with the plug-in's SRT source: the list of SRT port receivers (their
// readiness and their copy of the SRT passphrase), the names of the gaming PC's six sound tracks,
// and the clock hint the source uses to line its timestamps up with the gaming PC's clock. The SRT
// source registers its receivers here; until it exists in this plug-in the list is empty.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kvplugin {

struct HealthStats;

// What a port receiver has counted since OBS started, for the status texts and reports.
struct SrtPathStats {
  long connections = 0;     // sender connections since OBS started
  long late_moves = 0;      // late-data clock moves
  double drift_ppm = 0;
  bool drift_locked = false;  // else still learning
  long restarts = 0;        // timeline restarts
  double av_lead_ms = 0;    // self-measured, + = audio leads
  long av_windows = 0;
  double av_correction_ms = 0;
  double total_delay_ms = 0;  // 0: not known yet
};

// One SRT port receiver as the control path sees it.
class SrtPortReceiver {
 public:
  virtual ~SrtPortReceiver() = default;
  virtual bool running() const = 0;  // started and not stopping
  virtual bool listener_open() const = 0;
  virtual bool sender_connected() const = 0;
  // Stores the receiver's own copy of the passphrase under the receiver's lock.
  virtual void set_passphrase(std::string_view text) = 0;
  // A receiver is listed while an SRT source of this scene collection holds it.
  virtual bool source_attached() const { return true; }
  virtual SrtPathStats stats() const { return {}; }
  // The figures of the control path's "health" reply.
  virtual void health(HealthStats* out) const { (void)out; }
};

inline constexpr int kTrackNames = 6;
inline constexpr std::size_t kTrackNameSize = 64;  // at most 63 characters

struct ClockHint {
  std::int64_t off_ns = 0, rtt_ns = 0, fps = 60, pts0 = 0;
  std::int64_t set_mono_ns = 0;  // when the hint was stored; 0 never
};

struct SrtShared {
  std::mutex receivers_lock;
  std::vector<SrtPortReceiver*> receivers;

  // The module's copy of the passphrase (47 characters, empty when not paired).
  std::shared_mutex passphrase_lock;
  char passphrase[48] = {};

  std::mutex track_lock;
  char track_names[kTrackNames][kTrackNameSize] = {};

  // Counts the auto setups that added a source: the SRT source's track check starts over on a change.
  std::atomic<std::uint32_t> setup_generation{0};

  // Plain stores: a reader may see a hint being replaced, as the source allows.
  std::atomic<std::int64_t> hint_off{0}, hint_rtt{0}, hint_fps{60}, hint_pts0{0}, hint_set_ns{0};
};

SrtShared& srt_shared();

// True when at least one receiver runs and either has its SRT listener open or no sender connected.
bool srt_ready();
// The module's passphrase now.
std::string srt_passphrase_now();
// Stores the passphrase in the module buffer and in every receiver (empty clears).
void srt_passphrase_store(std::string_view text);
// A copy of the six track names.
std::vector<std::string> srt_track_names();
ClockHint srt_clock_hint();

}  // namespace kvplugin
