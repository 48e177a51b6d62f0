/*
 * Checks each demuxed packet against its track's timeline, clones the accepted ones into shared
 * samples, and hands those to two in-memory queues: jobs for the recorder thread and the replay
 * buffer for clips. One mutex guards the shared state; public entry points take it, while the
 * helpers that queue breaks, restart or prune expect it held. A fault in the main video timeline
 * queues a break and empties the replay, so neither queue runs across it. push ignores packets
 * until set_table has supplied the FFmpeg functions and set_session a session.
 */
#include "receiver/capture/capture.h"

#include <algorithm>
#include <stdexcept>

#include "platform/file.h"
#include "receiver/capture/disk_space.h"

namespace kvcapture {

namespace {

bool move_file(const std::string& from, const std::string& to, bool write_through, kvos::ErrorCode* error) {
  return kvos::move_no_replace(from, to, write_through, error);
}

}  // namespace

bool is_key_picture(AVCodecID codec, const std::uint8_t* data, std::size_t size) {
  if (codec == AV_CODEC_ID_AV1) return true;
  if (!data || size < 4) return false;
  // Four bytes must remain so the NAL header can be read; a four-byte start code is found through
  // its last three bytes.
  for (std::size_t j = 0; j + 4 <= size; ++j) {
    if (data[j] != 0 || data[j + 1] != 0 || data[j + 2] != 1) continue;
    const std::uint8_t nal = data[j + 3];
    if (codec == AV_CODEC_ID_H264) {
      if ((nal & 0x1F) == 5) return true;
    } else {
      const int t = nal & 0x7E;
      if (t == 0x26 || t == 0x28) return true;
    }
  }
  return false;
}

Capture::Capture(kvos::Clock& clock) : clock_(clock), free_space_fn_(&disk_free_bytes), move_fn_(&move_file) {
  std::fill(std::begin(last_dts_), std::end(last_dts_), k_no_time);
}

Capture::~Capture() {
  try {
    stop();
  } catch (...) {
  }
}

void Capture::set_table(const FF& ff, const std::string& folder) {
  auto l = lock();
  ff_ = ff;
  folder_ = folder;
}

// Repeated breaks with no sample between them collapse into one, but a stop job is queued even
// when nothing precedes it. Control jobs add nothing to jobs_cost_.
void Capture::queue_break(bool stop) {
  if (queued_since_break_ || stop) {
    RecorderJob job;
    job.stop = stop;
    jobs_.push_back(std::move(job));
    cv_.notify_all();
  }
  queued_since_break_ = false;
}

void Capture::clear_replay() {
  replay_.clear();
  replay_cost_ = 0;
  newest_picture_ = k_no_time;
  replay_session_.reset();
}

// Forgetting the last times lets the next packet of each track in whatever its timestamp;
// otherwise a feed that starts again from zero would look like a jump back.
void Capture::restart() {
  queue_break(false);
  clear_replay();
  std::fill(std::begin(last_dts_), std::end(last_dts_), k_no_time);
}

void Capture::end_recording() {
  status_.recording = false;
  status_.record_warning.clear();
  status_.finishing = true;
  queue_break(true);
}

// Drops from the front until both the byte budget and the age limit hold. With 2 minutes that is
// 209,715,200 bytes and 125 seconds behind the newest picture, slack included. Before the first
// picture only the bytes count. The new front need not be a key picture.
void Capture::prune_replay() {
  const std::uint64_t budget = static_cast<std::uint64_t>(status_.replay_minutes) * k_replay_bytes_per_minute;
  const bool aged = newest_picture_ != k_no_time;
  const std::int64_t oldest_allowed =
      aged ? newest_picture_ - std::int64_t{status_.replay_minutes} * 60'000'000 - k_replay_slack_us : 0;
  while (!replay_.empty()) {
    const SamplePtr& front = replay_.front();
    if (replay_cost_ <= budget && (!aged || front->dts_us >= oldest_allowed)) break;
    replay_cost_ -= front->cost;
    replay_.pop_front();
  }
}

// The restart comes first, so the break is queued ahead of any job that carries the new session.
void Capture::set_session(SessionPtr session) {
  auto l = lock();
  restart();
  session_ = std::move(session);
}

// Without a session push returns early, while replay_session_ still describes the tracks of the
// samples kept for clips.
void Capture::end_feed() {
  auto l = lock();
  queue_break(false);
  session_.reset();
}

void Capture::sound_only() {
  auto l = lock();
  if (status_.recording) {
    end_recording();
  } else {
    queue_break(false);
  }
  session_.reset();
  clear_replay();
}

bool Capture::set_replay_minutes(std::int32_t minutes) {
  if (minutes != 0 && (minutes < 2 || minutes > 30)) return false;
  auto l = lock();
  status_.replay_minutes = minutes;
  if (minutes == 0) {
    clear_replay();
  } else {
    // A shorter length takes effect at once instead of at the next packet.
    prune_replay();
  }
  return true;
}

// Without stop_recording the recording flag stays set and just a break is queued, so samples of
// the next session continue the recording. A stop job is queued only if a recording was running.
void capture_sender_changed(Capture& c, bool stop_recording) {
  auto l = c.lock();
  bool stop = false;
  if (stop_recording && c.status_.recording) {
    c.status_.recording = false;
    c.status_.record_warning.clear();
    c.status_.finishing = true;
    stop = true;
  }
  c.queue_break(stop);
  c.session_.reset();
  if (stop_recording) c.clear_replay();
}

CaptureStatus Capture::snapshot() const {
  auto l = lock();
  CaptureStatus s = status_;
  for (const SamplePtr& sp : replay_) {
    if (!sp->key) continue;
    // Counts from the oldest key picture still held, since decoding has to begin at one. Key
    // samples are main video, for which push sets newest_picture_ first, so k_no_time never enters
    // this subtraction. The cap hides the slack: 124 seconds held at 2 minutes reads as 120.
    const std::int64_t secs = (newest_picture_ - sp->dts_us) / 1'000'000;
    s.available_seconds = static_cast<std::int32_t>(std::min<std::int64_t>(secs, std::int64_t{s.replay_minutes} * 60));
    break;
  }
  return s;
}

std::uint64_t Capture::free_space() {
  FreeSpaceFn fn;
  std::string folder;
  {
    auto l = lock();
    fn = free_space_fn_;
    folder = folder_;
  }
  // Called without the lock, so a slow drive query does not hold up push.
  return fn(folder);
}

void Capture::set_free_space_function(FreeSpaceFn fn) {
  auto l = lock();
  free_space_fn_ = fn ? fn : &disk_free_bytes;
}

void Capture::set_move_function(MoveFn fn) {
  auto l = lock();
  move_fn_ = fn ? fn : &move_file;
}

std::vector<SamplePtr> Capture::replay_samples() const {
  auto l = lock();
  return std::vector<SamplePtr>(replay_.begin(), replay_.end());
}

SessionPtr Capture::replay_session() const {
  auto l = lock();
  return replay_session_;
}

std::uint64_t Capture::recorder_queue_bytes() const {
  auto l = lock();
  return jobs_cost_;
}

std::vector<RecorderJob> Capture::recorder_jobs() const {
  auto l = lock();
  return std::vector<RecorderJob>(jobs_.begin(), jobs_.end());
}

void Capture::stop() {
  {
    auto l = lock();
    if (stopping_) return;
    const auto self = std::this_thread::get_id();
    if (recorder_thread_.get_id() == self || clip_thread_.get_id() == self) {
      throw std::runtime_error("the capture object cannot be stopped from its own threads");
    }
    stopping_ = true;
    queue_break(false);
    // queue_break stays silent when nothing was queued since the last break, so waiting threads
    // need this wake-up to see stopping_. The joins below run unlocked, because a thread waking
    // from cv_ must take the mutex again.
    cv_.notify_all();
  }
  if (recorder_thread_.joinable()) recorder_thread_.join();
  if (clip_thread_.joinable()) clip_thread_.join();
}

// Bounds the waiting bytes, not the number of jobs: samples of 1 MiB cost 1,049,088 each, so 127
// fit and the next one ends the recording unqueued. Session and segment length travel with each
// job, fixed at the time of queueing.
void Capture::queue_sample(const SamplePtr& sample, std::uint64_t cost) {
  if (jobs_cost_ + cost <= k_recorder_queue_limit) {
    RecorderJob job;
    job.sample = sample;
    job.session = session_;
    job.segment_minutes = segment_minutes_;
    jobs_.push_back(std::move(job));
    jobs_cost_ += cost;
    queued_since_break_ = true;
    cv_.notify_all();
    return;
  }
  // The drive fell behind: the file so far is finished, and the note says why it ends here.
  RecorderJob note;
  note.note = k_fell_behind_note;
  note.time = clock_.unix_ms();
  // Goes in before end_recording queues the stop job, so the recorder meets the note first.
  jobs_.push_back(std::move(note));
  status_.record_error = k_fell_behind_error;
  end_recording();
}

void Capture::push(const AVPacket& pkt, bool camera_ok) {
  auto l = lock();
  if (stopping_ || !session_ || (status_.replay_minutes <= 0 && !status_.recording)) return;
  if (!ff_.av_packet_clone || !ff_.av_rescale_q) return;

  const std::vector<Track>& tracks = session_->tracks;
  std::size_t i = 0;
  while (i < tracks.size() && static_cast<int>(tracks[i].stream_index) != pkt.stream_index) ++i;
  // last_dts_ has k_max_tracks entries, so a later track must not get past this point.
  if (i == tracks.size() || i >= k_max_tracks) return;
  const Track& track = tracks[i];
  if (track.camera && !camera_ok) return;
  const bool main = i == 0;

  // A damaged or discarded packet is dropped on its own: the demuxer flags one late SRT packet this
  // way, and emptying the replay buffer and splitting the recording for it would lose far more
  // than the one picture.
  if (pkt.flags & (AV_PKT_FLAG_CORRUPT | AV_PKT_FLAG_DISCARD)) return;
  // An unusable main packet leaves a hole in the video and forces a restart; on another track only
  // that packet is lost.
  if (pkt.size < 1 || pkt.size > k_max_packet_bytes || !pkt.data) {
    if (main) restart();
    return;
  }

  std::int64_t d = pkt.dts != AV_NOPTS_VALUE ? pkt.dts : pkt.pts;
  if (d == AV_NOPTS_VALUE) return;
  const AVRational us{1, 1'000'000};
  if (track.time_base.num <= 0 || track.time_base.den <= 0) return;
  const std::int64_t dts_us = ff_.av_rescale_q(d, track.time_base, us);
  const std::int64_t pts_us = ff_.av_rescale_q(pkt.pts != AV_NOPTS_VALUE ? pkt.pts : d, track.time_base, us);
  // Times within 10^15 us keep the sums and differences below far from overflow and can never
  // equal k_no_time.
  auto out_of_range = [](std::int64_t t) { return t > k_max_time_us || t < -k_max_time_us; };
  if (out_of_range(dts_us) || out_of_range(pts_us)) {
    if (main) restart();
    return;
  }
  if (main && pts_us < dts_us) {
    restart();
    return;
  }

  // With a last time of 20 s, main video at 31 s or 19.7 s restarts and this packet opens the new
  // stretch; 19.9 s or a repeated 20 s is merely dropped. Other tracks restart only on the step
  // back.
  const std::int64_t h = last_dts_[i];
  if (h != k_no_time) {
    const bool jump = dts_us > h + k_jump_ahead_us;
    const bool back = dts_us < h - k_jump_back_us;
    if (main && (jump || back)) {
      restart();
    } else if (!main && back) {
      restart();
    } else if (!main && jump) {
      // a sound gap: taken as it is
    } else if (dts_us <= h) {
      return;
    }
  }
  last_dts_[i] = dts_us;

  bool key = false;
  if (main && (pkt.flags & AV_PKT_FLAG_KEY)) {
    const AVCodecID codec = track.codecpar ? track.codecpar->codec_id : AV_CODEC_ID_NONE;
    key = is_key_picture(codec, pkt.data, static_cast<std::size_t>(pkt.size));
  }

  std::uint64_t cost = static_cast<std::uint64_t>(pkt.size) + k_sample_overhead;
  for (int s = 0; s < pkt.side_data_elems; ++s) {
    const std::uint64_t size = pkt.side_data[s].size;
    // Testing the running cost before each addition keeps the sum from wrapping.
    if (size > static_cast<std::uint64_t>(k_max_packet_bytes) || cost > static_cast<std::uint64_t>(k_max_packet_bytes)) {
      restart();
      return;
    }
    cost += size;
  }

  AVPacket* copy = ff_.av_packet_clone(&pkt);
  if (!copy) return;
  // The deleter holds its own copy of the function pointer, because a clip or job may keep the
  // sample after ff_ has changed or this object is gone.
  auto free_fn = ff_.av_packet_free;
  auto sample = std::make_shared<Sample>();
  sample->packet = std::shared_ptr<AVPacket>(copy, [free_fn](AVPacket* p) { free_fn(&p); });
  sample->track = i;
  sample->cost = cost;
  sample->dts_us = dts_us;
  sample->pts_us = pts_us;
  sample->key = key;
  SamplePtr shared = std::move(sample);

  // Both queues share one sample. If the recorder queue is full the recording ends here, yet the
  // sample still enters the replay.
  if (status_.recording) queue_sample(shared, cost);
  if (status_.replay_minutes > 0) {
    // Only main video moves the age limit, so sound running ahead cannot push pictures out.
    if (main) newest_picture_ = dts_us;
    replay_session_ = session_;
    replay_.push_back(shared);
    replay_cost_ += cost;
    prune_replay();
  }
}

}  // namespace kvcapture
