/*
 * Checks which slot a push chooses and when a key stops being recent, reading the slots directly
 * with times passed in as plain numbers.
 */
#include "receiver/link/value_ring.h"

#include <gtest/gtest.h>

namespace kvlink {
namespace {

TEST(ValueRing, FirstPushTakesSlotZero) {
  ValueRing r;
  r.push(77, 10);
  EXPECT_EQ(r.slots[0].key, 77);
  EXPECT_DOUBLE_EQ(r.slots[0].until, 610);
  EXPECT_TRUE(r.recent(77, 609.9));
  EXPECT_FALSE(r.recent(77, 610));
  EXPECT_FALSE(r.recent(78, 11));
}

TEST(ValueRing, SameKeyRenewsItsSlot) {
  ValueRing r;
  r.push(5, 1);
  r.push(6, 2);
  r.push(5, 3);
  EXPECT_EQ(r.slots[0].key, 5);
  EXPECT_DOUBLE_EQ(r.slots[0].until, 603);
  EXPECT_EQ(r.slots[1].key, 6);
  int fives = 0;
  for (const auto& s : r.slots) fives += s.key == 5;
  EXPECT_EQ(fives, 1);
}

TEST(ValueRing, SeventeenthKeyTakesTheEarliestSlot) {
  ValueRing r;
  // Unused slots end at 0, so the pushes fill them in index order. Slot i then ends at 650 - i:
  // slot 15 at 635, slot 14 at 636.
  for (int i = 0; i < 16; ++i) r.push(100 + i, 50 - i);  // slot 15 ends earliest
  r.push(999, 60);
  EXPECT_EQ(r.slots[15].key, 999);
  EXPECT_EQ(r.slots[14].key, 114);
  ValueRing same;
  for (int i = 0; i < 16; ++i) same.push(100 + i, 5);  // equal ends: the first wins
  same.push(999, 6);
  EXPECT_EQ(same.slots[0].key, 999);
}

}  // namespace
}  // namespace kvlink
