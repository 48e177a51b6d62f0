/*
 * Plays sine tones into OBS as an audio source and measures tones in recorded samples. Each tone
 * source owns a Tone and a thread, which computes 10 ms blocks and hands them to OBS until destroy
 * stops and joins it. Settings reach that thread through atomics and the beep windows through a
 * mutex, so both can change while it plays. Separate from that, a capture callback replays one
 * source's blocks through another, and the measuring works on plain sample vectors with no shared
 * state.
 */
#include "testing/obs/tone_source.h"

#include <util/platform.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

namespace kvtest {
namespace {

constexpr int kRate = 48000;
// 480 frames at 48000 Hz last 10 ms; play() advances its clocks by that fixed 10'000'000 ns, so
// the three numbers must change together.
constexpr int kBlock = 480;
constexpr std::uint64_t kOwnStart = 1'000'000'000ull;

struct Tone {
  obs_source_t* source = nullptr;
  std::atomic<double> freq{1000}, amp{0.5};
  std::atomic<std::int64_t> lead_ns{0};
  std::atomic<std::int64_t> loop_ns{0};  // > 0: stamps on a timeline of its own, restarting this often
  std::atomic<bool> stop{false};
  std::thread thread;
  // Beeps: when gated, the tone sounds only inside these [from, until) times of OBS's clock.
  std::mutex mutex;
  // Stays false until the first tone_source_beeps call, which tells "no windows given, always
  // sounding" from "an empty list, silent".
  bool gated = false;
  std::vector<std::pair<std::int64_t, std::int64_t>> windows;
};

void play(Tone* t) {
  std::vector<float> samples(kBlock);
  // The stamps advance from this one reading in exact steps, so an uneven wake-up of the thread
  // does not make them drift.
  std::uint64_t next = os_gettime_ns();
  std::uint64_t own = 0;  // the place on its own timeline
  double phase = 0;
  while (!t->stop.load()) {
    const double step = 2 * M_PI * t->freq.load() / kRate, amp = t->amp.load();
    {
      std::lock_guard lock(t->mutex);
      for (int i = 0; i < kBlock; ++i) {
        // The time of each sample, not of its block: sample 240 lies 5'000'000 ns after `next`, so
        // a beep can start or end inside a block.
        const auto at = static_cast<std::int64_t>(next) + static_cast<std::int64_t>(i) * 1'000'000'000ll / kRate;
        bool on = !t->gated;
        for (const auto& [from, until] : t->windows) on = on || (at >= from && at < until);
        samples[static_cast<std::size_t>(i)] = on ? static_cast<float>(amp * std::sin(phase)) : 0.0f;
        // The phase runs on through silence and across blocks, so a new frequency causes no jump
        // in the wave.
        phase = std::fmod(phase + step, 2 * M_PI);
      }
    }
    const std::int64_t loop = t->loop_ns.load();
    // Wraps at block edges: with a loop of 25 ms the stamps are 1.000, 1.010 and 1.020 s, then
    // 1.000 s again, because 30 ms is past the loop.
    if (loop > 0 && own >= static_cast<std::uint64_t>(loop)) own = 0;
    // A media file's timeline starts a little after 0 and starts again at each loop.
    output_stereo_block(t->source, samples.data(), kBlock, loop > 0 ? kOwnStart + own : next);
    own += 10'000'000ull;
    // With a lead of 50 ms the first six blocks go out back to back, as their sleep targets have
    // already passed; after that one leaves every 10 ms.
    next += 10'000'000ull;
    // With a lead the blocks go out that much before they fall due, so that a busy machine never
    // makes them late (a late block makes OBS add a tick of audio buffering).
    os_sleepto_ns(next - static_cast<std::uint64_t>(t->lead_ns.load()));
  }
}

void update(void* data, obs_data_t* settings) {
  auto* t = static_cast<Tone*>(data);
  t->freq.store(obs_data_get_double(settings, "freq"));
  t->amp.store(obs_data_get_double(settings, "amp"));
  t->lead_ns.store(obs_data_get_int(settings, "lead_ms") * 1'000'000ll);
  t->loop_ns.store(obs_data_get_int(settings, "own_loop_ms") * 1'000'000ll);
}

void register_silent(const char* id) {
  if (obs_source_get_display_name(id)) return;
  obs_source_info info{};
  info.id = id;
  info.type = OBS_SOURCE_TYPE_INPUT;
  info.output_flags = OBS_SOURCE_AUDIO;
  info.get_name = [](void*) { return "test sound"; };
  // Any non-null pointer serves as the instance data, since libobs takes null for a failed
  // creation; destroy has nothing to free.
  info.create = [](obs_data_t*, obs_source_t* source) -> void* { return source; };
  info.destroy = [](void*) {};
  obs_register_source(&info);
}

}  // namespace

void output_stereo_block(obs_source_t* source, const float* samples, std::uint32_t frames, std::uint64_t timestamp) {
  obs_source_audio audio{};
  audio.data[0] = reinterpret_cast<const std::uint8_t*>(samples);
  // Planar sound needs a pointer per channel; both may point at the same samples.
  audio.data[1] = audio.data[0];
  audio.frames = frames;
  audio.speakers = SPEAKERS_STEREO;
  audio.format = AUDIO_FORMAT_FLOAT_PLANAR;
  audio.samples_per_sec = kRate;
  audio.timestamp = timestamp;
  obs_source_output_audio(source, &audio);
}

void register_tone_source() {
  static std::once_flag once;
  std::call_once(once, [] {
    obs_source_info info{};
    info.id = kToneKind;
    info.type = OBS_SOURCE_TYPE_INPUT;
    info.output_flags = OBS_SOURCE_AUDIO;
    info.get_name = [](void*) { return "test tone"; };
    info.get_defaults = [](obs_data_t* settings) {
      obs_data_set_default_double(settings, "freq", 1000);
      obs_data_set_default_double(settings, "amp", 0.5);
    };
    info.create = [](obs_data_t* settings, obs_source_t* source) -> void* {
      auto* t = new Tone;
      t->source = source;
      update(t, settings);
      // Started last, because play() reads the source and the settings at once.
      t->thread = std::thread(play, t);
      return t;
    };
    info.destroy = [](void* data) {
      auto* t = static_cast<Tone*>(data);
      t->stop.store(true);
      // The thread uses both the Tone and the source, so it must have ended before the Tone is
      // freed and destroy returns to OBS.
      t->thread.join();
      delete t;
    };
    info.update = update;
    obs_register_source(&info);
    for (const char* id : {"korvanel_dorezo_mic", "korvanel_dorezo_app", "korvanel_source", "korvanel_audio_track"})
      register_silent(id);
  });
}

void tone_source_beeps(obs_source_t* source, std::vector<std::pair<std::int64_t, std::int64_t>> windows) {
  // The data is taken for a Tone unchecked, so `source` must be of kind kToneKind.
  auto* t = static_cast<Tone*>(obs_obj_get_data(source));
  if (t == nullptr) return;
  std::lock_guard lock(t->mutex);
  t->gated = true;
  t->windows = std::move(windows);
}

ToneHeard hear_tone(const std::vector<std::int16_t>& stereo, int channel, int rate) {
  ToneHeard h;
  std::vector<int> periods;
  int previous = -1;
  const std::size_t frames = stereo.size() / 2;
  for (std::size_t i = 1; i < frames; ++i) {
    const int a = stereo[2 * (i - 1) + static_cast<std::size_t>(channel)];
    const int b = stereo[2 * i + static_cast<std::size_t>(channel)];
    h.peak = std::max(h.peak, std::abs(static_cast<double>(b)));
    if (a < 0 && b >= 0) {
      if (previous >= 0) periods.push_back(static_cast<int>(i) - previous);
      previous = static_cast<int>(i);
    }
  }
  if (periods.empty()) return h;
  // A busy machine's mix can carry a short gap of silence: the periods around it are not the
  // tone's, so only those near the typical one count.
  std::vector<int> sorted = periods;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
  const double typical = sorted[sorted.size() / 2];
  double sum = 0;
  int count = 0;
  for (int p : periods) {
    // For 1 kHz at 48 kHz the typical period is 48 samples and the tolerance 5.8, so periods of 43
    // to 53 count. The extra 1 leaves room for whole-sample rounding when periods are short.
    if (std::abs(p - typical) <= typical * 0.1 + 1) {
      sum += p;
      ++count;
    }
  }
  // Averaging restores the fraction lost to whole samples: periods of 109, 109 and 110 at 48 kHz
  // give 3 * 48000 / 328, about 439 Hz.
  if (count > 0) h.hz = count * static_cast<double>(rate) / sum;
  return h;
}

namespace {

void replay_block(void* param, obs_source_t*, const audio_data* data, bool) {
  // Captured blocks come in OBS's own mix format, so rate and speaker layout are read from OBS
  // instead of being taken as 48 kHz stereo.
  obs_audio_info ai{};
  obs_get_audio_info(&ai);
  obs_source_audio out{};
  for (int i = 0; i < MAX_AV_PLANES; ++i) out.data[i] = data->data[i];
  out.frames = data->frames;
  out.speakers = ai.speakers;
  out.format = AUDIO_FORMAT_FLOAT_PLANAR;
  out.samples_per_sec = ai.samples_per_sec;
  out.timestamp = data->timestamp;
  obs_source_output_audio(static_cast<obs_source_t*>(param), &out);
}

}  // namespace

void play_through(obs_source_t* from, obs_source_t* to) { obs_source_add_audio_capture_callback(from, replay_block, to); }

void stop_play_through(obs_source_t* from, obs_source_t* to) {
  obs_source_remove_audio_capture_callback(from, replay_block, to);
}

}  // namespace kvtest
