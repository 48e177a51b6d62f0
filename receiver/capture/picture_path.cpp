/*
 * Takes decoded pictures from their stream time to the shared feed blocks, with one path for the
 * main picture and one for the camera. Both map the frame time to a scheduled time on the feed
 * clock and drop the frame while that clock is invalid or warming up. The main path also replaces
 * cue pictures that may not be shown, and records statistics and receiver state after publishing.
 * The camera path asks a process-wide gate, which checks packets first and the decoded frames
 * again. The gate and the receiver state each have their own mutex.
 */
#include "receiver/capture/picture_path.h"

#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "receiver/bridge/rx_feed.h"
#include "receiver/capture/capture.h"
#include "receiver/core/log.h"
#include "receiver/core/text.h"
#include "receiver/link/rx_state.h"

namespace kvcapture {
namespace {

// A camera state counts as fresh up to 250 ms after its stamp; a stamp up to 1 s ahead of the
// caller's time is also accepted.
constexpr std::int64_t k_fresh_ns = 250'000'000;
constexpr std::int64_t k_future_ns = 1'000'000'000;

// May still return AV_NOPTS_VALUE when neither stamp is set, so callers test for it before
// converting.
std::int64_t frame_time(const AVFrame* fr) {
  return fr->best_effort_timestamp != AV_NOPTS_VALUE ? fr->best_effort_timestamp : fr->pts;
}

bool clock_ready(const Feed& f) { return f.clock.valid && !f.clock.warming; }

}  // namespace

// Mean of every 16th pixel of every 16th row of the Y plane.
double sampled_luma(const AVFrame* fr) {
  // A 1920x1080 frame gives 120 x 68 = 8160 samples; a frame without pixels gives 0 instead of a
  // division by zero.
  double sum = 0;
  std::int64_t n = 0;
  for (int y = 0; y < fr->height; y += 16) {
    const std::uint8_t* row = fr->data[0] + static_cast<std::ptrdiff_t>(y) * fr->linesize[0];
    for (int x = 0; x < fr->width; x += 16, ++n) sum += row[x];
  }
  return n ? sum / static_cast<double>(n) : 0;
}

CameraGate& camera_gate() {
  static CameraGate g;
  return g;
}

// Takes no lock itself: both callers here already hold g.mutex. A state time of 0 is never fresh.
bool camera_state_fresh(const CameraGate& g, std::int64_t now_ns) {
  return g.state_time_ns > 0 && now_ns - g.state_time_ns <= k_fresh_ns && g.state_time_ns - now_ns <= k_future_ns;
}

// Decides whether a packet passes. A blocked gate opens only at an IDR that brings its SPS and
// PPS, where decoding can start without earlier data. With 7 expected, a plain packet of 7 is
// refused while blocked, a complete IDR of 7 opens the gate and records 7, and later packets of 7
// then pass.
bool camera_gate_packet(CameraGate& g, const AccessUnitScan& scan, std::int64_t now_ns) {
  const bool start_ok = scan.idr && scan.sps && scan.pps;
  // 0 stands for no generation and is refused below, so a scan carrying generation 0 is refused as
  // well.
  const std::int32_t token = scan.has_generation ? static_cast<std::int32_t>(scan.generation) : 0;
  std::lock_guard<std::mutex> lock(g.mutex);
  if (!camera_state_fresh(g, now_ns)) {
    // Stale state closes the gate for good, not just for this packet: when the state is fresh
    // again, the stream must still wait for a complete start.
    g.blocked = true;
    return false;
  }
  if (!g.camera_on || token == 0 || token != g.expected_generation) return false;
  if (!g.blocked) return true;
  if (!start_ok) return false;
  g.blocked = false;
  g.resume_generation = token;
  return true;
}

// Checked again per frame, because the gate can close between a packet's entry and its decoded
// picture. The token must also equal the one the gate last opened with, so leftovers of an earlier
// generation are refused.
bool camera_frame_admitted(CameraGate& g, std::int32_t token, std::int64_t now_ns) {
  std::lock_guard<std::mutex> lock(g.mutex);
  return g.camera_on && camera_state_fresh(g, now_ns) && !g.blocked && token != 0 &&
         token == g.expected_generation && token == g.resume_generation;
}

void camera_gate_block(CameraGate& g) {
  std::lock_guard<std::mutex> lock(g.mutex);
  g.blocked = true;
  // No frame can match 0, since camera_frame_admitted refuses token 0.
  g.resume_generation = 0;
}

// Stands in for a picture that must not be shown: the kept clean picture if its size matches
// exactly, otherwise black. The main path calls it with the picture writer lock held.
void publish_hidden_picture(Feed& f, int w, int h, std::int64_t scheduled, int fps_num, int fps_den) {
  const std::size_t bytes = static_cast<std::size_t>(w) * h * 3 / 2;
  const std::uint8_t* src = nullptr;
  if (f.clean_w == w && f.clean_h == h && f.clean.size() == bytes) {
    src = f.clean.data();
  } else {
    if (f.black_w != w || f.black_h != h || f.black.size() != bytes) {
      // Limited-range black in 4:2:0: 128 for both chroma planes, then 16 over the luma. At
      // 1920x1080 that is 3,110,400 bytes, of which the first 2,073,600 are luma. The buffer is
      // reused until the size changes.
      f.black.assign(bytes, 128);
      std::memset(f.black.data(), 16, static_cast<std::size_t>(w) * h);
      f.black_w = w;
      f.black_h = h;
    }
    src = f.black.data();
  }
  kvbridge::rx_write_picture(f.config->main, false, src, w, h, scheduled, 0, fps_num, fps_den);
}

namespace {

// The sync cue a picture carries (0 for none). The last clean picture shown before a run of cue
// pictures is kept, so a cue picture the panel may not show is replaced by it.
std::uint32_t picture_cue_and_clean(Feed& f, std::int64_t t, std::int64_t now, std::int64_t frame_counter) {
  kvbridge::RxBlock* mb = f.config->main;
  const std::uint32_t cue =
      f.cue_scan ? static_cast<std::uint32_t>(f.picture_cues.find(t, true, static_cast<double>(now) / 1e9)) : 0;
  // Copies only on the step from clean to cue, from the slot of the latest written picture. It
  // must therefore run before the new picture is written; later pictures of the same run leave the
  // copy alone.
  if (cue != 0 && !f.cue_before && f.clean_before) {
    const int s = kvbridge::rx_slot_of(frame_counter);
    const int sw = kvbridge::rx_load(mb->slot_width[s]), sh = kvbridge::rx_load(mb->slot_height[s]);
    if (frame_size_ok(sw, sh)) {
      const std::uint8_t* src = kvbridge::rx_picture_slot(mb, false, s);
      f.clean.assign(src, src + static_cast<std::size_t>(sw) * sh * 3 / 2);
      f.clean_w = sw;
      f.clean_h = sh;
    }
  }
  f.cue_before = cue != 0;
  f.clean_before = cue == 0;
  return cue;
}

// Missing pictures: a gap of more than 1.5 frame intervals since the previous one.
std::int64_t missing_pictures(Feed& f, const AVStream* stream, std::int64_t t) {
  const AVRational rate = stream->avg_frame_rate;
  std::int64_t missing = 0;
  if (f.have_prev_time && rate.num > 0 && rate.den > 0) {
    // One frame interval in time base ticks: 60 fps at 1/90000 gives 1500. A gap of 3000 ticks is
    // 2 intervals and counts 1 missing, 4500 counts 2, and exactly 2250 counts none. A step
    // backwards counts none either.
    const double one = (static_cast<double>(rate.den) * stream->time_base.den) /
                       (static_cast<double>(rate.num) * stream->time_base.num);
    const double intervals = static_cast<double>(t - f.prev_time) / one;
    if (intervals > 1.5) missing = static_cast<std::int64_t>(intervals - 0.5);
  }
  f.have_prev_time = true;
  f.prev_time = t;
  f.missing_total += missing;
  return missing;
}

// A picture is about to go into the feed block: a feed declared lost is receiving again.
void mark_receiving(kvrx::State& st) {
  std::lock_guard<std::mutex> lock(st.mutex);
  // Only the lost state, 2, is changed, and not while the receiver is in sound-only mode.
  if (st.feed_state == 2 && !st.sound_only) st.feed_state = 1;
}

// Values of one picture on their way from main_picture to the state update. scheduled and now are
// nanoseconds on the same clock; a positive lead_ms means the picture was out before its time.
struct PublishedPicture {
  int w = 0, h = 0;
  AVRational rate{0, 1};
  std::int64_t scheduled = 0;
  std::int64_t now = 0;
  double lead_ms = 0;
  std::int64_t missing = 0;
};

struct PictureStateAfter {
  bool flash_window = false;  // the flash test's window is open
  bool feed_back = false;     // the first picture after the feed was lost
};

// The receiver state after a published picture.
PictureStateAfter picture_state_update(Feed& f, const PublishedPicture& p) {
  kvrx::State& st = *f.state;
  PictureStateAfter after;
  std::lock_guard<std::mutex> lock(st.mutex);
  const double now_s = static_cast<double>(p.now) / 1e9;
  st.width = p.w;
  st.height = p.h;
  st.picture_at = now_s;
  st.picture_stamp_ns = p.scheduled;
  // Runs with st.mutex held, so it must not lock that mutex itself.
  mark_delivered(f);
  ++st.pictures_published;
  st.last_publish_ns = p.now;
  // Read before the next line overwrites it, so the return of the feed is reported for one picture
  // only.
  after.feed_back = st.arrival_state == 2;
  st.arrival_state = 1;
  // The first picture has no predecessor and gives no gap.
  if (st.last_write_ns > 0) {
    const double gap = static_cast<double>(p.now - st.last_write_ns) / 1e6;
    if (gap > st.longest_gap_ms) st.longest_gap_ms = gap;
  }
  st.last_write_ns = p.now;
  ++st.pictures_written;
  if (p.rate.num > 0 && p.rate.den > 0) st.nominal_fps = static_cast<double>(p.rate.num) / p.rate.den;
  st.add_late_sample(p.lead_ms);
  if (p.missing > 0) {
    st.lost_pictures += p.missing;
    st.last_gap_at = now_s;
  }
  after.flash_window = st.test_until > now_s;
  return after;
}

// The flash test: a dark picture followed by a bright one marks a flash.
void flash_check(Feed& f, const AVFrame* fr, std::int64_t t_ns, std::int64_t scheduled) {
  kvrx::State& st = *f.state;
  // Measured before taking the lock, so the pixel loop does not hold up other users of the state.
  const double mean = sampled_luma(fr);
  std::lock_guard<std::mutex> lock(st.mutex);
  // Luma 40 followed by 200 marks a flash; 120 followed by 200 does not. A bright run counts once,
  // because its second picture has a bright predecessor.
  if (mean > 160 && f.previous_luma < 100) {
    st.flash_times.push_back(static_cast<double>(t_ns) / 1e9);
    if (f.config->av_check) st.av_check_flash_at.push_back(static_cast<double>(scheduled) / 1e9);
  }
  f.previous_luma = mean;
  ++st.test_frames;
}

void publish_done(Feed& f, const AVFrame* fr, const AVStream* stream, std::int64_t t, std::int64_t t_ns,
                  PublishedPicture& p);

}  // namespace

// Reduces the rate to 30 or 60: 30000/1001 gives 30, 50 gives 60, and a stream with no usable rate
// gives 30.
int camera_rate_class(const AVStream* stream) {
  AVRational r = stream->avg_frame_rate;
  if (r.num <= 0 || r.den <= 0) r = stream->r_frame_rate;
  if (r.num <= 0 || r.den <= 0) return 30;
  return static_cast<double>(r.num) / r.den > 30.5 ? 60 : 30;
}

void main_picture(Feed& f, const AVFrame* fr, const AVStream* stream) {
  const std::int64_t t = frame_time(fr);
  const bool known = t != AV_NOPTS_VALUE;
  std::int64_t now = static_cast<std::int64_t>(kvcore::mono_ns());
  const std::int64_t t_ns = known ? stream_time_ns(t, stream->time_base) : 0;
  // Reported ahead of the checks below, so frames dropped during the warm-up are reported too.
  if (known) clock_arrival(f, 0, t_ns, now);
  if (f.debug_lines && ++f.debug_pictures % 30 == 0) {
    const double map_now_ms = known && f.clock.valid ? static_cast<double>(clock_map(f.clock, t_ns) - now) / 1e6 : 0.0;
    kvlog::out("dbg v fmt %d %dx%d acq %d set %d map-now %.1f ms\n", fr->format, fr->width, fr->height,
               f.clock.valid ? 1 : 0, f.clock.warming ? 1 : 0, map_now_ms);
  }

  // In the standalone camera role the camera checks and counts every picture itself.
  const auto& camera_submit = f.config->hooks.camera_submit;
  if (fr->format != AV_PIX_FMT_YUV420P && !camera_submit) {
    if (f.stats.second.shown == 0) {
      kvlog::out("note: picture format %d not handled in v0 (needs 8-bit 4:2:0)\n", fr->format);
    }
    return;
  }
  // Past this point the time is real and the clock is valid, which clock_map relies on.
  if (!known || (!camera_submit && !frame_size_ok(fr->width, fr->height)) || !clock_ready(f)) return;

  PublishedPicture p;
  p.scheduled = clock_map(f.clock, t_ns);
  if (!schedule_frame(f, p.scheduled, now, true)) return;
  if (p.scheduled == 0) return;
  if (const std::int64_t arrived = f.picture_arrivals.find(t, false, 0); arrived > 0)
    f.stats.picture_behind(static_cast<double>(p.scheduled - arrived + f.demux_hold_ns) / 1e6);
  p.w = fr->width;
  p.h = fr->height;
  p.rate = stream->avg_frame_rate;
  // The hook takes the place of the feed block: no cue handling and no block write, and a refused
  // picture leaves statistics and state untouched.
  if (camera_submit) {
    if (!camera_submit(fr, p.scheduled, camera_rate_class(stream))) return;
    publish_done(f, fr, stream, t, t_ns, p);
    return;
  }
  kvbridge::RxBlock* mb = f.config->main;
  const std::int64_t c = kvbridge::rx_load(mb->frame_counter);

  const std::uint32_t cue = picture_cue_and_clean(f, t, now, c);
  bool show = true;
  // Without a hook to decide, a cue picture is hidden; pictures without a cue are shown.
  if (cue != 0) show = f.config->hooks.cue_picture_allowed ? f.config->hooks.cue_picture_allowed(cue) : false;

  int slot = 0;
  {
    // The Be Right Back slate writes the same block while the feed is lost: the feed is marked
    // receiving under the writer lock before the picture goes in, so no slate follows it.
    std::lock_guard<std::mutex> writer(kvbridge::rx_picture_writer_lock());
    // Takes the state mutex inside the writer lock. Code that holds the state mutex must not wait
    // for the writer lock, or the two could deadlock.
    mark_receiving(*f.state);
    // The counter is read again under the lock, because the slate may have advanced it since c was
    // read. This is the slot the coming write fills.
    slot = kvbridge::rx_slot_of(kvbridge::rx_load(mb->frame_counter) + 1);
    if (show) {
      const std::uint8_t* planes[3] = {fr->data[0], fr->data[1], fr->data[2]};
      const int strides[3] = {fr->linesize[0], fr->linesize[1], fr->linesize[2]};
      if (!kvbridge::rx_write_picture_planes(mb, false, planes, strides, p.w, p.h, p.scheduled, cue, p.rate.num,
                                             p.rate.den)) {
        return;
      }
    } else {
      publish_hidden_picture(f, p.w, p.h, p.scheduled, p.rate.num, p.rate.den);
    }
  }
  // Called after the writer lock is released, so a slow hook does not hold up the slate.
  if (f.config->hooks.picture_published) f.config->hooks.picture_published(slot, t_ns);
  publish_done(f, fr, stream, t, t_ns, p);
}

namespace {

// After a picture went out: its lead, the pictures missing before it, and the receiver state.
void publish_done(Feed& f, const AVFrame* fr, const AVStream* stream, std::int64_t t, std::int64_t t_ns,
                  PublishedPicture& p) {
  // Taken after the write, so the lead includes the time spent on copying.
  p.now = static_cast<std::int64_t>(kvcore::mono_ns());
  p.lead_ms = static_cast<double>(p.scheduled - p.now) / 1e6;
  p.missing = missing_pictures(f, stream, t);
  f.stats.picture(p.lead_ms);
  if (p.missing > 0) {
    f.stats.missing(p.missing);
    if (f.capture) f.capture->note_missing(p.missing);
  }
  const PictureStateAfter after = picture_state_update(f, p);
  // Said outside the state's lock: a console that blocks must not stall the sessions, the status
  // poll and the monitor.
  if (after.feed_back) kvlog::out("Feed is back. Viewers see your game again.\n");
  // flash_check locks the state mutex itself, so it can run only after picture_state_update has
  // released it.
  if (after.flash_window) flash_check(f, fr, t_ns, p.scheduled);
}

}  // namespace

// The shorter path: the size must match the camera block exactly, and neither statistics nor
// receiver state are updated for a written picture.
void camera_picture(Feed& f, const AVFrame* fr, const AVStream* stream) {
  const std::int64_t t = frame_time(fr);
  const bool known = t != AV_NOPTS_VALUE;
  std::int64_t now = static_cast<std::int64_t>(kvcore::mono_ns());
  const std::int64_t t_ns = known ? stream_time_ns(t, stream->time_base) : 0;
  if (known) clock_arrival(f, 8, t_ns, now);
  if (fr->format != AV_PIX_FMT_YUV420P) {
    if (f.stats.second.shown == 0) {
      kvlog::out("note: picture format %d not handled in v0 (needs 8-bit 4:2:0)\n", fr->format);
    }
    return;
  }
  if (!known || fr->width != kvbridge::kRxCameraWidth || fr->height != kvbridge::kRxCameraHeight || !clock_ready(f)) {
    return;
  }
  std::int64_t scheduled = clock_map(f.clock, t_ns);
  if (!schedule_frame(f, scheduled, now, false)) return;
  // The generation noted for this frame time; a result of 0 is refused by the gate on the next
  // line.
  const std::int32_t token = static_cast<std::int32_t>(f.camera_cues.find(t, false, 0));
  if (!camera_frame_admitted(camera_gate(), token, now)) return;
  if (scheduled == 0 || relisten_requested.load() || !f.config->aux) return;
  const std::uint8_t* planes[3] = {fr->data[0], fr->data[1], fr->data[2]};
  const int strides[3] = {fr->linesize[0], fr->linesize[1], fr->linesize[2]};
  kvbridge::RxBlock* ab = f.config->aux;
  // The token goes where the main path passes its cue. The rate is the one already in the block,
  // not the stream's.
  kvbridge::rx_write_picture_planes(ab, true, planes, strides, fr->width, fr->height, scheduled,
                                    static_cast<std::uint32_t>(token), kvbridge::rx_load(ab->fps_num),
                                    kvbridge::rx_load(ab->fps_den));
}

}  // namespace kvcapture
