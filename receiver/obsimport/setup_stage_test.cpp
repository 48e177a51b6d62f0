/*
 * Runs the staging steps against real temporary folders and compares what ends up on disk. The
 * fixture builds a small OBS settings folder and a bundle; tests then change one of them, plan at
 * the fixed time k_when where the stage name matters, and write. Several tests act between
 * planning and writing, which is why they call the two steps themselves instead of setup_stage.
 * The inventory reader is tested apart, on plain JSON text without folders.
 */
#include "receiver/obsimport/setup_stage.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "receiver/obsimport/setup_journal.h"
#include "receiver/obsimport/setup_test_support.h"
#include "testing/temp_dir.h"

namespace kvobsimport {
namespace {

using test::outcome;
namespace fs = std::filesystem;

constexpr std::int64_t k_when = 1798329600;  // 2026-12-27T00:00:00Z
const char k_inventory[] =
    R"({"obs_version":"29.0.2","plugins":[{"module":"obs-browser","version":"2.19.0"}],)"
    R"("audio_inputs":["default"],"audio_outputs":["default"],"video_devices":["/dev/video0"],)"
    R"("encoders":["obs_x264","ffmpeg_aac"],"types":["scene","image_source","ffmpeg_source","color_source"]})";

// A bundle (collection, profile, media) and an OBS settings folder that holds one collection and
// one profile of its own, with the inventory the plug-in wrote.
class SetupStage : public ::testing::Test {
 public:
  // OBS starts with its own collection and profile, both called "Mine" and selected in global.ini.
  // The journal must later give them as the previous ones.
  void SetUp() override {
    fs::create_directories(obs_ + "/basic/scenes");
    fs::create_directories(obs_ + "/basic/profiles/Mine");
    fs::create_directories(obs_ + "/korvanel-setup");
    kvtest::write_file(obs_ + "/global.ini", "[Basic]\nSceneCollection=Mine\nSceneCollectionFile=Mine\nProfile=Mine\nProfileDir=Mine\n");
    kvtest::write_file(obs_ + "/basic/scenes/Mine.json", R"({"name":"Mine","sources":[]})");
    kvtest::write_file(obs_ + "/basic/profiles/Mine/basic.ini", "[General]\nName=Mine\n");
    kvtest::write_file(inventory_, k_inventory);
    write_bundle(true, true);
  }

  // Rebuilds the bundle from nothing, so a test can call it again after damaging files. Without
  // `profile` or `media` the files are still on disk but the manifest does not name them, so the
  // manifest alone decides what is staged. `extra` lands after the sources array in the top-level
  // object and so has to begin with a comma.
  void write_bundle(bool profile, bool media, const std::string& extra = "") {
    fs::remove_all(bundle_);
    fs::create_directories(bundle_ + "/media");
    fs::create_directories(bundle_ + "/profile");
    std::string manifest = R"({"format":"korvanel-obs-setup","version":1,"created_utc":"2026-12-01T10:00:00Z",)"
                           R"("obs_version":"29.0.2","collection":{"name":"Show","file":"collection.json"})";
    if (profile) manifest += R"(,"profile":{"name":"Stream","files":["profile/basic.ini"]})";
    manifest += media ? R"(,"media":[{"original":"C:\\Media\\logo.png","bundle_path":"media/logo.png","size":10}])"
                      : R"(,"media":[])";
    manifest += "}";
    kvtest::write_file(bundle_ + "/korvanel-setup.json", manifest);
    kvtest::write_file(bundle_ + "/collection.json",
                       R"({"name":"Show","current_scene":"Main","sources":[)"
                       R"({"id":"scene","versioned_id":"scene","name":"Main","settings":{"items":[]}},)"
                       R"({"id":"image_source","versioned_id":"image_source","name":"Logo",)"
                       R"("settings":{"file":"C:\\Media\\logo.png"}}])" + extra + "}");
    kvtest::write_file(bundle_ + "/profile/basic.ini", "[General]\r\nName=Stream\r\n[Video]\r\nBaseCX=1920\r\n");
    // Ten bytes, to match the size 10 in the manifest; another length would make the plan treat
    // the file as missing.
    kvtest::write_file(bundle_ + "/media/logo.png", std::string(10, 'l'));
  }

  SetupStageRequest request() const { return {bundle_, obs_, inventory_}; }
  // Folders only, because inventory.json lies beside the stages. Sorted, as directory_iterator
  // gives no fixed order.
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(obs_ + "/korvanel-setup"))
      if (e.is_directory()) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static bool has_check(const SetupPreview& p, const std::string& code) {
    for (const SetupCheck& c : p.checks.entries())
      if (c.code == code) return true;
    return false;
  }

  // The order matters: members are initialized as declared, so dir_ must exist before the paths
  // made from it, and obs_ before inventory_. They are public because lambdas in a test reach them
  // through SetupStage&, which C++ refuses for protected members of a base class.
  kvtest::TempDir dir_;
  std::string obs_ = dir_.file("obs-studio");
  std::string bundle_ = dir_.file("bundle");
  std::string inventory_ = obs_ + "/korvanel-setup/inventory.json";
};

TEST_F(SetupStage, WritesEveryStageItemAndThePendingJournal) {
  SetupStagePlan plan = setup_stage_plan(request(), k_when);
  ASSERT_FALSE(plan.preview.blocked) << setup_todo_text(plan.preview.checks);
  setup_stage_write(plan);
  const std::string stage = obs_ + "/korvanel-setup/20261227-000000";
  EXPECT_EQ(plan.preview.journal, stage + "/undo.json");

  const SetupJournal j = setup_undo_load(stage + "/undo.json");
  EXPECT_EQ(j.state, "pending");
  EXPECT_EQ(j.stage, stage);
  EXPECT_EQ(j.created_utc, "2026-12-27T00:00:00Z");
  EXPECT_EQ(j.previous_collection, "Mine");
  EXPECT_EQ(j.previous_profile, "Mine");
  // One entry each for collection, profile and media, in the order the plan adds them.
  ASSERT_EQ(j.entries.size(), 3u);
  EXPECT_EQ(j.entries[0].kind + "|" + j.entries[0].path + "|" + j.entries[0].name,
            "collection|" + obs_ + "/basic/scenes/" + plan.preview.collection_file + ".json|" + plan.preview.collection_name);
  EXPECT_EQ(j.entries[1].kind + "|" + j.entries[1].path + "|" + j.entries[1].name,
            "profile|" + obs_ + "/basic/profiles/" + plan.preview.profile_folder + "|" + plan.preview.profile_name);
  EXPECT_EQ(j.entries[2].kind + "|" + j.entries[2].path + "|" + j.entries[2].name, "media|" + stage + "/media|");

  const std::string collection = kvtest::read_file(stage + "/collection.new");
  EXPECT_EQ(collection, plan.preview.collection.to_string());
  EXPECT_EQ(kvtest::read_file(stage + "/collection.expected"), collection);
  // The collection points at the copies inside the stage, no longer at the C:\Media path it came
  // with.
  EXPECT_NE(collection.find(stage + "/media/"), std::string::npos) << collection;
  EXPECT_EQ(kvtest::read_file(stage + "/profile.new/basic.ini"), kvtest::read_file(stage + "/profile.expected/basic.ini"));
  EXPECT_NE(kvtest::read_file(stage + "/profile.new/basic.ini").find("Name=Stream (Korvanel)"), std::string::npos);
  ASSERT_EQ(plan.preview.media_copies.size(), 1u);
  EXPECT_EQ(kvtest::read_file(plan.preview.media_copies[0].target_path), std::string(10, 'l'));
  EXPECT_EQ(kvtest::read_file(stage + "/live.ready"), k_inventory);
  const std::string todo = kvtest::read_file(stage + "/todo.txt");
  const std::string tail =
      "[check] Recreate browser links, local pages and scripts on this PC.\n"
      "[info] Restart OBS to make the new profile available in the Profile menu.\n";
  // Checks found by the preview come earlier and may vary, so just the two notes the plan adds
  // afterwards are compared word for word. The size assertion keeps substr from starting before
  // the text.
  ASSERT_GE(todo.size(), tail.size());
  EXPECT_EQ(todo.substr(todo.size() - tail.size()), tail);
  EXPECT_EQ(todo, setup_todo_text(plan.preview.checks));
}

TEST_F(SetupStage, WithoutProfileOrMediaWritesNeitherFolderNorEntry) {
  write_bundle(false, false);
  const SetupPreview p = setup_stage(request());
  ASSERT_FALSE(p.journal.empty());
  // setup_stage uses the current time, so the stage's name is not known beforehand and is taken
  // from the journal's path.
  const std::string stage = fs::path(p.journal).parent_path().string();
  EXPECT_FALSE(kvtest::exists(stage + "/profile.new"));
  EXPECT_FALSE(kvtest::exists(stage + "/profile.expected"));
  EXPECT_FALSE(kvtest::exists(stage + "/media"));
  const SetupJournal j = setup_undo_load(p.journal);
  ASSERT_EQ(j.entries.size(), 1u);
  EXPECT_EQ(j.entries[0].kind, "collection");
  EXPECT_FALSE(has_check(p, "restart_profile"));
}

// The time is the same in each round. The first takes the bare stamp, the second finds it on disk
// and gets -2, the third -3. Each plan has to be written before the next is made, since planning
// looks at the disk and reserves nothing. The planned collection name stays free throughout,
// because staging adds nothing to basic/scenes.
TEST_F(SetupStage, TwoPreviewsInOneSecondGetTheirOwnStages) {
  for (int i = 0; i < 3; ++i) {
    SetupStagePlan plan = setup_stage_plan(request(), k_when);
    setup_stage_write(plan);
  }
  EXPECT_EQ(stages(), (std::vector<std::string>{"20261227-000000", "20261227-000000-2", "20261227-000000-3"}));
}

TEST_F(SetupStage, AMediaFileMissingOrOfAnotherSizeIsStagedAsMissing) {
  for (const char* variant : {"missing", "other size"}) {
    SCOPED_TRACE(variant);
    write_bundle(true, true);
    if (std::string(variant) == "missing") fs::remove(bundle_ + "/media/logo.png");
    else kvtest::write_file(bundle_ + "/media/logo.png", "short");
    SetupStagePlan plan = setup_stage_plan(request(), k_when);
    EXPECT_TRUE(plan.preview.media_copies.empty());
    EXPECT_TRUE(has_check(plan.preview, "relink")) << setup_todo_text(plan.preview.checks);
    setup_stage_write(plan);
    EXPECT_FALSE(kvtest::exists(fs::path(plan.preview.journal).parent_path().string() + "/media"));
    fs::remove_all(obs_ + "/korvanel-setup/20261227-000000");
  }
}

// Each case plans, alters the disk or the plan, then expects writing to fail. The name clashes are
// found before a stage folder is made. The media and size cases fail after undo.json is written,
// so an empty stage list there shows that the cleanup ran.
TEST_F(SetupStage, ChangesBetweenPreviewAndWritingFailAndLeaveNoStage) {
  const std::string meanwhile = "A collection or profile with that name appeared meanwhile. Try again.";
  struct Case {
    const char* what;
    std::function<void(SetupStage&, SetupStagePlan&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"media swapped for a larger one",
       [](SetupStage& t, SetupStagePlan&) { kvtest::write_file(t.bundle_ + "/media/logo.png", std::string(11, 'x')); },
       "A setup media file changed while importing."},
      {"collection file appeared",
       [](SetupStage& t, SetupStagePlan& p) {
         // The content has no name in it, so the clash must come from the file itself.
         kvtest::write_file(t.obs_ + "/basic/scenes/" + p.preview.collection_file + ".json", "{}");
       },
       meanwhile},
      {"collection name taken by another file",
       [](SetupStage& t, SetupStagePlan& p) {
         // The file name differs from the planned one, so only the display name inside can reveal
         // the clash.
         kvtest::write_file(t.obs_ + "/basic/scenes/other.json", "{\"name\":\"" + p.preview.collection_name + "\"}");
       },
       meanwhile},
      {"profile appeared",
       [](SetupStage& t, SetupStagePlan& p) { fs::create_directories(t.obs_ + "/basic/profiles/" + p.preview.profile_folder); },
       meanwhile},
      {"rewritten collection over 16 MiB",
       [](SetupStage&, SetupStagePlan& p) {
         // The padding alone is 16777216 characters; quotes, key and the rest of the collection
         // push the text past that.
         p.preview.collection.set("padding", json_make_string(std::string(16777216, 'p')));
       },
       "Imported scene exceeds the setup size limit."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_bundle(true, true);
    for (const char* f : {"/basic/scenes/other.json", "/basic/scenes/Show.json"}) fs::remove(obs_ + f);
    SetupStagePlan plan = setup_stage_plan(request(), k_when);
    c.change(*this, plan);
    EXPECT_EQ(outcome([&] { setup_stage_write(plan); }), c.error);
    EXPECT_TRUE(stages().empty());
    EXPECT_TRUE(plan.preview.journal.empty());
    // Takes away what the case put under the planned names, so the next case plans against the
    // same OBS folder.
    fs::remove_all(obs_ + "/basic/profiles/" + plan.preview.profile_folder);
    fs::remove(obs_ + "/basic/scenes/" + plan.preview.collection_file + ".json");
  }
}

// The folder appears after planning, when the name was still free. The other process's file must
// survive, which shows that the cleanup does not touch a stage this call did not create.
TEST_F(SetupStage, AStageFolderMadeByAnotherProcessFirstIsNotShared) {
  SetupStagePlan plan = setup_stage_plan(request(), k_when);
  fs::create_directories(plan.stage_folder);
  kvtest::write_file(plan.stage_folder + "/theirs", "x");
  EXPECT_EQ(outcome([&] { setup_stage_write(plan); }), "Setup stage already exists. Try again.");
  EXPECT_EQ(kvtest::read_file(plan.stage_folder + "/theirs"), "x");
  EXPECT_FALSE(kvtest::exists(plan.stage_folder + "/undo.json"));
}

TEST_F(SetupStage, ABlockedPreviewWritesNothing) {
  // The extra "canvases" list meets an inventory that reports OBS 29.0.2, which raises the
  // blocking check canvas_version.
  write_bundle(true, true, R"(,"canvases":[{"name":"Vertical"}])");
  const SetupPreview p = setup_stage(request());
  EXPECT_TRUE(p.blocked);
  EXPECT_TRUE(p.journal.empty());
  EXPECT_TRUE(stages().empty());
  EXPECT_TRUE(has_check(p, "canvas_version"));
}

TEST_F(SetupStage, RefusesMissingFoldersAndBadRequests) {
  EXPECT_EQ(outcome([&] { (void)setup_stage({"", obs_, inventory_}); }), "Setup and OBS folders are required.");
  EXPECT_EQ(outcome([&] { (void)setup_stage({bundle_, "", inventory_}); }), "Setup and OBS folders are required.");
  EXPECT_EQ(outcome([&] { (void)setup_stage({bundle_, dir_.file("nothing"), inventory_}); }),
            "OBS settings folder not found on this PC.");
  // Removed after the folder cases, so that this call gets past them and fails on the inventory.
  // Planning throws before anything is written, hence no stage.
  fs::remove(inventory_);
  EXPECT_EQ(outcome([&] { (void)setup_stage(request()); }), "Cannot read inventory.json.");
  EXPECT_TRUE(stages().empty());
}

TEST(SetupInventory, ReadsListsAndRefusesBadOnes) {
  struct Case {
    const char* text;
    const char* error;
  };
  // One byte over the longest entry accepted, 1023.
  const std::string long_entry(1024, 'a');
  const std::vector<Case> cases = {
      {R"({"types":"scene"})", "Invalid OBS inventory list."},
      {R"({"video_devices":[""]})", "Invalid OBS inventory entry."},
      {R"({"encoders":[1]})", "Invalid OBS inventory entry."},
      {R"({"audio_inputs":{}})", "Invalid OBS inventory list."},
  };
  for (const Case& c : cases) {
    ObsInventory inv;
    EXPECT_EQ(outcome([&] { setup_inventory_read(c.text, inv); }), c.error) << c.text;
  }
  ObsInventory inv;
  EXPECT_EQ(outcome([&] { setup_inventory_read("{\"types\":[\"" + long_entry + "\"]}", inv); }),
            "Invalid OBS inventory entry.");
  ObsInventory ok;
  setup_inventory_read(k_inventory, ok);
  EXPECT_EQ(ok.obs_version, "29.0.2");
  EXPECT_TRUE(ok.source_types.listed);
  EXPECT_EQ(ok.source_types.names.size(), 4u);
  EXPECT_EQ(ok.encoders, (std::vector<std::string>{"obs_x264", "ffmpeg_aac"}));
  ASSERT_EQ(ok.plugins.size(), 1u);
  EXPECT_EQ(ok.plugins[0].module, "obs-browser");
  ObsInventory unlisted;
  // A version that is not a string reads as empty instead of throwing, and a list that is absent
  // stays unlisted while its neighbour counts as listed.
  setup_inventory_read(R"({"obs_version":3,"video_devices":["/dev/video0"]})", unlisted);
  EXPECT_FALSE(unlisted.source_types.listed);
  EXPECT_TRUE(unlisted.video_devices.listed);
  EXPECT_EQ(unlisted.obs_version, "");
}

}  // namespace
}  // namespace kvobsimport
