#pragma once
// The one object through which every compressed packet of the feed reaches the recorder and the
// replay buffer behind clips. It validates and timestamps packets, queues them for the recorder
// thread (bounded, so a slow disk cannot take the memory) and keeps the last minutes for clips.
// Nothing here touches the disk.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/errors.h"
#include "receiver/capture/ffmpeg.h"
#include "receiver/capture/tracks.h"

namespace kvcapture {

// Limits of what push accepts and what may wait in memory.
inline constexpr std::int64_t k_max_packet_bytes = 8'388'608;         // packet and side data, 8 MiB
inline constexpr std::int64_t k_max_time_us = 1'000'000'000'000'000;  // 10^15 us
inline constexpr std::int64_t k_jump_ahead_us = 10'000'000;
inline constexpr std::int64_t k_jump_back_us = 250'000;
inline constexpr std::uint64_t k_recorder_queue_limit = 134'217'728;  // 128 MiB
inline constexpr std::uint64_t k_replay_bytes_per_minute = 104'857'600;
inline constexpr std::int64_t k_replay_slack_us = 5'000'000;
inline constexpr std::uint64_t k_sample_overhead = 512;
inline constexpr std::int64_t k_no_time = INT64_MIN;

inline constexpr const char* k_fell_behind_note =
    "stopped=disk_fell_behind (the recording drive was too slow; over 128 MiB waited to be written)";
inline constexpr const char* k_fell_behind_error =
    "Recording stopped: the recording drive fell behind for too long. The file so far is saved.";

// One packet, shared by the replay queue, recorder jobs and clips; immutable once queued.
struct Sample {
  std::shared_ptr<AVPacket> packet;  // a private reference-counted copy
  std::uint64_t track = 0;           // index into the session's tracks, 0 = main video
  std::uint64_t cost = 0;            // size + 512 + side data
  std::int64_t dts_us = 0;
  std::int64_t pts_us = 0;
  bool key = false;  // a main-video picture that starts a new coded sequence
};
using SamplePtr = std::shared_ptr<const Sample>;

// One entry of the recorder queue; no sample means a control job (break, stop or note).
struct RecorderJob {
  SamplePtr sample;
  SessionPtr session;
  std::int32_t segment_minutes = 0;
  bool stop = false;
  std::int64_t missing_pictures = 0;
  std::string note;
  std::int64_t time = 0;  // Unix ms of a note job
};

struct CaptureStatus {
  std::int32_t replay_minutes = 0;  // 0 = off, else 2..30
  std::int32_t available_seconds = 0;
  bool recording = false;
  bool finishing = false;
  bool clip_busy = false;
  std::uint32_t segments = 0;
  std::uint32_t recovered = 0;
  std::uint32_t recovered_remux = 0;
  std::string clip_file, clip_error, record_file, record_error, failed_file, start_refusal, record_warning;
};

// Free space of a folder in bytes (disk_free_bytes unless a test puts another in its place).
using FreeSpaceFn = std::uint64_t (*)(const std::string& folder);
// Renames a finished or given-up media file without replacing anything (kvos::move_no_replace).
using MoveFn = bool (*)(const std::string& from, const std::string& to, bool write_through, kvos::ErrorCode* error);

class Capture {
 public:
  explicit Capture(kvos::Clock& clock = kvos::system_clock());
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Media loop: one demuxed packet; camera packets pass only with `camera_ok`.
  void push(const AVPacket& packet, bool camera_ok);
  // Media loop: the session of a new feed (may be empty).
  void set_session(SessionPtr session);
  // Media loop: the feed ended or its stream count changed; the replay keeps its samples.
  void end_feed();
  // Media loop: the feed carries sound only.
  void sound_only();

  // Replay length: 0 (off) or 2..30 minutes; false and no change otherwise.
  bool set_replay_minutes(std::int32_t minutes);

  CaptureStatus snapshot() const;
  std::uint64_t free_space();
  void set_free_space_function(FreeSpaceFn fn);
  void set_move_function(MoveFn fn);

  // Starts a recording of files `segment_minutes` (1..60) long, given the folder's free space.
  bool record_start(std::int32_t segment_minutes, std::uint64_t free_bytes);
  bool record_stop();
  // The feed reported `count` pictures missing; noted in the open recording file's note.
  void note_missing(std::int64_t count);

  // Ends both threads after a final break; a second call does nothing. Throws when called from
  // the recorder or clip thread.
  void stop();

  // The muxing table and the capture folder; recorder_start sets them before the threads run.
  void set_table(const FF& ff, const std::string& folder);

  // The operations below expect the caller to hold lock().
  std::unique_lock<std::mutex> lock() const { return std::unique_lock<std::mutex>(mutex_); }
  void queue_break(bool stop);
  void restart();
  void clear_replay();
  void prune_replay();
  void end_recording();
  void drop_session() { session_.reset(); }

  // Replay contents, for clips: a copy of the queue and its session.
  std::vector<SamplePtr> replay_samples() const;
  SessionPtr replay_session() const;
  std::uint64_t recorder_queue_bytes() const;
  // A copy of the jobs still waiting for the recorder thread.
  std::vector<RecorderJob> recorder_jobs() const;

 private:
  friend class Recorder;
  friend struct ClipAccess;
  friend void capture_sender_changed(Capture& capture, bool stop_recording);
  friend void recorder_start(Capture& capture, const FF& ff, const std::string& folder);

  void queue_sample(const SamplePtr& sample, std::uint64_t cost);

  kvos::Clock& clock_;
  FF ff_;
  std::string folder_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::thread recorder_thread_;
  std::thread clip_thread_;
  bool stopping_ = false;
  CaptureStatus status_;
  SessionPtr session_;
  SessionPtr replay_session_;
  std::int64_t last_dts_[k_max_tracks];
  std::int64_t newest_picture_ = k_no_time;
  std::deque<SamplePtr> replay_;
  std::uint64_t replay_cost_ = 0;
  std::deque<RecorderJob> jobs_;
  std::uint64_t jobs_cost_ = 0;
  std::int32_t segment_minutes_ = 5;
  bool queued_since_break_ = false;
  FreeSpaceFn free_space_fn_;
  MoveFn move_fn_;
  // The clip waiting for the clip thread (clips.h); a session is present while one waits.
  std::vector<SamplePtr> clip_samples_;
  SessionPtr clip_session_;
  std::int64_t clip_start_ = 0;
  bool clip_mp4_ = false;
};

// The active gaming PC changed; with `stop_recording` a running recording ends and the replay
// buffer of the old sender is dropped.
void capture_sender_changed(Capture& capture, bool stop_recording);

// True when a packet of this codec holds a picture that starts a new coded sequence (the packet
// must carry the key flag as well).
bool is_key_picture(AVCodecID codec, const std::uint8_t* data, std::size_t size);

}  // namespace kvcapture
