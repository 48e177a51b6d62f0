// The projector control over real OBS scenes: pick lists, the status in slot A, and the "proj "
// commands against a stand-in projector module.
#include "plugin/core/projector.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "plugin/core/obs_compat.h"
#include "testing/manual_clock.h"
#include "testing/obs/fake_frontend.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/projector_standin.h"
#include "testing/obs/test_sources.h"

namespace {

using kvplugin::PickList;
using kvplugin::Projector;

// All rows of the table go into one list, so their order matters: "scene" under u4 is refused only
// because the row with the 47-byte uuid put that name in first. Three rows are taken, which leaves
// the long name at index 0, "scene" at 1 and "Scene" at 2. Names of up to 223 bytes and uuids of
// up to 47 bytes are taken whole; one byte more refuses the entry, and nothing is cut to fit.
TEST(PickList, AddsWhatFitsOnceAndInOrder) {
  const std::string n223(223, 'a'), n224(224, 'b'), u47(47, 'c'), u48(48, 'd');
  struct Case {
    const char* what;
    std::string name;
    const char* uuid;
    bool added;
  } cases[] = {
      {"223-byte name", n223, "u1", true},
      {"224-byte name", n224, "u2", false},
      {"empty name", "", "u3", false},
      {"no uuid", "scene", nullptr, false},
      {"47-byte uuid", "scene", u47.c_str(), true},
      {"48-byte uuid", "other", u48.c_str(), false},
      {"same name again", "scene", "u4", false},
      {"differs in case", "Scene", "u5", true},
  };
  PickList list;
  for (const Case& c : cases) EXPECT_EQ(kvplugin::pick_list_add(list, c.name.c_str(), c.uuid), c.added) << c.what;
  ASSERT_EQ(list.count, 3);
  EXPECT_EQ(std::string(list.uuids[1]), u47) << "the entry made first keeps its uuid";
  EXPECT_STREQ(list.names[2], "Scene");

  // Each entry has the same uuid "u" and still goes in, so the name alone decides what counts as a
  // duplicate. The refused extra entry must leave the count at the limit.
  PickList full;
  for (int i = 0; i < kvplugin::kPickMax; ++i)
    ASSERT_TRUE(kvplugin::pick_list_add(full, ("n" + std::to_string(i)).c_str(), "u"));
  EXPECT_FALSE(kvplugin::pick_list_add(full, "one more", "u"));
  EXPECT_EQ(full.count, kvplugin::kPickMax);
}

TEST(PickList, IdIsTheSplitmixFinalizerInSixteenHexDigits) {
  // The finalizer of 0 is the first output of splitmix64 seeded with 0.
  EXPECT_EQ(kvplugin::splitmix64_final(0), 0xE220A8397B1DCDAFull);
  // The two calls differ only in the last input, so this input must reach the id. The id is fixed
  // at 16 characters of lower-case hex, which keeps it free of the space and the dot that the
  // "start" commands use as separators.
  const std::string a = kvplugin::pick_list_id_make(1, 2, 3, 4), b = kvplugin::pick_list_id_make(1, 2, 3, 5);
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

// Wires a Projector, its OnAirGuard and a zeroed shared block together as the tests need them. The
// two objects refer to each other: the projector holds a plain pointer to the guard, and the guard
// asks the projector for its status through a callback. Tests steer the module by changing the
// fields of standin_ and read the outcome from slot A, the command's answer and the recorded
// starts.
class ProjectorObs : public kvtest::ObsHostTest {
 protected:
  void SetUp() override {
    ObsHostTest::SetUp();
    // The base class may skip the test. GoogleTest still runs TearDown then, so everything below
    // stays null and TearDown has to cope with that.
    if (IsSkipped()) return;
    procs_ = proc_handler_create();
    empty_ = proc_handler_create();
    standin_.register_in(procs_);
    block_ = std::make_unique<kvbridge::ProjBlock>();
    *block_ = {};
    guard_ = std::make_unique<kvplugin::OnAirGuard>(fe_, clock_, starting_);
    p_ = std::make_unique<Projector>(fe_, clock_, guard_.get());
    p_->procs = procs_;
    p_->set_block(block_.get());
    // The guard asks for the status through this callback, so with_projector() can notice a
    // finished start without a publish in between; the last test relies on that.
    guard_->projector_status = [this] { return p_->status(); };
    // Requests for a publish are only counted here. Slot A therefore changes only when a test
    // publishes, and queued_ shows whether a command asked for it.
    p_->queue_publish = [](Projector&, void* param) { ++*static_cast<int*>(param); };
    p_->queue_param = &queued_;
  }
  void TearDown() override {
    // The projector goes first because it holds a plain pointer to the guard and uses procs_ and
    // the block. The proc handlers are destroyed last, once nothing here can call through them.
    p_.reset();
    guard_.reset();
    made_.clear();
    if (procs_) proc_handler_destroy(procs_);
    if (empty_) proc_handler_destroy(empty_);
  }
  // The order of the calls gives the pick index: the first scene made is index 0 of the published
  // list, the second is index 1.
  obs_scene_t* scene(const std::string& name) {
    obs_scene_t* s = made_.scene(name.c_str());
    fe_.scene_list.push_back(obs_scene_get_source(s));
    return s;
  }
  obs_source_t* video(const std::string& name) { return made_.make(kvtest::kTestVideoKind, name.c_str()); }
  std::string slot_a() const { return std::string(block_->slot_a.text, block_->slot_a.length); }
  // Publishes and parses slot A (release the result).
  obs_data_t* publish() {
    p_->status_publish(false);
    // The result is null when the slot's text doesn't parse, which is why tests that read members
    // assert on it first.
    return obs_data_create_from_json(slot_a().c_str());
  }
  // Gives for example "start s <pick> 1". The pick is read at the time of the call, so a test that
  // needs an outdated one must save current_pick() beforehand.
  std::string pick_command(const char* word, int index) {
    return std::string("start ") + word + " " + p_->current_pick() + " " + std::to_string(index);
  }
  // Returns the reason from a refused command's answer and checks on the way that "ok" is 0, so it
  // suits refusals only. An answer that doesn't parse gives "(no JSON)", which matches none of the
  // expected reasons; releasing the null object afterwards is harmless in libobs.
  static std::string why(const kvplugin::FeatureAnswer& a) {
    obs_data_t* d = obs_data_create_from_json(a.json.c_str());
    std::string out = d ? obs_data_get_string(d, "why") : "(no JSON)";
    if (d) {
      EXPECT_EQ(obs_data_get_int(d, "ok"), 0);
    }
    obs_data_release(d);
    return out;
  }

  kvtest::FakeFrontend fe_;
  kvtest::ManualClock clock_;
  std::atomic<std::uint32_t> starting_{0};
  kvtest::ProjectorStandIn standin_;
  proc_handler_t* procs_ = nullptr;
  proc_handler_t* empty_ = nullptr;
  std::unique_ptr<kvbridge::ProjBlock> block_;
  std::unique_ptr<kvplugin::OnAirGuard> guard_;
  std::unique_ptr<Projector> p_;
  kvtest::MadeSources made_;
  int queued_ = 0;
};

TEST_F(ProjectorObs, WithoutTheProjectorModuleStatusIsUnavailableAndCommandsSaySo) {
  // The empty handler has no procedure registered, which is how OBS looks when the projector
  // module isn't loaded.
  p_->procs = empty_;
  p_->status_publish(false);
  EXPECT_EQ(slot_a(), "{\"avail\":0}");
  EXPECT_EQ(block_->slot_a.request_id, 1);
  p_->status_publish(false);
  EXPECT_EQ(block_->slot_a.request_id, 2) << "the publish counter moves with every status";
  EXPECT_FALSE(p_->status().has_value());

  for (const char* command : {"start program", "stop"}) {
    kvplugin::FeatureAnswer a = p_->command(command);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(why(a), kvplugin::kProjMissing) << command;
  }
  // A refused "start program" must not count as a start under way, or the guard would go on
  // waiting for a request that was never made.
  EXPECT_FALSE(guard_->with_projector()) << "no pending start was kept";
  EXPECT_EQ(queued_, 0);
}

TEST_F(ProjectorObs, StatusThatIsNoObjectOrLacksTheTitleCountsAsNone) {
  // The fourth text is a valid object with "active" set, yet without "window_title" it is treated
  // like the broken ones: the same short status goes out as when the module is absent.
  for (const char* json : {"[1,2]", "not json", "", "{\"active\":true}", "{}"}) {
    standin_.status_json = json;
    p_->status_publish(false);
    EXPECT_EQ(slot_a(), "{\"avail\":0}") << json;
    EXPECT_FALSE(p_->status().has_value()) << json;
  }
}

TEST_F(ProjectorObs, StatusCarriesListsAndThePickOfThisGeneration) {
  obs_scene_t* a = scene("Scene A");
  obs_scene_t* b = scene("Scene B");
  // The camera is reachable three ways, directly in both scenes and inside the group, but must be
  // listed once. "Overlay" sits only in the group, so finding it shows that groups are searched
  // too. With the audio source left out, two sources remain.
  obs_source_t* cam = video("Camera");
  obs_scene_add(a, cam);
  obs_scene_add(b, cam);  // in two scenes
  obs_sceneitem_t* group = obs_scene_add_group(b, "Group");
  obs_scene_add(obs_sceneitem_group_get_scene(group), cam);  // and in a group
  obs_scene_add(obs_sceneitem_group_get_scene(group), video("Overlay"));
  obs_scene_add(a, made_.make(kvtest::kTestAudioKind, "Mic"));  // no video: not offered
  fe_.collection = "My Collection";
  fe_.profile = "My Profile";

  obs_data_t* s = publish();
  ASSERT_NE(s, nullptr) << slot_a();
  EXPECT_TRUE(obs_data_get_bool(s, "avail"));
  EXPECT_STREQ(obs_data_get_string(s, "window_title"), "Send to LIVE Studio") << "the projector's own members stay";
  EXPECT_STREQ(obs_data_get_string(s, "obs_collection"), "My Collection");
  EXPECT_STREQ(obs_data_get_string(s, "obs_profile"), "My Profile");
  EXPECT_EQ(obs_data_get_int(s, "gen"), p_->generation());
  EXPECT_EQ(obs_data_get_string(s, "pick"), p_->current_pick());
  EXPECT_FALSE(obs_data_get_bool(s, "switching"));
  EXPECT_FALSE(obs_data_get_bool(s, "lists_cut"));
  EXPECT_STREQ(obs_data_get_string(s, "target_pick"), "");
  obs_data_array_t* sources = obs_data_get_array(s, "sources");
  ASSERT_EQ(obs_data_array_count(sources), 2u);
  // Both the array and the item are returned with a reference of their own, so each needs its
  // release.
  obs_data_t* first = obs_data_array_item(sources, 0);
  EXPECT_STREQ(obs_data_get_string(first, "name"), "Camera");
  obs_data_release(first);
  obs_data_array_release(sources);
  obs_data_array_t* scenes = obs_data_get_array(s, "scenes");
  EXPECT_EQ(obs_data_array_count(scenes), 2u);
  obs_data_array_release(scenes);
  obs_data_release(s);
  EXPECT_EQ(p_->published_scenes(), 2);
  EXPECT_EQ(p_->published_sources(), 2);

  // Nothing changed: the generation stays.
  const std::uint32_t gen = p_->generation();
  // A new generation here would outdate the picks a user has on screen each time a status goes
  // out.
  obs_data_release(publish());
  EXPECT_EQ(p_->generation(), gen);
}

TEST_F(ProjectorObs, ScenePickStartsTheProjectorOnThatScene) {
  scene("Intro");
  obs_scene_t* main = scene("Main");
  obs_data_release(publish());
  // Saved before the start, because the later status has to name the pick the scene was chosen
  // from.
  const std::string pick = p_->current_pick();

  kvplugin::FeatureAnswer a = p_->command(pick_command("s", 1));
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, "{\"ok\":1,\"request\":7,\"session\":\"0123456789abcdef\"}");
  ASSERT_EQ(standin_.starts.size(), 1u);
  // Index 1 is "Main", as "Intro" was made first. The module gets the scene's name in the target
  // and its uuid beside it.
  EXPECT_EQ(standin_.starts[0].target, "scene:Main");
  EXPECT_EQ(standin_.starts[0].placement, "");
  EXPECT_EQ(standin_.starts[0].uuid, kvcompat::source_uuid(obs_scene_get_source(main)));
  EXPECT_EQ(queued_, 1) << "an accepted start queues the status";
  EXPECT_TRUE(guard_->with_projector()) << "the start stays pending until the projector reports it done";

  // The projector now reports that target: the status names the pick it came from.
  standin_.status_json =
      "{\"window_title\":\"w\",\"active\":true,\"request_done\":7,\"target\":\"scene:Main\"}";
  obs_data_t* s = publish();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(obs_data_get_string(s, "target_pick"), pick);
  obs_data_release(s);

  // Program and preview need no pick; a bad session text is left out of the answer.
  standin_.session = "XYZ";
  a = p_->command("start program");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.json, "{\"ok\":1,\"request\":7}");
  EXPECT_EQ(standin_.starts.back().target, "program");
  EXPECT_EQ(standin_.starts.back().uuid, "");
}

// A pick is the list id, a dot and the generation, followed in the command by the index. With two
// scenes and one source published, only 0 and 1 are valid after "s", and only 0 after "c".
TEST_F(ProjectorObs, PicksFromAnotherListAreRefused) {
  scene("One");
  obs_scene_t* two = scene("Two");
  obs_scene_add(two, video("Cam"));
  obs_data_release(publish());
  const std::string old_pick = p_->current_pick();
  const std::string scene_changed = kvplugin::kProjSceneChanged;
  const struct {
    std::string command;
    std::string why;
  } cases[] = {
      {"start s " + old_pick + " -1", scene_changed},
      {"start s " + old_pick + " 64", scene_changed},
      {"start s " + old_pick + " 2", scene_changed},  // the published count
      {"start s " + old_pick, scene_changed},         // no index
      {"start s " + p_->pick_list_id() + "." + std::to_string(p_->generation() + 1) + " 0", scene_changed},
      {"start c " + old_pick + " 1", kvplugin::kProjSourceChanged},
      {"start x " + old_pick + " 0", "Unknown command"},
      {"START program", "Unknown command"},
      {"", "Unknown command"},
      {"   ", "Unknown command"},
  };
  // Nothing is published inside the loop, so old_pick stays current and each row fails for its own
  // reason.
  for (const auto& c : cases) {
    kvplugin::FeatureAnswer a = p_->command(c.command);
    EXPECT_FALSE(a.ok) << c.command;
    EXPECT_EQ(why(a), c.why) << c.command;
  }
  EXPECT_TRUE(standin_.starts.empty());

  // A scene renamed after the list went out fails the check though its uuid is unchanged.
  obs_source_set_name(obs_scene_get_source(two), "Two renamed");
  EXPECT_EQ(why(p_->command("start s " + old_pick + " 1")), scene_changed);
  // The next status lists the new name under a new generation; the old pick stays refused.
  obs_data_release(publish());
  EXPECT_NE(p_->current_pick(), old_pick);
  EXPECT_EQ(why(p_->command("start s " + old_pick + " 1")), scene_changed);
  // The same index works once the command carries the new pick, so it was the pick that was
  // refused and not the scene.
  EXPECT_TRUE(p_->command(pick_command("s", 1)).ok);
  EXPECT_EQ(standin_.starts.back().target, "scene:Two renamed");
  EXPECT_TRUE(p_->command(pick_command("c", 0)).ok);
  EXPECT_EQ(standin_.starts.back().target, "source:Cam");
}

TEST_F(ProjectorObs, CollectionSwitchEmptiesTheListsAndRefusesPicks) {
  scene("One");
  obs_data_release(publish());
  const std::uint32_t gen = p_->generation();
  p_->frontend_event(OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING);
  // The event alone changes the generation and empties the published lists; it doesn't wait for
  // the next status.
  EXPECT_NE(p_->generation(), gen);
  EXPECT_EQ(p_->published_scenes(), 0);
  // The command uses the current pick, so the refusal comes from the switch under way and not from
  // an outdated generation.
  EXPECT_EQ(why(p_->command(pick_command("s", 0))), kvplugin::kProjSwitching);

  obs_data_t* s = publish();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(obs_data_get_bool(s, "switching"));
  EXPECT_EQ(obs_data_get_int(s, "coll"), 1);
  EXPECT_STREQ(obs_data_get_string(s, "pick"), "");
  EXPECT_FALSE(obs_data_has_user_value(s, "obs_collection"));
  obs_data_array_t* scenes = obs_data_get_array(s, "scenes");
  EXPECT_EQ(obs_data_array_count(scenes), 0u);
  obs_data_array_release(scenes);
  obs_data_release(s);

  p_->frontend_event(OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED);
  // Until the next status goes out the published counts are 0, so a pick is refused.
  EXPECT_EQ(why(p_->command(pick_command("s", 0))), kvplugin::kProjSceneChanged);
  obs_data_release(publish());
  EXPECT_TRUE(p_->command(pick_command("s", 0)).ok);
}

// The names alone come to about 19,000 bytes, which forces the status to shrink. Only the
// published counts fall; the full list keeps its 64 scenes.
TEST_F(ProjectorObs, LongListsShrinkAQuarterAtATime) {
  const std::string tail(200, 'x');
  for (int i = 0; i < 64; ++i) {
    obs_scene_t* s = scene("scene " + std::to_string(i) + tail);
    if (i < 30) obs_scene_add(s, video("src " + std::to_string(i) + tail));
  }
  obs_data_t* s = publish();
  ASSERT_NE(s, nullptr) << "a status that fits after shrinking is written";
  EXPECT_TRUE(obs_data_get_bool(s, "lists_cut"));
  obs_data_release(s);
  EXPECT_LT(slot_a().size(), kvplugin::kProjStatusShrinkAt);
  EXPECT_EQ(p_->scenes().count, 64);
  EXPECT_LT(p_->published_scenes(), 64) << "the longer list shrinks first";
  // 64 -> 48 -> 36 -> ...: every published count is one of the quarter steps.
  int n = 64;
  while (n > p_->published_scenes()) n -= n > 4 ? n / 4 : 1;
  // The loop stops at the first step not above the published count. A count of 40, say, would
  // leave n at 36 and fail here.
  EXPECT_EQ(n, p_->published_scenes());
  // A pick beyond the published count is refused even though the scene is in the full list.
  EXPECT_EQ(why(p_->command(pick_command("s", 63))), kvplugin::kProjSceneChanged);
}

TEST_F(ProjectorObs, AnswersOfTheProjectorModule) {
  standin_.ok = false;
  standin_.error = "The projector window is busy";
  EXPECT_EQ(why(p_->command("start preview")), "The projector window is busy");
  standin_.error = "";
  EXPECT_EQ(why(p_->command("start preview")), "OBS is closing");
  standin_.ok = true;
  standin_.request = 0;
  EXPECT_EQ(why(p_->command("start preview")), "OBS is closing") << "a request number of 0 is no acceptance";
  // None of the three refusals above may leave a pending start behind.
  EXPECT_FALSE(guard_->with_projector());

  // An accepted stop ("stop x" is a stop too) leaves the pending start alone.
  standin_.request = 9;
  ASSERT_TRUE(p_->command("start preview").ok);
  // The stop gets number 10 while the start has 9. Had the stop replaced the pending number,
  // "request_done":9 below would not clear it.
  standin_.request = 10;
  EXPECT_TRUE(p_->command("stop x").ok);
  EXPECT_EQ(standin_.stops, 1);
  standin_.status_json = "{\"window_title\":\"w\",\"active\":false,\"request_done\":9}";
  EXPECT_FALSE(guard_->with_projector()) << "request 9 done clears the pending start";
}

}  // namespace
