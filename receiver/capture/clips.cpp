/*
 * Picks a span of recent replay samples on the caller's thread and writes it to a file on a
 * separate one. A request fills a single slot in Capture (samples, session, start, format) under
 * its lock and wakes the clip thread. That thread empties the slot, writes with the lock released,
 * then locks again to publish a file name or an error. The busy flag stays set from request to
 * result, so one clip is in progress at a time.
 */
#include "receiver/capture/clips.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "receiver/capture/media_writer.h"

namespace kvcapture {

struct ClipAccess {
  static std::string request(Capture& c, std::int32_t seconds, bool mp4) {
    if (c.stopping_) return "Receiver is closing";
    if (c.status_.replay_minutes <= 0) return "Enable replay first";
    if (c.status_.clip_busy) return "A clip is already saving";
    if (std::int64_t{c.status_.replay_minutes} * 60 < seconds) return "Clip duration exceeds the replay setting";
    const std::int64_t newest = c.newest_picture_;
    // With the newest picture at 100 s and 30 seconds asked, the target is 70 s. Key pictures at
    // 66, 68 and 71 s give a start of 68, so the clip runs 32 s: longer than asked, but decodable
    // from its first picture.
    const std::int64_t target = newest == k_no_time ? 0 : newest - std::int64_t{seconds} * 1'000'000;
    bool have_first = false, have_before = false;
    std::int64_t first = 0, before = 0;
    for (const SamplePtr& s : c.replay_) {
      if (!s->key) continue;
      if (!have_first) {
        have_first = true;
        first = s->dts_us;
      }
      if (s->dts_us <= target) {
        have_before = true;
        before = s->dts_us;
      }
    }
    if (!have_first) return "Waiting for a video IDR";
    // A buffer shorter than the request has no key picture at or before the target, so the clip
    // starts at the first one held.
    const std::int64_t start = have_before ? before : first;
    std::vector<SamplePtr> samples;
    for (const SamplePtr& s : c.replay_) {
      // The pts test drops samples that follow the key picture in decoding order but are presented
      // before the clip's start.
      if (s->dts_us >= start && s->dts_us <= newest && s->pts_us >= start) samples.push_back(s);
    }
    c.clip_samples_ = std::move(samples);
    c.clip_session_ = c.replay_session_;
    c.clip_start_ = start;
    c.clip_mp4_ = mp4;
    c.status_.clip_file.clear();
    c.status_.clip_error.clear();
    c.status_.clip_busy = true;
    // A replay without a session cannot be written; the thread still takes the request and
    // reports the failure, so the clip slot is freed.
    if (!c.clip_session_) c.clip_session_ = std::make_shared<Session>();
    c.cv_.notify_all();
    return std::string();
  }

  static bool replay(Capture& c, std::int32_t minutes) {
    if (c.stopping_) return false;
    c.status_.replay_minutes = minutes;
    if (minutes == 0) c.clear_replay();
    c.prune_replay();
    return true;
  }

  static void run(Capture& c) {
    for (;;) {
      std::vector<SamplePtr> samples;
      SessionPtr session;
      std::int64_t start = 0;
      bool mp4 = false;
      FF ff;
      std::string folder;
      {
        auto l = c.lock();
        c.cv_.wait(l, [&c] { return c.stopping_ || c.clip_session_ != nullptr; });
        // Tests the session, not the stopping flag, so a waiting clip is still written during
        // shutdown.
        if (!c.clip_session_) return;
        samples = std::move(c.clip_samples_);
        c.clip_samples_.clear();
        session = std::move(c.clip_session_);
        c.clip_session_.reset();
        start = c.clip_start_;
        mp4 = c.clip_mp4_;
        ff = c.ff_;
        folder = c.folder_;
      }
      std::stable_sort(samples.begin(), samples.end(), [](const SamplePtr& a, const SamplePtr& b) {
        if (a->dts_us != b->dts_us) return a->dts_us < b->dts_us;
        // At equal decode times the key picture goes first; other ties keep their buffer order.
        return a->key && !b->key;
      });
      std::string name;
      {
        MediaFile file;
        if (media_file_open(file, ff, folder, "clip", mp4, *session, start, c.clock_)) {
          bool all = true;
          for (const SamplePtr& s : samples) {
            if (!media_file_write(file, *s, *session)) {
              all = false;
              break;
            }
          }
          // The name stays empty when opening, writing or finishing fails, and that emptiness
          // selects the error text below.
          if (all) name = media_file_finish(file);
        }
        // A failed clip leaves nothing behind: the file object deletes its part file.
      }
      auto l = c.lock();
      c.status_.clip_file = name;
      c.status_.clip_error = name.empty() ? k_clip_write_error : "";
      c.status_.clip_busy = false;
    }
  }

  static void start(Capture& c) {
    // Assigning over a joinable std::thread would terminate the process.
    if (c.clip_thread_.joinable()) return;
    c.clip_thread_ = std::thread([&c] { run(c); });
  }
};

std::string clip_request_locked(Capture& capture, std::int32_t seconds, bool mp4) {
  return ClipAccess::request(capture, seconds, mp4);
}

bool replay_set_locked(Capture& capture, std::int32_t minutes) { return ClipAccess::replay(capture, minutes); }

void clip_thread_start(Capture& capture) { ClipAccess::start(capture); }

}  // namespace kvcapture
