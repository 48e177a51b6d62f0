#pragma once
// The preview block "Local\KorvanelObsThumb": a small picture of OBS's program, written by the OBS
// plug-in about once a second and read by the receiver for its preview. Both sides include this
// header, so the layout is fixed here and checked at compile time.
//
// The writer raises the sequence word by one before and after each picture; a reader copies between
// two reads of the word and starts again while it is odd or moved.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvbridge {

inline constexpr char kThumbBlockName[] = "Local\\KorvanelObsThumb";
inline constexpr std::uint32_t kThumbMagic = 0x31424854;  // "THB1" as little-endian bytes
inline constexpr std::uint32_t kThumbVersion = 1;
inline constexpr std::uint32_t kThumbMaxWidth = 480;
inline constexpr std::uint32_t kThumbMaxHeight = 270;
inline constexpr std::size_t kThumbHeaderSize = 64;
inline constexpr std::size_t kThumbPixelBytes = kThumbMaxWidth * kThumbMaxHeight * 4;  // 518,400
inline constexpr std::size_t kThumbBlockSize = kThumbHeaderSize + kThumbPixelBytes;    // 518,464

struct ThumbBlock {
  std::uint32_t magic;    // written with every picture
  std::uint32_t version;  // 1
  std::uint32_t seq;
  std::uint32_t width;    // even, 2..480
  std::uint32_t height;   // even, 2..270
  std::uint32_t reserved_20;
  std::uint64_t time_ns;  // when the picture was rendered (monotonic); 0 after unload
  std::uint8_t reserved_32[32];
  std::uint8_t pixels[kThumbPixelBytes];  // BGRA, rows packed, top row first
};

static_assert(sizeof(ThumbBlock) == kThumbBlockSize);
static_assert(offsetof(ThumbBlock, magic) == 0);
static_assert(offsetof(ThumbBlock, version) == 4);
static_assert(offsetof(ThumbBlock, seq) == 8);
static_assert(offsetof(ThumbBlock, width) == 12);
static_assert(offsetof(ThumbBlock, height) == 16);
static_assert(offsetof(ThumbBlock, reserved_20) == 20);
static_assert(offsetof(ThumbBlock, time_ns) == 24);
static_assert(offsetof(ThumbBlock, reserved_32) == 32);
static_assert(offsetof(ThumbBlock, pixels) == 64);

struct ThumbPicture {
  std::vector<std::uint8_t> bgra;  // 518,400 bytes, kept across reads; the first width x height x 4 are the picture
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Copies the picture of a mapped block of `size` bytes: the magic "THB1", at most 20 reads (an odd
// sequence word waits 1 ms and reads again), a size of 1..480 by 1..270 and a picture time at most
// 2 s old and at most 1 s ahead of `now_ns`. False when any of it fails.
bool thumb_read(const void* block, std::size_t size, std::uint64_t now_ns, ThumbPicture& out);

// The writer's side (the plug-in, and test fixtures standing in for it): one picture of
// width x height BGRA pixels (sizes outside the layout are refused), stamped `time_ns`. Rows lie
// `row_pitch` bytes apart in `bgra` (0: packed, width x 4).
bool thumb_write(ThumbBlock& block, const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                 std::uint64_t time_ns, std::size_t row_pitch = 0);

}  // namespace kvbridge
