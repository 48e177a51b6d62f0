#pragma once
// A gaming PC's sync cue feed for whole-chain check tests: a dark 640 x 360 picture at 60 fps that
// flashes white on the check's cue pattern, with 1 kHz beeps a chosen time after each flash, made
// by the ffmpeg command line as H.264 and AAC in MPEG-TS. Every picture carries its own number in
// a row of squares along its bottom, so a test can tell from the receiver's feed block which feed
// picture is due at any moment of OBS's clock (`FeedClock`), and a capture card stand-in can draw
// what the gaming PC's screen showed at each OBS frame (`CardPicture`).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "receiver/bridge/rx_reader.h"

namespace kvtest {

inline constexpr int kCueFeedWidth = 640, kCueFeedHeight = 360, kCueFeedRate = 60;
inline constexpr double kCueFlashS = 0.12, kCueBeepS = 0.08;

// The flash starts (seconds of the feed's own time): the cue pattern `periods` times over from
// `lead_s`, each start put on a 30 fps picture of the 60 fps feed so that every flash meets OBS's
// 30 fps frame grid at the same place and a card shows each one late by the same part of a frame.
std::vector<double> cue_flash_starts(double lead_s, int periods);

// Writes the feed file: the flashes at `starts` and beeps `x_ms` after each, then `tail_s` of
// dark and quiet after the last beep (one sound frame per packet, so that a replay sends pictures
// one by one; send it with "-flush_packets 1"). A flash window opens 4 ms early so that the picture on its
// start is in it; a beep starts exactly on its time. `last_beep_end_s` gets the end of the last
// beep (feed time). False when ffmpeg (with libx264) could not make it.
bool make_cue_feed(const std::string& path, const std::vector<double>& starts, double x_ms, double tail_s,
                   double* last_beep_end_s);

// Where the feed stands at a moment of the monotonic clock (OBS's clock): the newest numbered
// picture in the feed block and its due time, both the receiver's own, say which feed picture is
// due then. No thread has to catch any one picture: every reading of any picture gives the same
// answer.
class FeedClock {
 public:
  // Pictures written before now, and an earlier feed's pictures published after now, do not count.
  explicit FeedClock(const kvbridge::RxBlock* block);
  // The feed time (s) due at `now_ns`; NaN while no picture of this feed was read.
  double feed_s_at(std::int64_t now_ns);
  double feed_s_now();

 private:
  const kvbridge::RxBlock* block_;
  std::mutex mutex_;
  kvbridge::RxPicture pic_;
  std::int64_t counter_;
  int number_ = -1;
  std::int64_t due_ns_ = 0;
};

// The card stand-in's picture: a card frame shows what the gaming PC's screen showed at the middle
// of the frame's span, so each flash shows in the card frame nearest the time its first picture is
// due. What it drew is kept: how late each flash's first white frame is against that due time.
class CardPicture {
 public:
  CardPicture(std::shared_ptr<FeedClock> feed, std::vector<double> starts, std::int64_t frame_ns);
  // Whether the card frame of OBS's video time `frame_ns` is white (OBS's render thread).
  bool white_at(std::int64_t frame_ns);
  // How late (ms) each flash was drawn, in feed order, of the flashes whose first white frame lies
  // in [from_ns, until_ns] (OBS's clock); the flashes never drawn are left out.
  std::vector<double> late_ms(std::int64_t from_ns = INT64_MIN, std::int64_t until_ns = INT64_MAX);

 private:
  struct Drawn {
    double late_ms;
    std::int64_t frame_ns;
  };
  std::shared_ptr<FeedClock> feed_;
  std::vector<double> starts_;
  std::int64_t half_ns_;
  std::mutex mutex_;
  std::vector<std::optional<Drawn>> drawn_;
};

// The median of the values (the mean of the middle two for an even count); 0 for none.
double median(std::vector<double> values);
// " 12.3 12.4 ...": values with one decimal, for a test's trace.
std::string ms_list_text(const std::vector<double>& values);

}  // namespace kvtest
