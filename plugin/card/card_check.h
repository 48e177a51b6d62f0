#pragma once
// Check sync's recording and its two ends: card.start takes the card's own picture delay off,
// sets up the buffers the mix recorder, the Gaming PC tap and the card's luma probe fill, and
// card.finish turns them into a measured offset, a verdict and the plan Apply writes.
#include <obs.h>

#include <cstdint>
#include <string>
#include <vector>

#include "plugin/card/check_verdict.h"
#include "plugin/card/onsets.h"
#include "plugin/card/sound_delay.h"

namespace kvcard {

class CardMode;

// One check's recording, under the card mutex. Allocated whole at the start so that OBS's audio
// and graphics threads only ever copy into it.
struct CheckRecording {
  int rate = 0;
  std::int64_t capacity = 0;
  std::vector<float> mix, tap;
  std::int64_t mix_start = 0, mix_end = 0, tap_start = 0, tap_end = 0;
  std::int64_t sync_offset_ns = 0;  // the Gaming PC source's, refreshed by the tap
  bool kv_active = false;
  std::uint32_t tap_indirect = 0;
  std::vector<std::int64_t> luma_times;
  std::vector<double> luma_values;
  LumaSeries luma;
  obs_source_t* source = nullptr;  // strong reference to the card, released by whoever frees this
  SoundDelaySnapshot snapshot;
  std::string identity_key;
  FrameCount frames_at_start;  // OBS's frame counters when the check began
  ~CheckRecording();
};

// Seconds a check records: 5 to 30, else 15.
int check_seconds(long long asked);

// Copies one block of samples into a check buffer at the place its timestamp gives (start is set
// by the first block); returns false when nothing of it fell inside.
bool record_block(std::vector<float>& buffer, std::int64_t* start, std::int64_t* end, int rate,
                  std::int64_t timestamp_ns, const float* samples, std::uint32_t frames);

std::string card_check_start(CardMode& mode, const std::string& request);
std::string card_check_finish(CardMode& mode, const std::string& request);
// Takes a picture delay of the card sync filter off for a check; false when it could not be done safely.
bool card_check_picture_off(CardMode& mode, obs_source_t* card);

// OBS's audio threads: the track-1 mix recorder and the Gaming PC source's tap. They only copy
// into the running check's buffers under the card mutex (`param` is the CardMode).
void card_mix_recorder(void* param, std::size_t mix_idx, audio_data* data);
void card_audio_tap(void* param, obs_source_t* source, const audio_data* data, bool muted);

// The recorders and the card probe, added at module load and removed at unload.
void card_check_attach(CardMode& mode);
void card_check_detach(CardMode& mode);
// Points the Gaming PC tap at the first Gaming PC source now (OBS's UI thread).
void card_taps_renew(CardMode& mode);

}  // namespace kvcard
