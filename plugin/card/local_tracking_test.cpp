/*
 * Runs the offset ring and LocalDelay's save and load handling against an OBS host and temporary
 * files. A test typically gives a command, lets obs_save fill the collection data, calls
 * restart_and_load with the offset the mic comes back at, and checks the log, the record on disk
 * and the mic. The mic starts at 5 ms, so a command for 40 gives 45 ms. The scene files,
 * collection_ and the shared local_delay() object carry state from step to step.
 */
#include <obs-frontend-api.h>
#include <obs.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/card/local_ops.h"
#include "plugin/core/obs_compat.h"
#include "testing/manual_clock.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"
#include "testing/temp_dir.h"

namespace kvcard {
namespace {

constexpr std::int64_t kMs = 1'000'000;

// Of 17 pushes the ring keeps 2 to 17, and the list the last eight of those. Pushing 12 again
// moves it to the end without dropping 10, and a drain with nothing new changes nothing.
TEST(OffsetRing, KeepsTheLast16AndUserListsHoldEightOnce) {
  OffsetRing ring;
  std::vector<std::int64_t> list;
  for (int i = 1; i <= 17; ++i) ring.push(i);
  ring.drain(&list);
  EXPECT_EQ(list, (std::vector<std::int64_t>{10, 11, 12, 13, 14, 15, 16, 17}));
  ring.push(12);
  ring.drain(&list);
  EXPECT_EQ(list, (std::vector<std::int64_t>{10, 11, 13, 14, 15, 16, 17, 12}));
  ring.drain(&list);
  EXPECT_EQ(list.size(), 8u);
}


// OBS saving and loading collections, played with real collection data; a "restart" keeps only
// localdelay.json and what the collection holds.
class LocalTrackingTest : public kvtest::ObsHostTest {
 protected:
  void SetUp() override {
    ObsHostTest::SetUp();
    // A skip in the base SetUp ends only that function, so this one must stop by itself before it
    // uses host_.
    if (IsSkipped()) return;
    ASSERT_EQ(host_->load_obs_filters(), "");
    kvtest::register_mic_standin();
    kvtest::register_card_kinds();
    std::filesystem::create_directories(scenes());
    std::filesystem::create_directories(dir_.path() + "/obs/basic/profiles/Untitled");
    start();
    mic_ = made_.make("pulse_input_capture", "Mic");
    uuid_ = kvcompat::source_uuid(mic_);
    obs_source_set_sync_offset(mic_, 5 * kMs);
  }
  void TearDown() override {
    obs_data_release(collection_data_);
    // Handlers are taken off while the mic still exists. env is replaced because its functions
    // capture this fixture, which local_delay() outlives.
    local_delay().unhook();
    made_.clear();
    local_delay().env = LocalDelayEnv{};
  }
  std::string scenes() const { return dir_.path() + "/obs/basic/scenes"; }
  void start() {
    // The same object serves every test, so a restart is played by unhooking it, resetting it onto
    // the same config folder and filling env anew.
    LocalDelay& l = local_delay();
    l.unhook();
    l.reset(dir_.path() + "/config");
    l.env = LocalDelayEnv{};
    l.env.clock = &clock_;
    l.env.collection = [this] { return collection_; };
    l.env.profile_path = [this] { return dir_.path() + "/obs/basic/profiles/Untitled"; };
  }
  // OBS saves the collection: the save callback adds its private data; the file holds the uuid.
  void obs_save() {
    obs_data_release(collection_data_);
    collection_data_ = obs_data_create();
    obs_data_set_string(collection_data_, "name", collection_.c_str());
    obs_data_set_string(collection_data_, "mic", uuid_.c_str());
    local_delay().save_hook(collection_data_, true);
  }
  // OBS restarts and loads the collection; the mic comes back at `loaded_ns`.
  void restart_and_load(std::int64_t loaded_ns) {
    start();
    // start() has already unhooked the handlers, so this offset counts as loaded and not as a
    // user's edit.
    if (mic_) obs_source_set_sync_offset(mic_, loaded_ns);
    local_delay().save_hook(collection_data_ ? collection_data_ : obs_data_create(), false);
    // logged() searches from here on, so a message from an earlier load cannot satisfy a check.
    from_ = static_cast<int>(host_->log_lines().size());
    local_delay().frontend_event(OBS_FRONTEND_EVENT_FINISHED_LOADING);
  }
  void scene_file(const std::string& name, const std::string& text) { kvtest::write_file(scenes() + "/" + name, text); }
  bool logged(const std::string& text) const { return host_->find_log(text, from_) >= 0; }
  std::string run(const std::string& text) {
    std::string reply;
    local_delay().command(text, &reply);
    return reply;
  }
  MicSlot slot() {
    LocalDelayRecord r;
    // Reads the file and not the copy in memory, so a change that was never written shows up.
    EXPECT_EQ(local_delay().store.file_read(&r), 1);
    return r.mic;
  }
  std::string user_ns() {
    obs_data_t* obj = obs_data_get_obj(collection_data_, "korvanel_localdelay");
    obs_data_array_t* mics = obs_data_get_array(obj, "mics");
    // This stays when the collection has no entry for the mic, which sets that case apart from an
    // empty list.
    std::string out = "(none)";
    for (std::size_t i = 0; i < obs_data_array_count(mics); ++i) {
      obs_data_t* item = obs_data_array_item(mics, i);
      if (uuid_ == obs_data_get_string(item, "uuid")) out = obs_data_get_string(item, "user_ns");
      obs_data_release(item);
    }
    obs_data_array_release(mics);
    obs_data_release(obj);
    return out;
  }

  kvtest::TempDir dir_;
  kvtest::ManualClock clock_;
  kvtest::MadeSources made_;
  obs_source_t* mic_ = nullptr;
  std::string uuid_;
  std::string collection_ = "Main";
  obs_data_t* collection_data_ = nullptr;
  int from_ = 0;
};

TEST_F(LocalTrackingTest, TheUsersValueSavedAfterOursClosesTheRecordAtTheNextLoad) {
  // Position 1 is right after the opening brace, so the ok type must be the reply's first field.
  ASSERT_EQ(run("mic " + uuid_ + " 40").find("\"t\":\"local.ok\""), 1u);
  obs_source_set_sync_offset(mic_, 25 * kMs);  // the user, in OBS's mixer
  obs_save();
  // The ring and the current offset both supply 25 ms, and the list keeps it once.
  EXPECT_EQ(user_ns(), "25000000");
  restart_and_load(25 * kMs);
  // 25 ms is neither the original 5 ms nor the applied 45 ms, which leaves the user's value as the
  // outcome.
  EXPECT_TRUE(logged("local mic offset (main): OBS saved the user's value, record closed (the save marked it the user's)"));
  EXPECT_FALSE(slot().have);
  EXPECT_EQ(obs_source_get_sync_offset(mic_), 25 * kMs);
}

TEST_F(LocalTrackingTest, OutcomesOfALoad) {
  // 2: OBS saved our value; the record stays, Undo puts the original back.
  ASSERT_EQ(run("mic " + uuid_ + " 40").find("\"t\":\"local.ok\""), 1u);
  ASSERT_EQ(run("mic " + uuid_ + " 60").find("\"t\":\"local.ok\""), 1u);
  obs_save();
  // The offset equals the applied 65 ms and no foreign change came in, so nothing is marked the
  // user's.
  EXPECT_EQ(user_ns(), "(none)");
  restart_and_load(65 * kMs);
  EXPECT_TRUE(logged("local mic offset (main): OBS saved a Korvanel value, Undo puts the original back"));
  MicSlot s = slot();
  EXPECT_TRUE(s.have);
  EXPECT_EQ(s.applied_ns, 65 * kMs);
  EXPECT_TRUE(s.alt_ns.empty());
  EXPECT_EQ(s.ms, 60);
  // 1: OBS saved the original.
  restart_and_load(5 * kMs);
  EXPECT_TRUE(logged("local mic offset (main): OBS saved the original, record closed"));
  EXPECT_FALSE(slot().have);

  // 3: OBS crashed during the 1 ns step and the collection holds 1 ns.
  obs_source_set_sync_offset(mic_, 0);
  ASSERT_NE(run("mic " + uuid_ + " 40").find("\"pending\":true"), std::string::npos);
  local_delay().mic_step_end(false, nullptr, true);  // the step dies with OBS
  restart_and_load(1);
  EXPECT_TRUE(logged("local mic offset (main): OBS saved the 1 ns step, Undo puts the original back"));
  s = slot();
  EXPECT_EQ(s.applied_ns, 0);
  EXPECT_EQ(s.ms, 0);
  EXPECT_FALSE(s.done);
}

TEST_F(LocalTrackingTest, MicsMissingFromCollectionsAndRenames) {
  ASSERT_EQ(run("mic " + uuid_ + " 40").find("\"t\":\"local.ok\""), 1u);
  // Renamed while OBS was closed: one saved collection holds the mic.
  scene_file("Renamed.json", "{\"mic\":\"" + uuid_ + "\"}");
  scene_file("Other.json", "{}");
  // The record says Main, but Renamed.json is the one file with the uuid, so the count is 1 and
  // the record moves to the new name.
  collection_ = "Renamed";
  restart_and_load(45 * kMs);
  EXPECT_TRUE(logged("local mic offset (main): OBS saved a Korvanel value, Undo puts the original back (collection renamed)"));
  EXPECT_EQ(slot().collection, "Renamed");
  // Renamed while OBS runs: the record follows.
  collection_ = "Renamed again";
  from_ = static_cast<int>(host_->log_lines().size());
  local_delay().frontend_event(OBS_FRONTEND_EVENT_SCENE_COLLECTION_RENAMED);
  EXPECT_TRUE(logged("local delay: the scene collection was renamed; record follows it"));
  EXPECT_EQ(slot().collection, "Renamed again");
  // An unreadable scene file never closes a record.
  ASSERT_EQ(::symlink("/nonexistent", (scenes() + "/broken.json").c_str()), 0);
  collection_ = "Elsewhere";
  restart_and_load(45 * kMs);
  EXPECT_EQ(local_delay().saved_collections_count(uuid_), -1);
  EXPECT_TRUE(slot().have);
  ::unlink((scenes() + "/broken.json").c_str());
  // No saved collection has the mic any more.
  std::filesystem::remove(scenes() + "/Renamed.json");
  restart_and_load(45 * kMs);
  EXPECT_TRUE(logged("local mic offset (main): no saved collection has the mic, record closed"));
  EXPECT_FALSE(slot().have);

  // The mic gone from its own collection: closed, unless the collection name was cut.
  collection_ = "Main";
  ASSERT_EQ(run("mic " + uuid_ + " 40").find("\"t\":\"local.ok\""), 1u);
  obs_source_remove(mic_);
  // The fixture's references must go too, and a null mic_ keeps restart_and_load from setting an
  // offset on it.
  made_.clear();
  mic_ = nullptr;
  restart_and_load(0);
  EXPECT_TRUE(logged("local mic offset (main): the mic is not in its collection any more, record closed"));
  EXPECT_FALSE(slot().have);
}

TEST_F(LocalTrackingTest, ALongCollectionNameIsCutAtACharacterAndKeepsAMissingMicsRecord) {
  std::string name;
  while (name.size() < 300) name += "\xc3\xa9";  // é, two bytes each
  collection_ = name;
  ASSERT_EQ(run("mic " + uuid_ + " 40").find("\"t\":\"local.ok\""), 1u);
  // The name has 150 characters in 300 bytes; 254 bytes are 127 whole ones.
  EXPECT_EQ(slot().collection.size(), 254u);
  obs_source_remove(mic_);
  made_.clear();
  mic_ = nullptr;
  restart_and_load(0);
  // Both names are cut alike and match, but a cut name does not prove it is the same collection,
  // so the missing mic leaves the record open.
  EXPECT_TRUE(slot().have);
}

TEST_F(LocalTrackingTest, WhileTheRecordCannotBeReadEveryMicEditIsSavedAsTheUsers) {
  std::filesystem::create_directories(dir_.path() + "/config");
  kvtest::write_file(dir_.path() + "/config/localdelay.json", "{broken");
  // The backup is broken as well, so the record cannot be read from there either.
  kvtest::write_file(dir_.path() + "/config/localdelay.json.bak", "{broken");
  restart_and_load(5 * kMs);
  // The failed read has also hooked the watch table, which catches both edits below.
  EXPECT_FALSE(local_delay().reconciled);
  obs_source_set_sync_offset(mic_, 30 * kMs);  // the user, in OBS's mixer
  obs_source_set_sync_offset(mic_, 35 * kMs);
  from_ = static_cast<int>(host_->log_lines().size());
  obs_save();
  EXPECT_TRUE(logged("OBS saved while Korvanel's record could not be read; edits since the load are marked the user's"));
  EXPECT_EQ(user_ns(), "30000000,35000000");
  // A command is refused while the record is unreadable, and the mic keeps the user's 35 ms.
  const std::string reply = run("mic " + uuid_ + " 40");
  EXPECT_NE(reply.find("\"code\":\"read\""), std::string::npos) << reply;
  EXPECT_EQ(obs_source_get_sync_offset(mic_), 35 * kMs);
}

TEST_F(LocalTrackingTest, ARenameThatCannotBeWrittenIsKeptAndWrittenAtTheNextEvent) {
  obs_source_t* cam = made_.make("v4l2_input", "Cam");
  ASSERT_EQ(run("apply " + kvcompat::source_uuid(cam) + " 120").find("\"t\":\"local.ok\""), 1u);
  // The temporary file's name is taken by a folder: every write fails.
  const std::string blocker = dir_.path() + "/config/localdelay.json.tmp";
  std::filesystem::create_directories(blocker);
  collection_ = "Renamed";
  local_delay().frontend_event(OBS_FRONTEND_EVENT_SCENE_COLLECTION_RENAMED);
  EXPECT_TRUE(local_delay().store.pending());
  // The list is answered from the pending record, which already has the new name, while the file
  // still says Main.
  const std::string list = run("list");
  EXPECT_NE(list.find("\"ms\":120,\"here\":true"), std::string::npos) << list;
  LocalDelayRecord r;
  ASSERT_EQ(local_delay().store.file_read(&r), 1);
  EXPECT_EQ(r.collection, "Main");
  // A new command is refused as long as the pending record cannot be written.
  const std::string refused = run("apply " + kvcompat::source_uuid(cam) + " 80");
  EXPECT_NE(refused.find("\"code\":\"save\""), std::string::npos) << refused;
  std::filesystem::remove(blocker);
  from_ = static_cast<int>(host_->log_lines().size());
  // This event has nothing to do with the rename; it only gives the pending record another chance
  // to be written.
  local_delay().frontend_event(OBS_FRONTEND_EVENT_SCENE_CHANGED);
  EXPECT_TRUE(logged("local delay: pending record written"));
  ASSERT_EQ(local_delay().store.file_read(&r), 1);
  EXPECT_EQ(r.collection, "Renamed");
}

TEST_F(LocalTrackingTest, ACrashBroughtBackAnUndoneCameraDelayAndItIsRemovedAgain) {
  obs_source_t* cam = made_.make("v4l2_input", "Cam");
  ASSERT_EQ(run("apply " + kvcompat::source_uuid(cam) + " 120").find("\"t\":\"local.ok\""), 1u);
  LocalDelayRecord r;
  // Read before the undo, to have the filter's uuid for the copy made below.
  ASSERT_EQ(local_delay().store.file_read(&r), 1);
  ASSERT_EQ(run("undo").find("\"t\":\"local.ok\""), 1u);
  // OBS crashed before it saved: the collection brings the filter back.
  obs_data_t* settings = obs_data_create();
  obs_data_set_int(settings, "delay_ms", 120);
  obs_data_set_bool(settings, kCamFilterMarker, true);
  obs_source_t* back = obs_source_create_private("async_delay_filter", kCamFilterName, settings);
  obs_data_release(settings);
  obs_data_t* priv = obs_source_get_private_settings(back);
  // With the old uuid, marker and name, the new filter passes for the one that was undone.
  obs_data_set_string(priv, kvcompat::kUuidKey, r.filter_uuid.c_str());
  obs_data_release(priv);
  obs_source_filter_add(cam, back);
  obs_source_release(back);
  if (kvcompat::has_native_uuids()) GTEST_SKIP() << "a native uuid cannot be given back to a filter";
  scene_file("Main.json", "{\"cam\":\"" + kvcompat::source_uuid(cam) + "\"}");
  restart_and_load(5 * kMs);
  EXPECT_TRUE(logged("local camera delay: a crash brought an undone delay back; removed it again"));
  EXPECT_EQ(obs_source_get_filter_by_name(cam, kCamFilterName), nullptr);
  ASSERT_EQ(local_delay().store.file_read(&r), 1);
  // The entry outlives the removal, so a filter that came back once more would still be known.
  EXPECT_EQ(r.cam_undo.size(), 1u);
  // At the next load the filter is gone: the pair is dropped.
  restart_and_load(5 * kMs);
  ASSERT_EQ(local_delay().store.file_read(&r), 1);
  EXPECT_TRUE(r.cam_undo.empty());
}

}  // namespace
}  // namespace kvcard
