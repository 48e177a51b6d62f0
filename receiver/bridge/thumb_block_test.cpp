// The preview block's reader against blocks in each state a writer (or a foreign program) may
// leave: fresh, old, ahead, oversized, torn for good, of another magic, too short.
#include "receiver/bridge/thumb_block.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "receiver/bridge/rx_block.h"

namespace kvbridge {
namespace {

// 100 s, large enough that taking an age of 2.1 s from it cannot go below zero.
constexpr std::uint64_t kNow = 100'000'000'000ull;

// Neighbouring bytes differ by 7 modulo 256 (3, 10, 17 and so on), so a copy displaced by a byte
// or a pixel fails the comparison.
std::vector<std::uint8_t> pattern(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> p(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return p;
}

TEST(ThumbBlock, ReaderTakesOnlyWholeFreshPicturesOfTheLayout) {
  struct Case {
    const char* label;
    std::uint32_t width, height;
    std::int64_t age_ns;          // the picture time is kNow minus this
    // Zero already means no change, so 0xFFFFFFFF asks for a width of zero.
    std::uint32_t force_width;    // 0: as written; else the word a foreign writer left
    bool odd_sequence;            // the writer never finishes
    std::uint32_t magic;
    std::size_t size;
    bool read;
  };
  const Case cases[] = {
      {"fresh 480x270", 480, 270, 0, 0, false, kThumbMagic, kThumbBlockSize, true},
      {"fresh 320x180, 1.9 s old", 320, 180, 1'900'000'000, 0, false, kThumbMagic, kThumbBlockSize, true},
      {"2.1 s old", 320, 180, 2'100'000'000, 0, false, kThumbMagic, kThumbBlockSize, false},
      {"0.9 s ahead", 320, 180, -900'000'000, 0, false, kThumbMagic, kThumbBlockSize, true},
      {"1.1 s ahead", 320, 180, -1'100'000'000, 0, false, kThumbMagic, kThumbBlockSize, false},
      {"width 481", 320, 180, 0, 481, false, kThumbMagic, kThumbBlockSize, false},
      {"width 0", 320, 180, 0, 0xFFFFFFFFu, false, kThumbMagic, kThumbBlockSize, false},
      {"sequence odd for every read", 320, 180, 0, 0, true, kThumbMagic, kThumbBlockSize, false},
      {"another magic", 320, 180, 0, 0, false, 0x31424855u, kThumbBlockSize, false},
      {"a block one byte short", 320, 180, 0, 0, false, kThumbMagic, kThumbBlockSize - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto block = std::make_unique<ThumbBlock>();
    *block = {};
    const std::vector<std::uint8_t> pixels = pattern(c.width, c.height);
    // A negative age puts the stamp in the future: -900,000,000 gives 100.9 s against a now of 100
    // s.
    ASSERT_TRUE(thumb_write(*block, pixels.data(), c.width, c.height, static_cast<std::uint64_t>(kNow - c.age_ns)));
    // The damage is done after a good write, because thumb_write itself would refuse a width of
    // 481 or 0.
    if (c.force_width) block->width = c.force_width == 0xFFFFFFFFu ? 0 : c.force_width;
    // One write leaves the word at 2, so this makes it 3; the reader then sleeps 1 ms on each of
    // its 20 tries and gives up.
    if (c.odd_sequence) block->seq |= 1u;
    block->magic = c.magic;
    ThumbPicture out;
    ASSERT_EQ(thumb_read(block.get(), c.size, kNow, out), c.read);
    if (!c.read) continue;
    EXPECT_EQ(out.width, c.width);
    EXPECT_EQ(out.height, c.height);
    // Only the leading width x height x 4 bytes are compared: out.bgra is 518,400 bytes long
    // whatever the picture's size.
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), out.bgra.begin()));
  }
}

TEST(ThumbBlock, WriterRefusesSizesOutsideTheLayoutAndLeavesTheSequenceEven) {
  auto block = std::make_unique<ThumbBlock>();
  *block = {};
  const std::vector<std::uint8_t> pixels = pattern(481, 271);
  EXPECT_FALSE(thumb_write(*block, pixels.data(), 481, 2, kNow));
  EXPECT_FALSE(thumb_write(*block, pixels.data(), 2, 271, kNow));
  EXPECT_FALSE(thumb_write(*block, nullptr, 2, 2, kNow));
  // Refusals return before the sequence word is touched, so readers see no half-finished write.
  EXPECT_EQ(block->seq, 0u);
  EXPECT_TRUE(thumb_write(*block, pixels.data(), 2, 2, kNow));
  EXPECT_TRUE(thumb_write(*block, pixels.data(), 4, 2, kNow));
  // Each accepted write adds 2: 0, 2, 4.
  EXPECT_EQ(block->seq, 4u);
  EXPECT_EQ(block->magic, kThumbMagic);
  EXPECT_EQ(block->version, kThumbVersion);
}

}  // namespace
}  // namespace kvbridge
