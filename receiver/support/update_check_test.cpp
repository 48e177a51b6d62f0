// The update check with its state file, the update routes and the state JSON, on an injected
// clock, random numbers and fetch (the HTTPS fetch itself is tested against a real server in
// http_get_test.cpp).
#include "receiver/support/update_check.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <system_error>

#include "platform/file.h"
#include "receiver/core/crypto.h"
#include "receiver/core/hex_base64.h"
#include "receiver/core/json_flat.h"
#include "receiver/support/update_test_support.h"
#include "testing/temp_dir.h"

namespace kvsupport {
namespace {

using testfeed::Payload;

using testfeed::attach;
using testfeed::feed;
using testfeed::kFeedUrl;
using testfeed::one;
using testfeed::two;
using testfeed::World;

// Binary mode keeps line ends as they are on disk, so the byte-for-byte comparison below holds on
// Windows too. A file that can't be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of the statement, so the bytes are on disk before a
// checker loads them. Binary mode keeps the exact length, which the 524,288-byte case relies on.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A checker on a folder that has just started (the state file loaded).
struct Fresh {
  // The checker holds a mutex and atomics, so it can be neither copied nor moved. A restart is
  // played by building another Fresh on the same folder.
  UpdateChecker c;
  Fresh(World& w, const std::string& dir) {
    // The injected world has to be in place before the setup, because loading the state file
    // already verifies the stored feed against the trust in use. Later changes to `w` are seen by
    // the checker, so `w` must outlive it.
    attach(c, w, dir);
    update_checker_setup(c, dir, nullptr);
  }
};

TEST(UpdateCheck, FirstStartThenAnAcceptedFeedIsSavedInOrder) {
  kvtest::TempDir dir;
  World w;
  Fresh f(w, dir.path());
  // Before the first check the zero times and the empty latest version print as null, while the
  // empty notes and message stay empty strings.
  EXPECT_EQ(update_state_json(f.c),
            "{\"channel\":\"beta\",\"current_version\":\"1.1.0\",\"label\":\"Korvanel Beta 1.1\",\"latest_version\":null,"
            "\"state\":\"idle\",\"reason\":\"none\",\"notes\":\"\",\"progress\":0,\"message\":\"\",\"last_checked_at\":null,"
            "\"last_verified_at\":null,\"next_check_at\":null}");
  const std::string text = feed(Payload{});
  w.served[kFeedUrl] = text;
  EXPECT_TRUE(update_check(f.c));
  // With the injected random number 7, the next check is one day and 7 s after this one:
  // 1800000000 + 86400 + 7 = 1800086407.
  EXPECT_EQ(update_state_json(f.c),
            "{\"channel\":\"beta\",\"current_version\":\"1.1.0\",\"label\":\"Korvanel Beta 1.1\",\"latest_version\":"
            "\"1.2.0\",\"state\":\"available\",\"reason\":\"none\",\"notes\":\"Faster start.\",\"progress\":0,"
            "\"message\":\"\",\"last_checked_at\":1800000000,\"last_verified_at\":1800000000,\"next_check_at\":" +
                std::to_string(w.now + 86400 + 7) + "}");
  // The digest comes from running the signature check directly on the same text, so the expected
  // file needs no copied hash.
  const SignedFeed sf = signed_feed_check(text, 0, testfeed::trust(one(), two()));
  // The whole file is compared, so field order and the closing newline are part of the format.
  // `env` holds the complete signed feed in base64, which is what lets a restart verify the offer
  // again instead of trusting the plain fields.
  EXPECT_EQ(read_file(dir.file("update-check-live.json")),
            "{\"schema\":1,\"seq\":5,\"version\":\"1.2.0\",\"digest\":\"" + sf.digest +
                "\",\"last_attempt\":1800000000,\"last_checked\":1800000000,\"last_verified\":1800000000,"
                "\"next_check\":" + std::to_string(w.now + 86400 + 7) + ",\"fails\":0,\"env\":\"" +
                kvcore::base64_encode_bits(text) + "\"}\n");
  // The same offer is back after a restart.
  Fresh again(w, dir.path());
  EXPECT_EQ(again.c.state, "available");
  EXPECT_EQ(again.c.latest_version, "1.2.0");
  EXPECT_EQ(again.c.next_check, w.now + 86400 + 7);
}

TEST(UpdateCheck, RollbackAndReplayAreRefusedAcrossRestarts) {
  kvtest::TempDir dir;
  World w;
  Payload accepted;
  accepted.seq = "5";
  accepted.version = "\"1.3.0\"";
  {
    // This checker ends with the block, so the state file is all that carries the accepted seq 5
    // and version 1.3.0 into the cases below.
    Fresh f(w, dir.path());
    w.served[kFeedUrl] = feed(accepted);
    ASSERT_TRUE(update_check(f.c)) << f.c.message;
  }
  struct Case {
    const char* name;
    Payload p;
    const char* refusal;  // "" when accepted
  };
  // Every variant starts from the accepted feed and changes just enough to meet one rule. Seq 4 is
  // refused although 1.9.0 is higher, new notes at seq 5 change the digest, and seq 6 passes the
  // seq rule but 1.2.9 is below 1.3.0.
  Payload lower_seq = accepted, resigned = accepted, older_version = accepted, expired = accepted;
  lower_seq.seq = "4";
  lower_seq.version = "\"1.9.0\"";
  resigned.notes = "\"Re-signed.\"";
  older_version.seq = "6";
  older_version.version = "\"1.2.9\"";
  expired.seq = "7";
  // The expiry is the clock's value now. The loop adds 100 s per case, so the feed is 400 s past
  // it when the fourth case runs.
  expired.expires_unix = std::to_string(w.now);
  const Case cases[] = {
      {"lower seq, higher version", lower_seq, "an older feed than one already seen"},
      {"same seq re-signed", resigned, "changed feed at the same seq"},
      {"older version at a higher seq", older_version, "an older version than one already seen"},
      {"expired", expired, "expired feed"},
      {"the identical feed", accepted, ""},
  };
  for (const Case& k : cases) {
    // Moving the clock makes `last_checked` and `last_verified` differ from the values loaded from
    // the file, so the equalities below prove that this check set them.
    w.now += 100;
    Fresh f(w, dir.path());  // every case after a restart
    w.served[kFeedUrl] = feed(k.p);
    const bool newer = update_check(f.c);
    if (std::string(k.refusal).empty()) {
      EXPECT_TRUE(newer) << k.name;
      EXPECT_EQ(f.c.state, "available") << k.name;
      EXPECT_EQ(f.c.last_verified, w.now) << k.name;
    } else {
      EXPECT_FALSE(newer) << k.name;
      EXPECT_EQ(f.c.state, "untrusted") << k.name;
      EXPECT_EQ(f.c.reason, "bad_feed") << k.name;
      EXPECT_EQ(f.c.message, k.refusal) << k.name;
      EXPECT_EQ(f.c.last_checked, w.now) << k.name << ": a refused feed still counts as fetched";
      // A refused feed must not move the marks. If the expired feed's seq 7 were recorded, the
      // identical seq 5 feed in the last case would be refused as older.
      EXPECT_EQ(f.c.seen_seq, 5) << k.name;
      EXPECT_EQ(f.c.seen_version, "1.3.0") << k.name;
    }
  }
}

TEST(UpdateCheck, AnUnreadableStateFileStopsEverythingAndIsNeverOverwritten) {
  kvtest::TempDir dir;
  // A folder can't be read as a file whatever rights the test runs with, so the failure doesn't
  // depend on permissions.
  ASSERT_TRUE(kvos::make_dir(dir.file("update-check-live.json")));  // a folder by its name
  World w;
  // A good feed is on offer, so the missing fetch below can only come from the unreadable record.
  w.served[kFeedUrl] = feed(Payload{});
  Fresh f(w, dir.path());
  EXPECT_EQ(f.c.state, "untrusted");
  EXPECT_EQ(f.c.reason, "state_unreadable");
  EXPECT_FALSE(update_check(f.c));
  EXPECT_EQ(w.fetches, 0) << "no request is sent";
  EXPECT_EQ(f.c.reason, "state_unreadable");
  EXPECT_FALSE(update_state_save(f.c));
  kvos::FileInfo info;
  ASSERT_TRUE(kvos::path_info(dir.file("update-check-live.json"), false, &info));
  EXPECT_EQ(info.type, kvos::FileType::directory);
  int status = 200;
  std::string reply;
  // Without a version and the available state the route would answer "no update to install".
  // Setting both by hand brings the request as far as the check of the saved record.
  f.c.latest_version = "1.2.0";
  f.c.state = "available";
  ASSERT_TRUE(api_update(f.c, "POST", "/api/update-install", "{}", status, reply));
  EXPECT_EQ(status, 409);
  EXPECT_EQ(reply, "{\"error\":\"the saved update record can't be read\"}");
}

TEST(UpdateCheck, StateFileLoadingClampsAndChecksItsMarks) {
  World w;
  const std::string text = feed(Payload{});
  // The marks in the file must carry this feed's real digest, or the stored feed would not match
  // them at the same seq.
  const SignedFeed sf = signed_feed_check(text, 0, testfeed::trust(one(), two()));
  const std::string env = kvcore::base64_encode_bits(text);
  // Builds one state file line with a chosen seq and fails, with or without the stored feed.
  // `last_checked` is -3 in all of them and has to load as 0.
  auto line = [&](const std::string& seq, const std::string& fails, bool with_env, const std::string& extra = "") {
    return "{\"schema\":1,\"seq\":" + seq + ",\"version\":\"1.2.0\",\"digest\":\"" + sf.digest +
           "\",\"last_attempt\":1799999000,\"last_checked\":-3,\"last_verified\":1799999000,\"next_check\":1800001000,"
           "\"fails\":" + fails + (with_env ? ",\"env\":\"" + env + "\"" : std::string()) + "}\n" + extra;
  };
  struct Case {
    const char* name;
    std::string file;
    std::int64_t seq, fails, next_check, last_checked;
    const char* seen_version;
    const char* latest;
  };
  // After the file text come the expected seq, fails, next_check, last_checked, seen version and
  // latest version. Fails 9 is cut to 4. Without a stored feed that fits the marks, the schedule
  // and the offer are dropped but the marks stay; a stored feed at seq 5 over a mark of 3 raises
  // the mark to 5. The padded file is exactly 512 KiB and still loads.
  const Case cases[] = {
      {"verifying feed, fails 9", line("5", "9", true), 5, 4, 1800001000, 0, "1.2.0", "1.2.0"},
      {"no env: marks kept, schedule gone", line("5", "2", false), 5, 0, 0, 0, "1.2.0", ""},
      {"seq -5", line("-5", "1", false), 0, 0, 0, 0, "1.2.0", ""},
      {"a stored feed above the marks", line("3", "1", true), 5, 0, 0, 0, "1.2.0", ""},
      {"524,288 bytes", line("5", "1", true, std::string(524288 - line("5", "1", true).size(), ' ')), 5, 1,
       1800001000, 0, "1.2.0", "1.2.0"},
      {"not JSON at all", "\x01\x02garbage", 0, 0, 0, 0, "", ""},
  };
  for (const Case& k : cases) {
    kvtest::TempDir dir;
    write_file(dir.file("update-check-live.json"), k.file);
    Fresh f(w, dir.path());
    // Garbage that can be read counts as an empty record and checks go on. Only a file that can't
    // be read at all blocks them.
    EXPECT_FALSE(f.c.state_unreadable) << k.name;
    EXPECT_EQ(f.c.seen_seq, k.seq) << k.name;
    EXPECT_EQ(f.c.fails, k.fails) << k.name;
    EXPECT_EQ(f.c.next_check, k.next_check) << k.name;
    EXPECT_EQ(f.c.last_checked, k.last_checked) << k.name;
    EXPECT_EQ(f.c.seen_version, k.seen_version) << k.name;
    EXPECT_EQ(f.c.latest_version, k.latest) << k.name;
  }
}

TEST(UpdateCheck, NetworkFailuresBackOffAndASuccessResets) {
  kvtest::TempDir dir;
  World w;
  Fresh f(w, dir.path());
  // The wait grows from 15 minutes to 1 hour, 4 hours and a day, then stays there, as the failure
  // count stops at 4. The third failure, at 1800000030, gives 1800000030 + 7 + 14400 = 1800014437.
  const std::int64_t backoff[] = {900, 3600, 14400, 86400, 86400};
  for (int i = 0; i < 5; ++i) {
    w.now += 10;
    // `update_check` itself doesn't look at `next_check`, so five failures can follow one another
    // 10 s apart. The waiting time is enforced by the route.
    EXPECT_FALSE(update_check(f.c));
    EXPECT_EQ(f.c.state, "offline");
    EXPECT_EQ(f.c.reason, "network");
    EXPECT_EQ(f.c.message, "no connection");
    EXPECT_EQ(f.c.fails, std::min(i + 1, 4));
    EXPECT_EQ(f.c.next_check, w.now + 7 + backoff[i]) << i;
  }
  // Too soon while the back-off runs, even more than 60 s after the last attempt.
  w.now += 61;
  int status = 200;
  std::string reply;
  ASSERT_TRUE(api_update(f.c, "POST", "/api/update-check", "{}", status, reply));
  EXPECT_EQ(status, 429);
  // At exactly `next_check` the request is let through, so the limit is inclusive.
  w.now = f.c.next_check;
  status = 200;
  ASSERT_TRUE(api_update(f.c, "POST", "/api/update-check", "{}", status, reply));
  EXPECT_EQ(status, 202);
  EXPECT_EQ(w.spawned, 1);
  // The injected spawn counts the start but runs no worker, so the test has to clear busy as a
  // finished worker would.
  f.c.busy.store(false);
  w.served[kFeedUrl] = feed(Payload{});
  EXPECT_TRUE(update_check(f.c));
  EXPECT_EQ(f.c.fails, 0);
  EXPECT_EQ(f.c.next_check, w.now + 86400 + 7);
}

TEST(UpdateCheck, ACurrentVersionAndAFeedTooBig) {
  kvtest::TempDir dir;
  World w;
  Fresh f(w, dir.path());
  Payload same;
  // This is the running version, so the feed is valid but offers nothing, and no latest version is
  // remembered.
  same.version = "\"1.1.0\"";
  w.served[kFeedUrl] = feed(same);
  EXPECT_FALSE(update_check(f.c));
  EXPECT_EQ(f.c.state, "current");
  EXPECT_TRUE(f.c.latest_version.empty());
  // One byte more than 128 KiB. The text isn't a feed either, yet the state is offline and not
  // untrusted, so the size stops it before any signature is looked at. It counts as a failed fetch
  // and starts the back-off.
  w.served[kFeedUrl] = std::string(131073, ' ');
  EXPECT_FALSE(update_check(f.c));
  EXPECT_EQ(f.c.state, "offline");
  EXPECT_EQ(f.c.message, "bigger than announced");
  EXPECT_EQ(f.c.fails, 1);
}

TEST(UpdateApi, Routes) {
  kvtest::TempDir dir;
  World w;
  Fresh f(w, dir.path());
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* reply;  // "" for the state JSON
  };
  // The cases share one checker, so their order matters. They also pin the order of the tests in
  // the route: a wrong method gives 405 even with an empty body, and a wrong body gives 400 even
  // when there is nothing to install. JSON white space in and around the braces is accepted.
  const Case cases[] = {
      {"POST", "/api/update-state", "{}", 405, "{\"error\":\"method\"}"},
      {"GET", "/api/update-check", "", 405, "{\"error\":\"method\"}"},
      {"GET", "/api/update-install", "", 405, "{\"error\":\"method\"}"},
      {"POST", "/api/update-check", "", 400, "{\"error\":\"send {}\"}"},
      {"POST", "/api/update-check", "{}x", 400, "{\"error\":\"send {}\"}"},
      {"POST", "/api/update-install", "{\"a\":1}", 400, "{\"error\":\"send {}\"}"},
      {"POST", "/api/update-install", "{}", 409, "{\"error\":\"no update to install\"}"},
      {"GET", "/api/update-state", "", 200, ""},
      {"POST", "/api/update-check", " {\t}\r\n", 202, ""},
      {"POST", "/api/update-check", "{ }\n", 429, ""},  // 30 s later
  };
  for (const Case& k : cases) {
    int status = 200;
    std::string reply;
    ASSERT_TRUE(api_update(f.c, k.method, k.path, k.body, status, reply)) << k.path;
    EXPECT_EQ(status, k.status) << k.method << " " << k.path << " " << k.body;
    EXPECT_EQ(reply, *k.reply ? std::string(k.reply) : update_state_json(f.c)) << k.path;
    if (k.status == 202) {
      EXPECT_EQ(f.c.state, "checking");
      // No worker runs here, so the attempt time is set by hand. With the clock only 30 s on, the
      // next request falls inside the 60 s pause and gets 429.
      f.c.last_attempt = w.now;  // what the started check would do
      f.c.busy.store(false);
      w.now += 30;
    }
  }
  int status = 200;
  std::string reply;
  // One letter more is another path, so routes match on the whole path and not on a prefix.
  EXPECT_FALSE(api_update(f.c, "GET", "/api/update-states", "", status, reply));
  // A running worker answers 202 at once.
  f.c.busy.store(true);
  ASSERT_TRUE(api_update(f.c, "POST", "/api/update-check", "{}", status, reply));
  // The last attempt is still only 30 s old, so 202 and not 429 shows that busy is looked at
  // before the pause.
  EXPECT_EQ(status, 202);
  EXPECT_EQ(w.spawned, 1);
}

TEST(UpdateApi, RefusalsGoIntoTheState) {
  kvtest::TempDir dir;
  World w;
  Fresh f(w, dir.path());
  const char* why = "live_or_recording";
  // The hook captures `why` by reference, so setting it to null further down lifts the refusal
  // without a new hook.
  f.c.safety = [&why] { return why; };
  f.c.latest_version = "1.2.0";
  f.c.state = "available";
  // The first refusal turns the state from available to deferred. The install that follows still
  // gets the safety reason, so the remembered version must survive a refusal.
  for (const char* path : {"/api/update-check", "/api/update-install"}) {
    int status = 200;
    std::string reply;
    ASSERT_TRUE(api_update(f.c, "POST", path, "{}", status, reply));
    EXPECT_EQ(status, 409) << path;
    EXPECT_EQ(f.c.state, "deferred") << path;
    EXPECT_EQ(f.c.reason, "live_or_recording") << path;
    EXPECT_EQ(reply, update_state_json(f.c));
  }
  // Deferred with a remembered version: an install tries again.
  why = nullptr;
  int status = 200;
  std::string reply;
  ASSERT_TRUE(api_update(f.c, "POST", "/api/update-install", "{}", status, reply));
  EXPECT_EQ(status, 202);
  EXPECT_EQ(w.spawned, 1);
  // Busy is set by the route and not by the worker, so a second request can't start another worker
  // before the first one gets going.
  EXPECT_TRUE(f.c.busy.load());
  f.c.busy.store(false);
  // No pins: unconfigured.
  f.c.trust = [] { return FeedTrust{}; };
  ASSERT_TRUE(api_update(f.c, "POST", "/api/update-check", "{}", status, reply));
  EXPECT_EQ(status, 409);
  EXPECT_EQ(f.c.state, "unconfigured");
  EXPECT_EQ(f.c.reason, "no_pins");
}

// A worker thread that cannot start must not leave busy set, or every later request would answer
// 202 while nothing runs.
TEST(UpdateApi, AWorkerThatCannotStartGivesBusyAndTheStateBack) {
  kvtest::TempDir dir;
  World w;
  w.spawn_fails = true;
  Fresh f(w, dir.path());
  // A state other than the initial idle, so that the check below can tell a restored state from a
  // reset one.
  f.c.state = "current";
  int status = 200;
  std::string reply;
  ASSERT_TRUE(api_update(f.c, "POST", "/api/update-check", "{}", status, reply));
  EXPECT_EQ(status, 500);
  EXPECT_EQ(reply, "{\"error\":\"The update could not start. Try again.\"}");
  EXPECT_FALSE(f.c.busy.load());
  EXPECT_EQ(f.c.state, "current");
  w.spawn_fails = false;
  // Goes past the 60 s pause, so the retry depends only on the worker being able to start.
  w.now += 61;
  ASSERT_TRUE(api_update(f.c, "POST", "/api/update-check", "{}", status, reply));
  EXPECT_EQ(status, 202);
  EXPECT_EQ(w.spawned, 1);
}

TEST(UpdateStateJson, ProgressAndEscapes) {
  kvtest::TempDir dir;
  World w;
  Fresh f(w, dir.path());
  f.c.state = "downloading";
  f.c.download_total = 200;
  f.c.downloaded.store(50);
  // Quotes and the backslash must come out escaped, and the line break becomes a space. 50 of 200
  // bytes gives progress 25.
  f.c.message = "a \"b\"\n\\";
  EXPECT_NE(update_state_json(f.c).find("\"progress\":25,\"message\":\"a \\\"b\\\" \\\\\""), std::string::npos)
      << update_state_json(f.c);
  // The byte counters still hold 50 of 200, yet progress is 0, as it is reported only while
  // downloading.
  f.c.state = "installing";
  EXPECT_NE(update_state_json(f.c).find("\"progress\":0,"), std::string::npos);
  EXPECT_EQ(time_or_null(0), "null");
  EXPECT_EQ(time_or_null(-1), "null");
  EXPECT_EQ(time_or_null(12), "12");
}

}  // namespace
}  // namespace kvsupport
