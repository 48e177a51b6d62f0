// /api/obs-import/local and /api/obs-import against the stand-in plug-in process (real round trips
// through the blocks) with the desktop's dialogs answered as a user would (on Linux the stand-in
// dialog tool first in PATH, on Windows the system's Open dialog and message box): a picked
// collection staged and offered, the question, the request of kind 10, and what a commit during the
// question does.
#include "receiver/app/local_import.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "receiver/app/request_channel.h"
#include "receiver/core/crypto.h"
#include "receiver/core/files.h"
#include "receiver/obsimport/import_step.h"
#include "testing/request_channel_fixture.h"
#include "testing/temp_dir.h"
#ifdef _WIN32
#include "testing/windows/dialog_answers.h"
#endif

namespace kvrx {
namespace {

namespace fs = std::filesystem;
using kvobsimport::Json;

// The raw text is kept for exact comparisons and the parsed body for single members. `status`
// starts at 200 and goes to the handler by reference, so a handler that leaves it alone reads as a
// success.
struct Reply {
  int status = 200;
  std::string text;
  Json body;
};

// Each test gets a small collection in a folder of its own and talks to the two handlers directly,
// without HTTP. The run's state belongs to the process and not to the fixture, so a run left
// working would be seen by the next test; TearDown therefore waits for it.
class LocalImport : public kvtest::RequestChannelFixture {
 protected:
  void SetUp() override {
    kvtest::RequestChannelFixture::SetUp();
    fs::create_directories(show_);
    kvtest::write_file(show_ + "/pic.png", "not really a picture, but bytes to carry");
    // Three sources: an empty scene, a picture that exists, and one whose gone.png is never
    // written. That last one is the "missing":1 that the offer's expected texts carry.
    kvtest::write_file(show_ + "/Show.json",
                       R"({"name":"Show","current_scene":"Main","sources":[)"
                       R"({"id":"scene","versioned_id":"scene","name":"Main","settings":{"items":[]}},)"
                       R"({"id":"image_source","versioned_id":"image_source","name":"Pic","settings":{"file":")" +
                           show_ + R"(/pic.png"}},)"
                       R"({"id":"image_source","versioned_id":"image_source","name":"Gone","settings":{"file":")" +
                           show_ + R"(/gone.png"}}]})");
  }
  void TearDown() override {
    // A dialog still open would change the state after this test: let it end first.
    kvtest::write_file(release_, "");
    // Waits for at most 60 s. It has to come before the base TearDown and before the members go,
    // because a run still working uses the dialog's answer and the files under home_.
    settle();
    kvtest::RequestChannelFixture::TearDown();
  }

  Reply local(const std::string& method) {
    Reply r;
    r.text = api_obs_import_local(method, r.status);
    r.body = kvobsimport::json_parse(r.text);
    return r;
  }
  Reply offer(const std::string& method, const std::string& body = "") {
    Reply r;
    r.text = api_obs_import(method, body, r.status);
    r.body = kvobsimport::json_parse(r.text);
    return r;
  }
#ifdef _WIN32
  void answer(const std::string& line) { dialogs_.answer(line); }
#else
  void answer(const std::string& line) { kvtest::write_file(answer_file_, line + "\n"); }
#endif
  // Polls the state every 20 ms and returns the first one that isn't "working". After 60 s it
  // returns a text that is no state, so the caller's EXPECT_EQ fails and shows why instead of
  // hanging.
  std::string settle() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      const std::string s = local("GET").body.member("state").as_string();
      if (s != "working") return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "still working";
  }
  // One run picking `path`; its final state.
  std::string run(const std::string& path) {
    // The answer must be in place before the POST, which returns at once with "working" while the
    // run goes on to open its picker.
    answer("pick " + path);
    EXPECT_EQ(local("POST").text, R"({"state":"working"})");
    return settle();
  }
  // Leaves the process with Show.json staged and returns the offer's id. It needs no plug-in:
  // WithoutOBSOrWithoutAnswerTheOfferStays calls it before start_plugin().
  std::string staged_id() {
    EXPECT_EQ(run(show_ + "/Show.json"), "staged");
    return offer("GET").body.member("id").as_string();
  }
  static std::string id_body(const std::string& id) { return R"({"id":")" + id + "\"}"; }
  // Waits until `n` dialogs were shown.
#ifdef _WIN32
  bool dialogs_shown(int n) { return dialogs_.wait_shown(static_cast<std::size_t>(n)); }
  // The Open dialogs shown so far.
  std::size_t pickers_shown() const {
    std::size_t n = 0;
    for (const kvtest::DialogAnswers::Shown& s : dialogs_.shown()) n += s.open_dialog ? 1 : 0;
    return n;
  }
#else
  // `n` is the total since the fixture was built, not the number of new dialogs: a test that has
  // seen the picker waits for 2 to catch the question. Each "\n--\n" in the log counts as one
  // dialog.
  bool dialogs_shown(int n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      std::string log;
      // The result is ignored on purpose of the loop: before the first dialog there may be no log,
      // the text stays empty, nothing is counted and the loop tries again.
      kvcore::read_small_file(log_file_, 1 << 20, &log);
      int seen = 0;
      for (std::size_t at = log.find("\n--\n"); at != std::string::npos; at = log.find("\n--\n", at + 1)) ++seen;
      if (seen >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::size_t pickers_shown() const {
    const std::string log = kvtest::read_file(log_file_);
    std::size_t picks = 0;
    for (std::size_t at = log.find("--file-selection"); at != std::string::npos; at = log.find("--file-selection", at + 1))
      ++picks;
    return picks;
  }
#endif
  // Read under the state's mutex. Tests compare it to prove that a refused or repeated POST sent
  // nothing to the plug-in.
  std::uint32_t requests_sent() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().request_counter;
  }

  // Must stay ahead of the members below, whose paths are built from it in declaration order.
  // Destruction runs the other way, so the environment overrides go before the folder they point
  // into.
  kvtest::TempDir home_;
  std::string show_ = home_.file("show");
  std::string release_ = home_.file("release");
#ifdef _WIN32
  kvtest::DialogAnswers dialogs_;
#else
  kvtest::ScopedEnv data_env_{"XDG_DATA_HOME", home_.path()};
  std::string answer_file_ = home_.file("answer");
  std::string log_file_ = home_.file("zenity.log");
  kvtest::ScopedEnv path_{"PATH", kvtest::source_dir() + "testing/standins:" + std::string(std::getenv("PATH"))};
  kvtest::ScopedEnv answer_env_{"KV_ZENITY_ANSWER", answer_file_};
  kvtest::ScopedEnv log_env_{"KV_ZENITY_LOG", log_file_};
#endif
};

TEST_F(LocalImport, PickedCollectionIsStagedOfferedAndOpened) {
  start_plugin();
  keep_beating();
  const std::string id = staged_id();
  // An ASSERT, because the id becomes part of the folder name and of the expected texts below.
  ASSERT_EQ(id.size(), 32u);
  const Reply got = offer("GET");
  EXPECT_EQ(got.text, R"({"offer":true,"applied":false,"id":")" + id +
                          R"(","missing":1,"fonts":0,"scripts":0,"apps":0,"local":true})");
  const std::string folder = dir.path() + "/" + kLocalImportId + "-" + id;
  const Json collection = kvobsimport::json_parse(kvtest::read_file(folder + "/collection.json"));
  // sources[1] is "Pic". Its path must now lead into the staged folder instead of show_, and the
  // next check reads the bytes through that rewritten path, which proves that the file was carried
  // and not just renamed in the text.
  const std::string pic = collection.member("sources").values[1].member("settings").member("file").as_string();
  EXPECT_EQ(pic.rfind(folder + "/korvanel-cache/", 0), 0u) << pic;
  EXPECT_EQ(kvtest::read_file(pic), "not really a picture, but bytes to carry");
  // The picker's title and filter.
#ifdef _WIN32
  ASSERT_EQ(dialogs_.shown().size(), 1u);
  EXPECT_TRUE(dialogs_.shown()[0].open_dialog);
  EXPECT_EQ(dialogs_.shown()[0].title, "Choose the OBS scene collection to bring into Korvanel");
  EXPECT_EQ(dialogs_.shown()[0].filter, "OBS scene collection (*.json)");
#else
  std::string log = kvtest::read_file(log_file_);
  EXPECT_NE(log.find("--title=Choose the OBS scene collection to bring into Korvanel"), std::string::npos);
  EXPECT_NE(log.find("--file-filter=OBS scene collection (*.json) | *.json"), std::string::npos);
#endif

  answer("no");
  // "No" gives a 409 and leaves the request counter at 0, and the offer survives it: the same id
  // is accepted right after with "yes".
  Reply r = offer("POST", id_body(id));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.text, R"({"error":"Import cancelled"})");
  EXPECT_EQ(requests_sent(), 0u);

  answer("yes");
  r = offer("POST", id_body(id));
  EXPECT_EQ(r.status, 200) << r.text;
  // The stand-in plug-in answers with the request file's 49 bytes.
  EXPECT_EQ(r.text, std::string(R"({"ok":1,"text":")") + kLocalImportId + "-" + id + "\"}");
#ifdef _WIN32
  // Three dialogs in order: the picker at 0, the question answered "no" at 1 and the one answered
  // "yes" at 2.
  ASSERT_EQ(dialogs_.shown().size(), 3u);
  for (std::size_t i : {1u, 2u}) {
    const kvtest::DialogAnswers::Shown question = dialogs_.shown()[i];
    EXPECT_FALSE(question.open_dialog);
    EXPECT_EQ(question.title, "Korvanel OBS import");
    EXPECT_EQ(question.text.rfind("Open the OBS scenes you picked as a new Korvanel scene collection?", 0), 0u)
        << question.text;
  }
#else
  log = kvtest::read_file(log_file_);
  EXPECT_NE(log.find("--title=Korvanel OBS import"), std::string::npos);
  EXPECT_NE(log.find("--text=Open the OBS scenes you picked as a new Korvanel scene collection?\n\n"), std::string::npos);
#endif
  EXPECT_EQ(offer("GET").text, R"({"offer":false,"applied":true,"id":")" + id +
                                   R"(","missing":1,"fonts":0,"scripts":0,"apps":0,"local":true})");
  // Asked again: answered without a question or a request.
  answer("no");
  // With "no" in place, a question would end in 409 "Import cancelled", so the 200 below rules one
  // out; the unchanged counter rules out a request.
  const std::uint32_t sent = requests_sent();
  r = offer("POST", id_body(id));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.text, R"({"ok":1,"text":"These scenes are already imported."})");
  EXPECT_EQ(requests_sent(), sent);
  // The request file is gone once answered.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_NE(e.path().filename().string().rfind("apply-", 0), 0u) << e.path();
}

TEST_F(LocalImport, StatesAndBadRequests) {
  struct Case {
    std::string method, body;
    int status;
    std::string text;
  };
  Reply r = local("PUT");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.text, R"({"error":"method"})");
  r = offer("PUT");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.text, R"({"error":"method"})");

  answer("cancel");
  EXPECT_EQ(local("POST").text, R"({"state":"working"})");
  EXPECT_EQ(settle(), "cancelled");
  // Refused picks: relative, a folder, a private place, no collection, too large.
  fs::create_directories(home_.file("obs-studio/basic/profiles/Mine"));
  // The text itself is a well-formed collection, so it is the folder that gets this pick refused.
  kvtest::write_file(home_.file("obs-studio/basic/profiles/Mine/c.json"), R"({"name":"x","sources":[]})");
  // Two ways to be no collection: text that breaks off after a key, and valid JSON whose root is
  // an array instead of an object.
  kvtest::write_file(home_.file("broken.json"), "{\"name\":");
  kvtest::write_file(home_.file("array.json"), "[]");
  struct Bad {
    std::string path;
    // The system's Open dialog gives only existing files by their full paths: such a pick never
    // reaches the program there, and the program's own check of it is what is tried.
    bool from_any_picker = true;
  };
  for (const Bad& bad : {Bad{"show/Show.json", false}, Bad{show_, false}, Bad{home_.file("obs-studio/basic/profiles/Mine/c.json")},
                         Bad{home_.file("broken.json")}, Bad{home_.file("array.json")}, Bad{home_.file("none.json"), false},
                         Bad{"/", false}}) {
#ifdef _WIN32
    if (!bad.from_any_picker) {
      EXPECT_FALSE(local_import_path_ok(bad.path)) << bad.path;
      continue;
    }
#endif
    // Every turn starts a new run from the state the last one left, so this also shows that
    // "failed" doesn't block the next POST.
    EXPECT_EQ(run(bad.path), "failed") << bad.path;
  }
  // 16 x 1024 x 1024 + 1 bytes, one more than 16 MiB.
  kvtest::write_file(home_.file("huge.json"), std::string(16777217, ' '));
  EXPECT_EQ(run(home_.file("huge.json")), "failed");
  EXPECT_EQ(run(show_ + "/Show.json"), "staged");

  const std::string id = offer("GET").body.member("id").as_string();
  // An empty body, a well-formed id of another import, an overlong id, and the right id with one
  // character added. All get the same 409, so the whole id has to match and a matching beginning
  // isn't enough.
  const std::vector<Case> posts = {
      {"POST", "", 409, R"({"error":"A different import is available. Refresh and try again."})"},
      {"POST", R"({"id":"00000000000000000000000000000000"})", 409,
       R"({"error":"A different import is available. Refresh and try again."})"},
      {"POST", R"({"id":")" + std::string(512, 'a') + "\"}", 409,
       R"({"error":"A different import is available. Refresh and try again."})"},
      {"POST", R"({"id":")" + id + "x\"}", 409, R"({"error":"A different import is available. Refresh and try again."})"},
  };
  for (const Case& c : posts) {
    r = offer(c.method, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.text, c.text) << c.body;
  }
}

// Three failures in turn: no live-state block (503), a plug-in that stays silent (504) and one
// that refuses (409). After each the offer must still stand, so that the user can try again
// without picking the file anew.
TEST_F(LocalImport, WithoutOBSOrWithoutAnswerTheOfferStays) {
  const std::string id = staged_id();
  answer("yes");
  // No live-state block: nothing can be posted.
  Reply r = offer("POST", id_body(id));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.text, R"({"error":"The streaming PC or its active link changed"})");
  EXPECT_TRUE(offer("GET").body.member("offer").as_bool());
  // A plug-in that never answers.
  kvtest::write_file(dir.file("answer-10"), "silent\n");
  start_plugin();
  keep_beating();
  r = offer("POST", id_body(id));
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.text, R"({"error":"OBS didn't answer. Is OBS open with Korvanel?"})");
  EXPECT_TRUE(offer("GET").body.member("offer").as_bool());
  // A refusal by the plug-in is its text.
  kvtest::write_file(dir.file("answer-10"), "0 The import files are unavailable.\n");
  r = offer("POST", id_body(id));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.text, R"({"error":"The import files are unavailable."})");
  EXPECT_TRUE(offer("GET").body.member("offer").as_bool());
}

// Holds the question open, commits a second import under it, then lets the "yes" through. The user
// agreed to the first import, so that "yes" must not open the second one.
TEST_F(LocalImport, CommitDuringTheQuestionWins) {
  start_plugin();
  keep_beating();
  const std::string id = staged_id();
  const int before = 2;  // the picker and nothing else yet
  ASSERT_TRUE(dialogs_shown(1));
  // The question is answered "yes" only once release_ exists, which fixes the order of the steps
  // below without relying on sleeps.
  answer("yes-after " + release_);
  Reply r;
  // The POST blocks until the question is answered, so it needs its own thread. `r` is shared by
  // reference and may be read only after the join.
  std::thread asking([&] { r.text = api_obs_import("POST", id_body(id), r.status); });
  ASSERT_TRUE(dialogs_shown(before));
  // The question holds no OBS request slot meanwhile.
  EXPECT_TRUE(obs_request_try_begin());
  // Gives back the slot that the check above took; keeping it would leave the slot busy for later
  // requests.
  request_gate().release();
  // A new local import commits while the question is open.
  kvobsimport::ImportBundle b;
  b.transfer_id = std::string(32, '7');
  b.collection = R"({"name":"Other","sources":[]})";
  b.manifest = R"({"version":1,"files":[]})";
  // Both blobs are named by the SHA-256 and size of exactly these texts, so they must be computed
  // after the texts are set. The manifest lists no files, so there is nothing else to send.
  b.blobs = {{kvcore::sha256_hex(b.collection), b.collection.size()}, {kvcore::sha256_hex(b.manifest), b.manifest.size()}};
  const std::string folder = obs_import_dir();
  // The sender calls the receiving side directly, message by message. Once it returns true the new
  // import is committed, and only then is the question released.
  ASSERT_TRUE(kvobsimport::obs_import_send([&](Json m) { return local_import_receive(std::move(m), folder); }, b));
  kvtest::write_file(release_, "");
  asking.join();
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.text, R"({"error":"A different import is available. Refresh and try again."})");
  EXPECT_EQ(requests_sent(), 0u);
  // The transfer id of the second bundle is now the offer's id.
  EXPECT_EQ(offer("GET").body.member("id").as_string(), b.transfer_id);
}

// The first run is held in its picker while the second POST arrives. Both answer "working", so
// only the count of pickers tells one run from two.
TEST_F(LocalImport, TwoQuickPostsStartOneRun) {
  answer("wait " + release_);
  EXPECT_EQ(local("POST").text, R"({"state":"working"})");
  EXPECT_EQ(local("POST").text, R"({"state":"working"})");
  ASSERT_TRUE(dialogs_shown(1));
  EXPECT_EQ(local("GET").text, R"({"state":"working"})");
  kvtest::write_file(release_, "");
  EXPECT_EQ(settle(), "cancelled");
  EXPECT_EQ(pickers_shown(), 1u);
}

// The link leads to the same Show.json that stages when picked directly, so only the link can be
// the cause of the failure.
TEST_F(LocalImport, APickedLinkIsRefused) {
  KV_NEED_SYMLINKS();
  kvtest::make_symlink(show_ + "/Show.json", home_.file("link.json"));
  EXPECT_EQ(run(home_.file("link.json")), "failed");
}

TEST(LocalImportFolder, FolderOfThePickedFile) {
  EXPECT_EQ(local_import_folder("/a/b/c.json"), "/a/b");
  // Cutting at the last '/' alone would leave "/a/"; the doubled separator has to go as well.
  EXPECT_EQ(local_import_folder("/a//c.json"), "/a");
  EXPECT_EQ(local_import_folder("/c.json"), "/");
  EXPECT_EQ(local_import_folder("//c.json"), "/");
#ifdef _WIN32
  EXPECT_EQ(local_import_folder("C:/a/b/c.json"), "C:/a/b");
  // "D:" without the slash would mean the current folder on that drive, not its root.
  EXPECT_EQ(local_import_folder("D:/c.json"), "D:/");
  EXPECT_EQ(local_import_folder("D://c.json"), "D:/");
#endif
}

}  // namespace
}  // namespace kvrx
