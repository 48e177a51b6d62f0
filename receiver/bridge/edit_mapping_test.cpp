/*
 * Checks which result code open_edit_mapping gives for a missing block and for blocks of varied
 * magic, version, size and owner. Each table row creates a real named block, writes the first
 * eight header bytes by hand and opens it both read-only and writable. The block is then dropped
 * and must count as missing. Rows share one name, so each must clean up before the next.
 */
#include "receiver/bridge/edit_mapping.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "platform/file.h"
#include "testing/child.h"
#ifdef _WIN32
#include "testing/windows/wine.h"
#endif

namespace kvbridge {
namespace {

// The edit block has one fixed name, so every case runs in this one test, one after another.
TEST(EditMapping, OpensOnlyOurBlockOfTheRightMagicVersionAndSize) {
  if (kvos::shared_object_live(kEditBlockName)) GTEST_SKIP() << "a live edit block exists on this machine";
  // Clears whatever an earlier run left under the name, so the first open really meets a missing
  // block.
  kvos::remove_shared_object(kEditBlockName);
  kvos::SharedMapping view;
  EXPECT_EQ(open_edit_mapping(view, false), 1);  // missing
  EXPECT_FALSE(view);

  struct Case {
    const char* magic;
    std::uint32_t version;
    std::size_t size;
    int result;
  } cases[] = {
      {"EDIT", 4, kEditMinSize, 0},     {"EDIT", 4, kEditMinSize + 4096, 0}, {"EDIT", 3, kEditMinSize, 2},
      {"EDIT", 5, kEditMinSize, 2},     {"EDIT", 4, kEditMinSize - 1, 2},    {"EDIX", 4, kEditMinSize, 1},
      {"edit", 4, kEditMinSize, 1},     {"EDIT", 4, kEditMinSize - 4096, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.magic) + " v" + std::to_string(c.version) + " " + std::to_string(c.size));
#ifdef _WIN32
    // One byte short still rounds up to at least kEditMinSize and is skipped; 4096 short rounds to
    // a page less and is still tested.
    if (c.size < kEditMinSize && (c.size + 4095) / 4096 * 4096 >= kEditMinSize && kvtest::under_wine()) {
      std::printf("skipped the %zu-byte block: Wine 8 gives a section's size rounded up to whole pages, so a block "
                  "short by less than a page reads as whole (the block a page short is still checked)\n",
                  c.size);
      continue;
    }
#endif
    kvos::SharedMapping block =
        kvos::SharedMapping::create(kEditBlockName, c.size, kvos::SharedMapping::IfLive::refuse);
    ASSERT_TRUE(block);
    std::memcpy(block.data(), c.magic, 4);
    std::memcpy(static_cast<char*>(block.data()) + 4, &c.version, 4);
    for (bool write : {false, true}) {
      kvos::SharedMapping v;
      EXPECT_EQ(open_edit_mapping(v, write), c.result);
      ASSERT_TRUE(v);  // handed over whatever the result
      EXPECT_EQ(v.writable(), write);
    }
    block.reset();
    // A block whose creator went (OBS killed or closed) is missing, whatever it still holds.
    kvos::SharedMapping left;
    EXPECT_EQ(open_edit_mapping(left, false), 1);
    kvos::remove_shared_object(kEditBlockName);
  }

  // Only user id 0 runs this part, since the helper has to hand the block to user 65534.
  if (kvos::current_user_id() == 0) {
    kvos::SharedMapping block =
        kvos::SharedMapping::create(kEditBlockName, kEditMinSize, kvos::SharedMapping::IfLive::refuse);
    ASSERT_TRUE(block);
    // Magic and version 4 are both right here, so only the owner can cause the result 1 below.
    std::memcpy(block.data(), "EDIT\x04\0\0\0", 8);
    kvtest::Child give({kvtest::helper_program("kv_named_tool"), "give-away", kEditBlockName, "65534"});
    // Waiting for this line ensures the owner has changed before the open.
    ASSERT_EQ(give.read_line().value_or(""), "given");
    kvos::SharedMapping v;
    EXPECT_EQ(open_edit_mapping(v, false), 1);  // another user's block is never mapped
    EXPECT_FALSE(v);
    block.reset();
    kvos::remove_shared_object(kEditBlockName);
  }
}

}  // namespace
}  // namespace kvbridge
