/*
 * Passes one small BGRA picture between two sides of a shared block without a lock. The write
 * function makes the sequence word odd before it touches pixels or header words and even again
 * afterwards; the read function accepts a copy only when the word was even before it and the same
 * after it. A reader therefore never delays the writer: it drops what it copied and tries again, a
 * bounded number of times.
 */
#include "receiver/bridge/thumb_block.h"

#include <cstring>

#include "platform/clock.h"
#include "receiver/bridge/rx_block.h"

namespace kvbridge {

namespace {

constexpr int kReads = 20;
constexpr std::uint64_t kMaxAgeNs = 2'000'000'000ull;
constexpr std::uint64_t kMaxAheadNs = 1'000'000'000ull;

}  // namespace

bool thumb_read(const void* data, std::size_t size, std::uint64_t now_ns, ThumbPicture& out) {
  if (!data || size < kThumbBlockSize) return false;
  const ThumbBlock& b = *static_cast<const ThumbBlock*>(data);
  for (int i = 0; i < kReads; ++i) {
    const std::uint32_t before = rx_load(b.seq);
    if (before & 1u) {
      kvos::sleep_ms(1);
      continue;
    }
    rx_fence();
    if (rx_load(b.magic) != kThumbMagic) return false;
    const std::uint32_t w = rx_load(b.width), h = rx_load(b.height);
    const std::uint64_t stamp = rx_load(b.time_ns);
    if (w < 1 || w > kThumbMaxWidth || h < 1 || h > kThumbMaxHeight) return false;
    // Each test compares before it subtracts, since the unsigned difference would wrap: a stamp 1
    // ns ahead would otherwise look centuries old.
    if (stamp == 0 || (stamp < now_ns && now_ns - stamp > kMaxAgeNs) || (stamp > now_ns && stamp - now_ns > kMaxAheadNs))
      return false;
    // One buffer of the largest picture, kept across reads.
    if (out.bgra.size() != kThumbPixelBytes) out.bgra.assign(kThumbPixelBytes, 0);
    std::memcpy(out.bgra.data(), b.pixels, static_cast<std::size_t>(w) * h * 4);
    rx_fence();
    // The pixels in out may already be overwritten here while width and height still describe the
    // previous picture, so out is usable only after true.
    if (rx_load(b.seq) != before) continue;
    out.width = w;
    out.height = h;
    return true;
  }
  return false;
}

bool thumb_write(ThumbBlock& b, const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                 std::uint64_t time_ns, std::size_t row_pitch) {
  if (!bgra || width < 1 || width > kThumbMaxWidth || height < 1 || height > kThumbMaxHeight) return false;
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  if (row_pitch == 0) row_pitch = row;
  if (row_pitch < row) return false;
  const std::uint32_t seq = rx_load(b.seq);
  rx_store(b.seq, seq + 1);
  rx_fence();
  for (std::uint32_t y = 0; y < height; ++y) std::memcpy(b.pixels + y * row, bgra + y * row_pitch, row);
  rx_store(b.width, width);
  rx_store(b.height, height);
  rx_store(b.time_ns, time_ns);
  rx_store(b.version, kThumbVersion);
  rx_store(b.magic, kThumbMagic);
  rx_fence();
  rx_store(b.seq, seq + 2);
  return true;
}

}  // namespace kvbridge
