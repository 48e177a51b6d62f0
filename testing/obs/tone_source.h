#pragma once
// A sound source of known frequency and level for tests in the libobs host: "kv_test_tone" plays a
// sine of "freq" Hz (default 1000) at "amp" (linear peak, default 0.5) on both channels, 48 kHz
// float, in 10 ms blocks stamped on OBS's clock as they fall due ("lead_ms" that much before). It plays while it exists.
// With "own_loop_ms" the blocks still go out at real time but are stamped as a looping media file
// stamps its sound: on a timeline of its own from 1 s, back to 1 s every that many ms.
#include <obs.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace kvtest {

inline constexpr char kToneKind[] = "kv_test_tone";

// Registers the kind once per process (and, when nothing registered them, the plug-in's own sound
// ids "korvanel_dorezo_mic", "korvanel_dorezo_app", "korvanel_source", "korvanel_audio_track" as
// silent sound sources, for tests of what the plug-in reads from their settings).
void register_tone_source();

// One block of 48 kHz float sound, the same samples on both channels, stamped `timestamp`.
void output_stereo_block(obs_source_t* source, const float* samples, std::uint32_t frames, std::uint64_t timestamp);
// From now on the tone sounds only inside these [from, until) times (ns, OBS's clock, to the
// sample): 1 kHz test beeps at chosen times; silence without windows.
void tone_source_beeps(obs_source_t* source, std::vector<std::pair<std::int64_t, std::int64_t>> windows);

// From now on every block `from` sounds is played again by `to`, with the same time (a stand-in
// that carries another source's sound, e.g. the Gaming PC source replaying a tone); until
// `stop_play_through`. `to` must outlive the link.
void play_through(obs_source_t* from, obs_source_t* to);
void stop_play_through(obs_source_t* from, obs_source_t* to);

// What a test hears of a tone: its frequency (from rising zero crossings) and peak, in one channel
// of interleaved 16-bit stereo.
struct ToneHeard {
  double hz = 0, peak = 0;
};
ToneHeard hear_tone(const std::vector<std::int16_t>& stereo, int channel, int rate);

}  // namespace kvtest
