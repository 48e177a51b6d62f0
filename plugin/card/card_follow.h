#pragma once
// Automatic card sync: the card lag of each card mode (its identity key), kept in the 16-slot lag
// table, and the follow task that rewrites the card sync delays once the receiver's sound delay
// has moved and settled. Also the end of a running check on OBS's events, and Apply.
#include <cstdint>
#include <string>

#include "plugin/card/sound_delay.h"

namespace kvcard {

class CardMode;
struct ChangeHistory;

// More than 15 ms up or more than 30 ms down (both positive).
bool delay_moved_enough(double reference, double present);

// One sample of the Gaming PC sound delay with the words that tell its receiver run.
struct DelaySample {
  double delay_ms = 0;
  std::uint32_t session_id = 0, pc_generation = 0;
  std::int32_t feed_round = 0;
};
DelaySample delay_sample(const SoundDelaySnapshot& s);

// True once a move away from `reference` has settled; `*out` is then its trimmed mean.
bool sustained_change(ChangeHistory& h, bool armed, double reference, double lag, const DelaySample& sample,
                      double* out);

// Stores the card lag after a Check sync was applied or found in sync.
void card_lag_record(CardMode& mode, const std::string& key, double raw_ms, double picture_ms, double sound_ms,
                     double spread_ms, double sound_delay_ms, bool card_sync_on);

// The follow task (OBS's UI thread; queued at most once at a time).
void card_sync_follow(CardMode& mode);

struct PictureRecord;

// Puts the held check picture record back as the card sync filter (`restore`) or drops it; true
// when no record is held afterwards (false: the write was held or failed, retried later).
bool card_filter_restore(CardMode& mode, bool restore);
// Offers a lost-picture (or saved check picture) record for restoring: put back when its card
// exists and has no picture delay again, kept as the lost-picture record while the card is missing.
void card_lost_picture_restore(CardMode& mode, const PictureRecord& record);

// Ends a running check; true when one was running.
bool card_check_cancel(CardMode& mode, const char* reason, bool restore, int sound_mode);
void card_onair_cancel(CardMode& mode);
void card_watchdog_timeout(CardMode& mode);
// OBS's frontend events (registered at module load).
void card_frontend_event(CardMode& mode, int event);

// card.apply: writes the pending Check sync result.
std::string card_check_apply(CardMode& mode, const std::string& request);

}  // namespace kvcard
