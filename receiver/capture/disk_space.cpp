/*
 * Finds free space by asking the platform about a path, then about the folders above it until a
 * volume answers, and turns byte counts and sound levels into display text. The texts count
 * decimal gigabytes while the limits are binary, so the 2 GiB start minimum reads as 2.2 GB in the
 * refusal.
 */
#include "receiver/capture/disk_space.h"

#include <cmath>

#include "platform/disk_space.h"

namespace kvcapture {

namespace {

// The folder above `path`, or the path itself when it has none.
std::string parent_of(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // "/a/b/" gives "/a", "/" gives itself and "name" gives an empty string; the last two end the
  // climb in disk_free_bytes.
  const std::size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

}  // namespace

std::uint64_t disk_free_bytes(const std::string& path) {
  std::string p = path;
  while (!p.empty()) {
    std::uint64_t free = 0;
    if (kvos::volume_free_bytes(p, &free)) return free;
    std::string up = parent_of(p);
    if (up == p) break;
    p = std::move(up);
  }
  return k_free_unknown;
}

std::string gb_text(std::uint64_t bytes, bool up) {
  std::uint64_t tenths = bytes / 100'000'000ull;
  if (up && bytes % 100'000'000ull != 0) ++tenths;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " GB";
}

std::string low_disk_text(std::uint64_t free_bytes) {
  if (free_bytes >= k_low_disk_warning) return std::string();
  return "Low disk space: about " + gb_text(free_bytes, false) + " free on the recording drive";
}

std::string low_disk_refusal() {
  return "Not enough free disk space to record (under " + gb_text(k_record_start_min, true) +
         " free on the recording drive)";
}

std::string level_meter_text(float level_db) {
  int filled = 0;
  if (level_db >= 0.0f) {
    filled = 6;
  } else if (level_db > -60.0f) {
    // Rounds to the nearest 10 dB cell: -35 gives 2.5 + 0.5, so 3 cells, and -36 gives 2.9,
    // floored to 2.
    filled = static_cast<int>(std::floor((static_cast<double>(level_db) + 60.0) / 10.0 + 0.5));
  }
  std::string out;
  for (int i = 0; i < 6; ++i) out += i < filled ? "\xE2\x96\xAE" : "\xE2\x96\xAF";
  return out;
}

}  // namespace kvcapture
