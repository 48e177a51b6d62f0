// The setup apply in a real libobs with a fake frontend that keeps OBS's collections as OBS does
// (adding one writes its blank collection file into basic/scenes): every check before a change,
// the apply itself, its repeat, and the rollback with the journal's state after each failure.
#include "plugin/core/setup_apply.h"

#include <obs.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "plugin/core/module_entry.h"
#include "plugin/core/setup_files.h"
#include "plugin/core/setup_inventory.h"
#include "testing/obs/fake_frontend.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"
#include "testing/temp_dir.h"

namespace {

constexpr char kId[] = "20261227-070000";
constexpr char kNewName[] = "Imported Stream";
constexpr char kRolledBack[] = "Import stopped and was undone. Restart OBS to clear the empty new collection.";
constexpr char kIncomplete[] = "Import stopped; rollback incomplete. Close OBS, then use Undo in Korvanel Live.";

class SetupApply : public kvtest::ObsHostTest {
 public:  // the tables' cases reach into the fixture
  void SetUp() override {
    ObsHostTest::SetUp();
    // The base class may skip the test; that ends only its own SetUp, so this one has to stop by
    // itself.
    if (IsSkipped()) return;
    ASSERT_TRUE(kvos::make_dirs(scenes_));
    ASSERT_TRUE(kvos::make_dirs(root_ + "/basic/profiles/Untitled"));
    ASSERT_TRUE(kvos::make_dirs(module_dir_));
    ASSERT_TRUE(kvos::make_dirs(data_));
    // The user's existing collection. Its name matches what the fake frontend reports as current,
    // which is where the apply has to return.
    kvtest::write_file(scenes_ + "/Untitled.json", "{\"name\":\"Untitled\",\"sources\":[]}");
    m_.frontend = &fe_;
    m_.options.config_dir = module_dir_;
    m_.options.data_dir = data_;
    // Set on each SetUp because reset() replaces the whole frontend, and the callback with it.
    fe_.on_add_collection = [this](const std::string& name) { return obs_adds(name); };
  }
  void TearDown() override {
    if (output_) {
      obs_output_stop(output_);
      obs_output_release(output_);
    }
  }

  // A fresh configuration, frontend and staging folder for the next case of a table.
  void reset() {
    TearDown();
    // TearDown releases the output but keeps the pointer; without this line the next TearDown
    // would release it again.
    output_ = nullptr;
    // Clears the scenes, profiles, module configuration and staging folder in one go, as they all
    // lie below this root.
    std::filesystem::remove_all(root_);
    std::filesystem::remove_all(data_);
    fe_ = kvtest::FakeFrontend();
    write_twice = with_backup = add_fault = false;
    after_add = nullptr;
    SetUp();
    stage();
  }

  // OBS's own Add: a blank collection file named after the collection, listed and made current.
  bool obs_adds(const std::string& name) {
    // Returns before any file or list entry is made, as if OBS had refused outright.
    if (add_fault) return false;
    kvtest::write_file(scenes_ + "/" + name + ".json", "{\"name\":\"" + name + "\",\"sources\":[]}");
    // Both files carry the same "name", so nothing in their content tells which one belongs to the
    // collection.
    if (write_twice) kvtest::write_file(scenes_ + "/" + name + " 2.json", "{\"name\":\"" + name + "\",\"sources\":[]}");
    if (with_backup) kvtest::write_file(scenes_ + "/" + name + ".json.bak", "{}");
    fe_.collection_list.push_back(name);
    fe_.collection = name;
    // Runs while the apply is still inside add_scene_collection, with the new collection current.
    // Cases use it to change the world between the apply's first checks and its later steps.
    if (after_add) after_add();
    return true;
  }

  std::string journal_text(const std::string& created, const std::string& state = "pending") const {
    return "{\"format\":\"korvanel-obs-setup-undo\",\"version\":1,\"created_utc\":\"2026-12-27T07:00:00Z\",\"state\":\"" +
           state + "\",\"stage\":\"" + stage_ + "\",\"created\":[" + created + "]}";
  }
  std::string collection_entry(const std::string& name = kNewName) const {
    return "{\"kind\":\"collection\",\"name\":\"" + name + "\",\"path\":\"" + scenes_ + "/" + name + ".json\"}";
  }
  std::string profile_entry() const {
    return "{\"kind\":\"profile\",\"name\":\"Imported\",\"path\":\"" + root_ + "/basic/profiles/Imported\"}";
  }
  // The staging folder as the receiver writes it.
  void stage(bool with_profile = true) {
    ASSERT_TRUE(kvos::make_dirs(stage_));
    kvtest::write_file(stage_ + "/undo.json",
                       journal_text(collection_entry() + (with_profile ? "," + profile_entry() : "")));
    // The same function that the apply compares with, so the inventory matches unless a case
    // overwrites this file or something is registered after staging.
    kvtest::write_file(stage_ + "/live.ready", kvplugin::obs_inventory_json());
    // Both copies get the same bytes; cases that touch only one of them exercise the comparison.
    kvtest::write_file(stage_ + "/collection.new", collection_);
    kvtest::write_file(stage_ + "/collection.expected", collection_);
    if (with_profile) {
      for (const char* folder : {"/profile.new", "/profile.expected"}) {
        ASSERT_TRUE(kvos::make_dirs(stage_ + folder));
        kvtest::write_file(stage_ + folder + "/basic.ini", "[General]\nName=Imported\n");
      }
    }
  }
  // Goes through the request entry point, so the tests see the reply the user gets and not the
  // exception.
  std::string apply(const std::string& id = kId) {
    std::string reply;
    kvplugin::setup_apply_request(m_, id, &reply);
    return reply;
  }
  std::string journal_state() {
    kvplugin::ObsData j(obs_data_create_from_json_file((stage_ + "/undo.json").c_str()));
    // A journal that cannot be parsed gives an empty state.
    return j ? obs_data_get_string(j.get(), "state") : "";
  }

  kvtest::TempDir dir_;
  std::string root_ = dir_.file("config/obs-studio");
  std::string scenes_ = root_ + "/basic/scenes";
  std::string module_dir_ = root_ + "/plugin_config/korvanel-receiver";
  std::string data_ = dir_.file("data");
  std::string stage_ = root_ + "/korvanel-setup/" + kId;
  std::string collection_ = std::string("{\"name\":\"") + kNewName + "\",\"sources\":[],\"current_scene\":\"Game\"}";
  kvtest::FakeFrontend fe_;
  kvplugin::Module m_;
  obs_output_t* output_ = nullptr;
  bool add_fault = false, write_twice = false, with_backup = false;
  std::function<void()> after_add;
};

// The refused ids each break one rule: 16 characters in two forms, 27 characters, a letter in each
// of the three digit groups, a wrong separator, and nothing at all.
TEST(SetupApplyIds, PreviewIdForms) {
  struct Case {
    const char* id;
    bool ok;
  } cases[] = {
      {"20260101-120000", true},          {"20260101-120000-1", true},  {"20260101-120000-1234567890", true},
      {"20260101-1200001", false},        {"2026010A-120000", false},   {"20260101-120000-", false},
      {"20260101-120000-12345678901", false}, {"20260101_120000", false}, {"20260101-12000a", false},
      {"20260101-120000-12a", false},     {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(kvplugin::valid_preview_id(c.id), c.ok) << c.id;
}

TEST_F(SetupApply, AppliesOnceRegistersTheCollectionMovesTheProfileAndStaysOnThePreviousCollection) {
  stage();
  EXPECT_EQ(apply(), "Setup imported.");
  EXPECT_EQ(fe_.collection, "Untitled");
  EXPECT_EQ(fe_.collection_list, (std::vector<std::string>{"Untitled", kNewName}));
  EXPECT_EQ(kvtest::read_file(scenes_ + "/" + kNewName + ".json"), collection_);
  // The parked file is exactly what obs_adds wrote, which shows that the two files were swapped
  // and OBS's own was not overwritten.
  EXPECT_EQ(kvtest::read_file(stage_ + "/collection.blank"),
            std::string("{\"name\":\"") + kNewName + "\",\"sources\":[]}");
  EXPECT_FALSE(kvtest::exists(stage_ + "/collection.new"));
  EXPECT_EQ(kvtest::read_file(root_ + "/basic/profiles/Imported/basic.ini"), "[General]\nName=Imported\n");
  EXPECT_FALSE(kvtest::exists(stage_ + "/profile.new"));
  kvplugin::ObsData j(obs_data_create_from_json_file((stage_ + "/undo.json").c_str()));
  ASSERT_TRUE(j);
  EXPECT_STREQ(obs_data_get_string(j.get(), "state"), "done");
  EXPECT_STREQ(obs_data_get_string(j.get(), "previous_collection"), "Untitled");
  EXPECT_STREQ(obs_data_get_string(j.get(), "previous_profile"), "Untitled");
  kvplugin::ObsData last(obs_data_create_from_json_file((data_ + "/obs-setup-last.json").c_str()));
  ASSERT_TRUE(last);
  EXPECT_EQ(obs_data_get_string(last.get(), "journal"), stage_ + "/undo.json");

  // After the first apply the planned file exists and its name is listed, so the collection check
  // would now refuse. The repeat succeeds because state "done" returns before it, with the journal
  // left byte for byte the same.
  const std::string journal = kvtest::read_file(stage_ + "/undo.json");
  EXPECT_EQ(apply(), "Setup imported.") << "a repeat changes nothing";
  EXPECT_EQ(fe_.collection_adds, 1);
  EXPECT_EQ(kvtest::read_file(stage_ + "/undo.json"), journal);
}

TEST_F(SetupApply, EveryCheckBeforeAChangeRefusesWithItsText) {
  // Each change breaks one thing in a freshly staged setup that would otherwise apply; the text
  // shows which check caught it.
  struct Case {
    const char* what;
    std::function<void(SetupApply&)> change;
    const char* text;
  };
  const Case cases[] = {
      {"id of 16", [](SetupApply&) {}, "Invalid setup preview."},
      {"unparsable journal", [](SetupApply& t) { kvtest::write_file(t.stage_ + "/undo.json", "{"); },
       "This setup preview is unavailable."},
      {"journal format",
       [](SetupApply& t) {
         std::string j = t.journal_text(t.collection_entry());
         j.replace(j.find("korvanel-obs-setup-undo"), 23, "other-format");
         kvtest::write_file(t.stage_ + "/undo.json", j);
       },
       "This setup preview is unavailable."},
      {"version",
       [](SetupApply& t) {
         std::string j = t.journal_text(t.collection_entry());
         j.replace(j.find("\"version\":1"), 11, "\"version\":2");
         kvtest::write_file(t.stage_ + "/undo.json", j);
       },
       "This setup preview is unavailable."},
      {"stage",
       [](SetupApply& t) {
         std::string j = t.journal_text(t.collection_entry());
         // A trailing slash names the same folder, but the apply compares the stage as text and
         // refuses it.
         j.replace(j.find(t.stage_), t.stage_.size(), t.stage_ + "/");
         kvtest::write_file(t.stage_ + "/undo.json", j);
       },
       "This setup preview is unavailable."},
      {"journal of 1 MiB + 1",
       [](SetupApply& t) {
         std::string j = t.journal_text(t.collection_entry());
         // Pads with spaces behind the opening brace to 1,048,577 bytes, one over the limit. The
         // JSON stays valid, so its size is the only reason to refuse it.
         j.insert(1, std::string((1u << 20) + 1 - j.size(), ' '));
         kvtest::write_file(t.stage_ + "/undo.json", j);
       },
       "Setup file is too large."},
      {"state failed", [](SetupApply& t) { kvtest::write_file(t.stage_ + "/undo.json", t.journal_text(t.collection_entry(), "failed")); },
       "This setup needs a new preview."},
      {"state rolled_back",
       [](SetupApply& t) { kvtest::write_file(t.stage_ + "/undo.json", t.journal_text(t.collection_entry(), "rolled_back")); },
       "This setup needs a new preview."},
      {"blank parked already", [](SetupApply& t) { kvtest::write_file(t.stage_ + "/collection.blank", "{}"); },
       "This setup needs a new preview."},
      {"inventory drift", [](SetupApply& t) { kvtest::write_file(t.stage_ + "/live.ready", "{}"); },
       "OBS devices or plugins changed. Preview the setup again."},
      {"two collections",
       [](SetupApply& t) {
         kvtest::write_file(t.stage_ + "/undo.json", t.journal_text(t.collection_entry() + "," + t.collection_entry("B")));
       },
       "Invalid setup journal."},
      {"font kind",
       [](SetupApply& t) {
         kvtest::write_file(t.stage_ + "/undo.json", t.journal_text(t.collection_entry() + ",{\"kind\":\"font\",\"name\":\"f\"}"));
       },
       "Invalid setup journal."},
      {"no collection", [](SetupApply& t) { kvtest::write_file(t.stage_ + "/undo.json", t.journal_text(t.profile_entry())); },
       "This preview has no collection."},
      {"planned path elsewhere",
       [](SetupApply& t) {
         std::string j = t.journal_text(t.collection_entry());
         // Only the folder changes. The name is still free and no file is in the way, so the
         // refusal comes from the parent folder check.
         j.replace(j.find("/basic/scenes/"), 14, "/basic/other/");
         kvtest::write_file(t.stage_ + "/undo.json", j);
       },
       "The collection name or files changed. Preview the setup again."},
      {"planned path taken",
       [](SetupApply& t) { kvtest::write_file(t.scenes_ + "/" + kNewName + ".json", "{}"); },
       "The collection name or files changed. Preview the setup again."},
      {"name taken", [](SetupApply& t) { t.fe_.collection_list.push_back("imported STREAM"); },
       "The collection name or files changed. Preview the setup again."},
      {"expected differs", [](SetupApply& t) { kvtest::write_file(t.stage_ + "/collection.expected", t.collection_ + " "); },
       "The collection name or files changed. Preview the setup again."},
      {"collection name differs",
       [](SetupApply& t) {
         // Both files change alike, so they still agree with each other, and the name in the
         // prepared collection is what differs from the journal.
         for (const char* f : {"/collection.new", "/collection.expected"}) kvtest::write_file(t.stage_ + f, "{\"name\":\"Other\"}");
       },
       "The collection name or files changed. Preview the setup again."},
      {"profile name taken", [](SetupApply& t) { t.fe_.profile_list.push_back("IMPORTED"); },
       "The profile name changed. Preview the setup again."},
      {"profile.new holding user.ini",
       [](SetupApply& t) {
         // Placed in both folders so that neither the missing-file check nor the content
         // comparison can refuse it before the list of allowed names does.
         kvtest::write_file(t.stage_ + "/profile.new/user.ini", "x");
         kvtest::write_file(t.stage_ + "/profile.expected/user.ini", "x");
       },
       "The setup contains an unexpected profile file."},
      {"profile file changed",
       [](SetupApply& t) { kvtest::write_file(t.stage_ + "/profile.new/basic.ini", "[General]\nName=Changed\n"); },
       "The prepared profile changed. Preview the setup again."},
      {"profile file missing", [](SetupApply& t) { kvtest::write_file(t.stage_ + "/profile.expected/streamEncoder.json", "{}"); },
       "The prepared profile is incomplete."},
      {"no current collection", [](SetupApply& t) { t.fe_.collection = ""; }, "Could not verify the current OBS collection."},
      {"orphan backup", [](SetupApply& t) { kvtest::write_file(t.scenes_ + "/Old.json.bak", "{}"); },
       "Review orphaned scene collection backups in OBS before importing."},
      {"recording", [](SetupApply& t) { t.fe_.recording = true; }, "Stop OBS outputs before importing the setup."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    c.change(*this);
    // The first case leaves the staging alone and differs in the id: 16 characters, one digit too
    // many for the plain form.
    EXPECT_EQ(apply(std::string(c.what) == "id of 16" ? "20260101-1200001" : kId), c.text);
    // Holds for the recording case too. That one fails inside changes(), but ahead of the add, so
    // rollback() finds nothing registered and passes the original text on.
    EXPECT_EQ(fe_.collection_adds, 0);
    // Not compared with "pending", as some cases store another state or a journal that cannot be
    // parsed.
    EXPECT_NE(journal_state(), "done");
    EXPECT_FALSE(kvtest::exists(root_ + "/basic/profiles/Imported"));
  }
}

TEST_F(SetupApply, AnOutputStartingWhileOBSAddsTheCollectionIsRolledBack) {
  // Registered before stage() so that anything it adds to the inventory is already in live.ready;
  // the other order could end in the refusal for changed devices.
  kvtest::register_dummy_output();
  stage();
  after_add = [this] {
    // The first output checks have passed by now. The one after the switch back to the previous
    // collection is what finds this output.
    output_ = obs_output_create(kvtest::kDummyOutput, "kv busy", nullptr, nullptr);
    ASSERT_TRUE(obs_output_start(output_));
  };
  EXPECT_EQ(apply(), kRolledBack);
  EXPECT_EQ(journal_state(), "rolled_back");
  EXPECT_EQ(fe_.collection, "Untitled");
  // The apply stopped before it looked for the blank file, so rollback() had to find it by name
  // and park it.
  EXPECT_TRUE(kvtest::exists(stage_ + "/collection.blank")) << "the blank collection is parked";
  EXPECT_FALSE(kvtest::exists(scenes_ + "/" + kNewName + ".json"));
  // The prepared file had not been moved yet and is still in the staging folder.
  EXPECT_TRUE(kvtest::exists(stage_ + "/collection.new"));
  EXPECT_FALSE(kvtest::exists(root_ + "/basic/profiles/Imported"));
}

TEST_F(SetupApply, FailuresAfterTheRegistrationRollBackAndSayHowFar) {
  struct Case {
    const char* what;
    std::function<void(SetupApply&)> arrange;
    const char* text;
    const char* state;
    // The collection OBS should be on at the end; only the case that cannot switch back names
    // another.
    const char* current = "Untitled";
  };
  const Case cases[] = {
      // Neither file can be told for OBS's own: both stay for the receiver's undo.
      {"OBS wrote the blank twice", [](SetupApply& t) { t.write_twice = true; }, kIncomplete, "failed"},
      {"a backup beside the blank", [](SetupApply& t) { t.with_backup = true; }, "Setup imported.", "done"},
      {"the profile's place taken meanwhile",
       [](SetupApply& t) { t.after_add = [&t] { kvos::make_dirs(t.root_ + "/basic/profiles/Imported"); }; }, kRolledBack,
       "rolled_back"},
      {"OBS cannot go back to the previous collection",
       [](SetupApply& t) { t.after_add = [&t] { t.fe_.collection_list = {kNewName}; }; }, kIncomplete, "failed", kNewName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    // Sets flags or a callback only; the staging itself is intact, so these cases pass the checks
    // and fail, if at all, after OBS has added the collection.
    c.arrange(*this);
    EXPECT_EQ(apply(), c.text);
    // With two matching files the search throws in changes() and again in rollback(), so it ends
    // as "failed". With the profile's place taken, the last move fails after the collection was
    // placed, and rollback() can take that back.
    EXPECT_EQ(journal_state(), c.state);
    const bool failed = std::string(c.state) == "failed";
    // In the last case the list no longer holds "Untitled", so both attempts to switch back leave
    // the new collection current.
    EXPECT_EQ(fe_.collection, c.current);
    // The pointer to the journal is written after a finished import and after an incomplete
    // rollback. A complete rollback leaves none.
    EXPECT_EQ(kvtest::exists(data_ + "/obs-setup-last.json"), failed || std::string(c.state) == "done");
    if (std::string(c.state) == "done") {
      // The backup appeared during the add and was not in the earlier listing, so it is parked
      // instead of being treated as a conflict.
      EXPECT_TRUE(kvtest::exists(stage_ + "/collection.blank.bak"));
    }
    if (std::string(c.state) == "rolled_back") {
      EXPECT_FALSE(kvtest::exists(scenes_ + "/" + kNewName + ".json"));
      EXPECT_TRUE(kvtest::exists(stage_ + "/collection.new"));
      // Asks for the file inside, because the case creates the profile folder itself and that
      // folder stays.
      EXPECT_FALSE(kvtest::exists(root_ + "/basic/profiles/Imported/basic.ini"));
    }
  }
}

TEST_F(SetupApply, OBSRefusingTheNewCollectionLeavesTheJournalPending) {
  stage();
  add_fault = true;
  // The original text comes through, not the one about a restart, because OBS neither lists the
  // collection nor made it current.
  EXPECT_EQ(apply(), "OBS could not register the new collection.");
  // Nothing was registered, so the state is not rewritten and the same preview can be tried again.
  EXPECT_EQ(journal_state(), "pending");
}

}  // namespace
