// App sound sources put into a scene, in a real libobs: the default receiver's feed block (in a
// named-object session of this test's own) carries the app tracks; the scene, its groups and the
// sources made are checked in OBS itself.
#include "plugin/sources/app_sources.h"

#include <obs.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/core/auto_setup.h"
#include "plugin/sources/obs_sources.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/core/text.h"
#include "plugin/sources/test_sink.h"
#include "testing/obs/fake_frontend.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"
#include "testing/temp_dir.h"

namespace {

using kvsources::app_source_name;

TEST(AppSourceNames, RolesAndSourceNames) {
  for (const char* role : {"System", "Chat", "Music", "Alerts", "Aux"}) EXPECT_TRUE(kvsources::app_role_name(role));
  for (const char* other : {"music", "MUSIC", "Spotify", "", "Music ", "Auxiliary"})
    EXPECT_FALSE(kvsources::app_role_name(other)) << other;

  struct Case {
    const char* track;
    const char* name;
  } cases[] = {
      {"Music", "Korvanel: Music"},
      {"camera", "Korvanel: camera (app sound)"},
      {"MIC", "Korvanel: MIC (app sound)"},
      {"Mic check", "Korvanel: Mic check"},
      {"Discord", "Korvanel: Discord"},
  };
  for (const Case& c : cases) EXPECT_EQ(app_source_name(c.track), c.name) << c.track;

  // 79 bytes at most, and never half a character.
  const std::string long_track = "Musik " + std::string(40, 'x') + "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4"
                                                                   "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4";
  const std::string name = app_source_name(long_track);
  EXPECT_LE(name.size(), 79u);
  EXPECT_GE(name.size(), 78u);
  EXPECT_TRUE(kvcore::is_valid_utf8(name));
}

// The default receiver's feed block in a session of this test's own, with app track names.
class AppSourcesTest : public kvtest::ObsHostTest {
 protected:
  void SetUp() override {
    // Ours first: the host's stand-ins take the Gaming PC ids only when nothing registered them.
    std::string why_not;
    if (kvtest::ObsHost::get(&why_not)) kvsources::register_sources();
    ObsHostTest::SetUp();
    if (IsSkipped()) return;
    // At most 32 letters, digits and dashes, or the session would silently be the user's own.
    session_ = std::make_unique<kvtest::ScopedEnv>("KORVANEL_SESSION",
                                                   "t" + std::to_string(std::random_device{}()) + "-apps");
    blocks_ = std::make_unique<kvtest::TestFeedBlocks>(kvbridge::kDefaultReceiverName);
    ASSERT_TRUE(blocks_->ok);
    scene_ = obs_scene_create(("Scene " + std::to_string(++scene_number_)).c_str());
  }
  void TearDown() override {
    if (scene_) {
      // Every source a test made goes, so the next test starts from an OBS without them.
      std::vector<obs_source_t*> made;
      obs_scene_enum_items(
          scene_,
          [](obs_scene_t*, obs_sceneitem_t* item, void* p) {
            static_cast<std::vector<obs_source_t*>*>(p)->push_back(obs_source_get_ref(obs_sceneitem_get_source(item)));
            return true;
          },
          &made);
      for (obs_source_t* s : made) {
        obs_source_remove(s);
        obs_source_release(s);
      }
      obs_source_remove(obs_scene_get_source(scene_));
      obs_scene_release(scene_);
    }
    for (obs_source_t* s : loose_) {
      obs_source_remove(s);
      obs_source_release(s);
    }
    blocks_.reset();
    session_.reset();
  }

  void tracks(const std::vector<std::string>& names) { kvbridge::rx_write_tracks(blocks_->main.header, names); }

  // The names of the scene's top-level items, in order.
  std::vector<std::string> items() const {
    std::vector<std::string> names;
    obs_scene_enum_items(
        scene_,
        [](obs_scene_t*, obs_sceneitem_t* item, void* p) {
          static_cast<std::vector<std::string>*>(p)->push_back(obs_source_get_name(obs_sceneitem_get_source(item)));
          return true;
        },
        &names);
    return names;
  }
  // The Gaming PC source "Korvanel Play PC" with that sync offset, in the scene or in a group of it.
  obs_source_t* add_play_pc(std::int64_t offset_ns, bool in_group) {
    obs_data_t* settings = obs_data_create();
    obs_data_set_string(settings, "name", "kv-nobody-here");  // reads nothing
    obs_source_t* play = obs_source_create(kvsources::kGameSourceId, kvplugin::kGamingPcSourceName, settings, nullptr);
    obs_data_release(settings);
    obs_source_set_sync_offset(play, offset_ns);
    if (in_group) {
      obs_sceneitem_t* group = obs_scene_add_group(scene_, "Group");
      obs_sceneitem_t* item = obs_scene_add(scene_, play);
      obs_sceneitem_group_add_item(group, item);
    } else {
      obs_scene_add(scene_, play);
    }
    obs_source_release(play);
    return play;
  }
  static std::string app_setting(const char* source_name) {
    obs_source_t* s = obs_get_source_by_name(source_name);
    if (!s) return "<none>";
    obs_data_t* settings = obs_source_get_settings(s);
    std::string app = obs_data_get_string(settings, "app");
    obs_data_release(settings);
    obs_source_release(s);
    return app;
  }

  std::unique_ptr<kvtest::ScopedEnv> session_;
  std::unique_ptr<kvtest::TestFeedBlocks> blocks_;
  obs_scene_t* scene_ = nullptr;
  std::vector<obs_source_t*> loose_;  // sources outside the scene, removed at the end
  static inline int scene_number_ = 0;
};

TEST_F(AppSourcesTest, RoleTracksFirstThenEveryTrackEachOnce) {
  tracks({"Music", "Spotify", "camera", "", "Chat", "Music"});
  EXPECT_EQ(kvsources::app_sources_add(scene_, true), 2);
  EXPECT_EQ(items(), (std::vector<std::string>{"Korvanel: Music", "Korvanel: Chat"}));

  // Without roles only every other track comes too; the empty one and the second "Music" do not.
  EXPECT_EQ(kvsources::app_sources_add(scene_, false), 2);
  EXPECT_EQ(items(), (std::vector<std::string>{"Korvanel: Music", "Korvanel: Chat", "Korvanel: Spotify",
                                               "Korvanel: camera (app sound)"}));
  EXPECT_EQ(kvsources::app_sources_add(scene_, false), 0);

  obs_source_t* s = obs_get_source_by_name("Korvanel: camera (app sound)");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(obs_source_get_unversioned_id(s), kvsources::kAppSourceId);
  obs_data_t* settings = obs_source_get_settings(s);
  EXPECT_STREQ(obs_data_get_string(settings, "app"), "camera");
  EXPECT_STREQ(obs_data_get_string(settings, "name"), kvbridge::kDefaultReceiverName);
  obs_data_release(settings);
  obs_source_release(s);
}

TEST_F(AppSourcesTest, ExistingSourcesOfThatNameAreReusedOrLeftAlone) {
  tracks({"Music", "Alerts"});
  // An app source of the name, not in the scene yet, is put in as it is (its own track setting kept).
  obs_data_t* settings = obs_data_create();
  obs_data_set_string(settings, "app", "Music player");
  obs_source_t* existing = obs_source_create(kvsources::kAppSourceId, "Korvanel: Music", settings, nullptr);
  obs_data_release(settings);
  loose_.push_back(existing);
  // A picture source that happens to carry the other name is never taken for an app source.
  loose_.push_back(kvtest::make_source(kvtest::kTestVideoKind, "Korvanel: Alerts"));

  EXPECT_EQ(kvsources::app_sources_add(scene_, true), 1);
  EXPECT_EQ(items(), std::vector<std::string>{"Korvanel: Music"});
  EXPECT_EQ(obs_scene_find_source(scene_, "Korvanel: Music") ? obs_sceneitem_get_source(obs_scene_find_source(
                                                                   scene_, "Korvanel: Music"))
                                                             : nullptr,
            existing);
  EXPECT_EQ(app_setting("Korvanel: Music"), "Music player");
}

TEST_F(AppSourcesTest, NewSourcesTakeTheGamingPcSourcesSyncOffsetAlsoInsideAGroup) {
  tracks({"Chat"});
  add_play_pc(-120'000'000, true);
  ASSERT_NE(kvsources::find_play_pc_item(scene_), nullptr);
  EXPECT_EQ(kvsources::app_sources_add(scene_, true), 1);
  obs_source_t* chat = obs_get_source_by_name("Korvanel: Chat");
  ASSERT_NE(chat, nullptr);
  EXPECT_EQ(obs_source_get_sync_offset(chat), -120'000'000);
  obs_source_release(chat);

  // An item already inside a group counts as in the scene.
  obs_sceneitem_t* group = obs_scene_find_source(scene_, "Group");
  ASSERT_NE(group, nullptr);
  obs_sceneitem_group_add_item(group, obs_scene_find_source(scene_, "Korvanel: Chat"));
  EXPECT_EQ(kvsources::app_sources_add(scene_, true), 0);
}

TEST_F(AppSourcesTest, NothingWithoutAFeedBlock) {
  tracks({"Music"});
  blocks_->close();
  EXPECT_EQ(kvsources::app_sources_add(scene_, true), 0);
  EXPECT_TRUE(items().empty());
}

TEST_F(AppSourcesTest, TaskAddsRolesOnlyWhenTheCurrentSceneShowsTheGamingPc) {
  tracks({"Music", "Spotify"});
  kvtest::FakeFrontend frontend;
  auto module = std::make_unique<kvplugin::Module>();
  module->frontend = &frontend;
  frontend.set_scene(obs_scene_get_source(scene_));

  // Queued from another thread (the supervisor's), the task waits for the UI thread; a second
  // queue while it is pending adds no second task. A scene without the Gaming PC source gets nothing.
  bool first = false, second = true;
  std::thread([&] {
    first = kvsources::app_sources_queue(*module);
    second = kvsources::app_sources_queue(*module);
  }).join();
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_EQ(kvsources::app_sources_pending().load(), 1u);
  host_->pump_until([] { return kvsources::app_sources_pending().load() == 0; }, 5000);
  EXPECT_TRUE(items().empty());

  // A plain item of that name is not the Gaming PC source.
  loose_.push_back(kvtest::make_source(kvtest::kTestVideoKind, "Korvanel Play PC 2"));
  add_play_pc(0, true);
  EXPECT_TRUE(kvsources::app_sources_queue(*module));
  host_->pump_until([] { return kvsources::app_sources_pending().load() == 0; }, 5000);
  EXPECT_NE(obs_scene_find_source(scene_, "Korvanel: Music"), nullptr);
  EXPECT_EQ(obs_scene_find_source(scene_, "Korvanel: Spotify"), nullptr);

  // While the plug-in closes nothing is queued, and a task already queued does nothing.
  tracks({"Music", "Alerts"});
  std::thread([&] { first = kvsources::app_sources_queue(*module); }).join();
  EXPECT_TRUE(first);
  module->obs_closing.store(1);
  EXPECT_FALSE(kvsources::app_sources_queue(*module));
  host_->pump_until([] { return kvsources::app_sources_pending().load() == 0; }, 5000);
  EXPECT_EQ(obs_scene_find_source(scene_, "Korvanel: Alerts"), nullptr);
  frontend.set_scene(nullptr);
}

TEST_F(AppSourcesTest, AddingTheGamingPcBringsEveryTrackAndASceneChangeQueuesTheRoles) {
  kvplugin::Module& m = kvplugin::module();
  m.add_app_sources.store(kvsources::app_sources_add);
  m.queue_app_sources.store(kvsources::app_sources_queue);
  tracks({"Music", "Spotify"});
  EXPECT_EQ(kvplugin::dorezo_add_to_scene(scene_), kvplugin::AddResult::added);
  EXPECT_EQ(items(), (std::vector<std::string>{kvplugin::kGamingPcSourceName, "Korvanel: Music", "Korvanel: Spotify"}));

  // With the Gaming PC source there already, a new track still comes with the next add.
  tracks({"Music", "Spotify", "Discord"});
  EXPECT_EQ(kvplugin::dorezo_add_to_scene(scene_), kvplugin::AddResult::already_there);
  EXPECT_NE(obs_scene_find_source(scene_, "Korvanel: Discord"), nullptr);

  // A scene change queues the roles-only task for the current scene.
  kvtest::FakeFrontend frontend;
  frontend.set_scene(obs_scene_get_source(scene_));
  m.frontend = &frontend;
  tracks({"Music", "Spotify", "Discord", "Chat"});
  kvplugin::frontend_event_main(OBS_FRONTEND_EVENT_SCENE_CHANGED, &m);
  host_->pump_until([] { return kvsources::app_sources_pending().load() == 0; }, 5000);
  EXPECT_NE(obs_scene_find_source(scene_, "Korvanel: Chat"), nullptr);
  m.frontend = nullptr;
  m.add_app_sources.store(nullptr);
  m.queue_app_sources.store(nullptr);
  frontend.set_scene(nullptr);
}

// This process's threads: id and name.
std::map<std::string, std::string> threads() {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) out[task.path().filename().string()] = name;
  }
  return out;
}

TEST_F(AppSourcesTest, EachSourceReadsOnAThreadNamedForItsKind) {
  const auto before = threads();
  loose_.push_back(kvtest::make_source(kvsources::kMicSourceId, "kv mic"));
  loose_.push_back(kvtest::make_source(kvsources::kAppSourceId, "kv app"));
  // Threads that started since; others' threads may end meanwhile.
  auto started = [&](const char* name) {
    for (const auto& [id, n] : threads())
      if (n == name && !before.count(id)) return true;
    return false;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((!started(kvsources::kReaderThreadName) || !started(kvsources::kAppThreadName)) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(started(kvsources::kReaderThreadName));
  EXPECT_TRUE(started(kvsources::kAppThreadName));
}

}  // namespace
