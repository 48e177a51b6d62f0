// The program scan over real OBS scenes.
#include "plugin/core/program_scan.h"

#include <gtest/gtest.h>

#include "plugin/core/fnv.h"
#include "plugin/core/obs_compat.h"
#include "receiver/bridge/obs_state_block.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"

namespace {

using kvplugin::ProgramRecord;
using kvplugin::SourceList;

// Scenes and sources made for one test, released at its end.
class ProgramScan : public kvtest::ObsHostTest {
 protected:
  // The vectors hold the creation references. Scene items keep references of their own, so a
  // nested scene may be released here before the scene that uses it. A SourceList local to a test
  // body has already dropped its references by this point.
  void TearDown() override {
    for (obs_scene_t* s : scenes_) obs_scene_release(s);
    for (obs_source_t* s : sources_) obs_source_release(s);
  }
  obs_scene_t* scene(const std::string& name) {
    scenes_.push_back(obs_scene_create_private(name.c_str()));  // private scenes register no hotkeys
    return scenes_.back();
  }
  obs_source_t* source(const char* kind, const std::string& name) {
    sources_.push_back(kvtest::make_source(kind, name));
    return sources_.back();
  }
  // obs_scene_get_source adds no reference, so nothing is released here. With the default card,
  // both name and id are empty.
  ProgramRecord scan(obs_scene_t* program, SourceList* list = nullptr, const kvplugin::CardSelection& card = {}) {
    ProgramRecord r;
    kvplugin::live_state_compose(program ? obs_scene_get_source(program) : nullptr, card, &r, list);
    return r;
  }
  std::vector<obs_scene_t*> scenes_;
  std::vector<obs_source_t*> sources_;
};

TEST_F(ProgramScan, NoProgramSceneGivesHashZero) {
  ProgramRecord r = scan(nullptr);
  EXPECT_EQ(r.hash, 0u);
  // Having no program scene is not an incomplete walk, so the incomplete flag stays clear and just
  // the constant flag is set.
  EXPECT_EQ(r.flags, kvbridge::kProgramAlways);
  EXPECT_EQ(r.one, 1u);
}

TEST_F(ProgramScan, FindsGamingPcAndDongleThroughNestedScenesAndGroups) {
  obs_scene_t* program = scene("kv-program");
  obs_scene_t* inner = scene("kv-inner");
  obs_scene_add(inner, source("korvanel_dorezo", "kv-gpc"));
  // A nested scene is an ordinary item whose source is the inner scene's source; the walk has to
  // go through it to reach kv-gpc.
  obs_sceneitem_t* inner_item = obs_scene_add(program, obs_scene_get_source(inner));
  obs_sceneitem_t* group = obs_scene_add_group(program, "kv-group");
  // A group keeps its items in a scene of its own, so the dongle is added there and not to the
  // program.
  obs_sceneitem_t* dongle = obs_scene_add(obs_sceneitem_group_get_scene(group), source("korvanel_dongle", "kv-dongle"));
  ASSERT_NE(dongle, nullptr);

  ProgramRecord r = scan(program);
  EXPECT_EQ(r.has_gaming_pc, 1u);
  EXPECT_EQ(r.gaming_pc_visible, 1u);
  EXPECT_EQ(r.has_dongle, 1u);
  EXPECT_EQ(r.dongle_visible, 1u);
  EXPECT_EQ(r.flags, kvbridge::kProgramAlways);

  // Hidden parents hide what they hold, but it is still in the tree.
  obs_sceneitem_set_visible(inner_item, false);
  obs_sceneitem_set_visible(group, false);
  ProgramRecord hidden = scan(program);
  EXPECT_EQ(hidden.has_gaming_pc, 1u);
  EXPECT_EQ(hidden.gaming_pc_visible, 0u);
  EXPECT_EQ(hidden.has_dongle, 1u);
  EXPECT_EQ(hidden.dongle_visible, 0u);
  // By the bit values of program_hash, the record goes from 1+2+8+16 = 27 to 8+16 = 24, so the
  // hash must move although the same sources are in the tree.
  EXPECT_NE(hidden.hash, r.hash);
}

TEST_F(ProgramScan, HashesChangeExactlyWhenVisibilityOrIdentityChanges) {
  obs_scene_t* program = scene("kv-program");
  obs_sceneitem_t* a = obs_scene_add(program, source(kvtest::kTestVideoKind, "kv-a"));
  obs_scene_add(program, source(kvtest::kTestVideoKind, "kv-b"));
  // The same source twice: hiding one item leaves the source visible through the other.
  obs_source_t* shared = source(kvtest::kTestAudioKind, "kv-shared");
  obs_sceneitem_t* shared1 = obs_scene_add(program, shared);
  obs_scene_add(program, shared);

  SourceList l1, l2;
  ProgramRecord r1 = scan(program, &l1);
  ProgramRecord again = scan(program, &l2);
  EXPECT_EQ(r1.hash, again.hash);
  EXPECT_EQ(l1.hash, l2.hash);
  // Four items but three entries: the two items of kv-shared are merged into one.
  EXPECT_EQ(l1.entries.size(), 3u);

  // An item inside a hidden group stays hidden whatever its own flag says.
  obs_sceneitem_t* group = obs_scene_add_group(program, "kv-hidden-group");
  obs_sceneitem_set_visible(group, false);
  obs_sceneitem_t* inside = obs_scene_add(obs_sceneitem_group_get_scene(group), source(kvtest::kTestVideoKind, "kv-c"));
  SourceList l2b;
  // The baseline is taken after the hidden group was added, so the toggle of the inner item is the
  // one difference between this scan and r3.
  ProgramRecord r2 = scan(program, &l2b);
  obs_sceneitem_set_visible(inside, !obs_sceneitem_visible(inside));
  SourceList l3;
  ProgramRecord r3 = scan(program, &l3);
  EXPECT_EQ(r3.hash, r2.hash) << "nothing visible changed";
  EXPECT_NE(l3.hash, l2b.hash) << "an item's own visibility is part of the sources hash";
  obs_sceneitem_set_visible(shared1, false);

  obs_sceneitem_set_visible(a, false);
  SourceList l4;
  ProgramRecord r4 = scan(program, &l4);
  EXPECT_NE(r4.hash, r3.hash);
  EXPECT_NE(l4.hash, l3.hash);
  // Showing kv-a again gives a fresh baseline, so the mute below is the one change between l4b and
  // l5.
  obs_sceneitem_set_visible(a, true);
  SourceList l4b;
  ProgramRecord r4b = scan(program, &l4b);
  EXPECT_NE(r4b.hash, r4.hash);

  obs_source_set_muted(shared, true);
  SourceList l5;
  ProgramRecord r5 = scan(program, &l5);
  // Muting changes nothing that program_hash takes in, so the program hash must hold still while
  // the sources hash moves.
  EXPECT_EQ(r5.hash, r4b.hash);
  EXPECT_NE(l5.hash, l4b.hash) << "sound settings are part of the sources hash";
}

TEST_F(ProgramScan, CardSelectionIsFoundByUuidThenByName) {
  obs_scene_t* program = scene("kv-program");
  obs_source_t* card = source(kvtest::kTestVideoKind, "kv-card");
  obs_sceneitem_t* item = obs_scene_add(program, card);
  // With an empty id the name decides. The last member is showing_picture, which is what puts
  // kProgramCardPicture in the flags below.
  kvplugin::CardSelection by_name{"kv-card", "", true};
  ProgramRecord r = scan(program, nullptr, by_name);
  EXPECT_EQ(r.card_visible, 1u);
  EXPECT_EQ(r.flags, kvbridge::kProgramAlways | kvbridge::kProgramCardPicture);
  // The name is wrong on purpose: a match on the UUID alone must be enough.
  kvplugin::CardSelection by_id{"not-this-name", kvcompat::source_uuid(card), false};
  EXPECT_EQ(scan(program, nullptr, by_id).card_visible, 1u);
  // The reverse case: the name fits but the id belongs to no source here, and the scan must not
  // fall back to the name.
  kvplugin::CardSelection wrong_id{"kv-card", "00000000-0000-4000-8000-000000000000", false};
  EXPECT_EQ(scan(program, nullptr, wrong_id).card_visible, 0u) << "an id, when set, decides";
  obs_sceneitem_set_visible(item, false);
  EXPECT_EQ(scan(program, nullptr, by_name).card_visible, 0u);
}

TEST_F(ProgramScan, ASceneUsedHiddenThenVisibleIsWalkedAgain) {
  obs_scene_t* program = scene("kv-program");
  obs_scene_t* inner = scene("kv-inner");
  obs_scene_add(inner, source("korvanel_dorezo", "kv-gpc"));
  // The hidden use is added first, so the walk meets the inner scene as hidden before it meets it
  // as visible. If it skipped a scene merely because it had been recorded, gaming_pc_visible would
  // stay 0.
  obs_sceneitem_t* first = obs_scene_add(program, obs_scene_get_source(inner));
  obs_scene_add(program, obs_scene_get_source(inner));
  obs_sceneitem_set_visible(first, false);
  ProgramRecord r = scan(program);
  EXPECT_EQ(r.gaming_pc_visible, 1u);
  EXPECT_EQ(r.flags & kvbridge::kProgramIncomplete, 0u);
}

TEST_F(ProgramScan, MoreThanSixteenLevelsMarkTheScanIncomplete) {
  auto chain = [&](int depth) {
    // depth scenes in a line, the program first.
    std::vector<obs_scene_t*> line;
    for (int i = 0; i < depth; ++i) line.push_back(scene("kv-level-" + std::to_string(depth) + "-" + std::to_string(i)));
    // Each scene holds the next one, so a depth of 16 makes 15 links, with the program as level 1.
    for (int i = 0; i + 1 < depth; ++i) obs_scene_add(line[i], obs_scene_get_source(line[i + 1]));
    return line.front();
  };
  EXPECT_EQ(scan(chain(16)).flags & kvbridge::kProgramIncomplete, 0u);
  // Level 17 is one past kScanMaxDepth, which makes this the smallest chain that must raise the
  // flag.
  ProgramRecord deep = scan(chain(17));
  EXPECT_EQ(deep.flags & kvbridge::kProgramIncomplete, kvbridge::kProgramIncomplete);
  EXPECT_NE(deep.hash, 0u) << "an incomplete scan still has a program hash";
}

TEST_F(ProgramScan, ItemLimit) {
  // 16 nested scene items holding 255 items each: 4096 items in all (OBS frees one huge scene slowly).
  obs_scene_t* program = scene("kv-program");
  obs_source_t* s = source(kvtest::kTestVideoKind, "kv-many");
  for (int i = 0; i < 16; ++i) {
    obs_scene_t* part = scene("kv-part-" + std::to_string(i));
    // One source is used for all the items, which shows that the limit counts items and not
    // distinct sources.
    for (int k = 0; k < 255; ++k) obs_scene_add(part, s);
    obs_scene_add(program, obs_scene_get_source(part));
  }
  EXPECT_EQ(scan(program).flags & kvbridge::kProgramIncomplete, 0u);
  // Item 4097, one past kScanMaxItems.
  obs_scene_add(program, s);
  EXPECT_EQ(scan(program).flags & kvbridge::kProgramIncomplete, kvbridge::kProgramIncomplete);
}

TEST_F(ProgramScan, SourceListHoldsSixtyFourSources) {
  obs_scene_t* program = scene("kv-program");
  // 70 distinct sources against room for 64, so six find no place and mark the list, not the
  // record, as incomplete.
  for (int i = 0; i < 70; ++i) obs_scene_add(program, source(kvtest::kTestAudioKind, "kv-audio-" + std::to_string(i)));
  SourceList list;
  ProgramRecord r = scan(program, &list);
  EXPECT_EQ(list.entries.size(), 64u);
  EXPECT_TRUE(list.incomplete);
  EXPECT_EQ(r.flags & kvbridge::kProgramIncomplete, 0u) << "the walk itself was complete";
  // The destructor calls release again at the end of the test, so it has to cope with a list that
  // is already empty.
  list.release();
  EXPECT_TRUE(list.entries.empty());
}

TEST_F(ProgramScan, OutputChannelSourcesAreListedAsGlobal) {
  obs_scene_t* program = scene("kv-program");
  obs_source_t* desk = source(kvtest::kTestAudioKind, "kv-desktop");
  obs_scene_add(program, desk);
  obs_source_t* mic = source(kvtest::kTestAudioKind, "kv-mic");
  SourceList before;
  scan(program, &before);
  obs_set_output_source(3, mic);
  // kv-desktop is now both in the scene and on a channel; its marks must merge into one entry,
  // which leaves two entries in all.
  obs_set_output_source(4, desk);
  SourceList list;
  scan(program, &list);
  // The channels belong to the whole OBS process, and a failing ASSERT_EQ leaves the test at once.
  // Clearing them before the first check keeps these sources out of later tests.
  obs_set_output_source(3, nullptr);
  obs_set_output_source(4, nullptr);
  ASSERT_EQ(list.entries.size(), 2u);
  EXPECT_NE(list.hash, before.hash);
  for (auto& e : list.entries) {
    EXPECT_TRUE(e.global);
    // kv-mic is on a channel but in no scene, so in_scene is false for it and true for kv-desktop.
    EXPECT_EQ(e.in_scene, e.source == desk);
  }
}

TEST(ProgramHash, IsNeverZero) {
  // These inputs make the hash come out as 0 before the last step.
  EXPECT_EQ(kvplugin::program_hash("kv-zero-0", 0, 0x7b8c141c), 1u);
  // Changing one bit moves the hash away from 0, so the replacement value 1 must not show up here.
  EXPECT_NE(kvplugin::program_hash("kv-zero-0", 1, 0x7b8c141c), 1u);
}

TEST(Fnv, KnownValues) {
  // Hashing no bytes returns the starting value unchanged, so an empty string leaves a running
  // hash as it was.
  EXPECT_EQ(kvplugin::fnv1a(kvplugin::kFnvBasis, ""), 0x811C9DC5u);
  EXPECT_EQ(kvplugin::fnv1a(kvplugin::kFnvBasis, "a"), 0xE40C292Cu);
  EXPECT_EQ(kvplugin::fnv1a(kvplugin::kFnvBasis, "foobar"), 0xBF9CF968u);
}

}  // namespace
