// /api/obs-import/local and /api/obs-import against the stand-in plug-in process (real round trips
// through the blocks) with the stand-in dialog tool first in PATH: a picked collection staged and
// offered, the question, the request of kind 10, and what a commit during the question does.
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

namespace kvrx {
namespace {

namespace fs = std::filesystem;
using kvobsimport::Json;

struct Reply {
  int status = 200;
  std::string text;
  Json body;
};

class LocalImport : public kvtest::RequestChannelFixture {
 protected:
  void SetUp() override {
    kvtest::RequestChannelFixture::SetUp();
    fs::create_directories(show_);
    kvtest::write_file(show_ + "/pic.png", "not really a picture, but bytes to carry");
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
  void answer(const std::string& line) { kvtest::write_file(answer_file_, line + "\n"); }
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
    answer("pick " + path);
    EXPECT_EQ(local("POST").text, R"({"state":"working"})");
    return settle();
  }
  std::string staged_id() {
    EXPECT_EQ(run(show_ + "/Show.json"), "staged");
    return offer("GET").body.member("id").as_string();
  }
  static std::string id_body(const std::string& id) { return R"({"id":")" + id + "\"}"; }
  // Waits until the dialog tool was started `n` times.
  bool dialogs_shown(int n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      std::string log;
      kvcore::read_small_file(log_file_, 1 << 20, &log);
      int seen = 0;
      for (std::size_t at = log.find("\n--\n"); at != std::string::npos; at = log.find("\n--\n", at + 1)) ++seen;
      if (seen >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::uint32_t requests_sent() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().request_counter;
  }

  kvtest::TempDir home_;
  kvtest::ScopedEnv data_env_{"XDG_DATA_HOME", home_.path()};
  std::string show_ = home_.file("show");
  std::string answer_file_ = home_.file("answer");
  std::string log_file_ = home_.file("zenity.log");
  std::string release_ = home_.file("release");
  kvtest::ScopedEnv path_{"PATH", kvtest::source_dir() + "testing/standins:" + std::string(std::getenv("PATH"))};
  kvtest::ScopedEnv answer_env_{"KV_ZENITY_ANSWER", answer_file_};
  kvtest::ScopedEnv log_env_{"KV_ZENITY_LOG", log_file_};
};

TEST_F(LocalImport, PickedCollectionIsStagedOfferedAndOpened) {
  start_plugin();
  keep_beating();
  const std::string id = staged_id();
  ASSERT_EQ(id.size(), 32u);
  const Reply got = offer("GET");
  EXPECT_EQ(got.text, R"({"offer":true,"applied":false,"id":")" + id +
                          R"(","missing":1,"fonts":0,"scripts":0,"apps":0,"local":true})");
  const std::string folder = dir.path() + "/" + kLocalImportId + "-" + id;
  const Json collection = kvobsimport::json_parse(kvtest::read_file(folder + "/collection.json"));
  const std::string pic = collection.member("sources").values[1].member("settings").member("file").as_string();
  EXPECT_EQ(pic.rfind(folder + "/korvanel-cache/", 0), 0u) << pic;
  EXPECT_EQ(kvtest::read_file(pic), "not really a picture, but bytes to carry");
  // The picker's title and filter.
  std::string log = kvtest::read_file(log_file_);
  EXPECT_NE(log.find("--title=Choose the OBS scene collection to bring into Korvanel"), std::string::npos);
  EXPECT_NE(log.find("--file-filter=OBS scene collection (*.json) | *.json"), std::string::npos);

  answer("no");
  Reply r = offer("POST", id_body(id));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.text, R"({"error":"Import cancelled"})");
  EXPECT_EQ(requests_sent(), 0u);

  answer("yes");
  r = offer("POST", id_body(id));
  EXPECT_EQ(r.status, 200) << r.text;
  // The stand-in plug-in answers with the request file's 49 bytes.
  EXPECT_EQ(r.text, std::string(R"({"ok":1,"text":")") + kLocalImportId + "-" + id + "\"}");
  log = kvtest::read_file(log_file_);
  EXPECT_NE(log.find("--title=Korvanel OBS import"), std::string::npos);
  EXPECT_NE(log.find("--text=Open the OBS scenes you picked as a new Korvanel scene collection?\n\n"), std::string::npos);
  EXPECT_EQ(offer("GET").text, R"({"offer":false,"applied":true,"id":")" + id +
                                   R"(","missing":1,"fonts":0,"scripts":0,"apps":0,"local":true})");
  // Asked again: answered without a question or a request.
  answer("no");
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
  // Refused picks: relative, a folder, a link, a private place, no collection, too large.
  fs::create_directories(home_.file("obs-studio/basic/profiles/Mine"));
  kvtest::write_file(home_.file("obs-studio/basic/profiles/Mine/c.json"), R"({"name":"x","sources":[]})");
  kvtest::make_symlink(show_ + "/Show.json", home_.file("link.json"));
  kvtest::write_file(home_.file("broken.json"), "{\"name\":");
  kvtest::write_file(home_.file("array.json"), "[]");
  for (const std::string& bad : {std::string("show/Show.json"), show_, home_.file("link.json"),
                                home_.file("obs-studio/basic/profiles/Mine/c.json"), home_.file("broken.json"),
                                home_.file("array.json"), home_.file("none.json"), std::string("/")})
    EXPECT_EQ(run(bad), "failed") << bad;
  kvtest::write_file(home_.file("huge.json"), std::string(16777217, ' '));
  EXPECT_EQ(run(home_.file("huge.json")), "failed");
  EXPECT_EQ(run(show_ + "/Show.json"), "staged");

  const std::string id = offer("GET").body.member("id").as_string();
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

TEST_F(LocalImport, CommitDuringTheQuestionWins) {
  start_plugin();
  keep_beating();
  const std::string id = staged_id();
  const int before = 2;  // the picker and nothing else yet
  ASSERT_TRUE(dialogs_shown(1));
  answer("yes-after " + release_);
  Reply r;
  std::thread asking([&] { r.text = api_obs_import("POST", id_body(id), r.status); });
  ASSERT_TRUE(dialogs_shown(before));
  // The question holds no OBS request slot meanwhile.
  EXPECT_TRUE(obs_request_try_begin());
  request_gate().release();
  // A new local import commits while the question is open.
  kvobsimport::ImportBundle b;
  b.transfer_id = std::string(32, '7');
  b.collection = R"({"name":"Other","sources":[]})";
  b.manifest = R"({"version":1,"files":[]})";
  b.blobs = {{kvcore::sha256_hex(b.collection), b.collection.size()}, {kvcore::sha256_hex(b.manifest), b.manifest.size()}};
  const std::string folder = obs_import_dir();
  ASSERT_TRUE(kvobsimport::obs_import_send([&](Json m) { return local_import_receive(std::move(m), folder); }, b));
  kvtest::write_file(release_, "");
  asking.join();
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.text, R"({"error":"A different import is available. Refresh and try again."})");
  EXPECT_EQ(requests_sent(), 0u);
  EXPECT_EQ(offer("GET").body.member("id").as_string(), b.transfer_id);
}

TEST_F(LocalImport, TwoQuickPostsStartOneRun) {
  answer("wait " + release_);
  EXPECT_EQ(local("POST").text, R"({"state":"working"})");
  EXPECT_EQ(local("POST").text, R"({"state":"working"})");
  ASSERT_TRUE(dialogs_shown(1));
  EXPECT_EQ(local("GET").text, R"({"state":"working"})");
  kvtest::write_file(release_, "");
  EXPECT_EQ(settle(), "cancelled");
  const std::string log = kvtest::read_file(log_file_);
  std::size_t picks = 0;
  for (std::size_t at = log.find("--file-selection"); at != std::string::npos; at = log.find("--file-selection", at + 1))
    ++picks;
  EXPECT_EQ(picks, 1u);
}

TEST(LocalImportFolder, FolderOfThePickedFile) {
  EXPECT_EQ(local_import_folder("/a/b/c.json"), "/a/b");
  EXPECT_EQ(local_import_folder("/a//c.json"), "/a");
  EXPECT_EQ(local_import_folder("/c.json"), "/");
  EXPECT_EQ(local_import_folder("//c.json"), "/");
}

}  // namespace
}  // namespace kvrx
