/*
 * Runs the local delay commands as text against a real OBS host and checks three things: the JSON
 * reply, the filters on the sources and the record on disk. The fixture points the shared
 * LocalDelay object at a temporary folder and replaces its environment with hooks that read the
 * fixture's fields, so a test changes the collection name, live state or card by assigning a
 * field. The tests cover applying, moving and undoing a delay, refusals, broken files and the
 * exact text of the list.
 */
#include <obs-frontend-api.h>
#include <unistd.h>
#include <obs.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/card/card_mode.h"
#include "plugin/card/local_ops.h"
#include "plugin/core/obs_compat.h"
#include "testing/manual_clock.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"
#include "testing/temp_dir.h"

namespace kvcard {
namespace {

// Reads one top-level string of a reply. A missing key gives an empty string and unparsable text
// gives "(not json)", so either one fails a comparison with an expected code.
std::string member(const std::string& json, const char* key) {
  obs_data_t* d = obs_data_create_from_json(json.c_str());
  std::string out = d ? obs_data_get_string(d, key) : "(not json)";
  obs_data_release(d);
  return out;
}

// A copy of the filter's state, so tests can compare it after the filter itself has been changed
// or removed.
struct FilterInfo {
  std::string id, name;
  long long delay_ms;
  bool marker, on;
};
// Lists every filter on the source, not just delays, so an empty result proves that nothing was
// left behind.
std::vector<FilterInfo> filters_of(obs_source_t* s) {
  std::vector<FilterInfo> out;
  obs_source_enum_filters(
      s,
      [](obs_source_t*, obs_source_t* f, void* p) {
        obs_data_t* d = obs_source_get_settings(f);
        static_cast<std::vector<FilterInfo>*>(p)->push_back({obs_source_get_unversioned_id(f), obs_source_get_name(f),
                                                            obs_data_get_int(d, "delay_ms"),
                                                            obs_data_get_bool(d, kCamFilterMarker), obs_source_enabled(f)});
        obs_data_release(d);
      },
      &out);
  return out;
}

class LocalDelayObsTest : public kvtest::ObsHostTest {
 protected:
  void SetUp() override {
    ObsHostTest::SetUp();
    // The base SetUp can skip the test, and a skip there doesn't stop this function, so it has to
    // return by itself.
    if (IsSkipped()) return;
    ASSERT_EQ(host_->load_obs_filters(), "");
    kvtest::register_card_kinds();
    LocalDelay& l = local_delay();
    // LocalDelay is shared by all tests in the process, so each one starts it afresh on its own
    // folder.
    l.reset(dir_.path() + "/config");
    l.env = LocalDelayEnv{};
    l.env.clock = &clock_;
    l.env.collection = [this] { return collection_; };
    l.env.save_collection = [this] { ++saves_; };
    l.env.on_air = [this] { return live_; };
    // Adds a reference because the code under test releases what this hook returns.
    l.env.card_source = [this] { return card_ ? obs_source_get_ref(card_) : nullptr; };
    l.env.sound_delay_ms = [this] { return sound_delay_; };
    // The code looks for saved collections two levels above this path, in obs/basic/scenes inside
    // the temporary folder.
    l.env.profile_path = [this] { return dir_.path() + "/obs/basic/profiles/Untitled"; };
  }
  void TearDown() override {
    made_.clear();
    // The hooks capture this fixture, so they must be gone before it is destroyed.
    local_delay().env = LocalDelayEnv{};
  }
  bool run(const std::string& text, std::string* reply) { return local_delay().command(text, reply); }
  std::string run(const std::string& text) {
    std::string reply;
    run(text, &reply);
    return reply;
  }
  // Reads the file, not the record in memory, so a test sees what would survive a restart.
  LocalDelayRecord record() {
    LocalDelayRecord r;
    EXPECT_EQ(local_delay().store.file_read(&r), 1);
    return r;
  }
  obs_source_t* camera(const char* name) { return made_.make("v4l2_input", name); }
  static std::string uuid(obs_source_t* s) { return kvcompat::source_uuid(s); }

  kvtest::TempDir dir_;
  kvtest::ManualClock clock_;
  kvtest::MadeSources made_;
  std::string collection_ = "Main";
  // Counts the requests to save the scene collection, so a refused command can be shown to have
  // asked for none.
  int saves_ = 0;
  bool live_ = false;
  // Null means that no capture card is set.
  obs_source_t* card_ = nullptr;
  std::int32_t sound_delay_ = 0;
};

TEST_F(LocalDelayObsTest, ApplyAddsOneMarkedFilterAndUpdatesItInPlace) {
  obs_source_t* cam = camera("Cam");
  EXPECT_EQ(run("apply " + uuid(cam) + " 120"), R"({"t":"local.ok","ms":120,"text":"Camera delay set to 120 ms."})");
  auto f = filters_of(cam);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].id, "async_delay_filter");
  EXPECT_EQ(f[0].name, kCamFilterName);
  EXPECT_EQ(f[0].delay_ms, 120);
  EXPECT_TRUE(f[0].marker);
  LocalDelayRecord r = record();
  EXPECT_TRUE(r.have);
  EXPECT_EQ(r.source_uuid, uuid(cam));
  EXPECT_EQ(r.collection, "Main");
  EXPECT_EQ(r.source_name, "Cam");
  EXPECT_EQ(r.ms, 120);
  // One command leads to one save request, although it both added a filter and wrote the record.
  EXPECT_EQ(saves_, 1);
  // A camera carrying the delay cannot become the capture card.
  EXPECT_EQ(card_mode().command("card.set", R"({"t":"card.set","source":"Cam"})"),
            R"({"t":"card.error","code":"local_delay","why":"Undo Korvanel's camera delay on this source first."})");

  // The user turned it off; 80 updates and re-enables the same filter.
  obs_source_t* filter = obs_source_get_filter_by_name(cam, kCamFilterName);
  // Switched off, not deleted: the uuid and marker still match, so the next apply must reuse this
  // filter and not add a second one.
  obs_source_set_enabled(filter, false);
  obs_source_release(filter);
  EXPECT_EQ(run("apply " + uuid(cam) + " 80"), R"({"t":"local.ok","ms":80,"text":"Camera delay set to 80 ms."})");
  f = filters_of(cam);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].delay_ms, 80);
  EXPECT_TRUE(f[0].on);
  EXPECT_EQ(record().ms, 80);

  EXPECT_EQ(run("apply " + uuid(cam) + " 0"), R"({"t":"local.ok","ms":0,"text":"No camera delay."})");
  EXPECT_TRUE(filters_of(cam).empty());
  r = record();
  EXPECT_FALSE(r.have);
  // Removal keeps the pair in the undo list, in case OBS loads an older save that still has the
  // filter.
  ASSERT_EQ(r.cam_undo.size(), 1u);
  EXPECT_EQ(r.cam_undo[0].source_uuid, uuid(cam));
  // Nothing left to remove: the same answer.
  EXPECT_EQ(run("apply " + uuid(cam) + " 0"), R"({"t":"local.ok","ms":0,"text":"No camera delay."})");
  // With the record closed, undo succeeds with its own wording and changes nothing.
  EXPECT_EQ(run("undo"), R"({"t":"local.ok","ms":0,"mic":false,"text":"Nothing to undo."})");
}

TEST_F(LocalDelayObsTest, TheUsersOwnDelayAndTheCardAreRefused) {
  struct Row {
    const char* kind;
    const char* name;
  } rows[] = {{"async_delay_filter", "My Video Delay"}, {"gpu_delay", "My Render Delay"}};
  for (const Row& row : rows) {
    obs_source_t* cam = camera(row.name);
    kvtest::add_delay_filter(cam, row.kind, row.name, 50);
    // Remembers where the log ends, so the search below can't match a line from the previous row.
    const int from = static_cast<int>(host_->log_lines().size());
    EXPECT_EQ(member(run("apply " + uuid(cam) + " 120"), "code"), "other_delay") << row.kind;
    EXPECT_GE(host_->find_log(std::string("refused, the camera already has a delay filter (") + row.name + ")", from), 0);
    // Still the user's one filter: it was neither removed nor joined by another.
    EXPECT_EQ(filters_of(cam).size(), 1u);
  }
  // The card is a v4l2_input like the other cameras, so its kind alone would be accepted; the
  // refusal comes from the card hook.
  card_ = camera("Card");
  EXPECT_EQ(member(run("apply " + uuid(card_) + " 120"), "code"), "gone");
  EXPECT_TRUE(filters_of(card_).empty());
  // The last two cases are a source that exists but isn't a camera, and a well-formed uuid that
  // belongs to no source.
  obs_source_t* colour = made_.make("color_source", "Colour");
  EXPECT_EQ(member(run("apply " + uuid(colour) + " 120"), "code"), "gone");
  EXPECT_EQ(member(run("apply 0a1b2c3d-0000-4000-8000-00000000000a 120"), "code"), "gone");
  // None of the five refusals asked OBS to save.
  EXPECT_EQ(saves_, 0);
}

TEST_F(LocalDelayObsTest, MovingTheDelayListsTheOldFilterAndTheFifthRemovalIsRefused) {
  obs_source_t* a = camera("A");
  obs_source_t* b = camera("B");
  ASSERT_EQ(member(run("apply " + uuid(b) + " 100"), "t"), "local.ok");
  // Kept from the record because the filter is about to be removed and its uuid can't be read from
  // the camera afterwards.
  const std::string b_filter = record().filter_uuid;
  ASSERT_EQ(member(run("apply " + uuid(a) + " 100"), "t"), "local.ok");
  EXPECT_TRUE(filters_of(b).empty());
  EXPECT_EQ(filters_of(a).size(), 1u);
  LocalDelayRecord r = record();
  EXPECT_EQ(r.source_uuid, uuid(a));
  ASSERT_EQ(r.cam_undo.size(), 1u);
  EXPECT_EQ(r.cam_undo[0].source_uuid, uuid(b));
  EXPECT_EQ(r.cam_undo[0].filter_uuid, b_filter);
  // Three more removals fill the list; the fifth is refused and changes nothing.
  ASSERT_EQ(member(run("undo"), "t"), "local.ok");
  // The undo before this closed the record, so this apply is no move and adds no pair. The count
  // goes 1 after the first move, 2 after the undo, still 2 here, then 3 and 4 with the next two
  // moves.
  ASSERT_EQ(member(run("apply " + uuid(b) + " 100"), "t"), "local.ok");
  ASSERT_EQ(member(run("apply " + uuid(a) + " 100"), "t"), "local.ok");
  ASSERT_EQ(member(run("apply " + uuid(b) + " 100"), "t"), "local.ok");
  EXPECT_EQ(record().cam_undo.size(), 4u);
  const std::string reply = run("apply " + uuid(a) + " 100");
  EXPECT_EQ(member(reply, "code"), "too_many") << reply;
  EXPECT_EQ(filters_of(b).size(), 1u);
  EXPECT_TRUE(filters_of(a).empty());
  // Undo needs a place in the list as well, so it is refused too and the delay on B stays.
  EXPECT_EQ(member(run("undo"), "code"), "too_many");
}

// Bad arguments are checked first, then the states that block a well-formed command: live, replay
// buffer starting, collection switching and the wrong collection.
TEST_F(LocalDelayObsTest, CommandChecksAndBadArguments) {
  obs_source_t* cam = camera("Cam");
  const std::string u = uuid(cam);
  struct Row {
    std::string command, code, why;
  } rows[] = {
      {"apply " + u + " 600", "badarg", "Pick a camera and a delay from 0 to 500 ms."},
      {"apply " + u + " -5", "badarg", "Pick a camera and a delay from 0 to 500 ms."},
      {"apply " + u + " 40x", "badarg", "Pick a camera and a delay from 0 to 500 ms."},
      {"apply " + u.substr(0, 35) + " 40", "badarg", "Pick a camera and a delay from 0 to 500 ms."},
      {"apply " + u + "0 40", "badarg", "Pick a camera and a delay from 0 to 500 ms."},
      {"mic " + u + " 40 more", "badarg", "Pick a mic and a delay from 0 to 500 ms."},
      {"frobnicate", "badarg", "Pick a camera and a delay from 0 to 500 ms."},
      {"undo now", "badarg", "Pick a camera and a delay from 0 to 500 ms."},
  };
  for (const Row& r : rows) {
    std::string reply;
    EXPECT_FALSE(run(r.command, &reply)) << r.command;
    EXPECT_EQ(member(reply, "code"), r.code) << r.command;
    EXPECT_EQ(member(reply, "why"), r.why) << r.command;
  }
  live_ = true;
  EXPECT_EQ(member(run("apply " + u + " 40"), "code"), "live");
  live_ = false;
  // The on-air hook says false here; the event alone must block the command.
  local_delay().frontend_event(OBS_FRONTEND_EVENT_REPLAY_BUFFER_STARTING);
  EXPECT_EQ(member(run("apply " + u + " 40"), "code"), "live");
  // One nanosecond past the window, so the replay event no longer blocks and the next refusal has
  // its own cause.
  clock_.advance_ns(kReplayWindowNs + 1);
  collection_ = "";
  EXPECT_EQ(member(run("apply " + u + " 40"), "why"), "OBS is switching scene collections. Try again in a moment.");
  collection_ = "Main";
  ASSERT_EQ(member(run("apply " + u + " 40"), "t"), "local.ok");
  // The record was made in "Main", so undo is refused elsewhere and the filter must stay on the
  // camera.
  collection_ = "Other";
  EXPECT_EQ(member(run("undo"), "why"), "Switch OBS to the scene collection where you set the delay.");
  EXPECT_EQ(filters_of(cam).size(), 1u);
}

TEST_F(LocalDelayObsTest, UnwritableOrUnreadableRecordChangesNothing) {
  obs_source_t* cam = camera("Cam");
  // The config folder cannot be made: "save", OBS unchanged.
  kvtest::write_file(dir_.path() + "/config", "not a folder");
  std::string reply;
  // The new filter is put on the camera before the record is written, so this also proves that the
  // failed write takes it off again.
  EXPECT_FALSE(run("apply " + uuid(cam) + " 40", &reply));
  EXPECT_EQ(member(reply, "code"), "save") << reply;
  EXPECT_TRUE(filters_of(cam).empty());
  // Both files broken: "read" on every command.
  ::unlink((dir_.path() + "/config").c_str());
  // Starts again without anything remembered from the failed attempt, so that the broken files are
  // read.
  local_delay().reset(dir_.path() + "/config");
  std::filesystem::create_directories(dir_.path() + "/config");
  kvtest::write_file(dir_.path() + "/config/localdelay.json", "{broken");
  // The backup is broken too, so that it can't stand in for the main file.
  kvtest::write_file(dir_.path() + "/config/localdelay.json.bak", "{broken");
  EXPECT_EQ(member(run("apply " + uuid(cam) + " 40"), "code"), "read");
  EXPECT_EQ(member(run("undo"), "code"), "read");
  EXPECT_TRUE(filters_of(cam).empty());
  // Listing still works without a readable record: nothing is shown as applied, and the cameras
  // are there.
  const std::string list = run("list");
  EXPECT_NE(list.find("\"applied\":null"), std::string::npos) << list;
  EXPECT_NE(list.find("\"name\":\"Cam\""), std::string::npos) << list;
}

// Compares the whole reply as text, so the order of the keys and the escaping are checked as well.
TEST_F(LocalDelayObsTest, ListIsExact) {
  std::vector<obs_source_t*> cams;
  // One more camera than the list may hold, to test the cut at 16.
  for (int i = 0; i < 17; ++i) cams.push_back(camera(("Cam " + std::to_string(i)).c_str()));
  ASSERT_EQ(member(run("apply " + uuid(cams[0]) + " 120"), "t"), "local.ok");
  obs_source_t* other = cams[1];
  // The quotation marks in the name must come out escaped in the JSON.
  kvtest::add_delay_filter(other, "gpu_delay", "Render \"Delay\"", 30);
  // Above the 500 ms maximum, so the suggestion is held at 500 and `suggest_over` is true.
  sound_delay_ = 730;
  std::string list = run("list");
  // OBS's own order of its sources, the first 16 of them.
  std::vector<obs_source_t*> order;
  obs_enum_sources(
      [](void* p, obs_source_t* s) {
        static_cast<std::vector<obs_source_t*>*>(p)->push_back(s);
        return true;
      },
      &order);
  std::vector<int> index;
  // Turns OBS's order into numbers of our cameras, skips sources that aren't ours and stops at 16.
  // The pointers are compared, not used.
  for (obs_source_t* s : order)
    for (int i = 0; i < 17; ++i)
      if (cams[i] == s && index.size() < 16) index.push_back(i);
  ASSERT_EQ(index.size(), 16u);
  std::string want = "{\"t\":\"local.list\",\"cams\":[";
  for (std::size_t k = 0; k < index.size(); ++k) {
    const int i = index[k];
    if (k) want += ",";
    want += "{\"uuid\":\"" + uuid(cams[i]) + "\",\"name\":\"Cam " + std::to_string(i) + "\",\"showing\":false,\"ours_ms\":";
    // Camera 0 carries our delay and camera 1 the foreign one; the others have null for both.
    want += i == 0 ? "120,\"ours_on\":true" : "null";
    want += ",\"other_delay\":";
    want += i == 1 ? "\"Render \\\"Delay\\\"\"" : "null";
    want += "}";
  }
  want += "],\"mics\":[],\"max_ms\":500,\"suggest_ms\":500,\"suggest_over\":true,\"busy\":false,\"applied\":{\"uuid\":\"" +
          uuid(cams[0]) + "\",\"name\":\"Cam 0\",\"ms\":120,\"here\":true,\"there\":true,\"on\":true},\"mic\":null,"
          "\"mic_err\":null}";
  EXPECT_EQ(list, want);
  struct Row {
    std::int32_t delay;
    const char* ms;
    const char* over;
  } rows[] = {{0, "null", "false"}, {10000, "null", "false"}, {1, "1", "false"}, {500, "500", "false"}};
  for (const Row& r : rows) {
    sound_delay_ = r.delay;
    list = run("list");
    EXPECT_NE(list.find(std::string("\"suggest_ms\":") + r.ms + ",\"suggest_over\":" + r.over), std::string::npos)
        << r.delay;
  }
}

}  // namespace
}  // namespace kvcard
