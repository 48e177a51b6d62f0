/*
 * Holds each decoded picture until shortly before its time stamp, then sends it to the sink,
 * swapping cue pictures for a clean or black one when the cue rule demands it. A push moves the
 * buffer's memory into a ring entry and at once releases whatever is due; later calls to release
 * let the rest out. Held and direct pictures both end in the same checked output step, so the cue
 * rule is judged when a picture leaves, not when it arrives. The picture buffer, clean copy and
 * cue record belong to the caller and are changed here.
 */
#include "plugin/sources/hold_queue.h"

#include <cstring>
#include <new>

#include "plugin/core/plugin_log.h"

namespace kvsources {

namespace {
constexpr std::int64_t kCueWindowNs = 1'000'000'000;

std::int64_t now_of(const kvos::Clock& clock) { return static_cast<std::int64_t>(clock.mono_ns()); }
}  // namespace

bool cue_window_open(const kvplugin::CueGuard& guard, std::int64_t now_ns) {
  if (guard.output_active.load() != 0) return false;
  // Zero means no idle stamp yet, which keeps the window closed. A stamp 900 ms old opens it; one
  // 1.5 s ahead does not.
  const auto idle = static_cast<std::int64_t>(guard.obs_idle_stamp_ns.load());
  if (idle <= 0) return false;
  const std::int64_t d = kvbridge::rx_diff(now_ns, idle);
  return d <= kCueWindowNs && d >= -kCueWindowNs;
}

bool CueBook::replace(kvplugin::CueGuard& guard, std::uint32_t c, std::int64_t now_ns) {
  // The decision sticks for this cue number. Callers must filter out cue 0 first, because
  // `replacing` starts at 0 and would match it.
  if (c == replacing) return true;
  const std::uint32_t starts = guard.output_start_count.load();
  if (c != last_seen) {
    last_seen = c;
    start_count_at_seen = starts;
  }
  // Comparing start counts catches an output that started and stopped between two pictures of the
  // cue, when the window alone looks open again.
  if (!cue_window_open(guard, now_ns) || starts != start_count_at_seen) {
    replacing = c;
    return true;
  }
  return false;
}

void CueBook::shown(kvplugin::CueGuard& guard, std::int64_t now_ns) {
  shown_ns = now_ns;
  if (!counted) {
    counted = true;
    guard.cue_pictures_on_screen.fetch_add(1);
  }
}

void CueBook::leave(kvplugin::CueGuard& guard) {
  shown_ns = 0;
  if (counted) {
    counted = false;
    guard.cue_pictures_on_screen.fetch_sub(1);
  }
}

bool picture_size_valid(int width, int height) { return kvbridge::rx_picture_size_ok(false, width, height); }

void GamePictures::keep_clean() {
  if (buffer_cue || !picture_size_valid(buffer.width, buffer.height)) return;
  const std::size_t bytes = i420_bytes(buffer.width, buffer.height);
  // For a held picture the buffer has the entry's old memory after the swap, so its size says
  // nothing; picture() then reads from the entry.
  if (!held && buffer.i420.size() < bytes) return;
  try {
    if (clean.size() != bytes) clean.assign(bytes, 0);
  } catch (const std::bad_alloc&) {
    clean.clear();
    clean_width = clean_height = 0;
    return;
  }
  std::memcpy(clean.data(), picture(), bytes);
  clean_width = buffer.width;
  clean_height = buffer.height;
}

// The five references are kept, so their objects must outlive the queue.
HoldQueue::HoldQueue(PictureSink& sink, const kvos::Clock& clock, kvplugin::CueGuard& guard, GamePictures& pictures,
                     CueBook& cues, TickFn tick)
    : sink_(sink), clock_(clock), guard_(guard), pictures_(pictures), cues_(cues), tick_(std::move(tick)) {}

void HoldQueue::push(int width, int height, std::uint32_t cue, std::int64_t time_ns) {
  const std::int64_t now = now_of(clock_);
  const std::int64_t tick = tick_ ? tick_() : kDefaultTickNs;
  const double ahead_ms = static_cast<double>(kvbridge::rx_diff(time_ns, now)) / 1e6;
  const std::size_t bytes = i420_bytes(width, height);
  if (!picture_size_valid(width, height) || pictures_.buffer.i420.size() < bytes) return;
  if (guard_.picture_hold_off.load() == 0) {
    // A full ring sends its oldest picture early to free a slot, which keeps the order.
    if (count_ == kHoldEntries) {
      output_head();
      if (!early_logged_) {
        early_logged_ = true;
        kvplugin::plugin_log_at(LOG_WARNING,
                             "Gaming PC source: the picture is %.0f ms ahead of its time, more than the hold queue "
                             "covers: some pictures go out early",
                             ahead_ms);
      }
    }
    if (store(pictures_.buffer.i420, bytes, width, height, cue, time_ns, now, tick)) {
      pictures_.held = entries_[(head_ + count_ - 1) % kHoldEntries].data.data();
      if (!held_logged_) {
        held_logged_ = true;
        kvplugin::plugin_log_at(LOG_INFO,
                             "Gaming PC source: each picture is held until its time (first one %.0f ms ahead, OBS "
                             "tick %.1f ms)",
                             ahead_ms, static_cast<double>(tick) / 1e6);
      }
      // Lets a picture that is already due leave within the same push.
      release();
      return;
    }
  } else {
    while (count_ > 0) output_head();
  }
  output_checked(pictures_.buffer.i420.data(), width, height, cue, time_ns);
}

bool HoldQueue::store(std::vector<std::uint8_t>& picture, std::size_t bytes, int width, int height, std::uint32_t cue,
                      std::int64_t time_ns, std::int64_t now_ns, std::int64_t tick_ns) {
  if (picture.size() < bytes) return false;
  if (count_ > 0) {
    const Entry& newest = entries_[(head_ + count_ - 1) % kHoldEntries];
    // With the newest at 510 ms, a picture at 420 ms (90 back) is kept in line; one 120 ms back
    // empties the queue.
    if (kvbridge::rx_diff(newest.time_ns, time_ns) > kTimelineBackNs) {
      // The sender's timeline went back: what is held belongs to a timeline that is gone.
      head_ = 0;
      count_ = 0;
    }
  }
  if (count_ == kHoldEntries) return false;
  Entry& e = entries_[(head_ + count_) % kHoldEntries];
  e.data.swap(picture);
  // After a drop from 640x360 (345600 bytes) to 64x36 (3456), returned memory above 6912 bytes is
  // freed.
  if (picture.capacity() > 2 * bytes) std::vector<std::uint8_t>().swap(picture);
  if (tick_ns < 1) tick_ns = kDefaultTickNs;
  // A picture 40 ms ahead with a 16.67 ms tick is due in about 31.67 ms.
  std::int64_t due = kvbridge::rx_diff(time_ns, tick_ns / 2);
  // Too far ahead means due now, though the time stamp stays. Only the head is tested for release,
  // so it still waits behind earlier entries.
  if (kvbridge::rx_diff(due, now_ns) > kHoldMaxAheadNs) due = now_ns;
  e.time_ns = time_ns;
  e.due_ns = due;
  e.width = width;
  e.height = height;
  e.cue = cue;
  ++count_;
  return true;
}

void HoldQueue::release() {
  const std::int64_t now = now_of(clock_);
  while (count_ > 0 && now >= entries_[head_].due_ns) output_head();
}

void HoldQueue::drop() {
  head_ = 0;
  count_ = 0;
  // The early-picture warning is not re-armed, so it appears once per queue object.
  held_logged_ = false;
}

void HoldQueue::output_head() {
  // The head leaves the queue before its output, so the entry is not reused meanwhile.
  const Entry& e = entries_[head_];
  head_ = (head_ + 1) % kHoldEntries;
  --count_;
  output_entry(e);
}

void HoldQueue::output_entry(const Entry& e) { output_checked(e.data.data(), e.width, e.height, e.cue, e.time_ns); }

void HoldQueue::output_checked(const std::uint8_t* data, int width, int height, std::uint32_t cue,
                               std::int64_t time_ns) {
  const std::int64_t now = now_of(clock_);
  if (cue != 0 && cues_.replace(guard_, cue, now)) {
    output_clean(width, height, time_ns);
    return;
  }
  sink_.output_picture(data, width, height, time_ns);
  if (cue != 0) cues_.shown(guard_, now);
}

void HoldQueue::output_clean(int width, int height, std::int64_t timestamp_ns) {
  GamePictures& p = pictures_;
  // The clean copy goes out at its own size, which may differ from the cue's.
  if (!p.clean.empty() && picture_size_valid(p.clean_width, p.clean_height) &&
      p.clean.size() >= i420_bytes(p.clean_width, p.clean_height)) {
    sink_.output_picture(p.clean.data(), p.clean_width, p.clean_height, timestamp_ns);
    return;
  }
  if (!picture_size_valid(width, height)) return;
  const std::size_t luma = static_cast<std::size_t>(width) * height;
  const std::size_t bytes = i420_bytes(width, height);
  try {
    if (p.buffer.i420.size() < bytes) p.buffer.i420.resize(bytes);
  } catch (const std::bad_alloc&) {
    return;
  }
  // The buffer is about to be overwritten with black, so picture() must stop pointing at an entry.
  p.held = nullptr;
  std::memset(p.buffer.i420.data(), 16, luma);
  std::memset(p.buffer.i420.data() + luma, 128, bytes - luma);
  p.buffer.width = width;
  p.buffer.height = height;
  p.buffer_cue = false;
  sink_.output_picture(p.buffer.i420.data(), width, height, timestamp_ns);
}

}  // namespace kvsources
