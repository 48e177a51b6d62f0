#pragma once
// The dongle's sync test: while the gaming PC plays the sync clip (full-picture flashes with 1 kHz
// beeps at the same moments) the engine records 15 s of picture brightness and sound, finds the
// flashes and the beeps, pairs them and takes the median difference as the dongle's sound delay.
#include <cstdint>
#include <string>
#include <vector>

namespace kvdongle {

class KvdEngine;

// How long a test records, and the gaps between the sync clip's beeps (the table does not wrap).
inline constexpr std::int64_t kSyncRecordNs = 15'000'000'000ll;
inline constexpr double kBeepIntervalsMs[4] = {900, 1300, 700, 1600};
// The traces stop growing here: a test that is never ended by sound cannot eat the memory.
inline constexpr std::size_t kSyncMaxFrames = 16384;             // over four minutes at 60 Hz
inline constexpr std::int64_t kSyncMaxSamplesPerSecond = 30;     // seconds of sound at the trace's rate
inline constexpr std::size_t kSyncMaxBlocks = 16384;

// The recording of one test: the picture trace (time, mean luma), the mono sound trace and the
// block index that puts sample positions on the capture clock.
struct SyncRecording {
  std::int32_t rate = 48000;
  std::vector<std::int64_t> frame_times;
  std::vector<double> frame_luma;
  std::vector<float> samples;
  std::vector<std::int64_t> block_pos;
  std::vector<std::int64_t> block_ns;
};

struct SyncResult {
  bool ok = false;
  double offset_ms = 0;
  double spread_ms = 0;
  std::string why;
};

// The two detectors the analysis needs; the plug-in's load hands in the shared ones.
struct KvdSyncDetectors {
  int (*flash_onsets)(const std::int64_t* times, const double* values, int count, std::int64_t* out,
                      int out_max) = nullptr;
  int (*beep_edges)(const float* samples, std::int64_t count, int rate, std::int64_t start_ns, std::int64_t* out,
                    int out_max) = nullptr;
};
void set_dongle_sync_detectors(const KvdSyncDetectors& d);
KvdSyncDetectors dongle_sync_detectors();

void sync_reset(SyncRecording& r);
void sync_append_frame(SyncRecording& r, std::int64_t time_ns, double mean_luma);
// One block of interleaved s16 sound: its start time on the capture clock, mixed down to one channel.
void sync_append_sound(SyncRecording& r, std::int64_t block_ns, const std::int16_t* samples, std::int32_t frames,
                       std::int32_t channels);
// Puts jittery frame times back on an even grid (least squares, up to three fits dropping outliers).
void sync_fit_frame_times(const std::int64_t* times, int count, double fps, std::int64_t* out);
// The beeps heard in the sound trace, on the capture clock.
std::vector<std::int64_t> sync_beep_times(const SyncRecording& r);
// The longest run of beeps whose gaps follow the clip's rhythm (each within 25 ms): its length, and
// its first beep in `start`.
int sync_best_run(const std::vector<std::int64_t>& beeps, int& start);
// Pairs each beep with its nearest flash (within 500 ms) and takes the median difference; at least
// four pairs, and four of them within 4 ms of the median.
SyncResult sync_match(const std::int64_t* beeps, int beep_count, const std::int64_t* flashes, int flash_count);
SyncResult sync_analyse(const SyncRecording& r, double fps);

// The engine's side; the callers hold state_mutex except for dongle_sync_start.
std::string dongle_sync_start(KvdEngine& e);
void sync_record_frame(KvdEngine& e, std::int64_t time_ns, double mean_luma);
void sync_record_sound(KvdEngine& e, std::int64_t block_ns, const std::int16_t* samples, std::int32_t frames,
                       std::int32_t channels);
// Ends a running test whose time is up (from the sound thread and from the supervisor's loop).
void sync_check_deadline(KvdEngine& e, std::int64_t now_ns);

}  // namespace kvdongle
