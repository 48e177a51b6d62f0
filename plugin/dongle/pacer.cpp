/*
 * Places arriving pictures in numbered slots of a timeline and picks the slot due at each tick.
 * push turns an arrival time into a slot and feeds fit, which adjusts period_ and offset_; choose
 * uses the same two values to turn a tick time back into a slot. Both share one ring, with newest_
 * marking how far it is filled and current_ how far it has been shown. The state is plain members,
 * so calls on one pacer need to be serialised by the caller.
 */
#include "plugin/dongle/pacer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>

#include "plugin/dongle/dongle_util.h"

namespace kvdongle {

void KvdPacer::setup(double fps, int buffer_frames) {
  const double f = fps > 0 ? fps : 60.0;
  stats_ = {};
  jitter_count_ = jitter_pos_ = 0;
  any_late_ = false;
  last_late_ = unstable_since_ = 0;
  shown_id_ = -1;
  depth_ = std::max(buffer_frames, 1);
  nominal_ = 1e9 / f;
  // Must follow nominal_, which reset copies into period_.
  reset();
}

void KvdPacer::reset() {
  period_ = nominal_;
  offset_ = 0;
  started_ = false;
  fit_count_ = fit_pos_ = 0;
  jitter_count_ = jitter_pos_ = 0;
  newest_ = current_ = -1;
  for (Slot& s : slots_) s.index = -1;
}

void KvdPacer::move_down(std::int64_t from, std::int64_t to) {
  // Ascending order matters: each slot is copied down before the next copy overwrites it. What was
  // in from - 1 is lost.
  for (std::int64_t k = from; k <= to; ++k) {
    Slot& dst = slot(k - 1);
    dst = slot(k);
    dst.index = k - 1;
  }
}

void KvdPacer::late_event(std::int64_t a) {
  if (any_late_ && a - last_late_ < 30'000'000'000ll) {
    stats_.stability = 2;
    unstable_since_ = a;
  }
  any_late_ = true;
  last_late_ = a;
}

void KvdPacer::fit(std::int64_t s, std::int64_t a) {
  const double expected = static_cast<double>(t0_) + offset_ + static_cast<double>(s) * period_;
  const double err = std::fabs(static_cast<double>(a) - expected);
  // Arrivals a third of a period or more off (about 5.6 ms at 60 fps) count as jitter but do not
  // bend the line.
  if (err < period_ / 3) {
    fit_x_[fit_pos_] = static_cast<double>(s);
    fit_y_[fit_pos_] = static_cast<double>(a - t0_);
    fit_pos_ = (fit_pos_ + 1) % kFitPoints;
    if (fit_count_ < kFitPoints) ++fit_count_;
    if (fit_count_ >= 8) {
      // Measuring x from the oldest point keeps the squares small once slot numbers have grown
      // large; the offset is moved back to slot 0 below.
      const int oldest = fit_count_ < kFitPoints ? 0 : fit_pos_;
      const double x0 = fit_x_[oldest];
      double sdx = 0, sy = 0, sdxdx = 0, sdxy = 0;
      for (int i = 0; i < fit_count_; ++i) {
        const double dx = fit_x_[i] - x0;
        sdx += dx;
        sy += fit_y_[i];
        sdxdx += dx * dx;
        sdxy += dx * fit_y_[i];
      }
      const double n = fit_count_;
      const double den = n * sdxdx - sdx * sdx;
      if (den > 0) {
        const double slope = (n * sdxy - sy * sdx) / den;
        // At 60 fps only periods from 15 to about 18.3 ms are accepted; otherwise the previous fit
        // stays.
        if (slope >= 0.9 * nominal_ && slope <= 1.1 * nominal_) {
          period_ = slope;
          offset_ = (sy - slope * sdx) / n - slope * x0;
        }
      }
    }
  }
  jitter_[jitter_pos_] = static_cast<float>(err / 1e6);
  jitter_pos_ = (jitter_pos_ + 1) % kJitter;
  if (jitter_count_ < kJitter) ++jitter_count_;
}

std::int64_t KvdPacer::push(std::int64_t a, std::uint64_t hash, bool complete, std::int64_t frame_id) {
  ++stats_.pushed;
  if (!complete) ++stats_.incomplete;
  if (started_ && static_cast<double>(a) >
                      static_cast<double>(t0_) + offset_ + static_cast<double>(newest_) * period_ + 500'000'000.0) {
    reset();
    ++stats_.resets;
  }
  std::int64_t s;
  if (!started_) {
    started_ = true;
    t0_ = a;
    offset_ = 0;
    s = 0;
  } else {
    s = std::llround((static_cast<double>(a - t0_) - offset_) / period_);
    if (s <= newest_) {
      if (s < newest_) {
        ++stats_.dropped;
        return -1;
      }
      // Two pictures for the newest slot: the waiting ones move down into a free slot, or the
      // oldest waiting one gives way.
      std::int64_t j = -1;
      // The limit of 62 keeps the moved range within the ring, where numbers 64 apart share an
      // entry.
      for (std::int64_t k = s - 1; k > current_ && k >= 0 && s - k <= 62; --k)
        if (!held(k)) {
          j = k;
          break;
        }
      if (j >= 0) {
        move_down(j + 1, s);
        slot(s).index = -1;
      } else if (s - 1 <= current_) {
        ++stats_.dropped;
        return -1;
      } else {
        move_down(current_ + 2, s);
        slot(s).index = -1;
        ++stats_.late;
        late_event(a);
      }
    }
  }
  fit(s, a);
  if (stats_.stability == 2 && a - unstable_since_ > 60'000'000'000ll) stats_.stability = 1;
  if (s > newest_) newest_ = s;
  if (s <= current_) {
    ++stats_.late;
    late_event(a);
    return -1;
  }
  Slot& e = slot(s);
  e = {s, a, hash, complete ? 1 : 0, 0, frame_id};
  const Slot* p1 = held(s - 1);
  if (complete && p1 && p1->complete && p1->hash == hash) {
    e.repeat = 1;
    ++stats_.repeats;
  }
  const Slot* p2 = held(s - 2);
  const Slot* p3 = held(s - 3);
  // Counts a run of new, new, repeat, new, such as hashes A B B C.
  if (p1 && p2 && p3 && p1->repeat && !p2->repeat && p3->complete && p2->complete && e.complete && hash != p1->hash &&
      p2->hash != p3->hash)
    ++stats_.cadence;
  return s;
}

int KvdPacer::nothing_new(std::int64_t& frame_id) const {
  frame_id = shown_id_;
  return shown_id_ >= 0 ? 0 : -1;
}

int KvdPacer::choose(std::int64_t t, std::int64_t& frame_id) {
  ++stats_.chosen;
  frame_id = shown_id_;
  if (!started_) return nothing_new(frame_id);
  // The tick's position in slots, held back by the buffer. At 60 fps and depth 1, a tick 40 ms
  // after t0_ gives (40 - 20.8 - 1) / 16.7, about 1.09, so slot 1.
  const double b = (static_cast<double>(t) - (depth_ + 0.25) * period_ - 1e6 - static_cast<double>(t0_) - offset_) / period_;
  // Far outside the timeline there is nothing to show; this also keeps the slot arithmetic finite.
  if (!(b > -1e15 && b < 1e15)) return nothing_new(frame_id);
  std::int64_t f = static_cast<std::int64_t>(std::floor(b));
  const std::int64_t c = current_;
  if (c >= 0) {
    const double cd = static_cast<double>(c);
    // A wide window for the next slot absorbs tick jitter. With c = 4, b = 4.8 would hold and b =
    // 6.1 would skip by floor alone; both give slot 5.
    if (b >= cd + 0.75 && b < cd + 2.25) {
      f = c + 1;
      const Slot* n1 = held(c + 1);
      const Slot* n2 = held(c + 2);
      if (b >= cd + 2 && n1 && n1->repeat && n2 && n2->complete) f = c + 2;
    } else if (f == c + 2) {
      const Slot* n1 = held(c + 1);
      const Slot* n2 = held(c + 2);
      if (n1 && !n1->repeat && n2 && n2->repeat) f = c + 1;
    }
  }
  if (f < 0) return nothing_new(frame_id);
  if (f <= current_) {
    if (f == current_ && current_ >= 0) ++stats_.held;
    return nothing_new(frame_id);
  }
  if (current_ >= 0) {
    // Only the last 64 slots can hold anything; older ones passed over count as plain skips.
    const std::int64_t first = std::max(current_ + 1, f - kSlots);
    stats_.skipped += first - (current_ + 1);
    for (std::int64_t k = first; k < f; ++k) {
      const Slot* e = held(k);
      if (e && e->repeat)
        ++stats_.skipped_repeats;
      else
        ++stats_.skipped;
    }
  }
  // Moves on even when the slot is empty or incomplete, so push treats a later picture for it as
  // late.
  current_ = f;
  if (const Slot* e = held(f)) {
    if (e->complete) {
      shown_id_ = e->frame_id;
      frame_id = shown_id_;
      ++stats_.shown;
      return 1;
    }
    return nothing_new(frame_id);
  }
  if (shown_id_ >= 0) ++stats_.missing;
  return nothing_new(frame_id);
}

KvdPacerStats KvdPacer::snapshot() {
  if (stats_.stability == 0) stats_.stability = 1;
  KvdPacerStats out = stats_;
  out.measured_fps = 1e9 / period_;
  out.buffer_ms = ((depth_ + 0.25) * period_ + 1e6) / 1e6;
  std::copy(jitter_, jitter_ + jitter_count_, sorted_);
  std::sort(sorted_, sorted_ + jitter_count_);
  // The index stays below the count: 10 samples give 9, a single one gives 0.
  out.jitter_p95 = jitter_count_ ? sorted_[static_cast<int>(std::floor(jitter_count_ * 0.95))] : 0.0;
  return out;
}

double kvd_sound_lead(double offset_ms, double max_lead_ms) {
  if (offset_ms >= -max_lead_ms) return offset_ms;
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) dongle_log("sound is too late to line up fully");
  return -max_lead_ms;
}

}  // namespace kvdongle
