// My scenes in a real libobs: the counts, a swap with its backup and undo journal, undo in full,
// in part after a scene was renamed and again after renaming it back, and the refusals.
#include "plugin/core/my_scenes.h"

#include <obs.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "plugin/core/auto_setup.h"
#include "plugin/core/module_entry.h"
#include "plugin/core/setup_files.h"
#include "testing/obs/fake_frontend.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"
#include "testing/temp_dir.h"

namespace {

// The static flag makes later calls in the process return at once, so each fixture can call this
// freely.
void register_game_capture() {
  static bool done = false;
  if (done) return;
  done = true;
  static obs_source_info info = {};
  info.id = "game_capture";
  info.type = OBS_SOURCE_TYPE_INPUT;
  info.output_flags = OBS_SOURCE_VIDEO;
  info.get_name = [](void*) { return "game capture stand-in"; };
  // Libobs wants non-null data from a create. The address of the static struct serves, because
  // destroy frees nothing.
  info.create = [](obs_data_t*, obs_source_t*) -> void* { return &info; };
  info.destroy = [](void*) {};
  info.get_width = [](void*) -> uint32_t { return 16; };
  info.get_height = [](void*) -> uint32_t { return 16; };
  // A null display name means that libobs knows no kind with this id, so an already registered
  // kind is left in place.
  if (!obs_source_get_display_name("game_capture")) obs_register_source(&info);
}

// Lists a scene's items in libobs's order, bottom first: index 0 is drawn behind the rest. The
// pointers are borrowed, so take the list again after a swap or undo that may have removed items.
std::vector<obs_sceneitem_t*> items_of(obs_scene_t* scene) {
  std::vector<obs_sceneitem_t*> out;
  obs_scene_enum_items(
      scene,
      [](obs_scene_t*, obs_sceneitem_t* item, void* p) {
        static_cast<std::vector<obs_sceneitem_t*>*>(p)->push_back(item);
        // Returning true keeps the enumeration going; false would end the list after this item.
        return true;
      },
      &out);
  return out;
}

// The unversioned id lets the tests compare plain names even where libobs registers a kind with a
// version suffix.
const char* id_of(obs_sceneitem_t* item) { return obs_source_get_unversioned_id(obs_sceneitem_get_source(item)); }

// Each test gets two scenes that share one game capture. Main holds, bottom to top, webcam, game
// and overlay; BRB holds just the game, hidden. The frontend, profile folder and collection file
// are set up around them so that the swap has something to back up.
class MyScenes : public kvtest::ObsHostTest {
 protected:
  void SetUp() override {
    ObsHostTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked here
    // before libobs is used.
    if (IsSkipped()) return;
    register_game_capture();
    kvtest::register_card_kinds();
    ASSERT_TRUE(kvos::make_dirs(root_ + "/basic/profiles/Untitled"));
    ASSERT_TRUE(kvos::make_dirs(root_ + "/basic/scenes"));
    kvtest::write_file(root_ + "/basic/scenes/Untitled.json", "{\"name\":\"Untitled\",\"sources\":[]}");
    m_.frontend = &fe_;
    m_.options.config_dir = root_ + "/plugin_config/korvanel-receiver";
    fe_.profile_path = root_ + "/basic/profiles/Untitled";
    game_ = made_.make("game_capture", "Game Capture");
    a_ = made_.scene("Main");
    b_ = made_.scene("BRB");
    obs_sceneitem_t* cam = obs_scene_add(a_, made_.make("dshow_input", "Webcam"));
    (void)cam;
    obs_sceneitem_t* g = obs_scene_add(a_, game_);
    vec2 pos;
    vec2_set(&pos, 40.0f, 30.0f);
    obs_sceneitem_set_pos(g, &pos);
    // The fields are left, top, right, bottom, all different, so a copy that mixed up two sides
    // would show.
    obs_sceneitem_crop crop = {1, 2, 3, 4};
    obs_sceneitem_set_crop(g, &crop);
    obs_sceneitem_t* hidden = obs_scene_add(b_, game_);
    obs_sceneitem_set_visible(hidden, false);
    // Added last, so it lies above the game. A swap that put its new item at the top of the scene,
    // not right above the original, would then fail the order checks.
    obs_sceneitem_t* top = obs_scene_add(a_, made_.make(kvtest::kTestVideoKind, "Overlay"));
    (void)top;
    fe_.scene_list = {obs_scene_get_source(a_), obs_scene_get_source(b_)};
  }
  void TearDown() override {
    // GoogleTest runs TearDown after a skipped SetUp too, and then there is nothing to take down.
    if (!host_) return;
    fe_.scene_list.clear();
    made_.clear();
    // The swap makes this source itself, so made_ does not hold it. The lookup adds a reference,
    // which is released after the source is marked as removed.
    if (obs_source_t* s = obs_get_source_by_name(kvplugin::kGamingPcSourceName)) {
      obs_source_remove(s);
      obs_source_release(s);
    }
  }
  std::string journal() const { return m_.options.config_dir + "/myscenes-undo.json"; }
  std::string counts() { return kvplugin::myscenes_counts_text(kvplugin::myscenes_counts(m_)); }

  kvtest::TempDir dir_;
  // Built from dir_, so dir_ must stay declared before it: members are initialised in the order of
  // their declaration.
  std::string root_ = dir_.file("config/obs-studio");
  kvtest::FakeFrontend fe_;
  kvplugin::Module m_;
  kvtest::MadeSources made_;
  obs_source_t* game_ = nullptr;
  obs_scene_t *a_ = nullptr, *b_ = nullptr;
};

// The steps build on each other: swap, swap again, undo with a scene renamed, undo with its name
// back, undo with nothing left. Reordering them changes the expected texts.
TEST_F(MyScenes, SwapBacksUpReplacesAboveTheOriginalsAndUndoesAfterARenameInTwoSteps) {
  // Items are counted, not distinct sources: the one game capture sits in two scenes and gives
  // video=2. The webcam does not raise cam.
  EXPECT_EQ(counts(), "scenes=2 video=2 cam=0 mic=0 app=0 done=0");
  std::string text;
  EXPECT_TRUE(kvplugin::myscenes_swap(m_, &text));
  EXPECT_EQ(text, "Done: 2 sources now come from your gaming PC");
  // The originals stay in their scenes and are only hidden, so video is still 2 after the swap.
  EXPECT_EQ(counts(), "scenes=2 video=2 cam=0 mic=0 app=0 done=1");

  // Main: webcam, game (hidden now), Gaming PC right above it with its place and crop, overlay.
  std::vector<obs_sceneitem_t*> main = items_of(a_);
  ASSERT_EQ(main.size(), 4u);
  EXPECT_STREQ(id_of(main[0]), "dshow_input");
  EXPECT_STREQ(id_of(main[1]), "game_capture");
  EXPECT_FALSE(obs_sceneitem_visible(main[1]));
  EXPECT_STREQ(id_of(main[2]), "korvanel_dorezo");
  EXPECT_TRUE(obs_sceneitem_visible(main[2]));
  vec2 pos;
  obs_sceneitem_get_pos(main[2], &pos);
  EXPECT_EQ(pos.x, 40.0f);
  obs_sceneitem_crop crop;
  obs_sceneitem_get_crop(main[2], &crop);
  // The crop was set to {1, 2, 3, 4}, whose third field is right.
  EXPECT_EQ(crop.right, 3);
  EXPECT_STREQ(id_of(main[3]), kvtest::kTestVideoKind);
  std::vector<obs_sceneitem_t*> brb = items_of(b_);
  ASSERT_EQ(brb.size(), 2u);
  EXPECT_FALSE(obs_sceneitem_visible(brb[1])) << "a hidden original gives a hidden Gaming PC item";

  kvplugin::ObsData j(obs_data_create_from_json_file(journal().c_str()));
  ASSERT_TRUE(j);
  EXPECT_STREQ(obs_data_get_string(j.get(), "collection"), "Untitled");
  const std::string backup = obs_data_get_string(j.get(), "backup");
  // rfind with position 0 matches only at the start, so this is a prefix test that leaves the time
  // stamp open.
  EXPECT_EQ(backup.rfind("Untitled.json.kv-backup-", 0), 0u) << backup;
  EXPECT_EQ(kvtest::read_file(root_ + "/basic/scenes/" + backup), "{\"name\":\"Untitled\",\"sources\":[]}");

  // A repeated swap counts as success but adds nothing: Main still has 4 items further down.
  EXPECT_TRUE(kvplugin::myscenes_swap(m_, &text));
  EXPECT_EQ(text, "Your scenes already use Korvanel");

  // With Main renamed, the undo restores BRB (2 items back to 1), leaves Main at 4 and reports
  // failure. The journal has to survive this, since the next undo finishes Main from it.
  obs_source_set_name(obs_scene_get_source(a_), "Main renamed");
  EXPECT_FALSE(kvplugin::myscenes_undo(m_, &text));
  EXPECT_EQ(text, "Undone in part: 1 scene was renamed or removed. Rename it back and press Undo again, or use your backup " +
                      backup);
  EXPECT_EQ(items_of(b_).size(), 1u);
  EXPECT_EQ(items_of(a_).size(), 4u);
  obs_source_set_name(obs_scene_get_source(a_), "Main");
  EXPECT_TRUE(kvplugin::myscenes_undo(m_, &text));
  EXPECT_EQ(text, "Undone: your scenes are back as they were");
  // The undo removed an item, so the old pointers in main may be dead and the list is taken
  // afresh.
  main = items_of(a_);
  ASSERT_EQ(main.size(), 3u);
  EXPECT_TRUE(obs_sceneitem_visible(main[1]));
  // A completed undo moves the journal aside under the .done name, which is why the third undo
  // finds nothing.
  EXPECT_FALSE(kvtest::exists(journal()));
  EXPECT_TRUE(kvtest::exists(journal() + ".done"));
  EXPECT_FALSE(kvplugin::myscenes_undo(m_, &text));
  EXPECT_EQ(text, "Nothing to undo in this scene collection");
}

TEST_F(MyScenes, RefusalsChangeNothing) {
  std::string text;
  ASSERT_TRUE(kvos::make_dirs(m_.options.config_dir));
  // A journal that names another collection blocks both directions: the swap points to that
  // collection, and the undo finds nothing for this one.
  kvtest::write_file(journal(), "{\"collection\":\"Other\",\"backup\":\"x\",\"scenes\":[]}");
  EXPECT_FALSE(kvplugin::myscenes_swap(m_, &text));
  EXPECT_EQ(text, "Korvanel is already in your scene collection \"Other\". Undo it there first, then try again");
  EXPECT_FALSE(kvplugin::myscenes_undo(m_, &text));
  EXPECT_EQ(text, "Nothing to undo in this scene collection");
  // Without this the next swap would stop at the foreign journal again and never reach the backup.
  kvos::remove_file(journal());

  // A backup name that exists already, for every second the swap may run in.
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // Stamps have whole seconds in local time. Files for now to now + 4 make the backup name collide
  // as long as the swap runs within that span.
  for (int s = 0; s < 5; ++s) {
    const std::time_t t = now + s;
    std::tm local;
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    kvtest::write_file(root_ + "/basic/scenes/Untitled.json.kv-backup-" + stamp, "older");
  }
  EXPECT_FALSE(kvplugin::myscenes_swap(m_, &text));
  EXPECT_EQ(text, "Couldn't back up your scenes first, so nothing was changed");
  EXPECT_EQ(items_of(a_).size(), 3u);

  // The Gaming PC's name taken by a source of another kind: nothing can be added.
  obs_source_t* other = made_.make(kvtest::kTestVideoKind, kvplugin::kGamingPcSourceName);
  (void)other;
  // Clears the colliding backups, so that this refusal comes from adding the source and not from
  // the backup step.
  std::filesystem::remove_all(root_ + "/basic/scenes");
  ASSERT_TRUE(kvos::make_dirs(root_ + "/basic/scenes"));
  kvtest::write_file(root_ + "/basic/scenes/Untitled.json", "{\"name\":\"Untitled\",\"sources\":[]}");
  EXPECT_FALSE(kvplugin::myscenes_swap(m_, &text));
  EXPECT_EQ(text, "No Korvanel source could be added, so nothing was changed");
  EXPECT_EQ(items_of(a_).size(), 3u);
  // A swap that added nothing must leave no journal, or a later swap or undo would act on it.
  EXPECT_FALSE(kvtest::exists(journal()));
}

TEST_F(MyScenes, AtMost256ItemsOfAScene) {
  obs_scene_t* big = made_.scene("Big");
  for (int i = 0; i < 300; ++i) obs_scene_add(big, game_);
  // Replaces the two scenes from SetUp, hence scenes=1; of the 300 items, 44 go uncounted.
  fe_.scene_list = {obs_scene_get_source(big)};
  EXPECT_EQ(counts(), "scenes=1 video=256 cam=0 mic=0 app=0 done=0");
  fe_.scene_list.clear();
}

}  // namespace
