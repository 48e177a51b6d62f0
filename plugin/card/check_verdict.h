#pragma once
// Check sync's arithmetic: which beeps and flashes belong to the sync cue pattern, pairing them into
// one offset, the verdict and advice line for the user, and the plan Apply later writes.
#include <cstdint>
#include <string>
#include <vector>

namespace kvcard {

inline constexpr double kCuePeriodS = 3.7625;
inline constexpr double kCueOffsetsS[3] = {0.0, 1.0041666666666667, 2.2583333333333333};

// How many events fit the repeating cue pattern within `tolerance_s`; `marks` (one per event, may
// be null) says which.
int cue_pattern_fit(const std::int64_t* times, int count, std::int64_t base_ns, double tolerance_s, double* phase,
                    std::vector<bool>* marks);

struct CuePairResult {
  bool ok = false;
  double d_ms = 0;       // median beep minus flash plus the extra
  double spread_ms = 0;
  int pairs = 0, used = 0;
  std::string why;       // at most 159 characters
  int beeps_kept = 0, flashes_kept = 0;
};

CuePairResult cue_pair_match(const std::vector<std::int64_t>& beeps, const std::vector<std::int64_t>& flashes,
                             double extra_ms, double window_ms = 1700, double tol_ms = 15, int min_pairs = 6,
                             double spread_limit_ms = 17);
// The same after dropping events off the cue pattern (when both lists fit it well enough).
CuePairResult cue_pairs_measure(const std::vector<std::int64_t>& beeps, const std::vector<std::int64_t>& flashes,
                                double extra_ms, double window_ms = 1700, double tol_ms = 15, int min_pairs = 6,
                                double spread_limit_ms = 17);
// The median distance of the Gaming PC source's own beeps from the program mix's beeps (ms).
double tap_minus_mix(const std::vector<std::int64_t>& mix, const std::vector<std::int64_t>& tap, int* matched);

// What the card's present delays were when the verdict is made.
struct VerdictFacts {
  bool have_cues = false;
  bool measured = false;
  double d_ms = 0;             // reported offset D
  double before_picture_ms = 0;  // picture delay before the check
  bool foreign = false;        // a delay filter that is not Korvanel's
  int foreign_ms = 0;          // its delay when it is on with a positive delay, else 0
  bool foreign_off = false;
  std::string foreign_name;
  std::uint32_t fps_num = 0, fps_den = 0;
  double sound_ms = 0;         // the Gaming PC source's sync offset M
};

enum Verdict : int { kDisagree = 0, kInSync = 1, kSoundLate = 2, kSoundEarly = 3, kNoReference = 4 };
enum AdviceKind : int { kAdviceNone = 0, kAdviceRenderDelay = 1, kAdviceOwnFilter = 2, kAdviceSoundOffset = 3 };

struct CardVerdict {
  int verdict = kDisagree;
  int kind = kAdviceNone;
  int offset_ms = 0;
  int copy_ms = 0, sound_offset_ms = 0, short_ms = 0;
  bool can_apply = false;
  std::string line;  // at most 359 characters
};
CardVerdict card_verdict(const VerdictFacts& facts);

// A measurement OBS rendered too few frames of: when OBS falls behind, the pictures it shows move
// against the sound and the offset read means nothing. The frames OBS drew during the measurement
// against those its rate asked for (drawn plus the ones it skipped behind); 1 when none were due.
inline constexpr double kRenderedShareMin = 0.9;
double rendered_share(std::uint32_t drawn, std::uint32_t skipped);

// OBS's frame counters at one moment; the share between two readings.
struct FrameCount {
  std::uint32_t drawn = 0, skipped = 0;
};
FrameCount frames_now();
double rendered_share(const FrameCount& from, const FrameCount& to);
// The reason given when the share is below kRenderedShareMin (at most 159 characters).
std::string rendered_short_text(double share);

// The plan Apply writes for a raw offset N (no picture delay, no sound offset).
struct CheckPlan {
  bool in_range = true;
  int kind = 0;  // 0 none, 1 picture, 2 sound
  int picture_ms = 0, filter = 0, sound_ms = 0, short_ms = 0;
};
inline constexpr int kPlanFilterAsync = 1, kPlanFilterRender = 2;
CheckPlan check_plan(double raw_ms);

}  // namespace kvcard
