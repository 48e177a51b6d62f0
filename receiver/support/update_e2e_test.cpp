// Signed self-updates through the real Korvanel --ui: a local HTTPS server (Python's, slow on
// purpose) serves a feed signed by the test's Ed25519 keys and an installer signed at test time
// by the test PKI; the panel's routes check, then install, and a runner script stands in for the
// installer's start.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <fstream>
#include <thread>
#include <vector>

#include "receiver/bridge/obs_state_block.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/bridge/text_slot_blocks.h"
#include "receiver/core/json_flat.h"
#include "receiver/core/pe_image_test_files.h"
#include "receiver/core/sha.h"
#include "receiver/support/update_test_support.h"
#include "platform/file.h"
#include "testing/child.h"
#include "testing/chromium.h"
#include "testing/live_receiver.h"
#include "testing/panel_client.h"
#include "testing/temp_dir.h"

namespace {

using kvtest::LiveReceiver;
using kvtest::PanelClient;

// Polls the update state (the panel's own way of following it) until `done` holds; every state
// seen, in order, goes to `seen` ("state/reason/progress").
bool follow(const PanelClient& panel, std::vector<std::string>& seen, const std::function<bool(const std::string&)>& done,
            int timeout_ms = 60000) {
  // The steady clock keeps the deadline right when the system time is changed during the test.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    const kvtest::HttpReply r = panel.api("GET", "/api/update-state");
    if (r.status == 200) {
      const std::string s = kvcore::json_scan_string(r.body, "state") + "/" + kvcore::json_scan_string(r.body, "reason") +
                            "/" + std::to_string(kvcore::json_scan_int(r.body, "progress"));
      // Equal neighbours are stored once, so the list holds changes and not polls. A state that
      // comes and goes between two polls, 10 ms apart, can be missed.
      if (seen.empty() || seen.back() != s) seen.push_back(s);
      if (done(r.body)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The update server with its feed and installer, the runner script and the receiver's settings.
struct UpdateSite {
  // The folders are declared before the server, so they are destroyed after it and the server
  // doesn't lose its files while it runs.
  kvtest::TempDir pki, root, work;
  std::optional<kvtest::Child> server;
  std::string installer;
  std::vector<std::string> env;
  // Stays false when the constructor returns early. Fatal gtest assertions can't be used in a
  // constructor, so each test asserts this flag first.
  bool ready = false;

  // The steps build on one another. The installer is signed first because the feed carries its
  // hash and size, and the server starts before the feed is written because the feed's address
  // needs the port. With `runner_waits` the runner holds until the test creates the file "go".
  explicit UpdateSite(bool runner_waits) {
    // The installer of 1.2.0, signed and time-stamped as the publisher ships it.
    const kvtest::TestCert ca = kvtest::make_cert({"Korvanel Test Root", "Korvanel", nullptr, true, -1, 3650, 1});
    const kvtest::TestCert signer = kvtest::make_cert({"Korvanel Releases", "Korvanel", &ca, false, -1, 365, 2});
    kvtest::write_pem(work.file("roots.pem"), {&ca});
    kvtest::PeSpec spec;
    // The upper 16 bits are the major number and the lower 16 the minor one, so this with a zero
    // `file_ls` is 1.2.0.0. Version, product name and description must agree with what the
    // installer check expects for the offered 1.2.0.
    spec.file_ms = 0x00010002;
    spec.file_ls = 0;
    spec.product_name = "Korvanel";
    spec.file_description = "Korvanel Live PC update";
    installer =
        kvtest::add_countersignature(kvtest::osslsigncode_sign(work, kvtest::make_pe(spec), signer, {&ca}));
    if (installer.empty()) return;
    kvos::make_dirs(root.file("korvanel/download"));
    std::ofstream(root.file("korvanel/download/Korvanel-ZezoZU-Setup.exe"), std::ios::binary) << installer;

    server.emplace(std::vector<std::string>{"/usr/bin/python3",
                                           kvtest::source_dir() + "/receiver/support/testdata/update_server.py",
                                           pki.path(), root.path(), "--slow", "64"});
    // The server picks its port and prints it, so "PORT 43121" yields "43121". Waiting for that
    // line also makes sure the server has got that far before the receiver is pointed at it.
    const std::optional<std::string> port = server->read_line(60000);
    if (!port || port->rfind("PORT ", 0) != 0) return;
    const std::string base = "https://127.0.0.1:" + port->substr(5);

    kvsupport::testfeed::Payload p;
    // Payload fields are raw JSON text, so strings bring their own quotes while the size is a bare
    // number. The fields not set here keep the defaults, among them version 1.2.0.
    p.url = "\"" + base + "/korvanel/download/Korvanel-ZezoZU-Setup.exe\"";
    p.sha256 = "\"" + kvcore::sha256_soft_hex(installer.data(), installer.size()) + "\"";
    p.size = std::to_string(installer.size());
    std::ofstream(root.file("korvanel/latest-rp-beta.json")) << kvsupport::testfeed::feed(p);

#ifdef _WIN32
    // A Windows program starts no shell script: the tests' own runner program notes the same in the
    // folder KV_RUNNER_DIR names, and while "wait" is there it waits for "go" too.
    const std::string runner = KV_INSTALLER_RUNNER;
    std::ofstream(work.file("exit.txt")) << "0\n";
    if (runner_waits) std::ofstream(work.file("wait")) << "1";
#else
    // The runner notes what it got, then waits for the test before it ends as the installer would.
    const std::string runner = work.file("runner.sh");
    // The script writes one argument per line and then the hash of what it reads from descriptor
    // 3, the installer handed over as an open file. All goes to args.tmp first and is then
    // renamed, so a test waiting for args.txt can't read it half written.
    std::ofstream(runner) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << work.file("args.tmp") << "'\n"
                          << "sha256sum < /dev/fd/3 | cut -c1-64 >> '" << work.file("args.tmp") << "'\n"
                          << "mv '" << work.file("args.tmp") << "' '" << work.file("args.txt") << "'\n"
                          << (runner_waits ? "while [ ! -e '" + work.file("go") + "' ]; do sleep 0.05; done\n" : "")
                          << "exit 0\n";
    // Without the execute right the receiver could not start the script.
    kvos::set_mode(runner, 0700);
#endif

    // Two separate trusts are set up here: ca.pem vouches for the HTTPS server, roots.pem and the
    // root thumbprint for the installer's signature. The feed has its own pins, written as number
    // and public key for both test keys.
    env = {
        "KORVANEL_UPDATE_SERVER=" + base,
        "KORVANEL_UPDATE_PINS=1:" + kvsupport::testfeed::one().public_hex + ",2:" + kvsupport::testfeed::two().public_hex,
        "KORVANEL_TLS_CA=" + pki.file("ca.pem"),
        "KORVANEL_UPDATE_PUBLISHER=Korvanel",
        "KORVANEL_UPDATE_ROOT_SHA1=" + kvtest::cert_sha1(ca),
        "KORVANEL_UPDATE_TRUST_STORE=" + work.file("roots.pem"),
        "KORVANEL_INSTALLER_RUNNER=" + runner,
    };
#ifdef _WIN32
    env.push_back("KV_RUNNER_DIR=" + work.path());
#endif
    // Reached only when signing worked and the server gave its port.
    ready = true;
  }
};

TEST(UpdateE2E, CheckThenInstallThroughThePanel) {
  // The runner waits, so the installing state lasts until the test has looked at it.
  UpdateSite site(true);
  ASSERT_TRUE(site.ready);
  const std::string& installer = site.installer;
  kvtest::TempDir& work = site.work;
  LiveReceiver rx("update", kvtest::LiveReceiverOptions{"", {"--ui"}, site.env, {}});
  ASSERT_TRUE(rx.start()) << rx.output();
  PanelClient panel(rx.data_dir());
  ASSERT_TRUE(panel.wait_for_files() && panel.visit());

  kvtest::HttpReply r = panel.api("GET", "/api/update-state");
  EXPECT_EQ(kvcore::json_scan_string(r.body, "state"), "idle") << r.body;
  r = panel.api("POST", "/api/update-check", "{}");
  EXPECT_EQ(r.status, 202) << r.body;
  std::vector<std::string> seen;
  ASSERT_TRUE(follow(panel, seen, [](const std::string& b) { return kvcore::json_scan_string(b, "state") == "available"; }))
      << seen.back() << "\n" << rx.output();
  r = panel.api("GET", "/api/state");
  EXPECT_NE(r.body.find("\"update\":{\"channel\":\"beta\",\"current_version\":\"1.1.0\",\"label\":\"Korvanel Beta 1.1\","
                        "\"latest_version\":\"1.2.0\",\"state\":\"available\""),
            std::string::npos)
      << r.body;
  EXPECT_TRUE(rx.wait_for("update server from KORVANEL_UPDATE_SERVER", 5000)) << rx.output();

  r = panel.api("POST", "/api/update-install", " { }\n");
  EXPECT_EQ(r.status, 202) << r.body;
  // Drops the states of the check, so the order tested below is that of the install alone.
  seen.clear();
  ASSERT_TRUE(follow(panel, seen, [](const std::string& b) { return kvcore::json_scan_string(b, "state") == "installing"; }))
      << rx.output();
  ASSERT_TRUE(kvtest::wait_for_file(work.file("args.txt"), 30000));
  // The states in order: the check, the download with its progress rising, then the start.
  std::vector<int> progress;
  std::size_t downloading = 0, installing = 0;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The prefix is 17 characters long, so `substr(17)` leaves the progress number:
    // "downloading/none/25" gives 25.
    if (seen[i].rfind("downloading/none/", 0) == 0) {
      if (!downloading) downloading = i;
      progress.push_back(std::stoi(seen[i].substr(17)));
    }
    if (seen[i] == "installing/waiting_close/0") installing = i;
  }
  std::string all;
  for (const std::string& s : seen) all += s + " ";
  // Index 0 stands for "not found", so this also requires that some other state was seen before
  // the download began.
  EXPECT_GT(downloading, 0u) << all;
  EXPECT_GT(installing, downloading) << all;
  EXPECT_GE(progress.size(), 2u) << all;
  // A strict rise can be asked for because `follow` stores equal neighbours once.
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i], progress[i - 1]) << all;

  std::ifstream in(work.file("args.txt"));
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  // Seven arguments from the receiver and the hash line the runner adds.
  ASSERT_EQ(args.size(), 8u);
  EXPECT_EQ(args[1], "/VERYSILENT");
  // The installer is told the receiver's own process id, which it needs to wait for the running
  // program to close.
  EXPECT_EQ(args[4], "/WAITPID=" + std::to_string(rx.pid()));
  EXPECT_EQ(args[5], "/WAITCLOSE=43200");
  EXPECT_EQ(args[6].rfind("/LOG=" + rx.data_dir() + "/update/", 0), 0u) << args[6];
  // The runner's hash of descriptor 3 equals that of the served installer, so the bytes handed
  // over are the ones that were published and checked.
  EXPECT_EQ(args[7], kvcore::sha256_soft_hex(installer.data(), installer.size()));

  // Lets the runner end with 0. The same receiver process then reports current, without a restart.
  std::ofstream(work.file("go")) << "1";
  ASSERT_TRUE(follow(panel, seen, [](const std::string& b) { return kvcore::json_scan_string(b, "state") == "current"; }))
      << all;
  EXPECT_EQ(rx.stop(), 0) << rx.output();
}

TEST(UpdateE2E, UpdateCardWalkThrough) {
  if (kvtest::chromium_program().empty()) GTEST_SKIP() << "Debian's chromium is not installed (tools/deps.sh)";
  kvos::FileInfo info;
  if (!kvos::path_info("/usr/bin/chromedriver", true, &info)) GTEST_SKIP() << "chromium-driver is not installed (tools/deps.sh)";
  // Here the runner ends at once, since nothing in the browser script could release it.
  UpdateSite site(false);
  ASSERT_TRUE(site.ready);
  LiveReceiver rx("update-walk", kvtest::LiveReceiverOptions{"", {"--ui"}, site.env, {}});
  ASSERT_TRUE(rx.start()) << rx.output();
  PanelClient panel(rx.data_dir());
  ASSERT_TRUE(panel.wait_for_files());
  kvtest::TempDir work, profile;
  const std::string url = "http://127.0.0.1:" + std::to_string(panel.port()) + "/live.html?k=" + panel.key();
  // One step per line with tabs between the action, the element's id and the text. Each click is
  // preceded by a wait for the state that makes it meaningful, so the script doesn't race the
  // worker.
  const std::string steps = "open\t" + url + "\n" + "wait\tupdate-state\tNot checked yet.\n" +
                            "click\tbtn-update-check\n" + "wait\tupdate-state\tKorvanel 1.2.0 is available.\n" +
                            "wait\tupdate-notes\tFaster start.\n" + "click\tbtn-update-install\n" +
                            "wait\tupdate-state\tThis is the newest Korvanel.\n";
  std::ofstream(work.file("steps")) << steps;
  std::vector<std::string> argv = {"/usr/bin/python3", LiveReceiver::peer_script("panel_walk.py"), work.file("steps")};
  for (const std::string& f : kvtest::chromium_test_flags(profile.path())) argv.push_back(f);
  std::vector<std::string> said;
  EXPECT_EQ(kvtest::run_program(argv, &said), 0) << rx.output();
  // The text in the panel alone would not show that the runner was started, so the file it leaves
  // is checked as well.
  EXPECT_TRUE(kvtest::wait_for_file(site.work.file("args.txt"), 10000));
  EXPECT_EQ(rx.stop(), 0) << rx.output();
}

// OBS streaming or recording (the plug-in's stand-in publishing its live-state block) refuses
// both routes with the reason in the state; a block that stops being published counts as unknown.
TEST(UpdateE2E, NotWhileObsIsLiveOrItsStateIsStale) {
  UpdateSite site(false);
  ASSERT_TRUE(site.ready);
  LiveReceiver rx("update-safety", kvtest::LiveReceiverOptions{"", {"--ui"}, site.env, {}});
  ASSERT_TRUE(rx.start()) << rx.output();
  PanelClient panel(rx.data_dir());
  ASSERT_TRUE(panel.wait_for_files() && panel.visit());
  for (const char* flag : {"--streaming", "--recording"}) {
    SCOPED_TRACE(flag);
    kvtest::Child obs({kvtest::helper_program("kv_fake_plugin"), "--rx", kvbridge::rx_block_name(rx.name(), false),
                       "--obs", kvbridge::kObsStateBlockName, "--card", kvbridge::kCardBlockName, flag},
                      rx.environment());
    // Requests must wait for this line, or the receiver could look before the blocks are
    // published.
    ASSERT_EQ(obs.read_line(), "ready");
    for (const char* path : {"/api/update-check", "/api/update-install"}) {
      const kvtest::HttpReply r = panel.api("POST", path, "{}");
      if (std::string(path) == "/api/update-check") {
        EXPECT_EQ(r.status, 409) << r.body;
        EXPECT_EQ(kvcore::json_scan_string(r.body, "state"), "deferred") << r.body;
        EXPECT_EQ(kvcore::json_scan_string(r.body, "reason"), "live_or_recording") << r.body;
      } else {
        EXPECT_EQ(r.status, 409) << r.body;
        // No check has succeeded yet, so there is no version to install. This is answered before
        // OBS is asked about, so the safety reason doesn't appear here.
        EXPECT_EQ(r.body, "{\"error\":\"no update to install\"}");
      }
    }
    if (std::string(flag) == "--recording") {
      // Held still, the stand-in stops publishing: once its block is over 3 s old nobody can tell.
      ASSERT_TRUE(obs.hold_still(true));
      std::string reason;
      // The reason stays live_or_recording until the block is too old, so the route is asked again
      // every 100 ms for up to 30 s. A refused request starts no worker, so asking repeatedly
      // doesn't run into the pause between checks.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (reason != "unknown_safety" && std::chrono::steady_clock::now() < until) {
        reason = kvcore::json_scan_string(panel.api("POST", "/api/update-check", "{}").body, "reason");
        if (reason != "unknown_safety") std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      EXPECT_EQ(reason, "unknown_safety");
      obs.hold_still(false);
    }
  }
  EXPECT_EQ(rx.stop(), 0) << rx.output();
}

// A state file that cannot be read (a folder by its name) stops every check before any request.
TEST(UpdateE2E, AnUnreadableStateFileStopsTheCheck) {
  UpdateSite site(false);
  ASSERT_TRUE(site.ready);
  LiveReceiver rx("update-unreadable", kvtest::LiveReceiverOptions{"", {"--ui"}, site.env, {}});
  // The folder must exist before the start, because the state file is loaded once while the
  // receiver starts up.
  ASSERT_TRUE(kvos::make_dirs(rx.data_dir() + "/update-check-live.json"));
  ASSERT_TRUE(rx.start()) << rx.output();
  PanelClient panel(rx.data_dir());
  ASSERT_TRUE(panel.wait_for_files() && panel.visit());
  kvtest::HttpReply r = panel.api("GET", "/api/update-state");
  EXPECT_EQ(kvcore::json_scan_string(r.body, "state"), "untrusted") << r.body;
  EXPECT_EQ(kvcore::json_scan_string(r.body, "reason"), "state_unreadable") << r.body;
  r = panel.api("POST", "/api/update-check", "{}");
  // The check route still answers 202 and starts its worker; the unreadable record is noticed
  // inside the check. The install route differs and answers 409 itself.
  EXPECT_EQ(r.status, 202) << r.body;
  std::vector<std::string> seen;
  // The reason was already there before the request, so the time is tested too: null scans as no
  // positive number, which means no fetch was recorded.
  ASSERT_TRUE(follow(panel, seen, [](const std::string& b) {
    return kvcore::json_scan_string(b, "reason") == "state_unreadable" && kvcore::json_scan_int(b, "last_checked_at") <= 0;
  }));
  r = panel.api("GET", "/api/update-state");
  EXPECT_NE(r.body.find("\"last_checked_at\":null"), std::string::npos) << "nothing was fetched: " << r.body;
  EXPECT_EQ(rx.stop(), 0) << rx.output();
  kvos::FileInfo info;
  ASSERT_TRUE(kvos::path_info(rx.data_dir() + "/update-check-live.json", false, &info));
  EXPECT_EQ(info.type, kvos::FileType::directory) << "never overwritten";
}

}  // namespace
