/*
 * Runs the thread that turns queued feed samples into recording files, and holds the calls that
 * start it and steer it. Samples go from the capture's queue into a heap that sorts them by
 * decoding time, and from there into the open file; a key picture opens a file or, once the
 * segment is long enough, closes one and opens the next. A job with neither sample nor note is a
 * break: it empties the heap and finishes the file. Callers and thread share only the queue and
 * the status, both under the capture lock.
 */
#include "receiver/capture/recorder.h"

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <queue>

#include "platform/file.h"
#include "receiver/capture/clips.h"
#include "receiver/capture/disk_space.h"
#include "receiver/capture/media_writer.h"
#include "receiver/capture/recovery.h"
#include "receiver/core/text.h"

namespace kvcapture {

std::string disk_full_error(bool file_saved) {
  std::string text = "Recording stopped: the disk is almost full (under " + gb_text(k_record_stop_min, true) + " free)";
  if (file_saved) text += "; the file so far is saved";
  return text;
}

std::string recording_note_text(const std::string& file_name, const std::string& state, std::int64_t missing,
                                const std::vector<NoteLine>& lines) {
  std::string body;
  for (const NoteLine& l : lines) {
    // A negative position is shown as the start of the file. The divisions cut and do not round:
    // 3,725,400,000 us prints as 1:02:05.4.
    const std::int64_t p = l.position_us < 0 ? 0 : l.position_us;
    const kvcore::CivilTime t = kvcore::civil_from_unix(l.unix_ms / 1000);
    char line[320];
    std::snprintf(line, sizeof line, "%s at %lld:%02lld:%02lld.%01lld into the file (UTC %04u-%02u-%02u %02u:%02u:%02u)\r\n",
                  l.text.c_str(), static_cast<long long>(p / 3'600'000'000), static_cast<long long>(p / 60'000'000 % 60),
                  static_cast<long long>(p / 1'000'000 % 60), static_cast<long long>(p / 100'000 % 10),
                  static_cast<unsigned>(t.year), t.month, t.day, t.hour, t.minute, t.second);
    body += line;
  }
  char head[600];
  std::snprintf(head, sizeof head, "Korvanel recording note\r\nfile=%s\r\nstate=%s\r\nmissing_pictures=%lld\r\n",
                file_name.c_str(), state.c_str(), static_cast<long long>(missing));
  return head + body;
}

std::string note_path_of(const std::string& folder, const std::string& file_name) {
  // Only the last extension goes: "a.failed.mkv" gives "a.failed.txt", and "a.mkv.part" gives
  // "a.mkv.txt".
  const std::size_t dot = file_name.find_last_of('.');
  return folder + "/" + (dot == std::string::npos ? file_name : file_name.substr(0, dot)) + ".txt";
}

// The recorder thread's state and steps; everything here is private to that thread, and the
// capture lock is taken only to take a job and to publish status.
class Recorder {
 public:
  explicit Recorder(Capture& c) : c_(c) {}
  void run();

 private:
  struct Entry {
    SamplePtr sample;
    std::uint64_t seq;
  };
  // std::priority_queue puts the greatest first: "greater" = should come later.
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      // Earliest decoding time first. At equal times a key picture goes before other samples, so
      // that sound of the same moment lands in the file this picture opens; otherwise the order of
      // arrival decides.
      if (a.sample->dts_us != b.sample->dts_us) return a.sample->dts_us > b.sample->dts_us;
      if (a.sample->key != b.sample->key) return b.sample->key;
      return a.seq > b.seq;
    }
  };

  bool finish_segment();
  void fail_segment();
  void write_segment_note(const std::string& name, const char* state);
  void fail(bool disk_full, bool file_saved);
  bool drain(bool sample_job);
  void clear_heap() {
    heap_ = {};
    heap_cost_ = 0;
  }

  Capture& c_;
  std::unique_ptr<MediaFile> file_;
  SessionPtr session_;
  std::int32_t segment_minutes_ = 0;
  std::priority_queue<Entry, std::vector<Entry>, Later> heap_;
  // Sum of the costs of the samples in heap_. It has to change with every push and pop, because
  // drain() uses it to limit memory.
  std::uint64_t heap_cost_ = 0;
  std::uint64_t seq_ = 0;
  // Highest decoding time received since the last break, not the last one written; k_no_time when
  // there is none.
  std::int64_t newest_ = k_no_time;
  std::int64_t last_check_ = k_no_time;
  // The count and the lines gather until the next note is written, which then takes them and
  // empties both.
  std::int64_t missing_ = 0;
  std::vector<NoteLine> lines_;
  // Carries the name of a file given up in fail_segment() over to fail(), which finds file_
  // already empty by then.
  std::string given_up_;
};

void Recorder::write_segment_note(const std::string& name, const char* state) {
  const std::string text = recording_note_text(name, state, missing_, lines_);
  missing_ = 0;
  lines_.clear();
  kvos::OpenOptions o;
  o.write = true;
  o.create = kvos::Create::create_always;
  // An existing note of that name is replaced. A note that cannot be written does not fail the
  // recording.
  kvos::File f = kvos::File::open(note_path_of(c_.folder_, name), o);
  if (f) f.write_all(text.data(), text.size());
}

void Recorder::fail_segment() {
  const std::string name = media_file_fail(*file_);
  given_up_ = name;
  file_.reset();
  if (!name.empty()) write_segment_note(name, "failed");
}

// True also when no file is open. False means the recording has to end: either the file never
// received a sample and is dropped without a note, or it has content but could not be completed
// and is given up under its failed name.
bool Recorder::finish_segment() {
  if (!file_) return true;
  const std::string name = media_file_finish(*file_);
  if (!name.empty()) {
    file_.reset();
    write_segment_note(name, "finished");
    // Published after the note is written, so whoever sees the new segment count finds both files
    // in the folder.
    auto l = c_.lock();
    c_.status_.record_file = name;
    ++c_.status_.segments;
    return true;
  }
  if (!file_->written) {
    file_.reset();
    return false;
  }
  fail_segment();
  return false;
}

bool Recorder::drain(bool sample_job) {
  while (!heap_.empty()) {
    // The copy of the pointer keeps the sample alive after the pop below.
    const SamplePtr top = heap_.top().sample;
    // Late samples get 2 seconds to arrive. With the newest at 10,000,000 us, a sample at
    // 8,000,000 is written and one at 8,000,001 waits. Above 32 MiB the oldest go out regardless,
    // and a break holds nothing back.
    if (sample_job && heap_cost_ <= k_reorder_bytes && top->dts_us > newest_ - k_reorder_window_us) break;
    heap_.pop();
    heap_cost_ -= top->cost;
    if (!session_) continue;
    // The 64-bit factor is needed: from 36 minutes on, the product no longer fits in 32 bits.
    const bool split = file_ && top->dts_us - file_->start >= std::int64_t{segment_minutes_} * 60'000'000;
    // Anything but a key picture that starts a file ends here. It goes into the open file, or is
    // dropped when there is none, because a file must begin with a key picture to be decodable.
    if (!top->key || (file_ && !split)) {
      if (file_ && !media_file_write(*file_, *top, *session_)) return false;
      continue;
    }
    if (!finish_segment()) return false;
    std::string folder;
    MoveFn move;
    {
      auto l = c_.lock();
      folder = c_.folder_;
      move = c_.move_fn_;
    }
    file_ = std::make_unique<MediaFile>();
    file_->move = move;
    // The key picture's time becomes the file's zero point. After a failed open or write file_
    // stays set, and fail() cleans it up.
    if (!media_file_open(*file_, c_.ff_, folder, "recording", false, *session_, top->dts_us, c_.clock_)) return false;
    if (!media_file_write(*file_, *top, *session_)) return false;
  }
  return true;
}

// Ends the recording for good. The broken file is given up here if it is still open; if
// finish_segment() already did that, its name waits in given_up_.
void Recorder::fail(bool disk_full, bool file_saved) {
  if (file_) {
    const std::string name = media_file_fail(*file_);
    file_.reset();
    if (!name.empty()) {
      given_up_ = name;
      write_segment_note(name, "failed");
    }
  }
  clear_heap();
  session_.reset();
  newest_ = k_no_time;
  last_check_ = k_no_time;
  std::string error = disk_full ? disk_full_error(file_saved) : std::string("Could not write recording");
  const std::string kept = given_up_;
  given_up_.clear();
  if (!kept.empty()) {
    // The length test comes first because compare() throws when its start lies past the end.
    const bool part = kept.size() >= 5 && kept.compare(kept.size() - 5, 5, ".part") == 0;
    error += " (the part already written is kept as " + kept +
             (part ? "; it could not be renamed and is recovered at the next start)" : ")");
  }
  auto l = c_.lock();
  // The waiting jobs go under the same lock that clears the recording flag, so no leftover sample
  // can open a file after the error is published.
  c_.jobs_.clear();
  c_.jobs_cost_ = 0;
  c_.queued_since_break_ = false;
  c_.status_.recording = false;
  c_.status_.finishing = false;
  c_.status_.record_warning.clear();
  c_.status_.record_error = error;
  if (!kept.empty()) c_.status_.failed_file = kept;
}

void Recorder::run() {
  for (;;) {
    RecorderJob job;
    {
      auto l = c_.lock();
      c_.cv_.wait(l, [&] { return c_.stopping_ || !c_.jobs_.empty(); });
      // Reached only when stopping with an empty queue, so everything queued before the stop is
      // still written.
      if (c_.jobs_.empty()) break;
      job = std::move(c_.jobs_.front());
      c_.jobs_.pop_front();
      if (job.sample) c_.jobs_cost_ -= job.sample->cost;
    }
    if (job.sample) {
      // Samples can arrive out of order, so this keeps the maximum and an older one does not pull
      // it back.
      if (newest_ == k_no_time || job.sample->dts_us > newest_) newest_ = job.sample->dts_us;
      heap_.push(Entry{job.sample, seq_++});
      heap_cost_ += job.sample->cost;
      session_ = job.session;
      segment_minutes_ = job.segment_minutes;
    } else if (job.missing_pictures > 0 || !job.note.empty()) {
      std::int64_t pos = 0;
      // The position is that of the newest sample received, which can be up to 2 seconds ahead of
      // what has been written.
      if (file_ && newest_ != k_no_time && newest_ - file_->start > 0) pos = newest_ - file_->start;
      NoteLine line;
      line.position_us = pos;
      line.unix_ms = job.time;
      if (job.missing_pictures > 0) {
        missing_ += job.missing_pictures;
        line.text = "missing=" + std::to_string(job.missing_pictures);
      } else {
        line.text = job.note;
      }
      lines_.push_back(std::move(line));
      continue;
    }

    const bool sample_job = job.sample && job.segment_minutes != 0;
    if (!drain(sample_job)) {
      fail(false, false);
      continue;
    }
    if (!job.sample) {
      if (!finish_segment()) {
        fail(false, false);
        continue;
      }
      session_.reset();
      // The next feed may start its timeline over at a lower time, and the old maximum would then
      // release its samples without any reordering.
      newest_ = k_no_time;
      if (job.stop) {
        // Notes that came after the last file was closed belong to no file, and must not appear in
        // the next recording's first note.
        missing_ = 0;
        lines_.clear();
      }
    }
    if (file_ && newest_ != k_no_time &&
        (last_check_ == k_no_time || newest_ < last_check_ || newest_ - last_check_ >= k_disk_check_us)) {
      last_check_ = newest_;
      const std::uint64_t free = c_.free_space();
      if (free < k_record_stop_min) {
        // The file is finished before the failure is reported, so the message can say whether it
        // was saved.
        const bool saved = finish_segment();
        fail(true, saved);
        continue;
      }
      auto l = c_.lock();
      // A recording already stopped by the user does not get a new warning.
      if (c_.status_.recording) c_.status_.record_warning = low_disk_text(free);
    }
    if (job.stop) {
      auto l = c_.lock();
      // Cleared last: record_start() refuses while it is set, so a new recording cannot begin
      // before the old file is complete.
      c_.status_.finishing = false;
    }
  }
  // The final break of stop() has already finished any file written before it.
  if (file_) file_.reset();
}

void recorder_start(Capture& capture, const FF& ff, const std::string& folder) {
  capture.set_table(ff, folder);
  {
    auto l = capture.lock();
    if (capture.recorder_thread_.joinable() || capture.stopping_) return;
  }
  // Before the threads run, and without the lock: it renames files.
  std::uint32_t remux = 0;
  const std::uint32_t recovered = recover_recordings(folder, &remux);
  auto l = capture.lock();
  // Asked again because the lock was free during the recovery, and a stop or another start may
  // have come in between.
  if (capture.recorder_thread_.joinable() || capture.stopping_) return;
  capture.status_.recovered = recovered;
  capture.status_.recovered_remux = remux;
  capture.recorder_thread_ = std::thread([&capture] { Recorder(capture).run(); });
  clip_thread_start(capture);
}

bool Capture::record_start(std::int32_t segment_minutes, std::uint64_t free_bytes) {
  auto l = lock();
  status_.start_refusal.clear();
  // Checked before the warning is cleared, so a refused second start leaves the running
  // recording's warning in place.
  if (stopping_ || status_.recording || status_.finishing || segment_minutes < 1 || segment_minutes > 60) return false;
  status_.record_warning.clear();
  if (free_bytes < k_record_start_min) {
    // A refusal for lack of space has a field of its own and leaves the last recording's error as
    // it was.
    status_.start_refusal = low_disk_refusal();
    return false;
  }
  status_.record_warning = low_disk_text(free_bytes);
  segment_minutes_ = segment_minutes;
  status_.recording = true;
  status_.segments = 0;
  status_.record_file.clear();
  status_.record_error.clear();
  status_.failed_file.clear();
  return true;
}

bool Capture::record_stop() {
  auto l = lock();
  if (stopping_ || !status_.recording) return false;
  end_recording();
  return true;
}

void Capture::note_missing(std::int64_t count) {
  if (count <= 0) return;
  auto l = lock();
  if (stopping_ || !status_.recording) return;
  // Queued among the samples, so the thread meets it at the point of the feed where the pictures
  // were lost.
  RecorderJob job;
  job.missing_pictures = count;
  job.segment_minutes = segment_minutes_;
  job.time = clock_.unix_ms();
  jobs_.push_back(std::move(job));
  cv_.notify_all();
}

}  // namespace kvcapture
