// The OBS host's snapshot of real sources in the libobs test host: obs-studio's own modules give
// the colour, image and FreeType text sources; browser_source and text_gdiplus_v3 (not on Linux)
// are kept by libobs as placeholders with their settings, as OBS keeps them in a collection.
#include "plugin/editor/obs_host.h"

#include <gtest/gtest.h>

#include <vector>

#include "plugin/editor/change.h"
#include "plugin/editor/edit_frame.h"
#include "platform/named_objects.h"
#include "platform/clock.h"

#include "plugin/core/obs_compat.h"
#include "plugin/editor/edit_json.h"
#include "plugin/editor/editor.h"
#include "plugin/editor/editor_core.h"
#include "testing/fake_edit_host.h"
#include "platform/file.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"
#include "testing/obs/fake_frontend.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"

namespace kvedit_obs {
namespace {

// The folder is the multiarch path of 64-bit x86 Debian and Ubuntu; it ends in a slash because the
// module's file name is appended as it is.
constexpr char kObsModules[] = "/usr/lib/x86_64-linux-gnu/obs-plugins/";

// Gives each test its own ObsHost and EditorCore over a fake frontend and a hand-moved clock,
// while the OBS modules stay loaded from one test to the next. The tests act on real libobs scenes
// and sources and then compare what the host reports or writes.
class ObsHostSnapshot : public kvtest::ObsHostTest {
 protected:
  void SetUp() override {
    ObsHostTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so this one has to look for it
    // and stop too.
    if (IsSkipped()) return;
    // Both statics outlive a single test: the modules are loaded once per process, and a failed
    // load is kept in `why`, so later tests skip for the same reason without trying again.
    static bool loaded = false;
    static std::string why;
    if (!loaded) {
      loaded = true;
      for (const char* m : {"image-source.so", "text-freetype2.so"}) {
        const std::string error = host_->load_module(std::string(kObsModules) + m);
        if (!error.empty()) why += std::string(m) + ": " + error + "; ";
      }
    }
    if (!why.empty()) GTEST_SKIP() << "obs-studio's modules: " << why;
    // The order matters: the core takes a reference to the host, so the host comes first, and
    // attach() then gives the host its pointer back to the core.
    host_obs_ = std::make_unique<ObsHost>(frontend_, clock_);
    core_ = std::make_unique<kvedit::EditorCore>(*host_obs_, kvedit::EditorEnv{&clock_});
    host_obs_->attach(core_.get());
    // Stands in for OBS having finished loading; while this is false the host refuses snapshots,
    // as NoSnapshotWhileObsIsNotReady shows.
    core_->loaded.store(true);
  }
  // Also runs after a skipped SetUp. The frontend's current scene is cleared before the sources
  // made for the test are let go.
  void TearDown() override {
    frontend_.set_scene(nullptr);
    made_.clear();
  }

  // The reference stays with made_, which lets it go in TearDown, so a test does not release the
  // returned pointer.
  obs_source_t* make(const char* id, const char* name, const char* settings_json) {
    return made_.make(id, name, settings_json);
  }
  obs_scene_t* scene(const char* name) { return made_.scene(name); }

  // Members are destroyed from the last to the first: the core goes before the host it refers to,
  // and the host before the clock and frontend whose references it holds.
  kvtest::FakeFrontend frontend_;
  kvtest::ManualClock clock_;
  std::unique_ptr<ObsHost> host_obs_;
  std::unique_ptr<kvedit::EditorCore> core_;
  kvtest::MadeSources made_;
};

// Gives the first source of that name, or null. The pointer leads into `v.sources`, so it holds
// only as long as that vector is left unchanged.
const kvedit::SourceRec* by_name(const kvedit::CollectionView& v, const std::string& name) {
  for (const auto& s : v.sources)
    if (s.name == name) return &s;
  return nullptr;
}

// Builds one scene with every kind of item under test, takes a snapshot, and then feeds that same
// snapshot to the JSON writers. The ft2 text sits in the nested scene alone, so finding it shows
// that sources of the other listed scene are recorded too.
TEST_F(ObsHostSnapshot, RecordsEveryFieldOfRealScenesItemsAndSources) {
  obs_source_t* color = make("color_source_v3", "kv colour", "{\"color\":4278223103,\"width\":320,\"height\":200}");
  obs_source_t* image = make("image_source", "kv image", "{\"file\":\"/pics/logo.png\"}");
  obs_source_t* ft2 = make("text_ft2_source_v2", "kv ft2", "{\"text\":\"Hello\",\"font\":{\"size\":72},\"color1\":4278190335}");
  obs_source_t* gdi = make("text_gdiplus_v3", "kv gdi", "{\"text\":\"Win\",\"font\":{\"size\":30},\"color\":255,\"opacity\":50}");
  // The address is empty but a local file is switched on, which counts as a link. The next source
  // has the same file with the switch off, so its leftover path must not count.
  obs_source_t* browser = make("browser_source", "kv browser", "{\"url\":\"\",\"is_local_file\":true,\"local_file\":\"/x/a.html\",\"width\":800,\"height\":600}");
  obs_source_t* empty_browser = make("browser_source", "kv browser empty", "{\"url\":\"\",\"is_local_file\":false,\"local_file\":\"/x/a.html\"}");
  obs_scene_t* main = scene("kv main");
  obs_scene_t* nested = scene("kv nested");
  obs_scene_add(nested, ft2);
  // Each new item goes on top, so the order of these calls is the index in the snapshot: colour 0,
  // image 1, gdi 2, the two browsers 3 and 4, the nested scene 5 and the group 6.
  obs_sceneitem_t* c_item = obs_scene_add(main, color);
  obs_scene_add(main, image);
  obs_scene_add(main, gdi);
  obs_scene_add(main, browser);
  obs_scene_add(main, empty_browser);
  obs_sceneitem_t* n_item = obs_scene_add(main, obs_scene_get_source(nested));
  obs_sceneitem_t* group = obs_scene_add_group(main, "kv group");
  vec2 pos{12.5, -4};
  obs_sceneitem_set_pos(c_item, &pos);
  obs_sceneitem_set_rot(c_item, 90);
  obs_sceneitem_set_visible(n_item, false);
  obs_sceneitem_set_locked(n_item, true);
  // The fields are filled by position: left 1, top 2, right 3, bottom 4. Four different numbers
  // make a mix-up of sides show.
  obs_sceneitem_crop crop{1, 2, 3, 4};
  obs_sceneitem_set_crop(c_item, &crop);
  obs_sceneitem_set_bounds_type(c_item, OBS_BOUNDS_SCALE_INNER);
  vec2 bounds{100, 50};
  obs_sceneitem_set_bounds(c_item, &bounds);
  frontend_.scene_list = {obs_scene_get_source(main), obs_scene_get_source(nested)};
  frontend_.set_scene(obs_scene_get_source(main));

  kvedit::CollectionView v;
  ASSERT_TRUE(host_obs_->snapshot(v));
  EXPECT_EQ(v.collection, "Untitled");
  EXPECT_EQ(v.program_scene, kvcompat::source_uuid(obs_scene_get_source(main)));
  ASSERT_EQ(v.scenes.size(), 2u);
  EXPECT_EQ(v.scenes[0].name, "kv main");
  ASSERT_EQ(v.scenes[0].items.size(), 7u);
  const kvedit::ItemRec& ci = v.scenes[0].items[0];
  EXPECT_EQ(ci.id, obs_sceneitem_get_id(c_item));
  EXPECT_EQ(ci.source, kvcompat::source_uuid(color));
  EXPECT_TRUE(ci.visible);
  EXPECT_DOUBLE_EQ(ci.pos_x, 12.5);
  EXPECT_DOUBLE_EQ(ci.pos_y, -4);
  EXPECT_DOUBLE_EQ(ci.rot, 90);
  EXPECT_EQ(ci.crop_l, 1);
  EXPECT_EQ(ci.crop_t, 2);
  EXPECT_EQ(ci.crop_r, 3);
  EXPECT_EQ(ci.crop_b, 4);
  // 2 is the value of OBS_BOUNDS_SCALE_INNER in libobs.
  EXPECT_EQ(ci.bounds_type, 2u);
  EXPECT_DOUBLE_EQ(ci.bounds_w, 100);
  // The item's alignment was left alone, so this is OBS's default: left (1) plus top (4).
  EXPECT_EQ(ci.align, 5);
  const kvedit::ItemRec& ni = v.scenes[0].items[5];
  EXPECT_FALSE(ni.visible);
  EXPECT_TRUE(ni.locked);
  EXPECT_TRUE(v.scenes[0].items[6].is_group);
  EXPECT_EQ(group != nullptr, true);

  const kvedit::SourceRec* c = by_name(v, "kv colour");
  ASSERT_TRUE(c);
  // The setting 4278223103 is 0xFF0080FF, that is alpha FF, blue 00, green 80, red FF. The record
  // holds red first and alpha last, hence 0xff8000ff.
  EXPECT_EQ(c->color, 0xff8000ffu);  // OBS keeps 0xAABBGGRR
  EXPECT_EQ(c->set_w, 320);
  EXPECT_EQ(c->width, 320u);
  const kvedit::SourceRec* t = by_name(v, "kv ft2");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->text, "Hello");
  EXPECT_EQ(t->font_size, 72);
  EXPECT_EQ(t->color, 0xff0000ffu);
  const kvedit::SourceRec* g = by_name(v, "kv gdi");
  ASSERT_TRUE(g);
  // The colour 255 has an alpha byte of 0, so the alpha must come from the opacity: half of 255 is
  // 127.5, cut to 127, which is 7f.
  EXPECT_EQ(kvedit::color_text(g->color), "#ff00007f");  // opacity 50 over red
  EXPECT_TRUE(by_name(v, "kv browser")->link_set);
  EXPECT_FALSE(by_name(v, "kv browser empty")->link_set);
  EXPECT_EQ(by_name(v, "kv image")->file, "/pics/logo.png");
  EXPECT_TRUE(by_name(v, "kv group"));

  kvedit::Editor editor(*host_obs_);
  std::string src;
  kvedit::source_json(src, v, kvcompat::source_uuid(image));
  EXPECT_NE(src.find("\"kind\":\"image\""), std::string::npos);
  // Only the last part of the path goes into the JSON; the folder "/pics" is left out.
  EXPECT_NE(src.find("\"edit\":{\"file_name\":\"logo.png\"}"), std::string::npos) << src;
  src.clear();
  kvedit::source_json(src, v, kvcompat::source_uuid(obs_scene_get_source(nested)));
  EXPECT_NE(src.find("\"kind\":\"scene\",\"w\":"), std::string::npos) << src;
  const std::string body = kvedit::scene_body_json(v, v.scenes[0]);
  EXPECT_NE(body.find("\"locked\":\"group\""), std::string::npos) << body;
  EXPECT_EQ(kvedit::scene_fp(v, v.scenes[0]).size(), 16u);
  // "nolink" counts the one empty browser source (the host id comes with the start).
  kvtest::ScopedEnv session("KORVANEL_SESSION", "t" + std::to_string(kvos::current_process_id()) + "-obshost");
  core_->start();
  const std::string state = kvedit::edit_state_json(core_->editor());
  // The closing brace is part of the searched text, so a count such as 10 would not match.
  EXPECT_NE(state.find("\"nolink\":1}"), std::string::npos) << state;
}

// Saved changes and checkpoints name sources by uuid, so the test takes a source through a full
// save, removal and load and expects the same uuid back.
TEST_F(ObsHostSnapshot, UuidsSurviveASaveAndReloadOfTheSources) {
  obs_source_t* color = make("color_source_v3", "kv keep", nullptr);
  const std::string uuid = kvcompat::source_uuid(color);
  ASSERT_TRUE(kvedit::is_uuid_text(uuid)) << uuid;
  obs_data_t* saved = obs_save_source(color);
  obs_source_remove(color);
  obs_source_release(color);
  // The test has just released the reference this list stood for; the entry is dropped so that
  // TearDown does not release it a second time.
  made_.list.clear();
  obs_source_t* back = obs_load_source(saved);
  obs_data_release(saved);
  made_.list.push_back(back);
  EXPECT_EQ(kvcompat::source_uuid(back), uuid);
}

// Runs a second core, local to the test, on the fixture's host. It differs from the fixture's core
// in having the global signal hook in its environment.
TEST_F(ObsHostSnapshot, OBSsSignalsRaiseTheRouteCounterOnlyForChangesThatCanBeHeard) {
  // The process id is part of the name, so two test programs running at once get different
  // sessions.
  kvtest::ScopedEnv session("KORVANEL_SESSION", "t" + std::to_string(kvos::current_process_id()) + "-signals");
  kvedit::EditorEnv env{&clock_};
  env.hook_global_signals = hook_global_signals;
  kvedit::EditorCore core(*host_obs_, env);
  core.start();
  ASSERT_TRUE(core.signals_connected);
  const std::uint64_t before = core.route_changes.load();
  obs_source_t* video = make(kvtest::kTestVideoKind, "kv signals video", nullptr);
  const std::uint64_t created = core.route_changes.load();
  // A new source raises the counter even when it has no sound. Only a rise is asked for, not an
  // exact number of steps.
  EXPECT_GT(created, before);  // source_create
  obs_source_set_name(video, "kv signals video 2");  // a rename changes nothing heard
  EXPECT_EQ(core.route_changes.load(), created);
  // "source_update" as OBS's global handler sends it: a video-only input cannot be heard, an
  // audio input can, and so can an update that names no source.
  obs_source_t* audio = make(kvtest::kTestAudioKind, "kv signals audio", nullptr);
  // Sends the signal by hand. With a null source the "source" entry is left out altogether, and
  // calldata_free releases what calldata_set_ptr allocated.
  const auto update = [](obs_source_t* source) {
    calldata_t cd = {};
    if (source) calldata_set_ptr(&cd, "source", source);
    signal_handler_signal(obs_get_signal_handler(), "source_update", &cd);
    calldata_free(&cd);
  };
  // Read after the audio source was made, since creating it moves the counter as well. From here
  // the steps are exact: video leaves base, audio gives base + 1, no source gives base + 2.
  const std::uint64_t base = core.route_changes.load();
  update(video);
  EXPECT_EQ(core.route_changes.load(), base);
  update(audio);
  EXPECT_EQ(core.route_changes.load(), base + 1);
  update(nullptr);
  EXPECT_EQ(core.route_changes.load(), base + 2);
  // Stopping disconnects the signals; creating a source, which raised the counter before, must now
  // leave it where it is.
  core.stop();
  EXPECT_FALSE(core.signals_connected);
  const std::uint64_t stopped = core.route_changes.load();
  make(kvtest::kTestVideoKind, "kv signals after", nullptr);
  EXPECT_EQ(core.route_changes.load(), stopped);
}

// Each reason to refuse a snapshot is set up in turn and the one before it undone: OBS not loaded,
// a collection change under way, and an empty collection name.
TEST_F(ObsHostSnapshot, NoSnapshotWhileObsIsNotReady) {
  kvedit::CollectionView v;
  core_->loaded.store(false);
  EXPECT_FALSE(host_obs_->snapshot(v));
  core_->loaded.store(true);
  core_->collection_changing = true;
  EXPECT_FALSE(host_obs_->snapshot(v));
  core_->collection_changing = false;
  frontend_.collection.clear();
  EXPECT_FALSE(host_obs_->snapshot(v));
  kvedit::OnAirState state;
  core_->loaded.store(false);
  EXPECT_FALSE(host_obs_->on_air_state(state));
  // After the false return the state reads obs_closed.
  EXPECT_EQ(state, kvedit::OnAirState::obs_closed);
  EXPECT_FALSE(host_obs_->grant_valid(0));
}

// The saved form of one source as obs_save_sources writes it into the collection file (release
// it); null when no source of that name is saved.
obs_data_t* saved_source(const char* name) {
  obs_data_array_t* all = obs_save_sources();
  obs_data_t* found = nullptr;
  for (std::size_t i = 0; !found && i < obs_data_array_count(all); ++i) {
    // obs_data_array_item hands out a counted reference, so each item that does not match is
    // released here, and the match keeps its reference for the caller. It stays valid after the
    // array is released.
    obs_data_t* s = obs_data_array_item(all, i);
    if (std::string(obs_data_get_string(s, "name")) == name) {
      found = s;
    } else {
      obs_data_release(s);
    }
  }
  obs_data_array_release(all);
  return found;
}

// The saved items of a scene, bottom first: (id, the item's data); each released by the caller.
std::vector<obs_data_t*> saved_items(const char* scene) {
  // Empty both for a scene that is not saved and for one without items. The items hold references
  // of their own, so the settings and the array can be released before returning.
  std::vector<obs_data_t*> out;
  obs_data_t* s = saved_source(scene);
  if (!s) return out;
  obs_data_t* settings = obs_data_get_obj(s, "settings");
  obs_data_array_t* items = obs_data_get_array(settings, "items");
  for (std::size_t i = 0; i < obs_data_array_count(items); ++i) out.push_back(obs_data_array_item(items, i));
  obs_data_array_release(items);
  obs_data_release(settings);
  obs_data_release(s);
  return out;
}

void release_all(std::vector<obs_data_t*>& items) {
  for (obs_data_t* d : items) obs_data_release(d);
  // Emptying the list keeps the released pointers from being used again.
  items.clear();
}

// Fills in only the target of a change; the caller adds the value, position or transform. A null
// item gives id 0.
kvedit::Change item_change(kvedit::ChangeType type, obs_scene_t* scene, obs_sceneitem_t* item) {
  kvedit::Change c;
  c.type = type;
  c.scene = kvcompat::source_uuid(obs_scene_get_source(scene));
  c.item = item ? obs_sceneitem_get_id(item) : 0;
  return c;
}

// Every other part of the transform is first set to something unlike its default, so a change that
// wrote the whole transform, or reset a part of it, would show up.
TEST_F(ObsHostSnapshot, APositionChangeMovesThePositionOnly) {
  obs_source_t* color = make("color_source_v3", "kv pos colour", "{\"width\":100,\"height\":50}");
  obs_scene_t* main = scene("kv pos main");
  obs_sceneitem_t* item = obs_scene_add(main, color);
  vec2 scale, bounds;
  vec2_set(&scale, 2.0f, -0.5f);
  vec2_set(&bounds, 300.0f, 200.0f);
  obs_sceneitem_set_scale(item, &scale);
  obs_sceneitem_set_rot(item, 30.0f);
  obs_sceneitem_set_alignment(item, 10);  // right and bottom
  obs_sceneitem_set_bounds_type(item, OBS_BOUNDS_SCALE_INNER);
  obs_sceneitem_set_bounds(item, &bounds);
  obs_sceneitem_crop crop = {1, 2, 3, 4};
  obs_sceneitem_set_crop(item, &crop);
  kvedit::Change c = item_change(kvedit::ChangeType::set_position, main, item);
  // 12.25 and -7.5 are exact in a float, so the values can be compared for equality although the
  // change carries doubles.
  c.transform.pos_x = 12.25;
  c.transform.pos_y = -7.5;
  c.transform.scale_x = 9;  // carried, never written
  c.transform.rot = 90;
  // The result codes seen in these tests: 0 for a change made, 1 for a target that is not there, 4
  // for a change that does not fit its target.
  EXPECT_EQ(host_obs_->apply_change(c), 0);
  kvcompat::TransformInfo t;
  kvcompat::sceneitem_get_info2(item, &t);
  EXPECT_EQ(t.info.pos.x, 12.25f);
  EXPECT_EQ(t.info.pos.y, -7.5f);
  EXPECT_EQ(t.info.scale.x, 2.0f);
  EXPECT_EQ(t.info.scale.y, -0.5f);
  EXPECT_EQ(t.info.rot, 30.0f);
  EXPECT_EQ(t.info.alignment, 10u);
  EXPECT_EQ(t.info.bounds_type, OBS_BOUNDS_SCALE_INNER);
  EXPECT_EQ(t.info.bounds.x, 300.0f);
  obs_sceneitem_crop now = {};
  obs_sceneitem_get_crop(item, &now);
  EXPECT_EQ(now.left, 1);
  EXPECT_EQ(now.bottom, 4);
  // The live item was checked above; this checks the form OBS writes into the collection file, so
  // the change would also outlast a restart.
  std::vector<obs_data_t*> items = saved_items("kv pos main");
  ASSERT_EQ(items.size(), 1u);
  vec2 pos, saved_scale;
  obs_data_get_vec2(items[0], "pos", &pos);
  obs_data_get_vec2(items[0], "scale", &saved_scale);
  EXPECT_EQ(pos.x, 12.25f);
  EXPECT_EQ(pos.y, -7.5f);
  EXPECT_EQ(saved_scale.x, 2.0f);
  EXPECT_EQ(obs_data_get_double(items[0], "rot"), 30.0);
  EXPECT_EQ(obs_data_get_int(items[0], "align"), 10);
  EXPECT_EQ(obs_data_get_int(items[0], "crop_top"), 2);
  release_all(items);
}

// Positions count from the bottom, and one outside the scene is held to its nearest end instead of
// being refused.
TEST_F(ObsHostSnapshot, AnOrderChangeIsHeldWithinTheScene) {
  obs_scene_t* main = scene("kv order main");
  obs_sceneitem_t* items[3];
  for (int i = 0; i < 3; ++i)
    items[i] = obs_scene_add(main, make("color_source_v3", ("kv order " + std::to_string(i)).c_str(), nullptr));
  // Reads the order from the saved form, bottom first, as item ids. Ids stay with their items when
  // the order changes, so they can be compared with those noted below.
  const auto saved_order = [] {
    std::vector<obs_data_t*> saved = saved_items("kv order main");
    std::vector<std::int64_t> ids;
    for (obs_data_t* d : saved) ids.push_back(obs_data_get_int(d, "id"));
    release_all(saved);
    return ids;
  };
  const std::int64_t a = obs_sceneitem_get_id(items[0]), b = obs_sceneitem_get_id(items[1]),
                     c = obs_sceneitem_get_id(items[2]);
  kvedit::Change change = item_change(kvedit::ChangeType::set_order, main, items[2]);
  // Below the range, so it becomes 0: from a, b, c the item c goes to the bottom, giving c, a, b.
  change.position = -5;
  EXPECT_EQ(host_obs_->apply_change(change), 0);
  EXPECT_EQ(saved_order(), (std::vector<std::int64_t>{c, a, b}));
  change = item_change(kvedit::ChangeType::set_order, main, items[0]);
  // Above the range, so it becomes the top place, 2: from c, a, b the item a goes up, giving c, b,
  // a.
  change.position = 99;
  EXPECT_EQ(host_obs_->apply_change(change), 0);
  EXPECT_EQ(saved_order(), (std::vector<std::int64_t>{c, b, a}));
}

TEST_F(ObsHostSnapshot, AnAddressIsWrittenOnlyIntoABrowserSource) {
  obs_source_t* browser = make("browser_source", "kv url browser",
                               "{\"url\":\"\",\"is_local_file\":true,\"local_file\":\"/x/a.html\",\"width\":800}");
  obs_source_t* color = make("color_source_v3", "kv url colour", "{\"width\":64}");
  kvedit::Change c;
  c.type = kvedit::ChangeType::set_browser_url;
  c.source = kvcompat::source_uuid(browser);
  c.url = "https://example.org/overlay?a=1";
  EXPECT_EQ(host_obs_->apply_change(c), 0);
  obs_data_t* s = saved_source("kv url browser");
  ASSERT_TRUE(s);
  obs_data_t* settings = obs_data_get_obj(s, "settings");
  // Writing an address also turns the local file switch off, or the browser would go on showing
  // the file. The file's path and the width stay as they were.
  EXPECT_STREQ(obs_data_get_string(settings, "url"), "https://example.org/overlay?a=1");
  EXPECT_FALSE(obs_data_get_bool(settings, "is_local_file"));
  EXPECT_STREQ(obs_data_get_string(settings, "local_file"), "/x/a.html");
  EXPECT_EQ(obs_data_get_int(settings, "width"), 800);
  obs_data_release(settings);
  obs_data_release(s);
  c.source = kvcompat::source_uuid(color);
  // The source exists but is of another kind, so the answer is 4 and not 1, and its settings must
  // be untouched.
  EXPECT_EQ(host_obs_->apply_change(c), 4);
  obs_data_t* cs = obs_source_get_settings(color);
  // Looks for a value that was really set, which a default would not count as.
  EXPECT_FALSE(obs_data_has_user_value(cs, "url"));
  EXPECT_EQ(obs_data_get_int(cs, "width"), 64);
  obs_data_release(cs);
  c.source = "00000000-0000-4000-8000-000000000000";
  EXPECT_EQ(host_obs_->apply_change(c), 1);
  c.source.clear();
  EXPECT_EQ(host_obs_->apply_change(c), 1);
}

TEST_F(ObsHostSnapshot, AGroupAMissingItemOrARemovedSceneIsGone) {
  obs_scene_t* main = scene("kv gone main");
  obs_sceneitem_t* item = obs_scene_add(main, make("color_source_v3", "kv gone colour", nullptr));
  obs_sceneitem_t* group = obs_scene_add_group(main, "kv gone group");
  obs_scene_t* inner = obs_sceneitem_group_get_scene(group);
  obs_sceneitem_t* in_group = obs_scene_add(inner, make("color_source_v3", "kv gone inner", nullptr));
  // The item exists, but its scene is the inside of a group, and the host answers as if it were
  // gone.
  kvedit::Change c = item_change(kvedit::ChangeType::set_visible, inner, in_group);
  EXPECT_EQ(host_obs_->apply_change(c), 1);
  c = item_change(kvedit::ChangeType::set_visible, main, item);
  c.item = 9999;
  EXPECT_EQ(host_obs_->apply_change(c), 1);
  // The scene and item are both valid here, so the 4 comes from the change type alone.
  c = item_change(kvedit::ChangeType::none, main, item);
  EXPECT_EQ(host_obs_->apply_change(c), 4);
  // The same target with a real change works, which shows that the refusals above came from what
  // was altered in each.
  c = item_change(kvedit::ChangeType::set_visible, main, item);
  c.value = false;
  EXPECT_EQ(host_obs_->apply_change(c), 0);
  EXPECT_FALSE(obs_sceneitem_visible(item));
  // Removal only marks the scene; made_ still holds a reference, so it can still be reached by
  // pointer. The host must refuse it by its mark and leave the item hidden.
  obs_source_remove(obs_scene_get_source(main));
  c.value = true;
  EXPECT_EQ(host_obs_->apply_change(c), 1);
  EXPECT_FALSE(obs_sceneitem_visible(item));
}

// --- the edit frame on OBS's graphics thread (Mesa's renderer under Xvfb) ---

class ObsEditFrame : public ObsHostSnapshot {
 protected:
  void SetUp() override {
    ObsHostSnapshot::SetUp();
    if (IsSkipped()) return;
    // A block name of its own keeps the test away from the block of an editor or another test run;
    // it has to be set before the first frame creates the block.
    name_ = kvtest::unique_object_name("frame");
    host_obs_->set_frame_block_name(name_);
    from_ = host_->log_lines().size();
  }
  void TearDown() override {
    // Pictures stop before the base class lets go of the sources being drawn. The host is null
    // when SetUp was skipped.
    if (host_obs_) host_obs_->close_frame();
    ObsHostSnapshot::TearDown();
  }
  // The settings are JSON, which has no hexadecimal numbers, so the colour is written in decimal.
  // The counter gives each source a name of its own.
  obs_source_t* colour(std::uint32_t abgr, int w, int h) {
    const std::string settings = "{\"color\":" + std::to_string(abgr) + ",\"width\":" + std::to_string(w) +
                                 ",\"height\":" + std::to_string(h) + "}";
    return make("color_source_v3", ("kv frame " + std::to_string(++made_count_)).c_str(), settings.c_str());
  }
  const kvedit::EditFrameBlock* block() {
    // The block exists only after a first successful show_frame, so it is opened when first needed
    // and then kept. The pointer shows live memory: its fields change as new pictures come in, and
    // a value to compare later must be copied.
    if (!reader_.valid()) reader_ = kvos::SharedMapping::open(name_, false, false);
    return reader_.valid() ? static_cast<const kvedit::EditFrameBlock*>(reader_.data()) : nullptr;
  }
  // Waits (up to 20 s) for a picture of that key numbered at least `from`.
  bool picture(const std::string& key, std::uint32_t from, kvedit::FrameInfo& out) {
    for (int i = 0; i < 2000; ++i) {
      // Both tests are needed: the block may still hold the picture of the source shown before, or
      // an older one of the same source.
      if (host_obs_->read_edit_frame(out) && out.key == key && out.frame_no >= from) return true;
      kvos::sleep_ms(10);
    }
    return false;
  }
  // Logged since the test began.
  bool logged(const std::string& text) {
    const std::vector<std::string> lines = host_->log_lines();
    for (std::size_t i = from_; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return true;
    return false;
  }

  std::size_t from_ = 0;
  std::string name_;
  kvos::SharedMapping reader_;
  int made_count_ = 0;
};

TEST_F(ObsEditFrame, AColourSourceIsPublishedAsItsBgraPixelsUnderItsKeyAndLabel) {
  // In the block the bytes run blue, green, red, alpha, so this colour reads 20 50 E0 FF.
  obs_source_t* c = colour(0xFF2050E0, 320, 200);  // A B G R
  const std::string key = kvcompat::source_uuid(c);
  ASSERT_TRUE(host_obs_->show_frame(key, "0011223344556677.1.4"));
  EXPECT_TRUE(core_->frame_mirror.load());
  EXPECT_TRUE(obs_source_showing(c));
  kvedit::FrameInfo f;
  ASSERT_TRUE(picture(key, 1, f));
  EXPECT_EQ(f.frame_no, 1u);
  EXPECT_EQ(f.label, "0011223344556677.1.4");
  EXPECT_GE(f.age_ms, 100);  // read back no sooner than 100 ms after the drawing
  const kvedit::EditFrameBlock* b = block();
  ASSERT_TRUE(b);
  // 320x200 is enlarged to fit 640x360: the height allows 1.8 times and the width 2 times, so 1.8
  // is used, giving 576 by 360.
  EXPECT_EQ(b->width, 576u);
  EXPECT_EQ(b->height, 360u);
  // A source made a moment ago may give one empty picture under Mesa's renderer before its first
  // drawn one: the next pictures are looked at too.
  for (std::uint32_t n = 2; b->pixels[3] != 0xFF && n <= 4; ++n) ASSERT_TRUE(picture(key, n, f));
  // The first, middle and last pixel, at (row * 576 + column) * 4; rows follow each other without
  // padding. A difference of 2 per colour leaves room for rounding in the renderer.
  for (std::size_t at : {0ul, (180ul * 576 + 288) * 4, (359ul * 576 + 575) * 4}) {
    EXPECT_NEAR(b->pixels[at + 0], 0x20, 2) << at;
    EXPECT_NEAR(b->pixels[at + 1], 0x50, 2) << at;
    EXPECT_NEAR(b->pixels[at + 2], 0xE0, 2) << at;
    EXPECT_EQ(b->pixels[at + 3], 0xFF) << at;
  }
  const std::uint32_t seen = f.frame_no;
  // Copied now, because `b` will show the next picture's time once that is published.
  const std::int64_t seen_capture = b->capture_ns;
  ASSERT_TRUE(host_obs_->show_frame(key, "0011223344556677.1.5"));
  ASSERT_TRUE(picture(key, seen + 1, f));
  EXPECT_GE(b->capture_ns - seen_capture, 500'000'000);  // at most two pictures a second
  for (std::uint32_t n = f.frame_no + 1; f.label != "0011223344556677.1.5" && n <= seen + 3; ++n)
    ASSERT_TRUE(picture(key, n, f));  // one drawn before the new label may still come first
  EXPECT_EQ(f.label, "0011223344556677.1.5");
}

TEST_F(ObsEditFrame, PicturesStopTwoSecondsAfterTheLastRequest) {
  obs_source_t* c = colour(0xFF00FF00, 64, 64);
  ASSERT_TRUE(host_obs_->show_frame(kvcompat::source_uuid(c), "1.1.1"));
  EXPECT_TRUE(obs_source_showing(c));
  EXPECT_FALSE(host_obs_->frame_expired());
  bool expired = false;
  // Waits in real time, without moving clock_. The limit of 20 seconds is only there to end a
  // failing test.
  for (int i = 0; i < 2000 && !expired; ++i) {
    expired = host_obs_->frame_expired();
    if (!expired) kvos::sleep_ms(10);
  }
  ASSERT_TRUE(expired);
  // frame_expired() only reports; it is the core's tick that turns the pictures off and lets the
  // source stop showing.
  core_->ui_tick();
  EXPECT_FALSE(host_obs_->frame()->registered());
  EXPECT_FALSE(core_->frame_mirror.load());
  EXPECT_FALSE(obs_source_showing(c));
  EXPECT_TRUE(logged("[korvanel] edit frame: off ("));
}

TEST_F(ObsEditFrame, ThePictureSizeFollowsTheSourcesShape) {
  // Pictures fit in 640x360 with even sides of at least 2. 1080x1920 at 360 high is 202.5 wide,
  // taken as 202; 1000x561 at 640 wide is 359.04 high, taken as 358; 1920x1 would be a third of a
  // pixel high, so it gets 2.
  struct Case {
    int w, h;
    std::uint32_t pw, ph;
  } cases[] = {{1920, 1080, 640, 360}, {1080, 1920, 202, 360}, {1920, 1, 640, 2},
               {1, 1000, 2, 360},      {1000, 563, 640, 360},  {1000, 561, 640, 358}};
  std::uint32_t from = 1;
  for (const Case& c : cases) {
    obs_source_t* s = colour(0xFFFFFFFF, c.w, c.h);
    const std::string key = kvcompat::source_uuid(s);
    ASSERT_TRUE(host_obs_->show_frame(key, "1.1.1"));
    kvedit::FrameInfo f;
    ASSERT_TRUE(picture(key, from, f)) << c.w << "x" << c.h;
    // Picture numbers run on when the source changes, so the next case asks for one later than
    // this.
    from = f.frame_no + 1;
    EXPECT_EQ(block()->width, c.pw) << c.w << "x" << c.h;
    EXPECT_EQ(block()->height, c.ph) << c.w << "x" << c.h;
  }
}

TEST_F(ObsEditFrame, ASourceWithoutSizeOrRemovedWhileDrawnGivesNoPicture) {
  obs_source_t* empty = colour(0xFFFFFFFF, 0, 0);
  ASSERT_TRUE(host_obs_->show_frame(kvcompat::source_uuid(empty), "1.1.1"));
  obs_source_t* drawn = colour(0xFF0000FF, 32, 32);
  const std::string key = kvcompat::source_uuid(drawn);
  ASSERT_TRUE(host_obs_->show_frame(key, "1.1.2"));
  kvedit::FrameInfo f;
  ASSERT_TRUE(picture(key, 1, f));
  // Numbering starts at 1, so an earlier picture of the empty source would have made this one at
  // least 2.
  EXPECT_EQ(f.frame_no, 1u);  // nothing was published for the source of size 0
  obs_source_remove(drawn);
  // A removed or unknown source is not an error for show_frame: the request is accepted and simply
  // yields no picture.
  ASSERT_TRUE(host_obs_->show_frame(key, "1.1.3"));
  ASSERT_TRUE(host_obs_->show_frame("00000000-0000-4000-8000-00000000dead", "1.1.4"));  // no such source
  // An earlier picture may still be readable, so the key is what is checked here, not the result
  // of the read alone.
  EXPECT_FALSE(host_obs_->read_edit_frame(f) && f.key == "00000000-0000-4000-8000-00000000dead");
  host_obs_->stop_frame();
  EXPECT_FALSE(obs_source_showing(drawn));
}

TEST_F(ObsEditFrame, ABlockAnotherProgramHoldsTurnsFramesOff) {
  // The test takes the block's name first, playing the other program.
  kvos::SharedMapping other = kvos::SharedMapping::create(name_, kvedit::kEditFrameBlockSize,
                                                          kvos::SharedMapping::IfLive::refuse);
  ASSERT_TRUE(other.valid());
  obs_source_t* c = colour(0xFFFFFFFF, 32, 32);
  EXPECT_FALSE(host_obs_->show_frame(kvcompat::source_uuid(c), "1.1.1"));
  // The second request is refused as well, although it is the same valid source.
  EXPECT_FALSE(host_obs_->show_frame(kvcompat::source_uuid(c), "1.1.1"));
  EXPECT_TRUE(logged("[korvanel] edit frame: off (its shared memory already exists)"));
  EXPECT_FALSE(core_->frame_mirror.load());
  // The host must not write into a block it does not own, so the first field is still zero as
  // created.
  EXPECT_EQ(static_cast<const kvedit::EditFrameBlock*>(other.data())->magic, 0u);
}

}  // namespace
}  // namespace kvedit_obs
