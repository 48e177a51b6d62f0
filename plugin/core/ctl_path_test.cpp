// The plug-in's control path as the module brings it up, over real loopback: the independent
// Python client (tests/peers/ctl_client.py) greets, logs in with the key of pair.json and exchanges
// signed lines; the limits, the time-outs and the bounded stop at unload.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net.h"
#include "plugin/core/ctl_listener.h"
#include "plugin/core/ctl_pairing.h"
#include "plugin/core/event_log.h"
#include "plugin/core/ctl_session.h"
#include "plugin/core/module_entry.h"
#include "plugin/core/srt_shared.h"
#include "testing/child.h"
#include "testing/free_ports.h"
#include "testing/obs/fake_frontend.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"
#include "testing/temp_dir.h"

namespace {

const std::string kKeyHex = "00112233445566778899aabbccddeeff0123456789abcdef0011223344556677";
const std::string kNotHere = "{\"t\":\"err\",\"msg\":\"This OBS plug-in can't do that yet. Update Korvanel on this PC.\"}";

std::vector<std::string> read_all(kvtest::Child& child, int timeout_ms) {
  std::vector<std::string> out;
  while (auto line = child.read_line(timeout_ms)) out.push_back(*line);
  return out;
}

// The command table for a peer outside the user's networks: only the kinds that need the trusted
// network change their answer.
TEST(CtlCommands, KindsThatNeedTheTrustedNetworkRefuseOtherPeers) {
  struct Case {
    const char* kind;
    bool trusted;
    std::string reply;
  } cases[] = {
      {"report", false, R"({"t":"err","msg":"Needs your home network or Tailscale"})"},
      {"preview", false, R"({"t":"err","msg":"Needs your home network or Tailscale"})"},
      {"preview", true, kNotHere},
      {"health", false, kNotHere},
      {"dongle.", false, kNotHere},
      {"card.sync", false, R"({"t":"err","msg":"Capture-card sync runs from the Korvanel page on this PC"})"},
      {"", false, R"({"t":"error","why":"unknown"})"},
      {"pingx", false, R"({"t":"error","why":"unknown"})"},
  };
  for (const auto& c : cases) {
    kvplugin::CtlConn conn;
    conn.trusted = c.trusted;
    kvplugin::CtlReply reply;
    kvplugin::ctl_command(conn, c.kind, "{}", &reply);
    EXPECT_EQ(reply.line, c.reply) << c.kind;
    EXPECT_TRUE(reply.payload.empty());
  }
}

class ControlPath : public kvtest::ObsHostTest {
 protected:
  void SetUp() override {
    ObsHostTest::SetUp();
    if (IsSkipped()) return;
    user_ = std::make_unique<kvtest::ScopedEnv>("XDG_CONFIG_HOME", user_dir_.path());
    labels_ = config_.file("labels.json");
    ASSERT_EQ(kvtest::run_program({kvtest::helper_program("kv_link_labels"), labels_}), 0);
    port_ = kvtest::free_loopback_ports(1)[0];
    ASSERT_GT(port_, 0);
    options_.obs_block_name = kvtest::unique_object_name("Obs");
    options_.rx_block_name = kvtest::unique_object_name("Rx");
    options_.control_port = port_;
    options_.config_dir = config_.path();
  }
  void TearDown() override {
    if (kvplugin::module().frontend) kvplugin::module_unload();
    kvplugin::pair_json_load({});
  }
  // Loads the module, with the legacy key in pair.json when `paired`, and waits for the listener.
  void load(bool paired) {
    if (paired)
      kvtest::write_file(config_.file("pair.json"),
                         "{\"key\":\"" + kKeyHex + "\",\"peer\":\"Gaming\",\"id\":\"0011223344556677\"}");
    log_from_ = static_cast<int>(host_->log_lines().size());
    ASSERT_TRUE(kvplugin::module_load(frontend_, options_));
    for (int i = 0; i < 200; ++i) {
      kvos::TcpSocket probe = kvos::TcpSocket::connect(0x7f000001, static_cast<std::uint16_t>(port_), 1000, 0x7f00000a);
      if (probe.valid()) return;
      host_->pump(25);
    }
    FAIL() << "the control port never took a connection";
  }
  std::vector<std::string> args(std::vector<std::string> more) {
    std::vector<std::string> argv = {"/usr/bin/python3", kvtest::source_dir() + "tests/peers/ctl_client.py", "--port",
                                     std::to_string(port_), "--labels", labels_};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  }
  // Runs the client to its end; its lines.
  std::vector<std::string> client(std::vector<std::string> more, int timeout_ms = 60000) {
    kvtest::Child child(args(std::move(more)));
    EXPECT_TRUE(child.started());
    std::vector<std::string> out = read_all(child, timeout_ms);
    EXPECT_EQ(child.wait(10000), 0) << testing::PrintToString(out);
    return out;
  }
  std::vector<std::string> steps(std::vector<std::string> steps) {
    std::vector<std::string> more = {"--key", kKeyHex, "--paired", "true"};
    more.insert(more.end(), steps.begin(), steps.end());
    return client(more);
  }

  kvtest::FakeFrontend frontend_;
  kvplugin::ModuleOptions options_;
  kvtest::TempDir user_dir_, config_;
  std::unique_ptr<kvtest::ScopedEnv> user_;
  std::string labels_;
  int port_ = 0;
  int log_from_ = 0;
};

using Lines = std::vector<std::string>;

TEST(CtlTrustedNetwork, PrivateRangesAndTheTailnetFromItsOwnRange) {
  struct Case {
    const char* peer;
    const char* local;
    bool trusted;
  } cases[] = {
      {"100.64.1.2", "100.70.0.1", true},    {"100.64.1.2", "192.168.1.10", false},
      {"100.64.1.2", "127.0.0.1", true},     {"169.254.3.4", "8.8.8.8", true},
      {"127.0.0.9", "127.0.0.1", true},      {"10.1.2.3", "127.0.0.1", true},
      {"172.16.0.1", "127.0.0.1", true},     {"172.32.0.1", "127.0.0.1", false},
      {"192.168.200.1", "127.0.0.1", true},  {"8.8.8.8", "127.0.0.1", false},
      {"100.128.0.1", "100.128.0.2", false},  // outside 100.64.0.0/10
  };
  for (const auto& c : cases) {
    std::uint32_t peer = 0, local = 0;
    ASSERT_TRUE(kvos::parse_ipv4_system(c.peer, &peer) && kvos::parse_ipv4_system(c.local, &local));
    EXPECT_EQ(kvplugin::ctl_trusted_network(peer, local), c.trusted) << c.peer << " on " << c.local;
  }
}

TEST_F(ControlPath, LogsInAndAnswersSignedRequests) {
  load(true);
  EXPECT_GE(host_->find_log("[korvanel] receiver 1.1.0 loaded (protocol 0.6.10, drift lock on, control port 47801, "
                            "paired)",
                            log_from_),
            0);
  {
    auto& s = kvplugin::srt_shared();
    std::lock_guard<std::mutex> lock(s.track_lock);
    for (auto& name : s.track_names) std::snprintf(name, sizeof name, "old");
  }
  const Lines out = steps({"ping", "clock.ping", "clock.ping", "send:{\"t\":\"tracks.names\",\"n2\":\"Chat \\\"2\\\"\"}",
                           "send:{\"t\":\"card.x\"}", "send:{\"t\":\"no.such.kind\"}", "send:{\"t\":\"dongle.whatever\"}",
                           "send:{\"t\":\"lip.start\"}", "send:{\"t\":\"cams\"}", "send:{\"t\":\"preview\"}",
                           "send:{\"t\":\"listen\"}", "send:{}", "ping"});
  EXPECT_EQ(out, (Lines{"logged in", "pong", "clock.pong ordered", "clock.pong ordered", "reply {\"t\":\"ok\"}",
                        "reply {\"t\":\"err\",\"msg\":\"Capture-card sync runs from the Korvanel page on this PC\"}",
                        "reply {\"t\":\"error\",\"why\":\"unknown\"}", "reply " + kNotHere, "reply " + kNotHere,
                        "reply " + kNotHere, "reply " + kNotHere, "reply " + kNotHere,
                        "reply {\"t\":\"error\",\"why\":\"unknown\"}", "pong", "done"}));
  EXPECT_EQ(kvplugin::srt_track_names(), (Lines{"", "", "Chat \"2\"", "", "", ""}));
  // The SRT passphrase the client computes from the key is the one the module holds.
  const Lines pass = client({"--key", kKeyHex, "--passphrase"});
  ASSERT_EQ(pass.size(), 1u);
  EXPECT_EQ(pass[0], "passphrase " + kvplugin::srt_passphrase_now());
  EXPECT_EQ(kvplugin::srt_passphrase_now().size(), 47u);
}

// The gaming PC's panel fetches the text report: the summary, this PC, the event lines, with the
// paired PC's name scrubbed; the next request on the same connection is answered as usual.
TEST_F(ControlPath, TheReportComesAsItsLengthThenItsBytes) {
  load(true);
  kvplugin::plugin_log("a line from Gaming for the report");
  const std::string path = config_.file("report.txt");
  const Lines out = steps({"report:" + path, "ping"});
  ASSERT_EQ(out.size(), 4u) << testing::PrintToString(out);
  const std::string text = kvtest::read_file(path);
  EXPECT_EQ(out[1], "report " + std::to_string(text.size()));
  EXPECT_EQ(out[2], "pong");
  EXPECT_EQ(text.rfind("==== Korvanel streaming-PC report ====\n\n== Summary ==\nversion 0.6.10\n", 0), 0u) << text;
  EXPECT_NE(text.find("\n== System ==\nKorvanel side: streaming-PC\n"), std::string::npos);
  EXPECT_NE(text.find(" a line from <other-pc> for the report\n"), std::string::npos);
  EXPECT_EQ(text.find("Gaming"), std::string::npos) << "the paired PC's name never leaves";
}

TEST_F(ControlPath, ClockSetClampsWhatTheSourceWillUse) {
  load(true);
  struct Case {
    const char* line;
    kvplugin::ClockHint want;
  } cases[] = {
      {R"({"t":"clock.set","fps":500,"off":-90000000000000000,"rtt":5,"pts0":7})", {-86400000000000, 5, 240, 7}},
      {R"({"t":"clock.set"})", {0, 0, 60, 0}},
      {R"({"t":"clock.set","fps":5,"off":90000000000000000,"rtt":-3})", {86400000000000, 0, 10, 0}},
      {R"({"t":"clock.set","rtt":99999999999})", {0, 10000000000, 60, 0}},
  };
  for (const auto& c : cases) {
    kvplugin::srt_shared().hint_set_ns.store(0);
    EXPECT_EQ(steps({std::string("send:") + c.line}), (Lines{"logged in", "reply {\"t\":\"ok\"}", "done"}));
    const kvplugin::ClockHint h = kvplugin::srt_clock_hint();
    EXPECT_EQ(h.off_ns, c.want.off_ns) << c.line;
    EXPECT_EQ(h.rtt_ns, c.want.rtt_ns) << c.line;
    EXPECT_EQ(h.fps, c.want.fps) << c.line;
    EXPECT_EQ(h.pts0, c.want.pts0) << c.line;
    EXPECT_GT(h.set_mono_ns, 0) << c.line;
  }
}

TEST_F(ControlPath, FirstLinesOtherThanALoginAnswerAndClose) {
  load(true);
  const std::string ns31(31, 'a'), ns33(33, 'a'), nsg = std::string(31, 'a') + "g";
  struct Case {
    std::vector<std::string> args;
    std::string reply;
    const char* after;
  } cases[] = {
      {{"--first", R"({"t":"p2.start"})"}, R"({"t":"p2.closed"})", "closed"},
      {{"--first", R"({"t":"pair.start"})"},
       R"({"t":"upgrade","min":"0.6.9","why":"Update Korvanel on your gaming PC to 0.6.9 to pair."})", "closed"},
      {{"--first", R"({"t":"auth","x":1})"},
       R"({"t":"upgrade","min":"0.6.9","why":"Update Korvanel on your gaming PC to 0.6.9."})", "closed"},
      {{"--first", R"({"x":1})"}, R"({"t":"auth.fail"})", "closed"},
      {{"--key", kKeyHex, "--ns", ns31}, R"({"t":"auth.fail"})", "closed"},
      {{"--key", kKeyHex, "--ns", ns33}, R"({"t":"auth.fail"})", "closed"},
      {{"--key", kKeyHex, "--ns", nsg}, R"({"t":"auth.fail"})", "closed"},
      {{"--key", kKeyHex, "--mac-len", "63"}, R"({"t":"auth.fail"})", "closed"},
      {{"--key", std::string(64, 'e'), "--ns", std::string(32, 'b')}, R"({"t":"auth.fail"})", "closed"},
      {{"--first", "RAW:{\"t\":\"au"}, "<none>", "closed"},  // half a line, then silence
  };
  for (const auto& c : cases) {
    const Lines out = client(c.args);
    EXPECT_EQ(out, (Lines{"first-reply " + c.reply, c.after})) << testing::PrintToString(c.args);
  }
  // Upper-case MAC digits log in.
  const Lines upper = client({"--key", kKeyHex, "--mac-upper"});
  ASSERT_EQ(upper.size(), 2u);
  EXPECT_EQ(upper[0].rfind("first-reply {\"t\":\"auth2.ok\",\"mac\":\"", 0), 0u) << upper[0];
}

TEST_F(ControlPath, UnpairedEveryLoginFails) {
  load(false);
  EXPECT_GE(host_->find_log("control port 47801, not paired yet)", log_from_), 0);
  EXPECT_EQ(client({"--key", kKeyHex, "--paired", "false", "--ns", std::string(32, 'c')}),
            (Lines{"first-reply {\"t\":\"auth.fail\"}", "closed"}));
  EXPECT_EQ(kvplugin::srt_passphrase_now(), "");
}

TEST_F(ControlPath, ForgedReplayedAndOverlongLinesEndTheSession) {
  load(true);
  struct Case {
    std::vector<std::string> steps;
    Lines want;
  } cases[] = {
      {{"ping", "n:1"}, {"logged in", "pong", "closed", "done"}},              // repeated
      {{"n:2"}, {"logged in", "closed", "done"}},                              // skipped
      {{"ping", "ping", "n:1"}, {"logged in", "pong", "pong", "closed", "done"}},  // smaller
      {{"n:"}, {"logged in", "closed", "done"}},                               // missing
      {{"n:+1"}, {"logged in", "closed", "done"}},
      {{"n:18446744073709551617"}, {"logged in", "closed", "done"}},           // beyond 2^64
      {{"flip"}, {"logged in", "closed", "done"}},                             // a byte changed
      {{"long"}, {"logged in", "closed", "done"}},                             // 1,030 bytes, no line feed
      {{"upper", "twomac"}, {"logged in", "reply {\"t\":\"pong\"}", "reply {\"t\":\"pong\"}", "done"}},
  };
  for (const auto& c : cases) EXPECT_EQ(steps(c.steps), c.want) << testing::PrintToString(c.steps);
  EXPECT_GE(host_->find_log("[korvanel] control: a signed line failed its check, connection closed", log_from_), 0);
}

TEST_F(ControlPath, ConnectionLimitsHoldOverLoopback) {
  load(true);
  EXPECT_EQ(client({"--key", kKeyHex, "--limits"}, 120000),
            (Lines{"eleventh closed", "second pending closed", "slot released at login", "fifth pending closed",
                   "freed slot taken", "silent pending closed", "pong", "served after the crowd", "done"}));
}

TEST_F(ControlPath, SilenceBetweenRequestsEndsTheSession) {
  load(true);
  EXPECT_EQ(steps({"ping", "idle:90"}), (Lines{"logged in", "pong", "idle", "closed", "done"}));
}

TEST_F(ControlPath, UnloadEndsAnIdleSessionAtOnce) {
  load(true);
  std::vector<std::string> more = {"--key", kKeyHex, "idle:120"};
  kvtest::Child child(args(more));
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.read_line(30000), std::optional<std::string>("logged in"));
  EXPECT_EQ(child.read_line(30000), std::optional<std::string>("idle"));
  EXPECT_EQ(kvplugin::ctl_live_connections(), 1);
  kvplugin::module_unload();
  EXPECT_EQ(kvplugin::ctl_live_connections(), 0) << "the session ended before unload gave up waiting";
  EXPECT_EQ(child.read_line(30000), std::optional<std::string>("closed"));
  EXPECT_EQ(child.wait(10000), 0);
}

TEST_F(ControlPath, ATakenPortIsLoggedAndTheRestOfThePluginRuns) {
  kvos::TcpSocket holder = kvos::TcpSocket::create();
  ASSERT_TRUE(holder.bind_listen(0x7f000001, static_cast<std::uint16_t>(port_), 4));
  log_from_ = static_cast<int>(host_->log_lines().size());
  ASSERT_TRUE(kvplugin::module_load(frontend_, options_));
  // An event line: numbered, so it is found by its words after the number.
  const std::string want = " control port " + std::to_string(port_) + " unavailable (error ";
  EXPECT_TRUE(host_->pump_until([&] { return host_->find_log(want, log_from_) >= 0; }, 30000));
  EXPECT_NE(host_->log_lines()[host_->find_log(want, log_from_)].find("): panel cannot connect"), std::string::npos);
  EXPECT_TRUE(kvplugin::module().live) << "the live-state block is up all the same";
  kvplugin::module_unload();
  EXPECT_EQ(host_->find_log(want, host_->find_log(want, log_from_) + 1), -1) << "logged once";
}

}  // namespace
