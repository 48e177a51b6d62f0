// Usage sharing through the real Korvanel against a local HTTPS usage endpoint that counts what it
// gets: nothing without consent (a live ffmpeg feed, the Python sender's polls with measurements
// and the exit flush included), one record after the panel's {"on":1}, one "off" record after
// {"on":0}, and nothing after a restart.
#include <gtest/gtest.h>

#include <memory>

#include "platform/file.h"
#include "testing/child.h"
#include "testing/chromium.h"
#include "testing/live_receiver.h"
#include "testing/panel_client.h"
#include "testing/receiver_run.h"
#include "testing/temp_dir.h"

namespace kvtel {
namespace {

class UsageSharingE2E : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // Windows' data folder is the shell's, known before the receiver is: the endpoint looks there.
    ASSERT_TRUE(kvos::make_dirs(kvtest::receiver_data_dir(pki_.path())));
    const std::string check_file = kvtest::receiver_data_dir(pki_.path()) + "/telemetry-off-sent";
#else
    // The endpoint looks for the marker through a link made once the receiver's folder is known.
    const std::string check_file = pki_.file("off-sent");
#endif
    server_ = std::make_unique<kvtest::Child>(std::vector<std::string>{
        "/usr/bin/python3", kvtest::source_dir() + "/receiver/support/testdata/telemetry_server.py", pki_.path(),
        "--check-file", check_file});
    const std::optional<std::string> line = server_->read_line(60000);
    ASSERT_TRUE(line && line->rfind("PORT ", 0) == 0) << "the HTTPS endpoint did not start";
    kvtest::LiveReceiverOptions o;
    o.extra_args = {"--ui"};
    o.extra_env = {"KORVANEL_TELEMETRY_SERVER=https://127.0.0.1:" + line->substr(5),
                   "KORVANEL_TLS_CA=" + pki_.file("ca.pem")};
    rx_ = std::make_unique<kvtest::LiveReceiver>("usage", o);
    off_marker_ = rx_->data_dir() + "/telemetry-off-sent";
#ifndef _WIN32
    kvtest::make_symlink(off_marker_, check_file);
#endif
  }

  // The requests the endpoint printed so far (it prints each before answering, and the receiver
  // stops only after the answer, so after stop() every request of the run is there).
  std::vector<std::string> requests(int quiet_ms = 300) {
    std::vector<std::string> got;
    while (std::optional<std::string> l = server_->read_line(quiet_ms)) got.push_back(*l);
    return got;
  }

  // The gaming PC's polls: the first names its identity and gets the epoch, the next echo it with
  // measurements (a round trip of 25 ms, an encode time, a late share out of range).
  void polls() {
    const std::string script =
                       "seal {\"t\":\"status\",\"v\":3}\nrecv\n"
                       "seal {\"t\":\"status\",\"v\":3,\"telemetry_epoch\":$TEPOCH,\"rtt_cs\":2500,\"encode_cs\":420,"
                       "\"late_bp\":12345}\nrecv\n";
    std::string result;
    for (const std::string& l : rx_->login_script(script))
      if (l.rfind("result ", 0) == 0) result = l.substr(7);
    EXPECT_EQ(result, "done");
  }

  kvtest::HttpReply panel_post(const std::string& body) {
    // This run's panel files are written before its address is printed.
    EXPECT_TRUE(rx_->wait_for("panel: http://127.0.0.1:", 20000)) << rx_->output();
    kvtest::PanelClient panel(rx_->data_dir());
    EXPECT_TRUE(panel.wait_for_files() && panel.visit());
    return panel.api("POST", "/api/telemetry", body);
  }

  kvtest::TempDir pki_;
  std::unique_ptr<kvtest::LiveReceiver> rx_;
  std::unique_ptr<kvtest::Child> server_;
  std::string off_marker_;
};

TEST_F(UsageSharingE2E, ConsentDecidesWhatLeaves) {
  // A fresh data folder: a live feed, polls with measurements and the exit flush send nothing.
  ASSERT_TRUE(rx_->start_ready_for_feed());
  {
    kvtest::SenderOptions s;
    s.width = 320;
    s.height = 180;
    s.rate = 30;
    kvtest::FfmpegSender feed(rx_->srt_url(), s);
    ASSERT_TRUE(rx_->wait_for("arriving", 30000)) << rx_->output();
    polls();
  }
  kvtest::PanelClient panel(rx_->data_dir());
  ASSERT_TRUE(panel.wait_for_files() && panel.visit());
  EXPECT_EQ(panel.api("GET", "/api/telemetry").body, "{\"on\":0,\"notice\":1}");
  EXPECT_NE(panel.api("GET", "/api/state").body.find(",\"telemetry\":{\"on\":0,\"notice\":1}"), std::string::npos);
  EXPECT_EQ(rx_->stop(), 0);
  EXPECT_TRUE(requests().empty());
  // A choice file that is not exactly "1" is no consent.
  for (const char* choice : {"1\n", "yes"}) {
    kvtest::write_file(rx_->data_dir() + "/telemetry-choice", choice);
    ASSERT_TRUE(rx_->start());
    polls();
    EXPECT_EQ(rx_->stop(), 0);
    EXPECT_TRUE(requests().empty()) << choice;
  }

  // Consent: a short run and a stop send exactly one record.
  ASSERT_TRUE(rx_->start());
  const kvtest::HttpReply on = panel_post("{\"on\":1}");
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.body, "{\"on\":1,\"notice\":1}");
  polls();
  EXPECT_EQ(rx_->stop(), 0);
  const std::vector<std::string> sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  const std::string id = kvtest::read_file(rx_->data_dir() + "/telemetry-id");
  ASSERT_EQ(id.size(), 32u);
  const std::string head = "POST /functions/v1/korvanel-beta/telemetry ua=Korvanel-Receiver/1.1.0 "
                           "type=application/json cookie=None body=";
  EXPECT_EQ(sent[0].rfind(head + "{\"install_id\":\"" + id + "\",\"version\":\"1.1.0\",\"telemetry_on\":true,"
                          "\"period_hours\":1,\"link_drops\":0,\"link_rtt_ms\":25,\"send_encode_ms\":4.20,"
                          "\"crashes\":0,\"golive_count\":0}",
                          0),
            0u)
      << sent[0];

  // Turning off: one "off" record of four members, its marker on disk before it leaves.
  ASSERT_TRUE(rx_->start());
  EXPECT_EQ(panel_post("{\"on\":0}").body, "{\"on\":0,\"notice\":1}");
  const std::optional<std::string> off = server_->read_line(30000);
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, head + "{\"install_id\":\"" + id +
                      "\",\"version\":\"1.1.0\",\"telemetry_on\":false,\"period_hours\":0} file=1");
  EXPECT_EQ(panel_post("{\"on\":0}").status, 200);
  EXPECT_EQ(rx_->stop(), 0);
  EXPECT_TRUE(requests().empty());
  // Nothing after a restart either.
  ASSERT_TRUE(rx_->start());
  EXPECT_EQ(rx_->stop(), 0);
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(kvtest::exists(off_marker_));
}

// The panel's Usage sharing card, pressed as a user would in Chromium.
TEST_F(UsageSharingE2E, UsageCardWalkThrough) {
  if (kvtest::chromium_program().empty()) GTEST_SKIP() << "Debian's chromium is not installed (tools/deps.sh)";
  kvos::FileInfo info;
  if (!kvos::path_info("/usr/bin/chromedriver", true, &info)) GTEST_SKIP() << "chromium-driver is not installed (tools/deps.sh)";
  ASSERT_TRUE(rx_->start());
  ASSERT_TRUE(rx_->wait_for("panel: http://127.0.0.1:", 20000)) << rx_->output();
  kvtest::PanelClient panel(rx_->data_dir());
  ASSERT_TRUE(panel.wait_for_files());
  kvtest::TempDir work, profile;
  const std::string url = "http://127.0.0.1:" + std::to_string(panel.port()) + "/live.html?k=" + panel.key();
  const std::string steps = "open\t" + url + "\n" + "wait\tusage-state\tUsage sharing is off.\n" +
                            "click\tbtn-usage-ok\n" + "wait\tkv-msg\tNoted.\n" + "click\tusage-on\n" +
                            "wait\tusage-state\tUsage sharing is on.\n" + "click\tbtn-usage-forget\n" +
                            "wait\tkv-msg\tThe installation ID is forgotten.\n" + "click\tusage-on\n" +
                            "wait\tusage-state\tUsage sharing is off.\n";
  kvtest::write_file(work.file("steps"), steps);
  std::vector<std::string> argv = {"/usr/bin/python3", kvtest::LiveReceiver::peer_script("panel_walk.py"),
                                   work.file("steps")};
  for (const std::string& f : kvtest::chromium_test_flags(profile.path())) argv.push_back(f);
  std::vector<std::string> said;
  EXPECT_EQ(kvtest::run_program(argv, &said), 0) << rx_->output();
  EXPECT_EQ(kvtest::read_file(rx_->data_dir() + "/telemetry-notice"), "1");
  EXPECT_EQ(kvtest::read_file(rx_->data_dir() + "/telemetry-choice"), "0");
  EXPECT_EQ(rx_->stop(), 0);
}

}  // namespace
}  // namespace kvtel
