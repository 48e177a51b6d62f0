#pragma once
// What the two-process feed block test publishes: every picture and sound frame is derived from
// its counter, so the reader can tell a torn or stale copy from a good one byte by byte.
#include <cstdint>

namespace kvbridge::stress {

// Picture number n (the frame counter it is published under) varies its size too.
inline int width_of(std::int64_t n) { return 320 + 64 * static_cast<int>(n % 6); }
inline int height_of(std::int64_t n) { return 180 + 36 * static_cast<int>(n % 5); }
// Bytes 0..7 carry n itself; the rest follow one of eight patterns (n mod 8), so that the writer
// can publish with one copy and a picture torn between n and n + 3 still differs from either.
inline constexpr int kPatterns = 8;
inline std::uint8_t pattern_byte(int p, std::size_t k) {
  return static_cast<std::uint8_t>((static_cast<std::uint64_t>(p) * 131u + k * 7u + (k >> 9)) & 0xFF);
}
inline std::uint8_t byte_of(std::int64_t n, std::size_t k) {
  if (k < 8) return static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * k));
  return pattern_byte(static_cast<int>(n % kPatterns), k);
}
// Sound frame f of ring r (-1 game, 0.. tracks): exact in float.
inline float left_of(std::int64_t f, int r) { return static_cast<float>((f + 1000 * (r + 1)) % 8388608); }
inline float right_of(std::int64_t f, int r) { return -left_of(f, r) - 0.5f; }

}  // namespace kvbridge::stress
