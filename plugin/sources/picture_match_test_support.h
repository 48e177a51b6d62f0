#pragma once
// Telling which sent picture OBS showed: 4x4 luma means of the 640x360 canvas compared with those of
// every picture the ffmpeg command line decodes from the same feed.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "testing/live_receiver.h"
#include "testing/temp_dir.h"

namespace kvtest::picture_match {

constexpr int kW = 640, kH = 360, kRate = 30;  // the host's canvas, so the source fills it 1:1
constexpr int kCell = 4;                        // pictures are told apart by their 4x4 luma means
constexpr int kCw = kW / kCell, kCh = kH / kCell;
constexpr std::size_t kCells = static_cast<std::size_t>(kCw) * kCh;
// 4x4 means of a luma plane.
inline std::vector<std::uint8_t> cell_means(const std::uint8_t* y, std::size_t stride) {
  std::vector<std::uint8_t> out(kCells);
  for (int cy = 0; cy < kCh; ++cy)
    for (int cx = 0; cx < kCw; ++cx) {
      unsigned sum = 0;
      for (int r = 0; r < kCell; ++r)
        for (int c = 0; c < kCell; ++c) sum += y[(cy * kCell + r) * stride + cx * kCell + c];
      out[static_cast<std::size_t>(cy) * kCw + cx] = static_cast<std::uint8_t>((sum + 8) / 16);
    }
  return out;
}

// Tells which sent picture a shown one is, by its 4x4 luma means against those of every picture the
// command line decodes. Pictures come in order, so the search starts just behind the last match and
// looks at every sent picture only when that finds nothing.
class Matcher {
 public:
  explicit Matcher(const std::vector<std::uint8_t>& ref) : ref_(ref), count_(ref.size() / kCells) {}
  std::optional<std::size_t> find(const std::vector<std::uint8_t>& cells) {
    if (*std::max_element(cells.begin(), cells.end()) < 24) return std::nullopt;  // the empty canvas
    best_ = kSame;
    best_i_ = count_;
    search(cells, hint_ > 2 ? hint_ - 2 : 0, std::min(count_, hint_ + 60));
    if (best_i_ == count_) search(cells, 0, count_);
    if (best_i_ == count_) return std::nullopt;
    hint_ = best_i_;
    return best_i_;
  }

 private:
  static constexpr double kSame = 3.0;  // mean luma difference of a coded copy of the same picture
  void search(const std::vector<std::uint8_t>& cells, std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const std::uint8_t* r = &ref_[i * kCells];
      const auto stop = static_cast<std::uint64_t>(best_ * kCells);
      std::uint64_t sum = 0;
      for (std::size_t c = 0; c < kCells && sum <= stop; ++c)
        sum += static_cast<std::uint64_t>(std::abs(int(cells[c]) - int(r[c])));
      const double e = static_cast<double>(sum) / kCells;
      if (e < best_) {
        best_ = e;
        best_i_ = i;
      }
    }
  }
  const std::vector<std::uint8_t>& ref_;
  std::size_t count_, hint_ = 0, best_i_ = 0;
  double best_ = kSame;
};

inline std::vector<std::uint8_t> bytes_of(const std::string& path) {
  const std::string s = kvtest::read_file(path);
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

// The 4x4 luma means of every picture of a feed file as the command line decodes it (written to
// `scratch`); empty when ffmpeg fails.
inline std::vector<std::uint8_t> reference_cells(const std::string& feed, const std::string& scratch) {
  if (kvtest::run_ffmpeg({"-i", feed, "-map", "0:v", "-vf",
                          "extractplanes=y,scale=" + std::to_string(kCw) + ":" + std::to_string(kCh) + ":flags=area",
                          "-f", "rawvideo", scratch}) != 0)
    return {};
  return bytes_of(scratch);
}

}  // namespace kvtest::picture_match
