#include "receiver/capture/sound_path.h"

#include <cmath>

#include "receiver/bridge/rx_feed.h"
#include "receiver/capture/feed_markers.h"
#include "receiver/core/log.h"
#include "receiver/core/text.h"
#include "receiver/link/rx_state.h"

namespace kvcapture {
namespace {

constexpr int k_chunk = 2048;
// The input detector spans feeds, as a beep may straddle a reconnect; so does the output one.
double input_quiet_start = -1;
double output_quiet_start = -1;

SoundSlot& slot_of(Feed& f, int target) {
  if (target == k_sound_game) return f.game;
  if (target == k_sound_mic) return f.mic;
  return f.apps[target];
}

bool ensure_slot(SoundSlot& s, int rate) {
  if (s.active && s.rate == rate) return true;
  resampler_free(s.r);
  s.active = false;
  if (rate < 1 || resampler_init(s.r, 2, rate) != 0) return false;
  s.rate = rate;
  s.active = true;
  return true;
}

// The beep rule: loud after at least 0.3 s of quiet is an onset.
bool beep_step(double& quiet_start, float x, double t) {
  const float a = std::fabs(x);
  bool onset = false;
  if (a > 0.1f) {
    onset = quiet_start >= 0 && t - quiet_start >= 0.3;
    quiet_start = -1;
  } else if (a < 0.02f && quiet_start < 0) {
    quiet_start = t;
  }
  return onset;
}

}  // namespace

void sound_slots_remake(Feed& f) {
  for (SoundSlot* s : {&f.game, &f.mic, &f.apps[0], &f.apps[1], &f.apps[2], &f.apps[3], &f.apps[4], &f.apps[5]}) {
    if (!s->active) continue;
    const int rate = s->rate;
    s->active = false;
    ensure_slot(*s, rate);
  }
}

void sound_slots_free(Feed& f) {
  for (SoundSlot* s : {&f.game, &f.mic, &f.apps[0], &f.apps[1], &f.apps[2], &f.apps[3], &f.apps[4], &f.apps[5]}) {
    resampler_free(s->r);
    s->active = false;
    s->rate = 0;
  }
}

namespace {

// The level sums of the second's statistics, and the sound test's beeps and peak level while a
// test runs.
void sound_levels(Feed& f, int target, const float* left, const float* right, int n, int rate, std::int64_t t_ns,
                  std::int64_t now) {
  kvrx::State& st = *f.state;
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += static_cast<double>(left[i]) * left[i] + static_cast<double>(right[i]) * right[i];
  if (target == k_sound_game) {
    f.stats.second.game_sum += sum;
    f.stats.second.game_count += 2 * n;
    std::lock_guard<std::mutex> lock(st.mutex);
    if (st.test_until > static_cast<double>(now) / 1e9 && rate > 0) {
      const double start = static_cast<double>(t_ns) / 1e9;
      float peak = 0;
      for (int i = 0; i < n; ++i) {
        if (beep_step(input_quiet_start, left[i], start + static_cast<double>(i) / rate)) {
          st.beep_times.push_back(start + static_cast<double>(i) / rate);
        }
        peak = std::max(peak, std::fabs(left[i]));
      }
      const float db = peak > 0 ? 20.0f * std::log10(peak) : kvrx::k_no_level_db;
      if (db > st.test_db) st.test_db = db;
    }
  } else if (target == k_sound_mic) {
    f.stats.second.mic_sum += sum;
    f.stats.second.mic_count += 2 * n;
  } else {
    f.stats.second.app_sum[static_cast<std::size_t>(target)] += sum;
    f.stats.second.app_count[static_cast<std::size_t>(target)] += 2 * n;
  }
}

// A game sound frame carrying a sync cue: silenced when the cue may not be heard, else its span
// goes into the block's cue list.
void game_sound_cue(Feed& f, const float* planes[2], std::int64_t t, int n, int rate, std::int64_t scheduled,
                    std::int64_t now) {
  const std::uint32_t cue = static_cast<std::uint32_t>(f.sound_cues.find(t, true, static_cast<double>(now) / 1e9));
  if (cue == 0) return;
  const bool play = f.config->hooks.cue_sound_allowed ? f.config->hooks.cue_sound_allowed(cue) : false;
  if (!play) {
    if (f.silence.size() < static_cast<std::size_t>(n)) f.silence.assign(static_cast<std::size_t>(n), 0.0f);
    planes[0] = planes[1] = f.silence.data();
  } else if (rate >= 1) {
    // The block's writer adds the 5 ms margins and widens the newest entry of the same beep.
    const std::int64_t end = scheduled + static_cast<std::int64_t>(static_cast<double>(n) * 1e9 / rate);
    kvbridge::rx_write_sound_cue(f.config->main, cue, scheduled, end);
  }
}

// Hands the resampler's output on to the feed block's ring, a chunk at a time.
void sound_drain(Feed& f, int target, SoundSlot& slot, std::int64_t now) {
  kvrx::State& st = *f.state;
  const bool game = target == k_sound_game;
  kvbridge::RxBlock* block = target == k_sound_mic ? f.config->aux : f.config->main;
  const int track = target >= 0 ? target : -1;
  if (!block) return;
  float l[k_chunk], r[k_chunk], stereo[2 * k_chunk];
  float* out[2] = {l, r};
  for (;;) {
    std::int64_t first = 0;
    const int got = resampler_read(slot.r, out, k_chunk, first);
    if (got < 1) break;
    // The resampler's output is at the rings' rate, so the fade is timed at that rate.
    restart_mute_ramp(l, r, got, first, k_output_rate, f.mute_end_ns);
    for (int k = 0; k < got; ++k) {
      stereo[2 * k] = l[k];
      stereo[2 * k + 1] = r[k];
    }
    if (game && f.config->av_check) {
      // Beeps as they leave for OBS, paired with the flashes as they are published.
      std::lock_guard<std::mutex> lock(st.mutex);
      for (int k = 0; k < got; ++k) {
        const double t = (static_cast<double>(first) + k * 1e9 / k_output_rate) / 1e9;
        if (beep_step(output_quiet_start, l[k], t)) st.av_check_beep_at.push_back(t);
      }
    }
    kvbridge::rx_write_sound(block, target == k_sound_mic, track, stereo, got, first);
    if (game && f.sound_only) {
      bool back = false;
      {
        std::lock_guard<std::mutex> lock(st.mutex);
        mark_delivered(f);
        st.game_sound_ns = now;
        st.sound_event_at = static_cast<double>(now) / 1e9;
        if (st.feed_state == 2) st.feed_state = 1;
        back = st.arrival_state == 2;
        st.arrival_state = 1;
      }
      // Outside the lock, as every line of the media path is.
      if (back) kvlog::out("Game sound is back. Viewers hear your game again.\n");
    }
    if (target == k_sound_mic && relisten_requested.load()) break;
  }
}

}  // namespace

void sound_frame(Feed& f, int target, const AVFrame* fr, const AVStream* stream) {
  if (fr->format != AV_SAMPLE_FMT_FLTP || fr->ch_layout.nb_channels < 1 || fr->nb_samples <= 0) return;
  const std::int64_t t = fr->best_effort_timestamp != AV_NOPTS_VALUE ? fr->best_effort_timestamp : fr->pts;
  if (t == AV_NOPTS_VALUE) return;
  const int n = fr->nb_samples;
  const int rate = fr->sample_rate;
  const float* left = reinterpret_cast<const float*>(fr->data[0]);
  const float* right = fr->ch_layout.nb_channels > 1 ? reinterpret_cast<const float*>(fr->data[1]) : left;
  const std::int64_t t_ns = stream_time_ns(t, stream->time_base);
  const std::int64_t now = static_cast<std::int64_t>(kvcore::mono_ns());
  sound_levels(f, target, left, right, n, rate, t_ns, now);

  SoundSlot& slot = slot_of(f, target);
  if (!ensure_slot(slot, rate)) return;
  if (!f.clock.valid || f.clock.warming) return;
  std::int64_t scheduled = clock_map(f.clock, t_ns);
  if (!schedule_frame(f, scheduled, now, false)) return;

  const float* planes[2] = {left, right};
  if (target == k_sound_game) game_sound_cue(f, planes, t, n, rate, scheduled, now);
  resampler_write(slot.r, planes, n, scheduled, f.clock.slope);
  sound_drain(f, target, slot, now);
}

}  // namespace kvcapture
