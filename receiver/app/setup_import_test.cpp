// /api/obs-setup against the stand-in plug-in process (real round trips through the blocks), the
// desktop's picker answered as a user would (on Linux the stand-in dialog tool first in PATH, on
// Windows the system's Open dialog) and a fixture OBS settings folder: the state table, the
// picker's refusals and the journal deciding every outcome.
#include "receiver/app/setup_import.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "receiver/core/files.h"
#include "receiver/obsimport/obs_folder.h"
#include "receiver/obsimport/setup_bundle.h"
#include "receiver/obsimport/setup_journal.h"
#include "testing/child.h"
#include "testing/request_channel_fixture.h"
#include "testing/temp_dir.h"
#ifdef _WIN32
#include "testing/windows/dialog_answers.h"
#endif

namespace kvrx {
namespace {

namespace fs = std::filesystem;
using kvobsimport::Json;

// Written as the fixture's inventory.json. Its OBS version, 29.0.2, is the one write_bundle puts
// in the manifest, and "types" lists the "scene" source that the bundle uses. A later test
// replaces this array with a plain string to make the preview fail.
const char k_inventory[] =
    R"({"obs_version":"29.0.2","plugins":[{"module":"obs-browser","version":"2.19.0"}],)"
    R"("audio_inputs":["default"],"audio_outputs":["default"],"video_devices":["/dev/video0"],)"
    R"("encoders":["obs_x264","ffmpeg_aac"],"types":["scene","image_source","ffmpeg_source","color_source"]})";

bool g_obs_running = false;
// Takes no arguments, so the answer has to come from a global that a test can flip midway.
bool test_obs_running() { return g_obs_running; }

// Keeps the raw text beside the parsed body: short answers are compared as exact text, longer ones
// member by member.
struct Reply {
  int status = 0;
  Json body;
  std::string text;
};

// Drives the import through api_obs_setup() as the page would. A test sets the picker's answer,
// posts a preview, polls GET until the threads settle, then reads the state, note, id and undo
// from the reply. What the plug-in and OBS would do is supplied through files: answer-12 and
// setup-late in the fixture's folder, global.ini in the OBS folder, and the stage's undo.json. The
// import state, the OBS hook and g_obs_running are process-wide, so SetUp resets them for each
// test.
class SetupImport : public kvtest::RequestChannelFixture {
 protected:
  void SetUp() override {
    kvtest::RequestChannelFixture::SetUp();
    {
      std::lock_guard<std::mutex> l(setup_import_mutex());
      setup_import_state() = SetupImportState{};
    }
    // Kept so that TearDown can put it back; the hook is a global that outlives this fixture.
    saved_hook_ = kvobsimport::obs_running_hook;
    kvobsimport::obs_running_hook = test_obs_running;
    g_obs_running = false;
    fs::create_directories(obs_ + "/basic/scenes");
    fs::create_directories(obs_ + "/basic/profiles/Mine");
    fs::create_directories(obs_ + "/korvanel-setup");
    // "Mine" is the user's own collection and profile. Undo depends on this selection: a test
    // later selects the imported collection here and expects a refusal.
    kvtest::write_file(obs_ + "/global.ini",
                       "[Basic]\nSceneCollection=Mine\nSceneCollectionFile=Mine\nProfile=Mine\nProfileDir=Mine\n");
    kvtest::write_file(obs_ + "/basic/scenes/Mine.json", R"({"name":"Mine","sources":[]})");
    kvtest::write_file(obs_ + "/basic/profiles/Mine/basic.ini", "[General]\nName=Mine\n");
    // This is the one entry in korvanel-setup before a preview. Tests that count the folder's
    // entries rely on it: 1 means no stage, 2 means one stage.
    kvtest::write_file(obs_ + "/korvanel-setup/inventory.json", k_inventory);
    ASSERT_FALSE(kvcore::data_dir().empty());
    // On Windows the data folder is the system's, which the run's tests share (taking turns).
    std::error_code ignored;
    // Leftovers would change a test's start: a switch file beginning with "on" enables the import,
    // and obs-setup-last.json offers an Undo in the very first GET.
    for (const char* name : {"obs-setup-import.txt", "obs-setup-last.json"}) fs::remove(kvcore::data_path(name), ignored);
    // Points the import at the fixture's OBS folder. The path is pasted into the JSON text
    // unescaped, so it must hold no quote or backslash.
    kvtest::write_file(kvcore::data_path("obs-setup-config.json"), "{\"config\":\"" + obs_ + "\"}");
    write_bundle("");
    start_plugin();
    keep_beating();
  }
  void TearDown() override {
    // A picker still open would set the state after this test: let it end first.
    kvtest::write_file(home_.file("release"), "");
    // Comes before the hook is restored and the base fixture is torn down, since a thread still at
    // work could use either.
    wait_settled();
    kvobsimport::obs_running_hook = saved_hook_;
    kvtest::RequestChannelFixture::TearDown();
  }

  // The text in extra is spliced into the collection object after its "sources" array, so it must
  // be empty or start with a comma, as in ,"canvases":[...].
  void write_bundle(const std::string& extra) {
    // Clearing the folder first keeps files from an earlier bundle out of the new one.
    fs::remove_all(bundle_);
    fs::create_directories(bundle_ + "/media");
    kvtest::write_file(bundle_ + "/korvanel-setup.json",
                       R"({"format":"korvanel-obs-setup","version":1,"created_utc":"2026-12-01T10:00:00Z",)"
                       R"("obs_version":"29.0.2","collection":{"name":"Show","file":"collection.json"},"media":[]})");
    kvtest::write_file(bundle_ + "/collection.json",
                       R"({"name":"Show","current_scene":"Main","sources":[)"
                       R"({"id":"scene","versioned_id":"scene","name":"Main","settings":{"items":[]}}])" +
                           extra + "}");
  }

  Reply call(const std::string& method, const std::string& body = "") {
    Reply r;
    // The handler gets the status by reference; starting at 200 means a reply that leaves it alone
    // counts as a success.
    r.status = 200;
    r.text = api_obs_setup(method, body, r.status);
    try {
      r.body = kvobsimport::setup_json_parse(r.text);
    } catch (const std::exception& e) {
      // A reply that is not JSON fails the test but does not end it; the body then stays a default
      // Json.
      ADD_FAILURE() << method << " " << body << " answered " << r.status << " " << r.text;
    }
    return r;
  }
  // Drops the status, so tests that use it check the refusal's text alone.
  std::string post_error(const std::string& body) { return call("POST", body).body.member("error").as_string(); }
  Reply get() { return call("GET"); }
  std::string state() { return get().body.member("state").as_string(); }
  std::string note() { return get().body.member("note").as_string(); }
#ifdef _WIN32
  void answer(const std::string& line) { dialogs_.answer(line); }
#else
  void answer(const std::string& line) { kvtest::write_file(answer_file_, line + "\n"); }
#endif

  // Waits until neither the picker nor the import worker runs; the state it settled in.
  std::string wait_settled() {
    // A steady clock keeps the limit right if the system time is changed. After 60 seconds the
    // text returned below equals no state a test expects, so a stuck thread shows up as a failed
    // comparison instead of a hang.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      // Each poll is a real GET, so the wait sees the state the user would see.
      const std::string s = state();
      if (s != "picking" && s != "applying") return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "still running";
  }
  // A failed ASSERT leaves just this helper; the calling test carries on.
  void enable() { ASSERT_EQ(call("POST", R"({"action":"enable","on":true})").text, R"({"ok":true})"); }
  // A preview of the bundle as picked at `path`; the state it ends in.
  std::string preview(const std::string& path) {
    // The answer has to be in place before the POST, which starts the picker.
    answer("pick " + path);
    const Reply r = call("POST", R"({"action":"preview"})");
    // The "ok" says only that the picker was started. Whether the preview worked is known from the
    // state after the wait.
    EXPECT_EQ(r.text, R"({"ok":true})");
    return wait_settled();
  }
  // Previews the bundle under its usual name and returns the id that import and undo requests must
  // repeat.
  std::string preview_id() {
    EXPECT_EQ(preview(bundle_ + "/korvanel-setup.json"), "preview") << note();
    return get().body.member("id").as_string();
  }
  // The id is the stage folder's name, so the journal's path can be built from it; setup_id() goes
  // the other way.
  std::string journal_of(const std::string& id) const { return obs_ + "/korvanel-setup/" + id + "/undo.json"; }
  std::string import_body(const std::string& id) const { return R"({"action":"import","id":")" + id + "\"}"; }
  std::string undo_body(const std::string& id) const { return R"({"action":"undo","id":")" + id + "\"}"; }
  // The journal marked as OBS's plug-in marks it after applying; obs-setup-last.json names it.
  void mark_done(const std::string& journal) {
    kvobsimport::SetupJournal j = kvobsimport::setup_undo_load(journal);
    // The staged collection is put where its journal entry says before the state becomes "done",
    // so a later Undo has a file to move out. copy_file without options throws if the target
    // exists, so the target must still be free.
    for (const kvobsimport::SetupJournalEntry& e : j.entries)
      if (e.kind == "collection") fs::copy_file(fs::path(journal).parent_path() / "collection.new", e.path);
    j.state = "done";
    kvtest::write_file(journal, kvobsimport::setup_undo_json(j).to_string());
    // This second record lets Undo find the import once the in-memory state is gone.
    kvtest::write_file(kvcore::data_path("obs-setup-last.json"), "{\"journal\":\"" + journal + "\"}");
  }

  kvtest::TempDir home_;
#ifdef _WIN32
  kvtest::DialogAnswers dialogs_;
#else
  kvtest::ScopedEnv data_env_{"XDG_DATA_HOME", home_.path()};
  std::string answer_file_ = home_.file("answer");
  kvtest::ScopedEnv path_{"PATH", kvtest::source_dir() + "testing/standins:" + std::string(std::getenv("PATH"))};
  kvtest::ScopedEnv answer_env_{"KV_ZENITY_ANSWER", answer_file_};
#endif
  std::string obs_ = home_.file("obs-studio");
  std::string bundle_ = home_.file("bundle");
  kvobsimport::ObsRunningHook saved_hook_ = nullptr;
};

TEST_F(SetupImport, BadRequestsAndTheSwitch) {
  // Compared as whole text, which also pins the member order and shows that neither an id nor an
  // undo is offered at the start.
  EXPECT_EQ(get().text, R"({"enabled":false,"state":"idle","note":"","details":null})");
  struct Case {
    std::string method, body;
    int status;
    std::string error;
  };
  // The switch is still off throughout the table. It stops preview and import, while undo gets
  // past it and is refused for want of a journal. The string "true" is not accepted as a boolean.
  const Case cases[] = {
      {"POST", R"({"action":"enable","on":true,"pad":")" + std::string(257 - 38, 'x') + "\"}", 400,
       "Invalid setup action."},
      {"POST", R"({"action":"enable","on":"true"})", 400, "Invalid setup action."},
      {"POST", "not json", 400, "Invalid setup action."},
      {"POST", R"({"action":"dance"})", 400, "Unknown setup action."},
      {"PUT", "", 405, "Use GET or POST."},
      {"POST", R"({"action":"preview"})", 409, "Setup import is in testing and turned off. Turn it on first."},
      {"POST", R"({"action":"import","id":"x"})", 409, "Setup import is in testing and turned off. Turn it on first."},
      {"POST", R"({"action":"undo","id":"x"})", 409, "That import is unavailable for Undo."},
  };
  // The fixed text around the padding is 38 bytes, so 257 - 38 = 219 x's give a body of 257 bytes.
  // This check catches an edit of the text that would shift that length.
  EXPECT_EQ(cases[0].body.size(), 257u);
  for (const Case& c : cases) {
    const Reply r = call(c.method, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body.member("error").as_string(), c.error) << c.body;
  }
  // The switch's file: "on" at its start, in that case, line end or not.
  const std::string flag = kvcore::data_path("obs-setup-import.txt");
  for (const auto& [bytes, on] : {std::pair<std::string, bool>{"on", true}, {"On\r\n", false}, {"o", false},
                                  {"off\r\n", false}, {"on\r\n", true}}) {
    kvtest::write_file(flag, bytes);
    EXPECT_EQ(setup_import_enabled(), on) << bytes;
  }
  ASSERT_EQ(call("POST", R"({"action":"enable","on":false})").text, R"({"ok":true})");
  EXPECT_EQ(kvtest::read_file(flag), "off\r\n");
  enable();
  EXPECT_EQ(kvtest::read_file(flag), "on\r\n");
  EXPECT_TRUE(get().body.member("enabled").as_bool());
}

TEST_F(SetupImport, WhilePickingEveryPostIsRefused) {
  enable();
  // Holds the dialog open until the "release" file exists, so the "picking" state can be examined
  // without a race.
  answer("wait " + home_.file("release"));
  ASSERT_EQ(call("POST", R"({"action":"preview"})").text, R"({"ok":true})");
  // Read straight after the POST returns, so the state has to be "picking" before the answer goes
  // out, not once the thread gets going.
  EXPECT_EQ(state(), "picking");
  EXPECT_EQ(note(), "Choose the bundle on this PC. Korvanel will prepare a preview.");
  EXPECT_EQ(get().body.member("details").kind, Json::k_null);
  // Even turning the switch off is refused while a picker is open.
  EXPECT_EQ(post_error(R"({"action":"enable","on":false})"), "A setup is already in progress.");
  EXPECT_EQ(post_error(R"({"action":"preview"})"), "A setup is already in progress.");
  kvtest::write_file(home_.file("release"), "");
  // A released dialog ends without a choice and so counts as a cancel: "idle", not "error".
  EXPECT_EQ(wait_settled(), "idle");
  EXPECT_EQ(note(), "Setup selection cancelled.");
}

TEST_F(SetupImport, PickerOutcomes) {
  enable();
  fs::create_directories(home_.file("other"));
  // Has the right name in a proper folder, so it passes the pick's checks and fails later, when
  // its content is read. That is why its note differs from the refusal.
  kvtest::write_file(home_.file("other/korvanel-setup.json"), "{}");
  const std::string refusal = "Pick korvanel-setup.json from a bundle on a local drive.";
  struct Case {
    std::string pick, state, note;
    // The system's Open dialog gives only existing files by their full paths: such a pick never
    // reaches the program there, and the program's own check of it is what is tried.
    bool from_any_picker = true;
  };
  // In order: a cancel, a relative path, a wrong file name, a folder, and a well-named file with
  // unusable content. The cases share one fixture, so each preview also shows that a new one is
  // accepted after the previous "idle" or "error".
  const Case cases[] = {
      {"cancel", "idle", "Setup selection cancelled."},
      {"pick bundle/korvanel-setup.json", "error", refusal, false},
      {"pick " + bundle_ + "/setup.json", "error", refusal, false},
      {"pick " + bundle_, "error", refusal, false},
      {"pick " + home_.file("other/korvanel-setup.json"), "error",
       "Could not prepare this OBS setup. Check that you copied the whole bundle."},
  };
  for (const Case& c : cases) {
#ifdef _WIN32
    if (!c.from_any_picker) {
      // substr(5) cuts the leading "pick ", leaving the bare path for the check.
      EXPECT_EQ(setup_pick_check(c.pick.substr(5)), c.note) << c.pick;
      continue;
    }
#endif
    answer(c.pick);
    ASSERT_EQ(call("POST", R"({"action":"preview"})").text, R"({"ok":true})");
    EXPECT_EQ(wait_settled(), c.state) << c.pick;
    EXPECT_EQ(note(), c.note) << c.pick;
  }
  // Another case of the file's name passes the pick's checks, and the preview reads the file that was
  // picked: the bundle holds only the upper-case name, as a copy from a case-blind drive can.
  EXPECT_EQ(setup_pick_check(bundle_ + "/korvanel-setup.json"), "");
  // Renaming, rather than copying, leaves no lower-case file that the preview could fall back on.
  fs::rename(bundle_ + "/korvanel-setup.json", bundle_ + "/KORVANEL-SETUP.JSON");
  EXPECT_EQ(setup_pick_check(bundle_ + "/KORVANEL-SETUP.JSON"), "");
  EXPECT_EQ(setup_pick_check(bundle_ + "/KORVANEL-SETUP.JSONX"), refusal);
  EXPECT_EQ(preview(bundle_ + "/KORVANEL-SETUP.JSON"), "preview") << note();
  EXPECT_FALSE(get().body.member("id").as_string().empty());
}

TEST_F(SetupImport, APickedLinkIsRefused) {
  KV_NEED_SYMLINKS();
  enable();
  fs::create_directories(home_.file("link"));
  // The link's own name is right and its target is a good bundle file, so the refusal can only be
  // about the link.
  kvtest::make_symlink(bundle_ + "/korvanel-setup.json", home_.file("link/korvanel-setup.json"));
  answer("pick " + home_.file("link/korvanel-setup.json"));
  ASSERT_EQ(call("POST", R"({"action":"preview"})").text, R"({"ok":true})");
  EXPECT_EQ(wait_settled(), "error");
  EXPECT_EQ(note(), "Pick korvanel-setup.json from a bundle on a local drive.");
}

TEST_F(SetupImport, APickerThatFailsIsAnError) {
#ifdef _WIN32
  GTEST_SKIP() << "the system's Open dialog cannot be made to fail from outside (a user can only pick or cancel)";
#endif
  enable();
  // A failing dialog must not be taken for a cancel: a cancel ends in "idle", this ends in "error"
  // with its own note.
  answer("fail");
  ASSERT_EQ(call("POST", R"({"action":"preview"})").text, R"({"ok":true})");
  EXPECT_EQ(wait_settled(), "error");
  EXPECT_EQ(note(), "Could not open the setup picker.");
}

TEST_F(SetupImport, PluginRefusalsAndABadConfigEndInError) {
  enable();
  kvtest::write_file(dir.file("answer-12"), "0 Couldn't read the Live OBS inventory.");
  EXPECT_EQ(preview(bundle_ + "/korvanel-setup.json"), "error");
  EXPECT_EQ(note(), "Couldn't read the Live OBS inventory.");
  // Without this the plug-in would go on refusing and hide the errors tried next.
  fs::remove(dir.file("answer-12"));
  // A relative OBS folder is not accepted; the user gets the general note.
  kvtest::write_file(kvcore::data_path("obs-setup-config.json"), R"({"config":"obs-studio"})");
  EXPECT_EQ(preview(bundle_ + "/korvanel-setup.json"), "error");
  EXPECT_EQ(note(), "Could not prepare this OBS setup. Check that you copied the whole bundle.");
  kvtest::write_file(obs_ + "/korvanel-setup/inventory.json", R"({"types":"scene"})");
  // The good folder is named again, so the third failure comes from the inventory, whose "types"
  // is now a string instead of an array.
  kvtest::write_file(kvcore::data_path("obs-setup-config.json"), "{\"config\":\"" + obs_ + "\"}");
  EXPECT_EQ(preview(bundle_ + "/korvanel-setup.json"), "error");
  // Just inventory.json is left: none of the three failed previews left a stage behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(obs_ + "/korvanel-setup"), fs::directory_iterator()), 1);
}

TEST_F(SetupImport, PreviewThenImportIsDecidedByTheJournal) {
  enable();
  const std::string id = preview_id();
  const Reply g = get();
  // The collection "Show" is imported under a name of its own, "Show (Korvanel)".
  EXPECT_EQ(g.body.member("details").member("collection").as_string(), "Show (Korvanel)");
  EXPECT_FALSE(g.body.member("details").member("blocked").as_bool());
  EXPECT_EQ(g.body.member("details").member("todo").kind, Json::k_array);
  const std::string journal = journal_of(id);
  ASSERT_TRUE(kvtest::exists(journal));

  // An import must name the preview now shown; an id that merely starts with it is refused.
  EXPECT_EQ(post_error(import_body(id + "-2")), "Preview the setup again before importing.");
  // Outputs running: back to the preview, and the same id is taken again.
  kvtest::write_file(dir.file("answer-12"), "0 Stop OBS outputs before importing the setup.");
  // The POST is accepted and the plug-in's refusal arrives later, through the worker. It costs the
  // user nothing: the stage and its id stay valid for another try.
  ASSERT_EQ(call("POST", import_body(id)).text, R"({"ok":true})");
  EXPECT_EQ(wait_settled(), "preview");
  EXPECT_EQ(note(), "Stop OBS outputs before importing the setup.");
  EXPECT_EQ(get().body.member("id").as_string(), id);
  // The plug-in says done but the journal does not: unverified.
  fs::remove(dir.file("answer-12"));
  ASSERT_EQ(call("POST", import_body(id)).text, R"({"ok":true})");
  EXPECT_EQ(wait_settled(), "error");
  EXPECT_EQ(note(), "Import could not be verified. Check OBS before retrying.");
  // The journal done (as the plug-in leaves it): the next request finds it.
  mark_done(journal);
  // No new import is posted here: a plain GET rereads the journal and turns "error" into
  // "imported".
  const Reply after = get();
  EXPECT_EQ(after.body.member("state").as_string(), "imported");
  EXPECT_EQ(after.body.member("note").as_string(), "Imported. Choose the new collection in OBS.");
  EXPECT_EQ(after.body.member("undo").as_string(), id);
  // With the id gone the same stage cannot be imported a second time; from here on it is offered
  // under "undo".
  EXPECT_EQ(after.body.member("id").kind, Json::k_null);

  // A restart forgets the state; obs-setup-last.json finds the import again.
  {
    std::lock_guard<std::mutex> l(setup_import_mutex());
    setup_import_state() = SetupImportState{};
  }
  // The state is "idle" as after a fresh start, yet Undo is still offered, since it rests on the
  // files and not on memory.
  EXPECT_EQ(get().body.member("undo").as_string(), id);
  EXPECT_EQ(state(), "idle");
  // Undo while OBS runs moves nothing.
  g_obs_running = true;
  EXPECT_EQ(post_error(undo_body(id)),
            "Switch back to your previous collection and profile, then close OBS. Use Undo in the standalone Korvanel "
            "Live window.");
  g_obs_running = false;
  // OBS closed while still selecting the import.
  const std::string global = kvtest::read_file(obs_ + "/global.ini");
  // The name is written in lower case on purpose: the selected collection is matched against "Show
  // (Korvanel)" without regard to case.
  kvtest::write_file(obs_ + "/global.ini", "[Basic]\nSceneCollection=show (korvanel)\nSceneCollectionFile=x\nProfile=Mine\nProfileDir=Mine\n");
  // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(post_error(undo_body(id)).rfind("OBS still has ", 0), 0u);
  // A refused Undo leaves the journal at "done", so it can be tried again once OBS selects
  // something else.
  EXPECT_EQ(kvobsimport::setup_undo_load(journal).state, "done");
  kvtest::write_file(obs_ + "/global.ini", global);
  // An id shaped like a stage name is not enough; it has to be that of the last import.
  EXPECT_EQ(post_error(undo_body("20200101-000000")), "That import is unavailable for Undo.");
  ASSERT_EQ(call("POST", undo_body(id)).text, R"({"ok":true})");
  EXPECT_EQ(state(), "idle");
  EXPECT_EQ(note(), "Setup undone. The imported files were moved out of OBS.");
  EXPECT_EQ(kvobsimport::setup_undo_load(journal).state, "undone");
  // An "undone" journal is no longer offered, so repeating the same Undo below is refused.
  EXPECT_EQ(get().body.member("undo").kind, Json::k_null);
  EXPECT_EQ(post_error(undo_body(id)), "That import is unavailable for Undo.");
}

TEST_F(SetupImport, ALateApplyShowsErrorThenImported) {
  enable();
  const std::string id = preview_id();
  kvtest::write_file(dir.file("setup-late"), journal_of(id));
  ASSERT_EQ(call("POST", import_body(id)).text, R"({"ok":true})");
  // Must settle before the plug-in's output is read: the point is that the error is shown first
  // and corrected afterwards.
  EXPECT_EQ(wait_settled(), "error");
  EXPECT_EQ(note(), "OBS did not confirm the request. Check OBS before retrying.");
  // The stand-in marks the journal after the receiver stopped waiting.
  std::optional<std::string> line;
  // Skips other output until one of the two closing lines appears. If no line comes, the loop ends
  // too and value_or("nothing") makes the assertion below fail with a readable value.
  do line = plugin->read_line(30000);
  while (line && *line != "setup done" && *line != "setup journal unreadable");
  ASSERT_EQ(line.value_or("nothing"), "setup done");
  const Reply r = get();
  EXPECT_EQ(r.body.member("state").as_string(), "imported");
  EXPECT_EQ(r.body.member("undo").as_string(), id);
}

TEST_F(SetupImport, BlockedPreviewHasNoIdAndWritesNothing) {
  enable();
  // Extra canvases block the import. That is a finding and not a failure, so the state is still
  // "preview", with details explaining it.
  write_bundle(R"(,"canvases":[{"name":"Vertical"}])");
  EXPECT_EQ(preview(bundle_ + "/korvanel-setup.json"), "preview") << note();
  const Reply r = get();
  EXPECT_TRUE(r.body.member("details").member("blocked").as_bool()) << r.text;
  EXPECT_EQ(r.body.member("id").kind, Json::k_null);
  EXPECT_EQ(std::distance(fs::directory_iterator(obs_ + "/korvanel-setup"), fs::directory_iterator()), 1);
  // A blocked preview has an empty current_journal; an empty id must not pass as a match for it.
  EXPECT_EQ(post_error(import_body("")), "Preview the setup again before importing.");
}

TEST_F(SetupImport, AnotherPreviewDiscardsTheOldStage) {
  enable();
  const std::string first = preview_id();
  // The mark identifies the first stage's folder by its content, as its name may be reused.
  kvtest::write_file(obs_ + "/korvanel-setup/" + first + "/mark", "");
  const std::string second = preview_id();
  // The old stage is gone (the new one may take its name within the same second).
  EXPECT_FALSE(kvtest::exists(obs_ + "/korvanel-setup/" + first + "/mark"));
  // Counts inventory.json and the one new stage.
  EXPECT_EQ(std::distance(fs::directory_iterator(obs_ + "/korvanel-setup"), fs::directory_iterator()), 2);
  EXPECT_TRUE(kvtest::exists(journal_of(second)));
  // A stage that may have reached OBS is never removed.
  kvtest::write_file(obs_ + "/korvanel-setup/" + second + "/collection.blank", "{}");
  // The collection.blank file makes the stage look as if an apply had begun, so it cannot be
  // discarded and the new preview is refused before a picker opens. The present preview stays as
  // it was.
  EXPECT_EQ(post_error(R"({"action":"preview"})"), "Could not discard the old setup preview. Check its stage.");
  EXPECT_EQ(state(), "preview");
}

TEST_F(SetupImport, JournalPathsOutsideAStageAreRefused) {
  // The file name and depth match a real stage's journal, but the folder above it is not
  // korvanel-setup.
  fs::create_directories(home_.file("x/y"));
  kvtest::write_file(home_.file("x/y/undo.json"), "{}");
  EXPECT_THROW(live_setup_journal(home_.file("x/y/undo.json")), std::runtime_error);
  try {
    // Called again because EXPECT_THROW checks the type of the exception but not its text.
    live_setup_journal(home_.file("x/y/undo.json"));
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid setup journal path.");
  }
  enable();
  const std::string journal = journal_of(preview_id());
  // Adds (1 << 20) + 1 = 1048577 spaces to a good journal. Trailing spaces leave the JSON valid,
  // so it is the size that has to be refused.
  kvtest::write_file(journal, kvtest::read_file(journal) + std::string((1u << 20) + 1, ' '));
  EXPECT_THROW(live_setup_journal(journal), std::runtime_error);
  // A bare file name has no stage folder to check and is refused as well.
  EXPECT_THROW(live_setup_journal("undo.json"), std::runtime_error);
}

}  // namespace
}  // namespace kvrx
