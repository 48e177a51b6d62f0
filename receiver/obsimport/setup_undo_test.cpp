/*
 * Runs setup_undo against a real directory tree in a temporary folder and checks returned
 * messages, moved files and the journal on disk. The fixture builds an OBS settings folder with a
 * finished import whose files equal the stage's expected copies, so undo succeeds until a test
 * changes something. Tests then alter the selection, the files or the journal and call undo(),
 * which turns a thrown refusal into text that can be compared. A global flag, read through
 * obs_running_hook, decides whether OBS seems to run.
 */
#include "receiver/obsimport/setup_undo.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "receiver/obsimport/obs_folder.h"
#include "receiver/obsimport/setup_journal.h"
#include "receiver/obsimport/setup_stage.h"
#include "receiver/obsimport/setup_test_support.h"
#include "testing/temp_dir.h"

namespace kvobsimport {
namespace {

using test::outcome;
namespace fs = std::filesystem;

// Global because the hook installed in SetUp is a lambda without captures.
bool g_obs_open = false;

// A stage that an import applied ("done") or stopped part way, in a settings folder of its own;
// whether OBS runs is the test's to say.
class SetupUndo : public ::testing::Test {
 public:
  void SetUp() override {
    saved_hook_ = obs_running_hook;
    obs_running_hook = [] { return g_obs_open; };
    g_obs_open = false;
    // The same folder name is written out in undo_ below. The two must agree, or setup_undo
    // refuses the journal as belonging to another stage.
    stage_ = obs_ + "/korvanel-setup/20261227-000000";
    fs::create_directories(stage_ + "/profile.expected");
    fs::create_directories(obs_ + "/basic/scenes");
    fs::create_directories(obs_ + "/basic/profiles/Mine");
    // Starts with nothing imported selected, so the selection checks pass unless a test calls
    // select again.
    select("Mine", "Mine", "Mine", "Mine");
    kvtest::write_file(stage_ + "/live.ready", "{}");
    // The stage's copy and the file in OBS's scenes folder get the same bytes, as the "done" route
    // compares them exactly. The profile's basic.ini is written twice for the same reason.
    kvtest::write_file(stage_ + "/collection.expected", collection_);
    kvtest::write_file(stage_ + "/profile.expected/basic.ini", "[General]\nName=Show P\n");
    kvtest::write_file(collection_path_, collection_);
    fs::create_directories(profile_path_);
    kvtest::write_file(profile_path_ + "/basic.ini", "[General]\nName=Show P\n");
    write_journal("done");
  }
  void TearDown() override { obs_running_hook = saved_hook_; }

  // Replaces global.ini as a whole. Display name and file name are separate arguments, so a test
  // can make only one of them point to the import.
  void select(const std::string& collection, const std::string& file, const std::string& profile,
              const std::string& dir) {
    kvtest::write_file(obs_ + "/global.ini", "[Basic]\nSceneCollection=" + collection + "\nSceneCollectionFile=" + file +
                                                 "\nProfile=" + profile + "\nProfileDir=" + dir + "\n");
  }
  void write_journal(const std::string& state, bool with_profile = true, const std::string& previous = "Mine") {
    SetupJournal j;
    j.created_utc = "2026-12-27T00:00:00Z";
    j.stage = stage_;
    j.previous_collection = previous;
    j.previous_profile = "Mine";
    j.state = state;
    // The order matters to the refusal cases, which change entries by index: 0 is the collection,
    // 1 the profile, 2 the media folder.
    j.entries.push_back({"collection", collection_path_, "Show (Korvanel)"});
    if (with_profile) j.entries.push_back({"profile", profile_path_, "Show P"});
    j.entries.push_back({"media", stage_ + "/media", ""});
    // Kept so that a case can alter a copy and write it back without building a journal anew.
    journal_ = j;
    kvtest::write_file(undo_, setup_undo_json(j).to_string());
  }
  SetupJournal journal() const { return setup_undo_load(undo_); }
  // Gives "ok" or the text of the exception. result_ is assigned only when setup_undo returns, so
  // after a refusal it still holds the earlier value.
  std::string undo() { return outcome([&] { result_ = setup_undo(undo_, obs_); }); }

  kvtest::TempDir dir_;
  // These initialisers run in declaration order: dir_ must come before obs_, and obs_ before the
  // paths built from it.
  std::string obs_ = dir_.file("obs-studio");
  std::string stage_;
  std::string undo_ = obs_ + "/korvanel-setup/20261227-000000/undo.json";
  // The delimiter J is needed because the text contains a closing parenthesis followed by a quote,
  // which would end a plain raw string after "Korvanel".
  std::string collection_ = R"J({"name":"Show (Korvanel)","sources":[]})J";
  std::string collection_path_ = obs_ + "/basic/scenes/Show_Korvanel.json";
  std::string profile_path_ = obs_ + "/basic/profiles/Show_P";
  SetupJournal journal_;
  UndoResult result_;
  ObsRunningHook saved_hook_ = nullptr;
};

TEST_F(SetupUndo, ACompletedImportMovesBothItemsAndMarksTheJournal) {
  ASSERT_EQ(undo(), "ok");
  // The collection file and the profile folder count as one move each; the media entry is skipped.
  EXPECT_EQ(result_.moved, 2u);
  EXPECT_TRUE(result_.done);
  EXPECT_EQ(result_.message, "Undone. Your previous collection \"Mine\" and profile \"Mine\" are unchanged. The imported "
                             "files were moved to " + stage_ + "/undone.");
  EXPECT_EQ(kvtest::read_file(stage_ + "/undone/collections/Show_Korvanel.json"), collection_);
  EXPECT_TRUE(kvtest::exists(stage_ + "/undone/profiles/Show_P/basic.ini"));
  EXPECT_FALSE(kvtest::exists(collection_path_));
  EXPECT_FALSE(kvtest::exists(profile_path_));
  EXPECT_EQ(journal().state, "undone");
  // The second call finds the state "undone" and returns before it looks for the items, which are
  // no longer in OBS's folders.
  ASSERT_EQ(undo(), "ok");
  EXPECT_EQ(result_.message, "Already undone.");
  EXPECT_EQ(result_.moved, 0u);
}

TEST_F(SetupUndo, AnUndoStoppedHalfWayIsFinishedByTheNextOne) {
  // Recreates the state after the first of two moves: the collection lies at its target while the
  // journal still says "done".
  fs::create_directories(stage_ + "/undone/collections");
  fs::rename(collection_path_, stage_ + "/undone/collections/Show_Korvanel.json");
  ASSERT_EQ(undo(), "ok");
  // Only the profile is left to move; the collection is compared at its target and not planned
  // again.
  EXPECT_EQ(result_.moved, 1u);
  EXPECT_TRUE(kvtest::exists(stage_ + "/undone/profiles/Show_P"));
  EXPECT_EQ(journal().state, "undone");
}

TEST_F(SetupUndo, RefusalsMoveNothing) {
  struct Case {
    const char* what;
    std::function<void(SetupUndo&)> setup;
    std::string error;
  };
  const std::string changed = "An imported OBS item changed. Move it through OBS after checking its contents.";
  const std::vector<Case> cases = {
      {"OBS open", [](SetupUndo&) { g_obs_open = true; }, "Close OBS first (File > Exit), then Undo."},
      {"OBS sentinel", [](SetupUndo& t) {
         // g_obs_open stays false here, so the refusal comes from the sentinel file alone.
         fs::create_directories(t.obs_ + "/.sentinel");
         kvtest::write_file(t.obs_ + "/.sentinel/run_1", "");
       },
       "Close OBS first (File > Exit), then Undo."},
      {"selected by name in other case", [](SetupUndo& t) { t.select("show (KORVANEL)", "Mine", "Mine", "Mine"); },
       "OBS still has \"Show (Korvanel)\" selected. Switch to \"Mine\" in Scene Collection, close OBS, then Undo."},
      {"no previous collection",
       [](SetupUndo& t) {
         // An empty previous collection makes the message fall back to its placeholder wording.
         t.write_journal("done", true, "");
         t.select("Show (Korvanel)", "Mine", "Mine", "Mine");
       },
       "OBS still has \"Show (Korvanel)\" selected. Switch to \"your old collection\" in Scene Collection, close OBS, "
       "then Undo."},
      {"profile selected", [](SetupUndo& t) { t.select("Mine", "Mine", "show p", "Mine"); },
       "OBS still has the profile \"Show P\" selected. Switch to \"Mine\" in Profile, close OBS, then Undo."},
      {"selected by file name", [](SetupUndo& t) { t.select("Mine", "Show_Korvanel", "Mine", "Mine"); },
       "Switch away from the imported OBS item before Undo."},
      {"profile folder selected", [](SetupUndo& t) { t.select("Mine", "Mine", "Mine", "Show_P"); },
       "Switch away from the imported OBS item before Undo."},
      {"backup beside it", [](SetupUndo& t) { kvtest::write_file(t.collection_path_ + ".bak", "{}"); },
       "Review the collection backup in OBS before removing the import."},
      {"one changed byte", [](SetupUndo& t) { kvtest::write_file(t.collection_path_, R"J({"name":"Show (Korvanel)","sources":{}})J"); },
       changed},
      {"profile extra file", [](SetupUndo& t) { kvtest::write_file(t.profile_path_ + "/user.ini", ""); }, changed},
      {"profile missing file", [](SetupUndo& t) { fs::remove(t.profile_path_ + "/basic.ini"); }, changed},
      {"in OBS and moved before",
       [](SetupUndo& t) {
         // Even an identical copy at the target is refused, because with the item in both places
         // undo cannot tell which one to move.
         fs::create_directories(t.stage_ + "/undone/collections");
         kvtest::write_file(t.stage_ + "/undone/collections/Show_Korvanel.json", t.collection_);
       },
       "Undo cannot determine which setup item to move."},
      {"gone everywhere", [](SetupUndo& t) { fs::remove(t.collection_path_); },
       "Undo cannot determine which setup item to move."},
      {"stage copied", [](SetupUndo& t) {
         SetupJournal j = t.journal_;
         // One added character makes the recorded stage differ from the folder that holds the
         // journal.
         j.stage += "x";
         kvtest::write_file(t.undo_, setup_undo_json(j).to_string());
       },
       "Undo stage does not match its journal."},
      {"entry outside", [](SetupUndo& t) {
         SetupJournal j = t.journal_;
         // The file name stays valid, but its parent is now the settings folder itself and not
         // basic/scenes.
         j.entries[0].path = t.obs_ + "/Show_Korvanel.json";
         kvtest::write_file(t.undo_, setup_undo_json(j).to_string());
       },
       "Undo entry is outside its expected OBS folder."},
      {"two profiles", [](SetupUndo& t) {
         SetupJournal j = t.journal_;
         // Overwrites the media entry, so the kinds become collection, profile, profile, and the
         // repeat is refused before any entry's path is examined.
         j.entries[2] = j.entries[1];
         kvtest::write_file(t.undo_, setup_undo_json(j).to_string());
       },
       "Duplicate undo entry."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Builds the tree afresh for each case, since the end of the loop body deletes the whole
    // settings folder.
    SetUp();
    c.setup(*this);
    EXPECT_EQ(undo(), c.error);
    // finish would make undone/profiles before its first move, so its absence shows that finish
    // made no folders. undone/collections could not serve here, as one case creates it itself.
    EXPECT_TRUE(!kvtest::exists(stage_ + "/undone/profiles")) << "moved something";
    fs::remove_all(obs_);
    TearDown();
  }
}

TEST_F(SetupUndo, RefusesJournalsOutsideTheStages) {
  EXPECT_EQ(outcome([&] { (void)setup_undo("", obs_); }), "Undo file and OBS folder are required.");
  // The name is compared with its case, so "Undo.json" is refused even inside a proper stage.
  fs::rename(undo_, stage_ + "/Undo.json");
  EXPECT_EQ(outcome([&] { (void)setup_undo(stage_ + "/Undo.json", obs_); }),
            "This undo file is outside this PC's setup stages.");
  // Here the file name is right but the parent folder is "other". The path check comes before the
  // read, so the journal's content plays no part.
  fs::create_directories(obs_ + "/other/x");
  kvtest::write_file(obs_ + "/other/x/undo.json", "{}");
  EXPECT_EQ(outcome([&] { (void)setup_undo(obs_ + "/other/x/undo.json", obs_); }),
            "This undo file is outside this PC's setup stages.");
}

TEST_F(SetupUndo, AStoppedImportIsFoundByContentOrName) {
  // OBS saved the stopped import's collection under another file name; undone/ already holds one.
  write_journal("failed");
  // With the recorded path empty, undo has to search the scenes folder. This file still has the
  // expected bytes and matches by content.
  fs::rename(collection_path_, obs_ + "/basic/scenes/Renamed.json");
  kvtest::write_file(obs_ + "/basic/scenes/Renamed.json.bak", "old");
  // Matches by name only: the bytes differ, the name is in another case and the extension is in
  // capitals.
  kvtest::write_file(obs_ + "/basic/scenes/Same name.JSON", R"J({"name":"show (korvanel)","x":1})J");
  // The user's own collection, which the search reads but must leave in place.
  kvtest::write_file(obs_ + "/basic/scenes/Mine.json", R"({"name":"Mine"})");
  fs::create_directories(stage_ + "/undone/collections");
  // Occupies the target name, so the moved collection must take the number 2.
  kvtest::write_file(stage_ + "/undone/collections/Renamed.json", "earlier");
  ASSERT_EQ(undo(), "ok");
  EXPECT_EQ(result_.message, "Undone. The stopped import was moved out of OBS to " + stage_ +
                                 "/undone. Your previous collection and profile are unchanged.");
  // Renamed.json, its backup, "Same name.JSON" and the profile folder make four.
  EXPECT_EQ(result_.moved, 4u);
  EXPECT_EQ(kvtest::read_file(stage_ + "/undone/collections/Renamed.json.2"), collection_);
  // The backup's own name was free in undone, so it carries no number although its collection
  // does.
  EXPECT_EQ(kvtest::read_file(stage_ + "/undone/collections/Renamed.json.bak"), "old");
  EXPECT_EQ(kvtest::read_file(stage_ + "/undone/collections/Renamed.json"), "earlier");
  EXPECT_TRUE(kvtest::exists(stage_ + "/undone/collections/Same name.JSON"));
  EXPECT_TRUE(kvtest::exists(stage_ + "/undone/profiles/Show_P"));
  EXPECT_TRUE(kvtest::exists(obs_ + "/basic/scenes/Mine.json"));
  EXPECT_EQ(journal().state, "undone");
}

TEST_F(SetupUndo, AStoppedImportWithNothingLeftIsMarkedUndone) {
  write_journal("pending");
  // A missing collection is refused for a "done" journal, but after a stopped import it means
  // there is nothing to move.
  fs::remove(collection_path_);
  fs::remove_all(profile_path_);
  ASSERT_EQ(undo(), "ok");
  // The plan is empty, yet finish still runs and marks the journal.
  EXPECT_EQ(result_.moved, 0u);
  EXPECT_TRUE(result_.done);
  EXPECT_EQ(journal().state, "undone");
}

TEST_F(SetupUndo, AStoppedImportWhoseItemChangedIsRefused) {
  write_journal("rolled_back");
  // Valid JSON at the recorded path, but neither the bytes nor the name match, so undo refuses
  // without searching for other files.
  kvtest::write_file(collection_path_, R"({"name":"Other"})");
  EXPECT_EQ(undo(), "An imported OBS item changed. Move it through OBS after checking its contents.");
  // The refusal comes while planning, before finish could write the journal, so a later undo can
  // try again.
  EXPECT_EQ(journal().state, "rolled_back");
}

TEST(SetupUndoPaths, FreeUndoPathNumbersTheWholeFileName) {
  kvtest::TempDir dir;
  const std::string wanted = dir.file("a.json");
  EXPECT_EQ(free_undo_path(wanted), wanted);
  kvtest::write_file(wanted, "");
  // The number follows the whole name, extension included: "a.json.2", not "a.2.json".
  EXPECT_EQ(free_undo_path(wanted), wanted + ".2");
  kvtest::write_file(wanted + ".2", "");
  EXPECT_EQ(free_undo_path(wanted), wanted + ".3");
}

}  // namespace
}  // namespace kvobsimport
