/*
 * Moves pictures and sound from a receiver's shared block to a sink, one short pass at a time. A
 * pass first settles which block is mapped, whether its receiver is alive and whether the session
 * is the same, and only then reads, because those checks reset the positions that reading starts
 * from. Game pictures wait in the hold queue for their time, while camera pictures and sound go
 * straight to the sink. Game sound is also cut at cue boundaries and may be silenced through the
 * cue guard. A shared cleared flag keeps a lost picture from being cleared again on each pass.
 */
#include "plugin/sources/feed_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "plugin/core/plugin_log.h"

namespace kvsources {

namespace {

using kvbridge::rx_diff;
using kvbridge::rx_load;

constexpr std::int64_t kOpenEveryNs = 1'000'000'000;
// How often a connected reader checks that the block's name still leads to its mapping.
constexpr std::int64_t kNameCheckEveryNs = 100'000'000;
constexpr std::int64_t kCameraMaxAgeNs = 300'000'000;
constexpr std::int64_t kMicMaxAgeNs = 300'000'000;
constexpr std::size_t kNameBytes = 63;
constexpr std::size_t kAppNameBytes = 47;

// A rate of 0 falls back to the default, which also keeps the division in frames_ns away from
// zero.
std::uint32_t rate_of(const kvbridge::RxBlock* h) {
  const std::uint32_t r = rx_load(h->sample_rate);
  return r < 1 ? kvbridge::kRxSampleRate : r;
}

// Frames of `rate` in `ns`, rounded up or down; computed wide so a garbled time cannot overflow.
std::int64_t frames_in(std::int64_t ns, std::uint32_t rate, bool up) {
  const __int128 num = static_cast<__int128>(ns) * rate;
  // Integer division truncates toward zero, so only a positive remainder needs a step up and only
  // a negative one a step down. At 48000 Hz, 1 ns gives 0 and becomes 1 when rounding up; -1 ns
  // gives 0 and becomes -1 when rounding down.
  __int128 q = num / 1'000'000'000;
  if (up && num % 1'000'000'000 > 0) ++q;
  if (!up && num % 1'000'000'000 < 0) --q;
  if (q > INT64_MAX) return INT64_MAX;
  if (q < INT64_MIN) return INT64_MIN;
  return static_cast<std::int64_t>(q);
}

// The inverse of frames_in, truncated: 1024 frames at 48000 Hz last 21,333,333 ns. The rate must
// not be 0.
std::int64_t frames_ns(std::int64_t n, std::uint32_t rate) {
  return static_cast<std::int64_t>(static_cast<__int128>(n) * 1'000'000'000 / rate);
}

// Cuts to the byte limit first and then at the first NUL, so the result has no embedded NUL and
// its c_str() shows all of it.
std::string clip(std::string_view s, std::size_t bytes) {
  s = s.substr(0, std::min(s.size(), bytes));
  const std::size_t nul = s.find('\0');
  if (nul != std::string_view::npos) s = s.substr(0, nul);
  return std::string(s);
}

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// The default is chosen after clipping, so a name that begins with a NUL counts as empty too.
std::string receiver_name_setting(std::string_view name) {
  std::string n = clip(name, kNameBytes);
  return n.empty() ? std::string(kvbridge::kDefaultReceiverName) : n;
}

std::string app_name_setting(std::string_view name) { return clip(name, kAppNameBytes); }

// Decides how much of a chunk may go out now. Plain sound stops at the next cue's start; cue sound
// stops at the cue's end or at the lead limit, whichever comes first. With t = 0, n = 1024, a
// 48000 Hz rate and a cue starting at 10 ms, 480 plain frames are sent and the cue begins the next
// chunk.
CueSpan cue_span_limit(std::int64_t t, std::int64_t n, const SoundCueEntry (&table)[kvbridge::kRxSoundCueEntries],
                       std::uint32_t rate, std::int64_t now_ns) {
  if (rate < 1) rate = kvbridge::kRxSampleRate;
  const SoundCueEntry* inside = nullptr;
  const SoundCueEntry* next = nullptr;
  for (const SoundCueEntry& e : table) {
    // Unused entries and empty or reversed spans are ignored, so an entry chosen as inside ends
    // after t.
    if (e.id == 0 || e.start_ns >= e.end_ns) continue;
    if (e.start_ns <= t && t < e.end_ns) {
      // Where spans overlap, the one that ends last names the chunk; of the spans still to come,
      // the nearest start wins.
      if (!inside || e.end_ns > inside->end_ns) inside = &e;
    } else if (e.start_ns > t && (!next || e.start_ns < next->start_ns)) {
      next = &e;
    }
  }
  if (!inside) {
    if (next && next->start_ns < kvbridge::rx_diff(t, -frames_ns(n, rate)))
      n = std::max<std::int64_t>(1, frames_in(rx_diff(next->start_ns, t), rate, true));
    return {n, 0};
  }
  // Rounded up, so at least one frame remains before the end, and a result of 0 frames can come
  // only from the lead limit below.
  const std::int64_t m = std::min(n, frames_in(rx_diff(inside->end_ns, t), rate, true));
  const std::int64_t lead = rx_diff(now_ns, -kCueSoundLeadNs);
  // Rounded down so that no frame passes the limit. At 48000 Hz, a chunk due 20 ms from now has 5
  // ms of room under the 25 ms lead, which is 240 frames; one due in 25 ms or more has none.
  const std::int64_t k = lead < t ? 0 : frames_in(rx_diff(lead, t), rate, false);
  const std::int64_t take = std::min(k, m);
  if (take <= 0) return {0, 0};
  return {take, inside->id};
}

// Members are initialised in the order the class declares them: options_ before aux_ and the tick
// that are taken from it, and pictures_ and cues_ before the queue that is given them.
FeedReader::FeedReader(Options options, MediaSink& sink, const kvos::Clock& clock, kvplugin::CueGuard& guard)
    : options_(std::move(options)),
      aux_(options_.kind == FeedKind::camera || options_.kind == FeedKind::mic),
      sink_(sink),
      clock_(clock),
      guard_(guard),
      queue_(sink, clock, guard, pictures_, cues_, options_.tick),
      staging_(new float[kSoundChunkFrames * 2]) {
  options_.receiver_name = receiver_name_setting(options_.receiver_name);
  options_.app_name = app_name_setting(options_.app_name);
  // Room for a whole aux slot up front lets camera pictures up to that size fill the buffer
  // without growing it.
  if (options_.kind == FeedKind::camera) pictures_.buffer.i420.reserve(kvbridge::kRxAuxSlotSize);
}

FeedReader::~FeedReader() { stop(); }

// The destructor calls this as well, so it must stand being run twice.
void FeedReader::stop() {
  cues_.leave(guard_);
  map_ = kvbridge::RxMapping{};
}

// Callers test cleared_ first, so one loss clears the sink once; the flag falls again when a new
// picture is queued or shown.
void FeedReader::clear_picture() {
  sink_.clear_picture();
  cleared_ = true;
}

// Skips whatever the block already holds: only a later frame and later sound will be taken. A
// negative ring counter is treated as 0. The block must be mapped.
void FeedReader::restart_positions() {
  last_consumed_ = rx_load(map_.header->frame_counter);
  sound_.pos = std::max<std::int64_t>(rx_load(map_.header->ring_written), 0);
}

bool FeedReader::connect(std::int64_t now) {
  if (now < next_open_ns_) return false;
  // Set before the attempt, so a failed attempt also waits a second before the next.
  next_open_ns_ = now + kOpenEveryNs;
  kvbridge::RxMapping m;
  // The mapping layer refuses a block that belongs to another user.
  if (!kvbridge::open_rx_mapping(m, options_.receiver_name, false, aux_)) return false;
  if (!kvbridge::rx_block_usable(m.header)) return false;
  // A block left behind by a receiver that is gone outlives it here: it is not a receiver to read.
  if (kvbridge::rx_liveness(m.header, now) == kvbridge::RxLiveness::gone) return false;
  // The checks ran on a local mapping, so map_ becomes valid only for a block that passed them
  // all.
  map_ = std::move(m);
  session_.session = rx_load(map_.header->session_id);
  if (options_.kind == FeedKind::app) {
    // No track is matched yet; app_pass finds the track and sets the sound position from that
    // track's own counter.
    app_track_ = -1;
    sound_.pos = -1;
    return true;
  }
  restart_positions();
  kvplugin::plugin_log_at(LOG_INFO, "Gaming PC source: connected to the Korvanel Receiver (%s)",
                       options_.receiver_name.c_str());
  return true;
}

// The wait is counted from a fresh clock reading, so the block just given up is not opened again
// in the very next pass.
void FeedReader::disconnect() {
  map_ = kvbridge::RxMapping{};
  next_open_ns_ = static_cast<std::int64_t>(clock_.mono_ns()) + kOpenEveryNs;
}

// The sleep returned follows the state: 50 ms without a receiver, 10 ms while an aux feed is not
// running, 20 ms while an app track is missing, 2 ms in normal running, and 0 when another picture
// should be looked for at once.
int FeedReader::pass() {
  const std::int64_t now = static_cast<std::int64_t>(clock_.mono_ns());
  // A receiver that ended took its block's name with it, and the next receiver makes a new block
  // under that name: the mapping held here would only go quiet, so the reader moves over at once
  // rather than after the gone rule's wait.
  if (map_.valid() && now >= next_name_check_ns_) {
    next_name_check_ns_ = now + kNameCheckEveryNs;
    if (!map_.mapping.still_named(kvbridge::rx_block_name(options_.receiver_name, aux_))) {
      map_ = kvbridge::RxMapping{};
      // Lifts the one second wait, so connect() below can open the new block in this same pass.
      next_open_ns_ = 0;
      queue_.drop();
      if ((options_.kind == FeedKind::game || options_.kind == FeedKind::camera) && !cleared_) clear_picture();
      kvplugin::plugin_log_at(LOG_INFO, "Gaming PC source: the Korvanel Receiver's feed block was replaced");
    }
  }
  if (!map_.valid() && !connect(now)) return 50;
  if (options_.kind == FeedKind::app) return app_pass(now);
  const kvbridge::RxBlock* h = map_.header;
  const bool has_picture = options_.kind == FeedKind::game || options_.kind == FeedKind::camera;

  const kvbridge::RxLiveness live = kvbridge::rx_liveness(h, now);
  // A quiet receiver loses its picture but keeps its mapping, so it can resume without a
  // reconnect; only the gone state below unmaps.
  if (has_picture && live != kvbridge::RxLiveness::answering && !cleared_) {
    queue_.drop();
    clear_picture();
    kvplugin::plugin_log_at(LOG_INFO,
                         "Gaming PC source: the Korvanel Receiver isn't answering: picture cleared (no frozen frame)");
  }
  if (live == kvbridge::RxLiveness::gone) {
    disconnect();
    queue_.drop();
    if (has_picture && !cleared_) clear_picture();
    kvplugin::plugin_log_at(LOG_INFO, "Gaming PC source: the Korvanel Receiver stopped");
    return 50;
  }
  // The same block can start a new session. Held pictures and unread sound belong to the old one,
  // so both are dropped.
  if (session_.changed(h)) {
    restart_positions();
    queue_.drop();
    if (has_picture && !cleared_) clear_picture();
  }
  // Positions are moved to the newest on each idle pass, so nothing written while the feed was
  // stopped plays when it starts.
  if (aux_ && (rx_load(h->feed_state) != 1 || live != kvbridge::RxLiveness::answering)) {
    restart_positions();
    if (options_.kind == FeedKind::camera && !cleared_) clear_picture();
    return 10;
  }
  if (options_.kind == FeedKind::camera) {
    if (!kvbridge::rx_camera_state_ok(h, now)) {
      // Frames that arrive while the camera is hidden count as consumed, so none of them appears
      // when it returns.
      last_consumed_ = rx_load(h->frame_counter);
      if (!cleared_) clear_picture();
      if (!camera_hidden_) {
        camera_hidden_ = true;
        kvplugin::plugin_log_at(
            LOG_INFO, "Camera source: hidden (Be Right Back, turned off, or no camera state from the Gaming PC)");
      }
      return 2;
    }
    if (camera_hidden_ && rx_load(h->camera_gate) != 0) {
      camera_hidden_ = false;
      kvplugin::plugin_log_at(LOG_INFO, "Camera source: the Gaming PC says the camera is on");
    }
    const int slot = kvbridge::rx_slot_of(rx_load(h->frame_counter));
    // The camera has no queue to time its pictures out, so the age of the newest slot decides: 300
    // ms still stays, anything more clears.
    if (!cleared_ && rx_diff(now, rx_load(h->slot_time_ns[slot])) > kCameraMaxAgeNs) clear_picture();
  }
  if (options_.kind == FeedKind::game) {
    if (rx_load(h->feed_id) != 0 && rx_load(h->feed_has_picture) == 0) {
      queue_.drop();
      // With the counter marked as consumed, the pass finds no new picture and goes on to the
      // sound, which still plays.
      last_consumed_ = rx_load(h->frame_counter);
      if (!cleared_) {
        clear_picture();
        kvplugin::plugin_log_at(LOG_INFO,
                             "Gaming PC source: sound-only feed: picture cleared (the capture card is the picture)");
      }
    }
    if (cues_.counted) {
      // A cue picture shown a short while ago may still be on screen when the window closes, so
      // the clean picture replaces it before the source leaves the cue count. If none was shown
      // recently, leaving is enough. While the window is open and a cue was recent, the count is
      // kept.
      if (!cue_window_open(guard_, now) && cues_.shown_ns != 0 && rx_diff(now, cues_.shown_ns) <= kCueShownHoldNs) {
        sink_.clear_picture();
        queue_.output_clean(pictures_.buffer.width, pictures_.buffer.height, now);
        cues_.leave(guard_);
        kvplugin::plugin_log_at(LOG_INFO,
                             "sync cue: an output may start: queued cue pictures flushed, clean picture shown");
      } else if (cues_.shown_ns == 0 || rx_diff(now, cues_.shown_ns) > kCueShownHoldNs) {
        cues_.leave(guard_);
      }
    }
    // A taken picture ends the pass with 0, so releasing and sound run in a following pass that
    // finds no newer frame.
    if (take_game_picture(now)) return 0;
    queue_.release();
  }
  if (options_.kind == FeedKind::camera && take_camera_picture(now)) return 0;
  if (options_.kind == FeedKind::game || options_.kind == FeedKind::mic) take_sound(now);
  return 2;
}

bool FeedReader::take_game_picture(std::int64_t now) {
  const kvbridge::RxBlock* h = map_.header;
  const std::int64_t c = rx_load(h->frame_counter);
  if (c == last_consumed_) return false;
  const bool marks = rx_load(h->cue_marks) != 0;
  const int slot = kvbridge::rx_slot_of(c);
  const std::uint32_t cue_before = marks ? rx_load(h->slot_cue_id[slot]) : 0;
  // The read below overwrites the buffer, so a clean picture in it has to be kept before a cue
  // picture lands there.
  if (cue_before != 0 && !cues_.replace(guard_, cue_before, now)) pictures_.keep_clean();
  kvbridge::RxPicture& buf = pictures_.buffer;
  pictures_.held = nullptr;
  kvbridge::RxPictureRead read = kvbridge::RxPictureRead::none;
  try {
    read = kvbridge::rx_read_picture(h, false, buf);
  } catch (const std::bad_alloc&) {
    // No memory for a picture of this size (the buffer follows the size in use): it is skipped.
    buf.i420.clear();
  }
  switch (read) {
    case kvbridge::RxPictureRead::none:
    case kvbridge::RxPictureRead::bad_size:
      // Marks the frame as done, or the same unusable slot would be read again on each pass. A
      // failed allocation also ends here, since read is still none.
      last_consumed_ = c;
      return false;
    case kvbridge::RxPictureRead::torn:
      // Part of the slot may be the next picture: this copy never becomes the clean picture.
      pictures_.buffer_cue = true;
      last_consumed_ = buf.counter;
      return true;
    case kvbridge::RxPictureRead::ok:
      break;
  }
  // The tag that came with the copy decides, not the id peeked at earlier, because the read may
  // have taken a newer frame.
  const std::uint32_t cue = marks ? buf.tag : 0;
  pictures_.buffer_cue = cue != 0;
  last_consumed_ = buf.counter;
  queue_.push(buf.width, buf.height, cue, buf.time_ns);
  cleared_ = false;
  return true;
}

bool FeedReader::take_camera_picture(std::int64_t now) {
  const kvbridge::RxBlock* h = map_.header;
  const std::int64_t c = rx_load(h->frame_counter);
  if (c == last_consumed_) return false;
  const int slot = kvbridge::rx_slot_of(c);
  // Cheap checks on the slot's fields spare a copy that could not be shown.
  if (!kvbridge::rx_picture_size_ok(true, rx_load(h->slot_width[slot]), rx_load(h->slot_height[slot])) ||
      rx_diff(now, rx_load(h->slot_time_ns[slot])) > kCameraMaxAgeNs || !kvbridge::rx_camera_may_show(h, slot, now)) {
    last_consumed_ = c;
    return false;
  }
  kvbridge::RxPicture& buf = pictures_.buffer;
  switch (kvbridge::rx_read_picture(h, true, buf)) {
    case kvbridge::RxPictureRead::none:
    case kvbridge::RxPictureRead::bad_size:
      last_consumed_ = c;
      return false;
    case kvbridge::RxPictureRead::torn:
      return true;  // taken again at once, from the newest frame
    case kvbridge::RxPictureRead::ok:
      break;
  }
  last_consumed_ = buf.counter;
  // Checked again on what was actually copied, which may be a newer frame than the one examined
  // above. True makes the next pass look again without a sleep.
  if (!kvbridge::rx_camera_may_show(h, buf.slot, now) || rx_diff(now, buf.time_ns) > kCameraMaxAgeNs) return true;
  sink_.output_picture(buf.i420.data(), buf.width, buf.height, buf.time_ns);
  cleared_ = false;
  return false;
}

void FeedReader::take_sound(std::int64_t now) {
  const kvbridge::RxBlock* h = map_.header;
  float* staging = staging_.get();
  for (;;) {
    std::int64_t first = 0;
    std::int64_t n = kvbridge::rx_read_sound(h, aux_, -1, sound_, staging, kSoundChunkFrames, &first);
    if (n <= 0) return;
    const std::uint32_t rate = rate_of(h);
    const std::int64_t t =
        kvbridge::rx_ring_frame_time(first, rx_load(h->ring_anchor_frame), rx_load(h->ring_anchor_ns), rate);
    bool silence = false;
    if (options_.kind == FeedKind::game && rx_load(h->cue_marks) != 0) {
      SoundCueEntry table[kvbridge::kRxSoundCueEntries];
      for (int i = 0; i < kvbridge::kRxSoundCueEntries; ++i)
        table[i] = {rx_load(h->sound_cue_id[i]), rx_load(h->sound_cue_start_ns[i]), rx_load(h->sound_cue_end_ns[i])};
      // For example, if 1024 frames were read and 480 allowed, the position steps back 544.
      const CueSpan span = cue_span_limit(t, n, table, rate, now);
      // Frames not sent now stay in the ring for a later pass.
      sound_.pos -= n - span.frames;
      if (span.frames <= 0) return;
      n = span.frames;
      if (span.cue != 0) {
        if (cues_.replace(guard_, span.cue, now)) {
          silence = true;
        } else {
          // Raises the shared end time to this chunk's end and never lowers it. A failed exchange
          // reloads seen, and the loop stops once the stored value is as late as end.
          const std::int64_t end = rx_diff(t, -frames_ns(n, rate));
          std::int64_t seen = guard_.cue_sound_end_ns.load();
          while (end > seen && !guard_.cue_sound_end_ns.compare_exchange_weak(seen, end)) {
          }
        }
      }
    }
    if (options_.kind == FeedKind::mic) {
      // Read after the copy, so a session or feed change during it is noticed; the frames are
      // handed back and the next pass deals with the change.
      if (rx_load(h->session_id) != session_.session || rx_load(h->feed_state) != 1) {
        sound_.pos -= n;
        return;
      }
      // Late sound is dropped together with all that waits behind it, and the microphone resumes
      // at the newest frame.
      if (rx_diff(now, t) > kMicMaxAgeNs) {
        sound_.pos = std::max<std::int64_t>(rx_load(h->ring_written), 0);
        return;
      }
    }
    // Silence keeps the chunk's length and timestamp, so the sound timeline has no gap. n is
    // already the shortened count, with two floats a frame.
    if (silence) std::memset(staging, 0, static_cast<std::size_t>(n) * 2 * sizeof(float));
    sink_.output_sound(staging, static_cast<std::uint32_t>(n), rate, t);
  }
}

int FeedReader::app_pass(std::int64_t now) {
  const kvbridge::RxBlock* h = map_.header;
  if (kvbridge::rx_liveness(h, now) == kvbridge::RxLiveness::gone) {
    disconnect();
    return 50;
  }
  // No search result equals -2, so the position is reset below even when the track keeps its
  // index.
  if (session_.changed(h)) app_track_ = -2;
  int index = -1;
  // The names are read on each pass, so a track that appears, moves or vanishes is followed; the
  // first match wins.
  const std::vector<std::string> names = kvbridge::rx_read_tracks(h);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (iequal(names[i], options_.app_name)) {
      index = static_cast<int>(i);
      break;
    }
  }
  if (index != app_track_) {
    app_track_ = index;
    // Playing starts with the newest sound of the track.
    sound_.pos = index < 0 ? -1 : std::max<std::int64_t>(rx_load(h->track_written[index]), 0);
  }
  if (index < 0) return 20;
  float* staging = staging_.get();
  for (;;) {
    std::int64_t first = 0;
    const std::int64_t n = kvbridge::rx_read_sound(h, false, index, sound_, staging, kSoundChunkFrames, &first);
    if (n <= 0) break;
    const std::uint32_t rate = rate_of(h);
    const std::int64_t t = kvbridge::rx_ring_frame_time(first, rx_load(h->track_anchor_frame[index]),
                                                        rx_load(h->track_anchor_ns[index]), rate);
    sink_.output_sound(staging, static_cast<std::uint32_t>(n), rate, t);
  }
  return 2;
}

}  // namespace kvsources
