#include "testing/obs/cue_feed.h"

#include <util/platform.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "plugin/card/check_verdict.h"
#include "testing/live_receiver.h"

namespace kvtest {
namespace {

constexpr int kW = kCueFeedWidth, kH = kCueFeedHeight, kRate = kCueFeedRate;
// A feed's first picture read must be one of its opening seconds: the last pictures of the feed
// before may still come out after a clock was made.
constexpr double kOpeningS = 8.0;
// The picture's number: a row of squares along its bottom, white for a bit set.
constexpr int kCodeBits = 12, kCodeBox = 32, kCodeStep = 48, kCodeX = 16, kCodeY = kH - 48;

// The number a feed picture carries, -1 when a square is neither clearly white nor clearly dark.
int picture_number(const std::uint8_t* y_plane) {
  int n = 0;
  for (int k = 0; k < kCodeBits; ++k) {
    long sum = 0;
    const int x0 = kCodeX + k * kCodeStep + kCodeBox / 4, y0 = kCodeY + kCodeBox / 4;
    for (int y = y0; y < y0 + kCodeBox / 2; ++y)
      for (int x = x0; x < x0 + kCodeBox / 2; ++x) sum += y_plane[static_cast<std::size_t>(y) * kW + x];
    const long mean = sum / (kCodeBox / 2 * kCodeBox / 2);
    if (mean > 170) n |= 1 << k;
    else if (mean >= 80) return -1;
  }
  return n;
}

std::string seconds_text(double s) {
  char b[32];
  std::snprintf(b, sizeof b, "%.6f", s);
  return b;
}

// Sum of "between(t,from,until)" for every window, each opened `early_s` ahead; commas escaped for
// ffmpeg's filter graph.
std::string windows_expr(const std::vector<double>& starts, double shift_s, double length_s, double early_s) {
  std::string e;
  for (double a : starts) {
    if (!e.empty()) e += "+";
    e += "between(t\\," + seconds_text(a + shift_s - early_s) + "\\," + seconds_text(a + shift_s + length_s - early_s) + ")";
  }
  return e;
}

}  // namespace

std::vector<double> cue_flash_starts(double lead_s, int periods) {
  std::vector<double> out;
  for (int i = 0; i < 3 * periods; ++i) {
    const double s = lead_s + (i / 3) * kvcard::kCuePeriodS + kvcard::kCueOffsetsS[i % 3];
    out.push_back(std::ceil(s * 30.0 - 1e-9) / 30.0);
  }
  return out;
}

bool make_cue_feed(const std::string& path, const std::vector<double>& starts, double x_ms, double tail_s,
                   double* last_beep_end_s) {
  if (starts.empty()) return false;
  const double x = x_ms / 1000.0;
  *last_beep_end_s = starts.back() + x + kCueBeepS;
  const double seconds = *last_beep_end_s + tail_s;
  std::string video = "color=c=black:s=" + std::to_string(kW) + "x" + std::to_string(kH) + ":r=" + std::to_string(kRate) +
                      ",drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable=" + windows_expr(starts, 0, kCueFlashS, 0.004) +
                      ",drawbox=x=0:y=" + std::to_string(kCodeY - 16) + ":w=iw:h=ih:color=black:t=fill";
  for (int k = 0; k < kCodeBits; ++k)
    video += ",drawbox=x=" + std::to_string(kCodeX + k * kCodeStep) + ":y=" + std::to_string(kCodeY) +
             ":w=" + std::to_string(kCodeBox) + ":h=" + std::to_string(kCodeBox) +
             ":color=white:t=fill:enable=mod(floor(n/" + std::to_string(1 << k) + ")\\,2)";
  // A faint noise floor, as a game's sound has: digital silence makes sound frames so small that
  // the muxer packs many into one packet, and a replay then holds back the pictures stored after
  // them and sends those in a burst, more than the feed block's three slots keep.
  const std::string sound = "aevalsrc=exprs=0.4*sin(2*PI*1000*t)*(" + windows_expr(starts, x, kCueBeepS, 0) +
                            ")+0.001*(2*random(0)-1):c=stereo:s=48000";
  return run_ffmpeg({"-f", "lavfi", "-i", video, "-f", "lavfi", "-i", sound, "-map", "0:v", "-map", "1:a", "-c:v",
                     "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", std::to_string(kRate), "-pix_fmt",
                     "yuv420p", "-c:a", "aac", "-ac", "2", "-b:a", "128k", "-t", seconds_text(seconds), "-pes_payload_size", "0",
                     "-f", "mpegts",
                     path},
                    120000) == 0;
}

FeedClock::FeedClock(const kvbridge::RxBlock* block)
    : block_(block), counter_(kvbridge::rx_load(block->frame_counter)) {}

double FeedClock::feed_s_at(std::int64_t now_ns) {
  std::lock_guard lock(mutex_);
  if (kvbridge::rx_read_picture(block_, false, pic_) == kvbridge::RxPictureRead::ok && pic_.counter > counter_ &&
      pic_.width == kW && pic_.height == kH) {
    if (const int n = picture_number(pic_.i420.data()); n >= 0 && (number_ >= 0 || n < kOpeningS * kRate)) {
      counter_ = pic_.counter;
      number_ = n;
      due_ns_ = pic_.time_ns;
    }
  }
  if (number_ < 0) return std::nan("");
  return static_cast<double>(number_) / kRate + static_cast<double>(now_ns - due_ns_) / 1e9;
}

double FeedClock::feed_s_now() { return feed_s_at(static_cast<std::int64_t>(os_gettime_ns())); }

CardPicture::CardPicture(std::shared_ptr<FeedClock> feed, std::vector<double> starts, std::int64_t frame_ns)
    : feed_(std::move(feed)), starts_(std::move(starts)), half_ns_(frame_ns / 2), drawn_(starts_.size()) {}

bool CardPicture::white_at(std::int64_t frame_ns) {
  const double at = feed_->feed_s_at(frame_ns + half_ns_);
  for (std::size_t k = 0; k < starts_.size(); ++k) {
    if (at >= starts_[k] - 1e-6 && at < starts_[k] + kCueFlashS - 1e-6) {
      std::lock_guard lock(mutex_);
      if (!drawn_[k]) drawn_[k] = Drawn{(at - starts_[k]) * 1e3 - static_cast<double>(half_ns_) / 1e6, frame_ns};
      return true;
    }
  }
  return false;
}

std::vector<double> CardPicture::late_ms(std::int64_t from_ns, std::int64_t until_ns) {
  std::lock_guard lock(mutex_);
  std::vector<double> out;
  for (const auto& d : drawn_)
    if (d && d->frame_ns >= from_ns && d->frame_ns <= until_ns) out.push_back(d->late_ms);
  return out;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  const std::size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
  const double upper = values[mid];
  if (values.size() % 2 == 1) return upper;
  return (*std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid)) + upper) / 2.0;
}

std::string ms_list_text(const std::vector<double>& values) {
  std::string out;
  char b[32];
  for (double v : values) {
    std::snprintf(b, sizeof b, " %.1f", v);
    out += b;
  }
  return out;
}

}  // namespace kvtest
