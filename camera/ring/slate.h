#pragma once
// The camera slate: what the camera devices deliver on time when the ring has no picture. A dark
// picture with an icon of two screens and the headline "Korvanel: waiting for your game"; variant 1
// adds "Turn on Without OBS in the Korvanel dock" (a writer that is alive but publishes nothing).
// Drawn at any mode's size from four coverage masks laid out on a 1920x1080 design canvas; every
// rendered size is cached (four per variant) so a slate sample costs one copy.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace kvvc {

struct SlateMask {
  std::int32_t width;
  std::int32_t height;
  std::int32_t x;
  std::int32_t y;
  std::uint8_t red;
  std::uint8_t green;
  std::uint8_t blue;
  const std::uint8_t* rle;
  std::uint64_t rle_size;
};

// The four masks in drawing order: back screen, front monitor, headline, subline (variant 1 only).
extern const SlateMask slate_masks[4];

// Shared, immutable NV12 picture of width x height x 3 / 2 bytes.
using SlatePicture = std::shared_ptr<const std::vector<std::uint8_t>>;

// Fills `dest` (width x height x 3 / 2 bytes) with the slate of that size and variant (0 or 1).
// Never fails: a size outside 2..1920 x 2..1080, an odd size or any failure gives black.
void fill_slate_or_black(std::uint8_t* dest, std::int32_t width, std::int32_t height, int variant) noexcept;
// The cached slate picture of that size, rendered on first use; the fifth size of a variant drops
// the oldest rendered one. Throws std::bad_alloc when the picture cannot be allocated.
SlatePicture slate_cache_get(int variant, std::int32_t width, std::int32_t height);
// Draws the slate into `dest` (width x height x 3 / 2 bytes).
void render_slate(std::uint8_t* dest, std::int32_t width, std::int32_t height, int variant);
// Decoded coverage bytes of a mask, exactly width x height of them.
std::vector<std::uint8_t> unpack_mask(const SlateMask& m);
// Decodes a coverage stream into exactly `count` bytes.
std::vector<std::uint8_t> unpack_coverage(const std::uint8_t* rle, std::size_t size, std::size_t count);
// Codes coverage bytes the way unpack_coverage reads them (runs of 0x00 and 0xFF as pairs).
std::vector<std::uint8_t> pack_coverage(const std::vector<std::uint8_t>& coverage);
// Area-weighted box filter taps: for each target index, (source index, weight) pairs.
std::vector<std::vector<std::pair<std::int32_t, float>>> resample_taps(std::int32_t n, std::int32_t m);
// Resamples w x h coverage bytes to sw x sh floats from 0 to 1.
std::vector<float> resample_mask(const std::vector<std::uint8_t>& coverage, std::int32_t w, std::int32_t h,
                                 std::int32_t sw, std::int32_t sh);

// Where a mask lands at a size: top-left (even) and target size (even, at least 2).
struct SlatePlacement {
  std::int32_t x, y, width, height;
};
SlatePlacement place_mask(const SlateMask& m, std::int32_t width, std::int32_t height, int variant);
// The BT.709 limited-range target a colour blends towards, unrounded.
struct SlateTarget {
  double y, u, v;
};
SlateTarget slate_target(std::uint8_t red, std::uint8_t green, std::uint8_t blue);

// Number of sizes a variant's cache holds now, and whether it holds this size (for checks).
std::size_t slate_cache_size(int variant);
bool slate_cache_holds(int variant, std::int32_t width, std::int32_t height);

}  // namespace kvvc
