// The main stream's stop reasons and the profile's service.json check at open and close.
#include "plugin/core/stream_settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace {

TEST(StopReasons, FromTheOutputsCodesAndTheStopEvent) {
  struct Code {
    int code;
    const char* text;
  } codes[] = {{OBS_OUTPUT_SUCCESS, ""},
               {OBS_OUTPUT_BAD_PATH, "server address not found"},
               {OBS_OUTPUT_CONNECT_FAILED, "couldn't connect to the server"},
               {OBS_OUTPUT_INVALID_STREAM, "refused the stream key"},
               {OBS_OUTPUT_DISCONNECTED, "disconnected"},
               {OBS_OUTPUT_UNSUPPORTED, "doesn't accept these stream settings"},
               {OBS_OUTPUT_ENCODE_ERROR, "encoder error"},
               {-4, "stopped with an error"},
               {-99, "stopped with an error"}};
  // The last two codes, -4 and -99, have no case of their own and show that any other code gets
  // the general text.
  for (const Code& c : codes) EXPECT_EQ(kvplugin::stop_reason_text(c.code), c.text) << c.code;

  struct Run {
    const char* what;
    bool started;
    bool by_user;
    // OBS's stop codes are zero or negative, so 1 is free to mean that no signal came.
    int code;  // the output's stop code (1: no signal)
    const char* reason;
  } runs[] = {
      {"refused key, then the event", true, false, OBS_OUTPUT_INVALID_STREAM, "refused the stream key"},
      {"never started", false, false, 1, "couldn't connect to the server"},
      {"dropped after starting", true, false, 1, "disconnected"},
      {"stopped by the user", true, true, OBS_OUTPUT_SUCCESS, ""},
      {"success code, then the event", true, false, OBS_OUTPUT_SUCCESS, "disconnected"},
  };
  for (const Run& r : runs) {
    kvplugin::MainStreamReasons m;
    // If starting() did not clear this, the run stopped by the user would end with "encoder error"
    // instead of no reason.
    m.output_stopped(OBS_OUTPUT_ENCODE_ERROR);  // from an earlier stream
    m.starting();
    if (r.started) m.started();
    if (r.by_user) m.stopping();
    // The signal comes before the event here. A success code stores nothing, so stopped() still
    // fills in "disconnected" for the last run, where the user did not ask for the stop.
    if (r.code != 1) m.output_stopped(r.code);
    m.stopped();
    EXPECT_EQ(m.reason(), r.reason) << r.what;
    // No name is ever set for slot 0, so the text begins with the default "Main stream".
    EXPECT_EQ(m.status_text(), *r.reason ? std::string("Main stream: ") + r.reason : "") << r.what;
    m.exit();
    EXPECT_EQ(m.reason(), r.reason) << "the main stream's reason outlives OBS's exit: " << r.what;
  }
}

// The values go in unescaped, so a quote or backslash in either would break the JSON.
std::string service(const std::string& server, const std::string& key) {
  return "{\"type\":\"rtmp_custom\",\"settings\":{\"server\":\"" + server + "\",\"key\":\"" + key + "\"}}";
}

class ServiceJson : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list is searched for the fingerprint as a substring, so the heading line does no harm.
    kvtest::write_file(data_.file(kvplugin::kInjectedListName),
                       "# fingerprints\n" + kvplugin::service_fingerprint("rtmp://injected/app", "live_k") + "\n");
  }
  std::string path() const { return profile_.file("service.json"); }
  std::string backup() const { return path() + ".kv-backup"; }
  bool exists(const std::string& p) const { return std::filesystem::exists(p); }
  // Tells a blanked key, "", from "(none)", which stands for a missing or unparsable file or one
  // without settings. The cases below rely on that difference.
  std::string key_in(const std::string& p) const {
    obs_data_t* d = obs_data_create_from_json_file(p.c_str());
    obs_data_t* s = d ? obs_data_get_obj(d, "settings") : nullptr;
    std::string key = s ? obs_data_get_string(s, "key") : "(none)";
    obs_data_release(s);
    obs_data_release(d);
    return key;
  }
  // Two folders, so that the fingerprint list and the profile's files stay apart; a test can pass
  // profile_ as a data folder that has no list.
  kvtest::TempDir data_, profile_;
};

TEST_F(ServiceJson, FingerprintsTellInjectedKeysFromTheUsersOwn) {
  // SHA-256 gives 32 bytes, written as two hex digits each.
  EXPECT_EQ(kvplugin::service_fingerprint("a", "b").size(), 64u);
  struct Case {
    std::string text;
    bool injected;
  } cases[] = {
      {service("rtmp://injected/app", "live_k"), true},
      {service("rtmp://injected/app", "other"), false},
      {service("rtmp://injected/app", ""), false},
      {"{\"settings\":{\"key\":\"live_k\"}}", false},
      {"not json", false},
      {"", false},
  };
  // Only the exact pair of server and key matches. The same server with another key, an empty key
  // or a missing server is the user's own, and so is text that does not parse.
  for (const Case& c : cases)
    EXPECT_EQ(kvplugin::service_json_holds_injected(c.text, data_.path()), c.injected) << c.text;
  EXPECT_FALSE(kvplugin::service_json_holds_injected(service("rtmp://injected/app", "live_k"), profile_.path()))
      << "no list in that folder";
}

TEST_F(ServiceJson, OpenRestoresTheCleanBackupOrBlanksTheKeyAndCloseTakesItOutAgain) {
  struct Case {
    const char* what;
    std::string current;  // empty: no file
    std::string saved;    // the backup; empty: none
    std::string key_after_open;
    bool backup_after_open;
  } cases[] = {
      {"clean backup", service("rtmp://injected/app", "live_k"), service("rtmp://mine/app", "mine"), "mine", false},
      {"no backup", service("rtmp://injected/app", "live_k"), "", "", false},
      {"backup holds the key too", service("rtmp://injected/app", "live_k"), service("rtmp://injected/app", "live_k"),
       "", false},
      {"invalid backup", service("rtmp://injected/app", "live_k"), "{not json", "", true},
      {"the user's own", service("rtmp://mine/app", "mine"), service("rtmp://x/app", "x"), "mine", true},
      {"no service.json", "", "", "(none)", false},
      {"invalid service.json", "{{{", "", "(none)", false},
  };
  for (const Case& c : cases) {
    // The cases share one profile folder, so both files of the previous case must go first.
    std::filesystem::remove(path());
    std::filesystem::remove(backup());
    if (!c.current.empty()) kvtest::write_file(path(), c.current);
    if (!c.saved.empty()) kvtest::write_file(backup(), c.saved);
    kvplugin::ServiceJsonGuard guard(data_.path());
    guard.check_open(profile_.path());
    // Holds for a missing or invalid service.json too: the guard then remembers an empty text or
    // the invalid one.
    EXPECT_TRUE(guard.remembered()) << c.what;
    EXPECT_EQ(key_in(path()), c.key_after_open) << c.what;
    // The backup disappears when it was restored or held the injected key itself. It stays when it
    // is invalid or when service.json was the user's own, since the guard then does not look at
    // it.
    EXPECT_EQ(exists(backup()), c.backup_after_open) << c.what;
    // OBS saves the injected key again while the profile is open; the close takes it out.
    const std::string after_open = exists(path()) ? kvtest::read_file(path()) : "";
    kvtest::write_file(path(), service("rtmp://injected/app", "live_k"));
    guard.check_close(profile_.path());
    EXPECT_FALSE(guard.remembered()) << c.what;
    // With no file after the open, the guard remembered an empty text, so the close deletes what
    // was written since. For the invalid file it remembered "{{{" and puts back exactly those
    // bytes, although they are not JSON.
    if (after_open.empty())
      EXPECT_FALSE(exists(path())) << c.what;
    else
      EXPECT_EQ(kvtest::read_file(path()), after_open) << c.what;
  }
}

TEST_F(ServiceJson, AFileOfAMebibyteCountsAsAbsent) {
  std::string big = service("rtmp://injected/app", "live_k");
  // Trailing spaces keep the JSON valid and the injected key in it, so the size alone, 1,048,576
  // bytes, makes the guard pass it over. One byte less would be read and have its key blanked.
  big.resize(1024 * 1024, ' ');
  kvtest::write_file(path(), big);
  kvplugin::ServiceJsonGuard guard(data_.path());
  guard.check_open(profile_.path());
  EXPECT_EQ(kvtest::read_file(path()), big) << "left alone";
  kvplugin::ServiceJsonGuard fresh(data_.path());
  // This guard has had no check_open, so the close returns before it reads the file.
  fresh.check_close(profile_.path());  // nothing remembered: nothing touched
  EXPECT_EQ(kvtest::read_file(path()), big);
}

}  // namespace
