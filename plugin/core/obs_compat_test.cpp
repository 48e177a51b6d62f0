// The OBS 29 forms of the newer calls, in a real libobs 29.
#include "plugin/core/obs_compat.h"

#include <atomic>

#include <gtest/gtest.h>

#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"

namespace {

// Lower-case RFC 4122 version 4: xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx.
bool is_uuid_v4(const std::string& u) {
  // The length test comes first because the final check reads positions 14 and 19 directly.
  if (u.size() != 36) return false;
  for (std::size_t i = 0; i < u.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Compares both ways, so a missing dash at position 8 fails just as an extra one at position 9
    // does.
    if (dash != (u[i] == '-')) return false;
    if (!dash && !((u[i] >= '0' && u[i] <= '9') || (u[i] >= 'a' && u[i] <= 'f'))) return false;
  }
  // Position 14 is the version digit; position 19 carries the variant, whose top bits 10 leave
  // only 8, 9, a and b.
  return u[14] == '4' && (u[19] == '8' || u[19] == '9' || u[19] == 'a' || u[19] == 'b');
}

TEST(MakeUuid, IsALowerCaseVersion4Uuid) {
  std::string a = kvcompat::make_uuid();
  EXPECT_TRUE(is_uuid_v4(a)) << a;
  EXPECT_NE(a, kvcompat::make_uuid());
}

class Compat : public kvtest::ObsHostTest {
 protected:
};

TEST_F(Compat, SourceUuidIsKeptInPrivateSettingsAndFoundAgain) {
  // The private settings key is used only without native UUIDs, so on a newer libobs the checks
  // below would test nothing and the test stops here.
  ASSERT_FALSE(kvcompat::has_native_uuids()) << "this host runs libobs 29";
  obs_source_t* source = kvtest::make_source(kvtest::kTestVideoKind, "kv-uuid-source");
  obs_scene_t* scene = obs_scene_create("kv-uuid-scene");
  std::string uuid = kvcompat::source_uuid(source);
  EXPECT_TRUE(is_uuid_v4(uuid)) << uuid;
  // A second call must return the stored value instead of making another one.
  EXPECT_EQ(kvcompat::source_uuid(source), uuid);
  obs_data_t* priv = obs_source_get_private_settings(source);
  EXPECT_EQ(obs_data_get_string(priv, kvcompat::kUuidKey), uuid) << "saved with the collection";
  // obs_source_get_private_settings returns a new reference, which has to be released.
  obs_data_release(priv);

  obs_source_t* found = kvcompat::source_by_uuid(uuid.c_str());
  EXPECT_EQ(found, source);
  // source_by_uuid hands over a reference of its own, so it is released even though the pointer
  // equals source.
  obs_source_release(found);
  std::string scene_uuid = kvcompat::source_uuid(obs_scene_get_source(scene));
  found = kvcompat::source_by_uuid(scene_uuid.c_str());
  EXPECT_EQ(found, obs_scene_get_source(scene)) << "scenes are found too";
  obs_source_release(found);
  // A well-formed UUID that no source holds gives null, as does the empty text.
  EXPECT_EQ(kvcompat::source_by_uuid("00000000-0000-4000-8000-000000000000"), nullptr);
  EXPECT_EQ(kvcompat::source_by_uuid(""), nullptr);
  EXPECT_EQ(kvcompat::source_uuid(nullptr), "");

  obs_scene_release(scene);
  obs_source_release(source);
}

TEST_F(Compat, ADuplicateGetsAFreshUuid) {
  obs_source_t* source = kvtest::make_source(kvtest::kTestVideoKind, "kv-original");
  std::string uuid = kvcompat::source_uuid(source);
  // The last argument makes the copy an ordinary source, not a private one.
  obs_source_t* copy = obs_source_duplicate(source, "kv-copy", false);
  ASSERT_NE(copy, nullptr);
  // The copied key has to be read before source_uuid is asked for the copy, because that call
  // replaces it while the original still exists.
  obs_data_t* priv = obs_source_get_private_settings(copy);
  EXPECT_EQ(obs_data_get_string(priv, kvcompat::kUuidKey), uuid) << "OBS copies the private settings";
  obs_data_release(priv);
  std::string copy_uuid = kvcompat::source_uuid(copy);
  EXPECT_TRUE(is_uuid_v4(copy_uuid));
  EXPECT_NE(copy_uuid, uuid);
  EXPECT_EQ(kvcompat::source_uuid(source), uuid) << "the original keeps its own";
  obs_source_t* found = kvcompat::source_by_uuid(copy_uuid.c_str());
  EXPECT_EQ(found, copy);
  obs_source_release(found);
  obs_source_release(copy);
  obs_source_release(source);
}

TEST_F(Compat, RenderedCallbackRunsEveryFrameUntilRemoved) {
  // Atomic because the callback counts on OBS's graphics thread while the test reads here.
  std::atomic<int> frames{0};
  // Without captures the lambda converts to the plain function pointer RenderedCallback; the
  // counter travels through param.
  auto callback = [](void* param) { ++*static_cast<std::atomic<int>*>(param); };
  kvcompat::add_main_rendered_callback(callback, &frames);
  EXPECT_TRUE(host_->pump_until([&] { return frames.load() >= 3; }, 3000));
  // A second callback proves OBS went on rendering while the first one stayed away.
  std::atomic<int> witness{0};
  // Both registrations share one function and differ only in param, so the removal below has to
  // match the pair and not the function alone.
  kvcompat::add_main_rendered_callback(callback, &witness);
  kvcompat::remove_main_rendered_callback(callback, &frames);
  // A frame begun before the removal may still count; the next whole one must not.
  int seen = witness.load();
  // Two more frames: the first may have been under way at the removal, the second began after it.
  ASSERT_TRUE(host_->pump_until([&] { return witness.load() >= seen + 2; }, 20000));
  int after = frames.load();
  seen = witness.load();
  ASSERT_TRUE(host_->pump_until([&] { return witness.load() >= seen + 5; }, 20000));
  EXPECT_EQ(frames.load(), after);
  // The witness counter lives on this stack frame, so its callback must be gone before the test
  // returns.
  kvcompat::remove_main_rendered_callback(callback, &witness);
}

TEST_F(Compat, SceneItemInfoOn29ReportsNoCropToBounds) {
  obs_scene_t* scene = obs_scene_create_private("kv-info");
  obs_source_t* source = kvtest::make_source(kvtest::kTestVideoKind, "kv-info-source");
  obs_sceneitem_t* item = obs_scene_add(scene, source);
  vec2 pos{{{12.0f, 34.0f}}};
  obs_sceneitem_set_pos(item, &pos);
  kvcompat::TransformInfo info;
  kvcompat::sceneitem_get_info2(item, &info);
  EXPECT_FLOAT_EQ(info.info.pos.x, 12.0f);
  EXPECT_FLOAT_EQ(info.info.pos.y, 34.0f);
  EXPECT_FALSE(info.crop_to_bounds);
  EXPECT_FALSE(kvcompat::frontend_add_dock_by_id("kv-dock", "Korvanel", nullptr));
  // The scene item keeps its own reference to the source, so the test can drop its reference
  // before the scene's.
  obs_source_release(source);
  obs_scene_release(scene);
}

TEST_F(Compat, FilterIndexIsReadAndSetOn29) {
  // The gpu_delay kind comes from OBS's filter module, which must be loaded before the filters can
  // be created.
  ASSERT_EQ(host_->load_obs_filters(), "");
  obs_source_t* source = kvtest::make_source(kvtest::kTestVideoKind, "kv-filter-order");
  obs_source_t* f[4];
  for (int i = 0; i < 4; ++i) {
    f[i] = obs_source_create_private("gpu_delay", ("f" + std::to_string(i)).c_str(), nullptr);
    // Adding a filter takes a reference of its own; the one from the creation stays with the test
    // until the end.
    obs_source_filter_add(source, f[i]);
  }
  obs_source_t* stray = obs_source_create_private("gpu_delay", "not added", nullptr);
  EXPECT_EQ(kvcompat::source_filter_get_index(source, stray), -1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(kvcompat::source_filter_get_index(source, f[i]), i);
  // The rows build on each other: each move starts from the order the previous row left. From f0
  // f1 f2 f3, moving f3 to 0 gives the first row. Index 9 is past the end and means last place,
  // and the final row moves f2 to the place it already has.
  struct Row {
    int filter;
    std::size_t to;
    const char* order;
  } rows[] = {{3, 0, "f3 f0 f1 f2"}, {3, 2, "f0 f1 f3 f2"}, {0, 9, "f1 f3 f2 f0"}, {2, 2, "f1 f3 f2 f0"}};
  for (const Row& r : rows) {
    kvcompat::source_filter_set_index(source, f[r.filter], r.to);
    std::string order;
    obs_source_enum_filters(
        source,
        [](obs_source_t*, obs_source_t* filter, void* p) {
          auto& o = *static_cast<std::string*>(p);
          o += (o.empty() ? "" : " ") + std::string(obs_source_get_name(filter));
        },
        &order);
    EXPECT_EQ(order, r.order) << "f" << r.filter << " to " << r.to;
  }
  for (obs_source_t* filter : f) {
    obs_source_filter_remove(source, filter);
    obs_source_release(filter);
  }
  obs_source_release(stray);
  obs_source_release(source);
}

}  // namespace
