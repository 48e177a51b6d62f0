#pragma once
// Frame pacing: every arriving picture is placed on a regular timeline of the dongle's fitted frame
// rate, a small fixed buffer is held, and at each tick the picture that is due is chosen. Fixed
// rings only: pushing and choosing never allocate.
#include <cstdint>

namespace kvdongle {

struct KvdPacerStats {
  std::int64_t pushed = 0;
  std::int64_t chosen = 0;
  std::int64_t shown = 0;
  std::int64_t missing = 0;
  std::int64_t incomplete = 0;
  std::int64_t late = 0;
  std::int64_t dropped = 0;
  std::int64_t cadence = 0;
  std::int64_t repeats = 0;
  std::int64_t held = 0;
  std::int64_t skipped = 0;
  std::int64_t resets = 0;
  std::int64_t skipped_repeats = 0;
  double measured_fps = 0;
  double jitter_p95 = 0;
  double buffer_ms = 0;
  std::int32_t stability = 0;  // 0 not yet judged, 1 stable, 2 unstable
};

class KvdPacer {
 public:
  static constexpr int kSlots = 64;
  static constexpr int kFitPoints = 256;
  static constexpr int kJitter = 600;

  KvdPacer() { setup(60.0, 1); }

  // Clears the whole record (statistics too) for a capture at `fps` with `buffer_frames` of depth.
  void setup(double fps, int buffer_frames);
  // A new timeline; statistics, the shown id and the depth stay.
  void reset();
  // The slot index the picture went to, or -1 when it is not kept.
  std::int64_t push(std::int64_t arrival_ns, std::uint64_t hash, bool complete, std::int64_t frame_id);
  // 1 with a new due frame id, 0 while the shown picture stays, -1 while nothing can be shown.
  int choose(std::int64_t t_ns, std::int64_t& frame_id);
  KvdPacerStats snapshot();

  // The fitted capture time of the slot last reached, for the lateness of the shown picture.
  double current_expected_ns() const { return static_cast<double>(t0_) + offset_ + static_cast<double>(current_) * period_; }
  double period_ns() const { return period_; }
  double nominal_period_ns() const { return nominal_; }
  std::int64_t t0() const { return t0_; }
  double offset_ns() const { return offset_; }
  bool started() const { return started_; }
  int depth() const { return depth_; }
  std::int64_t newest() const { return newest_; }
  std::int64_t current() const { return current_; }
  std::int64_t shown_id() const { return shown_id_; }
  const KvdPacerStats& stats() const { return stats_; }

 private:
  struct Slot {
    std::int64_t index = -1;
    std::int64_t arrival = 0;
    std::uint64_t hash = 0;
    std::int32_t complete = 0;
    std::int32_t repeat = 0;
    std::int64_t frame_id = -1;
  };
  Slot& slot(std::int64_t s) { return slots_[static_cast<std::size_t>(s & (kSlots - 1))]; }
  const Slot* held(std::int64_t s) const {
    if (s < 0) return nullptr;
    const Slot& e = slots_[static_cast<std::size_t>(s & (kSlots - 1))];
    return e.index == s ? &e : nullptr;
  }
  void move_down(std::int64_t from, std::int64_t to);
  void late_event(std::int64_t a);
  void fit(std::int64_t s, std::int64_t a);
  int nothing_new(std::int64_t& frame_id) const;

  double nominal_ = 1e9 / 60;
  double period_ = 1e9 / 60;
  double offset_ = 0;
  std::int64_t t0_ = 0;
  bool started_ = false;
  int depth_ = 1;
  std::int64_t newest_ = -1;
  std::int64_t current_ = -1;
  std::int64_t shown_id_ = -1;
  double fit_x_[kFitPoints] = {};
  double fit_y_[kFitPoints] = {};
  int fit_count_ = 0;
  int fit_pos_ = 0;
  Slot slots_[kSlots];
  float jitter_[kJitter] = {};
  float sorted_[kJitter] = {};  // the snapshot's work area
  int jitter_count_ = 0;
  int jitter_pos_ = 0;
  bool any_late_ = false;
  std::int64_t last_late_ = 0;
  std::int64_t unstable_since_ = 0;
  KvdPacerStats stats_;
};

// The sound offset that can be honoured: `offset_ms`, limited to -max_lead_ms; the first limit in
// the process writes "sound is too late to line up fully" to the dongle log.
double kvd_sound_lead(double offset_ms, double max_lead_ms);

}  // namespace kvdongle
