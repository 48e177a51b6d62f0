// The first-run setup and the Gaming PC add, in a real libobs with a fake frontend.
#include "plugin/core/auto_setup.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/obs/fake_frontend.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"
#include "testing/temp_dir.h"

namespace {

using kvplugin::AddResult;

// Each test gets a path in its own temporary folder, a fake frontend and two lists of references
// that TearDown gives back. scenes_ holds what the test made itself; kept_ holds one more
// reference to each scene created while the signal is connected, whoever made it. The setup's own
// scenes are therefore visible to a test.
class AutoSetup : public kvtest::ObsHostTest {
 protected:
  void SetUp() override {
    ObsHostTest::SetUp();
    // A skip in the base SetUp ends only that function, so it is asked for here before libobs is
    // used.
    if (IsSkipped()) return;
    path_ = dir_.file("config/auto.json");
    // OBS's window keeps every scene made; the test plays that part.
    signal_handler_connect(obs_get_signal_handler(), "source_create", keep_scene, &kept_);
  }
  static void keep_scene(void* param, calldata_t* data) {
    auto* source = static_cast<obs_source_t*>(calldata_ptr(data, "source"));
    // A source that is not a scene gives null here and is passed over. The added reference keeps a
    // scene alive after its maker releases it.
    if (obs_scene_from_source(source))
      static_cast<std::vector<obs_source_t*>*>(param)->push_back(obs_source_get_ref(source));
  }
  void TearDown() override {
    if (!host_) return;
    // Must name the same callback and param as the connect, since libobs finds the connection by
    // both.
    signal_handler_disconnect(obs_get_signal_handler(), "source_create", keep_scene, &kept_);
    frontend_.set_scene(nullptr);
    // Every source a test made, and everything the setup added, goes before the next test.
    std::vector<obs_source_t*> mine;
    // The enumeration only lends its pointers, so a reference is taken. Removal waits until the
    // enumeration is over, and returning true keeps it going.
    auto collect = [](void* p, obs_source_t* s) {
      const std::string name = obs_source_get_name(s);
      // rfind from position 0 is a prefix test. Whatever a test creates must start with one of
      // these two texts, or it stays for the next test.
      if (name.rfind("Korvanel", 0) == 0 || name.rfind("kv-auto", 0) == 0)
        static_cast<std::vector<obs_source_t*>*>(p)->push_back(obs_source_get_ref(s));
      return true;
    };
    // obs_enum_sources does not list scenes, so they need the second pass.
    obs_enum_sources(collect, &mine);
    obs_enum_scenes(collect, &mine);
    for (obs_source_t* s : mine) {
      // Removing only marks the source and tells its holders to let go; the release then returns
      // the reference taken in collect.
      obs_source_remove(s);
      obs_source_release(s);
    }
    for (obs_scene_t* s : scenes_) obs_scene_release(s);
    for (obs_source_t* s : kept_) obs_source_release(s);
  }
  // scenes_ owns the reference; the caller borrows the pointer until TearDown.
  obs_scene_t* scene(const std::string& name) {
    scenes_.push_back(obs_scene_create(name.c_str()));
    return scenes_.back();
  }
  // The scene item holds its own reference, so the source outlives the release here.
  void add(obs_scene_t* scene, const char* kind, const std::string& name) {
    obs_source_t* s = kvtest::make_source(kind, name);
    obs_scene_add(scene, s);
    obs_source_release(s);
  }
  bool first_run() { return kvplugin::auto_setup_add_source(frontend_, "Gaming PC", path_); }
  // The lookup returns a new reference, given back at once. Releasing null does nothing, and
  // afterwards only the pointer's value is compared.
  static bool exists(const char* name) {
    obs_source_t* s = obs_get_source_by_name(name);
    obs_source_release(s);
    return s != nullptr;
  }

  kvtest::TempDir dir_;
  std::string path_;
  kvtest::FakeFrontend frontend_;
  std::vector<obs_scene_t*> scenes_;
  std::vector<obs_source_t*> kept_;
};

// An empty current scene takes the source itself, so no "Korvanel" scene is made. The second call
// finds the mark and stops before saving, which leaves the save count at 1.
TEST_F(AutoSetup, TheFirstRunFillsAnEmptySceneOnce) {
  obs_scene_t* empty = scene("kv-auto-empty");
  frontend_.set_scene(obs_scene_get_source(empty));
  EXPECT_FALSE(kvplugin::auto_setup_done(path_));
  ASSERT_TRUE(first_run());
  EXPECT_NE(kvplugin::scene_find_dorezo(empty, kvplugin::kGamingPcSourceName, "korvanel_dorezo"), nullptr);
  EXPECT_TRUE(kvplugin::auto_setup_done(path_));
  EXPECT_EQ(frontend_.saves, 1);
  EXPECT_GE(host_->find_log("[korvanel] auto setup: added the Korvanel Play PC source to the empty scene (the program "
                            "scene was not changed)"),
            0);
  EXPECT_FALSE(first_run()) << "a second start adds nothing";
  EXPECT_FALSE(exists("Korvanel"));
  EXPECT_EQ(frontend_.saves, 1);
}

TEST_F(AutoSetup, ABusySceneLeadsToAKorvanelSceneBesideAGroupOfThatName) {
  obs_scene_t* busy = scene("kv-auto-busy");
  add(busy, kvtest::kTestVideoKind, "kv-auto-picture");
  // Groups share one set of names with scenes and sources, so this group pushes the new scene to
  // "Korvanel 2".
  ASSERT_NE(obs_scene_add_group(busy, "Korvanel"), nullptr);
  frontend_.set_scene(obs_scene_get_source(busy));
  ASSERT_TRUE(first_run());
  obs_source_t* made = obs_get_source_by_name("Korvanel 2");
  ASSERT_NE(made, nullptr);
  EXPECT_NE(kvplugin::scene_find_dorezo(obs_scene_from_source(made), kvplugin::kGamingPcSourceName, "korvanel_dorezo"),
            nullptr);
  obs_source_release(made);
  EXPECT_TRUE(kvplugin::scene_holds_kind(busy, kvtest::kTestVideoKind));
  EXPECT_FALSE(kvplugin::scene_holds_kind(busy, "korvanel_dorezo")) << "the program scene is not changed";
}

// The two refusals differ in the mark: recording leaves it unset so that a later start can try
// again, while an existing source sets it for good.
TEST_F(AutoSetup, NothingIsAddedForAnExistingSourceOrWhileLive) {
  obs_scene_t* empty = scene("kv-auto-empty");
  frontend_.set_scene(obs_scene_get_source(empty));
  frontend_.recording = true;
  EXPECT_FALSE(first_run());
  EXPECT_GE(host_->find_log("[korvanel] auto setup: OBS is live or recording, nothing was added"), 0);
  EXPECT_FALSE(kvplugin::auto_setup_done(path_));
  frontend_.recording = false;

  // This source sits in no scene, so the setup has to look through all sources and not only the
  // current scene.
  obs_source_t* own = kvtest::make_source("korvanel_dorezo", "kv-auto-own");
  EXPECT_FALSE(first_run());
  EXPECT_TRUE(kvplugin::auto_setup_done(path_)) << "the user has one already: done";
  EXPECT_FALSE(kvplugin::scene_holds_kind(empty, "korvanel_dorezo"));
  obs_source_release(own);
}

TEST_F(AutoSetup, NoTakenNameIsReused) {
  // "Korvanel" and "Korvanel 2" .. "Korvanel 19" are all other sources.
  std::vector<obs_source_t*> taken;
  taken.push_back(kvtest::make_source(kvtest::kTestVideoKind, "Korvanel"));
  for (int n = 2; n <= 19; ++n)
    taken.push_back(kvtest::make_source(kvtest::kTestVideoKind, "Korvanel " + std::to_string(n)));
  EXPECT_EQ(kvplugin::unique_source_name("Korvanel"), "");
  EXPECT_EQ(kvplugin::unique_source_name("kv-auto-free"), "kv-auto-free");
  obs_scene_t* busy = scene("kv-auto-busy");
  add(busy, kvtest::kTestVideoKind, "kv-auto-picture");
  frontend_.set_scene(obs_scene_get_source(busy));
  EXPECT_FALSE(first_run());
  EXPECT_FALSE(kvplugin::auto_setup_done(path_));
  // A scene made by the setup would have been caught by keep_scene, even under a name that was
  // taken.
  for (obs_source_t* s : kept_) EXPECT_STRNE(obs_source_get_name(s), "Korvanel 19") << "a scene under a taken name";
  EXPECT_EQ(kept_.size(), 1u) << "only the test's own scene";
  for (obs_source_t* s : taken) {
    EXPECT_EQ(obs_scene_from_source(s), nullptr) << obs_source_get_name(s);
    obs_source_release(s);
  }
}

// The source sits one level down, inside a group of scene a, and still counts as being there.
// Scene b lacks it, so b gets the same source under its old name, not a new "Korvanel Play PC". A
// lookup needs both name and id to match.
TEST_F(AutoSetup, AddingFindsTheGamingPcInsideGroupsAndReusesTheExistingSource) {
  obs_scene_t* a = scene("kv-auto-a");
  obs_scene_t* group = obs_sceneitem_group_get_scene(obs_scene_add_group(a, "kv-auto-group"));
  obs_source_t* pc = kvtest::make_source("korvanel_dorezo", "kv-auto-pc");
  obs_scene_add(group, pc);
  EXPECT_EQ(kvplugin::dorezo_add_to_scene(a), AddResult::already_there);
  obs_scene_t* b = scene("kv-auto-b");
  EXPECT_EQ(kvplugin::dorezo_add_to_scene(b), AddResult::added);
  EXPECT_NE(kvplugin::scene_find_dorezo(b, "kv-auto-pc", "korvanel_dorezo"), nullptr) << "the existing one is reused";
  EXPECT_EQ(kvplugin::scene_find_dorezo(b, "kv-auto-pc", "korvanel_dongle"), nullptr);
  EXPECT_EQ(kvplugin::dorezo_add_to_scene(nullptr), AddResult::failed);
  obs_source_release(pc);
}

}  // namespace
