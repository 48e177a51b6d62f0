// The plug-in's control path as the module brings it up, over real loopback: the independent
// Python client (tests/peers/ctl_client.py) greets, logs in with the key of pair.json and exchanges
// signed lines; the limits, the time-outs and the bounded stop at unload.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net.h"
#include "plugin/core/ctl_listener.h"
#include "plugin/core/ctl_obs_commands.h"
#include "plugin/core/ctl_pairing.h"
#include "plugin/core/event_log.h"
#include "plugin/core/ctl_session.h"
#include "plugin/core/module_entry.h"
#include "plugin/core/srt_shared.h"
#include "plugin/core/thumbnail.h"
#include "plugin/core/update_offer.h"
#include "plugin/ui/dialog.h"
#include "plugin/ui/ui_module.h"
#include "receiver/core/pe_image_test_files.h"
#include "testing/child.h"
#include "testing/free_ports.h"
#include "testing/obs/fake_frontend.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"
#include "testing/temp_dir.h"

namespace {

// Both ends share this key: load(true) writes it into pair.json and the client gets it through
// --key. The wrong-key login case passes 64 times 'e' instead, the same length, so only the value
// differs.
const std::string kKeyHex = "00112233445566778899aabbccddeeff0123456789abcdef0011223344556677";
// Compared byte for byte with what the plug-in sends, so a change of wording there has to be made
// here too.
const std::string kNotHere = "{\"t\":\"err\",\"msg\":\"This OBS plug-in can't do that yet. Update Korvanel on this PC.\"}";

// The timeout counts for each line and not for the whole run, so a client that keeps printing may
// take far longer than timeout_ms. A time-out and the end of the output both just end the list;
// callers tell them apart by the exit code they check afterwards.
std::vector<std::string> read_all(kvtest::Child& child, int timeout_ms) {
  std::vector<std::string> out;
  while (auto line = child.read_line(timeout_ms)) out.push_back(*line);
  return out;
}

// The command table for a peer outside the user's networks: only the kinds that need the trusted
// network change their answer.
TEST(CtlCommands, KindsThatNeedTheTrustedNetworkRefuseOtherPeers) {
  // Only the trusted flag is set on the connection: no socket, no login and no loaded module stand
  // behind it. That is why "health" gets the can't-do-that line here, while the same kind gets a
  // real health reply over a live session further down.
  struct Case {
    const char* kind;
    bool trusted;
    std::string reply;
  } cases[] = {
      {"report", false, R"({"t":"err","msg":"Needs your home network or Tailscale"})"},
      {"preview", false, R"({"t":"err","msg":"Needs your home network or Tailscale"})"},
      {"health", false, kNotHere},  // without the module loaded
      {"dongle.", false, kNotHere},
      {"card.sync", false, R"({"t":"err","msg":"Capture-card sync runs from the Korvanel page on this PC"})"},
      {"", false, R"({"t":"error","why":"unknown"})"},
      {"pingx", false, R"({"t":"error","why":"unknown"})"},
  };
  for (const auto& c : cases) {
    // A new connection and a new reply for each row, so nothing left by one kind can make the next
    // one pass. A refusal must also leave the payload empty, as a peer that reads a refusal line
    // expects no bytes after it.
    kvplugin::CtlConn conn;
    conn.trusted = c.trusted;
    kvplugin::CtlReply reply;
    kvplugin::ctl_command(conn, c.kind, "{}", &reply);
    EXPECT_EQ(reply.line, c.reply) << c.kind;
    EXPECT_TRUE(reply.payload.empty());
  }
}

// Each test fills options_ and frontend_ first, then calls load(), then runs the Python client as
// a child process against port_. The module runs inside this process, so tests can read its state
// directly, while the test's own thread stands in for OBS's UI thread and runs queued tasks only
// when it pumps the host.
class ControlPath : public kvtest::ObsHostTest {
 protected:
  void SetUp() override {
    ObsHostTest::SetUp();
    // A skip in the base's SetUp returns only from that function, so it has to be asked for here
    // before more is set up.
    if (IsSkipped()) return;
    // Made here and not as a plain member, so the variable points to the temporary folder before
    // the module is loaded and the user's own settings stay out of the test.
    user_ = std::make_unique<kvtest::ScopedEnv>("XDG_CONFIG_HOME", user_dir_.path());
    labels_ = config_.file("labels.json");
    // The helper is given the same path that args() later hands to the client as --labels, so it
    // has to succeed before any client starts.
    ASSERT_EQ(kvtest::run_program({kvtest::helper_program("kv_link_labels"), labels_}), 0);
    port_ = kvtest::free_loopback_ports(1)[0];
    ASSERT_GT(port_, 0);
    // Fresh names for each test, so that a run beside this one doesn't meet the same named
    // objects.
    options_.obs_block_name = kvtest::unique_object_name("Obs");
    options_.rx_block_name = kvtest::unique_object_name("Rx");
    options_.control_port = port_;
    options_.config_dir = config_.path();
  }
  void TearDown() override {
    // Some tests unload the module themselves; the front-end pointer tells whether there is still
    // something to unload.
    if (kvplugin::module().frontend) kvplugin::module_unload();
    // The pairing lives in the process and outlives the module, so it is emptied here. Otherwise a
    // test that calls load(false) could still find the key of the test before it.
    kvplugin::pair_json_load({});
  }
  // Loads the module, with the legacy key in pair.json when `paired`, and waits for the listener.
  void load(bool paired) {
    // The file has to be there before module_load. The peer name "Gaming" is relied on elsewhere:
    // the report test expects it scrubbed, and the go-live test expects it in the log line.
    if (paired)
      kvtest::write_file(config_.file("pair.json"),
                         "{\"key\":\"" + kKeyHex + "\",\"peer\":\"Gaming\",\"id\":\"0011223344556677\"}");
    // The host's log keeps growing over the tests of one process. Searches start from this index,
    // so a line of an earlier test can't satisfy a check in this one.
    log_from_ = static_cast<int>(host_->log_lines().size());
    ASSERT_TRUE(kvplugin::module_load(frontend_, options_));
    // module_load may return before the port listens, so a connection is tried up to 200 times.
    // The host is pumped for 25 ms between tries, which also lets tasks meant for the UI thread
    // run.
    for (int i = 0; i < 200; ++i) {
      kvos::TcpSocket probe = kvos::TcpSocket::connect(0x7f000001, static_cast<std::uint16_t>(port_), 1000, 0x7f00000a);
      if (probe.valid()) return;
      host_->pump(25);
    }
    FAIL() << "the control port never took a connection";
  }
  // The fixed options come first and the caller's words after them, in the order given; the client
  // plays its steps in that order.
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
    // A non-zero exit is reported together with all lines read so far, which is often the only
    // trace of what the client saw.
    EXPECT_EQ(child.wait(10000), 0) << testing::PrintToString(out);
    return out;
  }
  // One call is one connection with one login. The lines that come back start with "logged in",
  // and the client closes its output with "done", also when the server ended the session early.
  std::vector<std::string> steps(std::vector<std::string> steps) {
    std::vector<std::string> more = {"--key", kKeyHex, "--paired", "true"};
    more.insert(more.end(), steps.begin(), steps.end());
    return client(more);
  }
  // The same, with this thread playing OBS's UI thread meanwhile (for commands that wait for it).
  std::vector<std::string> pumped(std::vector<std::string> steps) {
    std::vector<std::string> more = {"--key", kKeyHex, "--paired", "true"};
    more.insert(more.end(), steps.begin(), steps.end());
    kvtest::Child child(args(std::move(more)));
    EXPECT_TRUE(child.started());
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!child.output_closed() && std::chrono::steady_clock::now() < deadline) {
      // Short turns on both sides: up to 20 ms for a line, then 10 ms of OBS tasks. Blocking on
      // the client here would stall a command that waits for the UI thread, because the client
      // waits for that command's reply and the reply waits for this thread.
      if (auto line = child.read_line(20))
        out.push_back(*line);
      else
        host_->pump(10);
    }
    EXPECT_EQ(child.wait(10000), 0) << testing::PrintToString(out);
    return out;
  }

  kvtest::FakeFrontend frontend_;
  kvplugin::ModuleOptions options_;
  kvtest::TempDir user_dir_, config_;
  // Declared after user_dir_ and so destroyed before it: the variable goes first, then the folder
  // it names.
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

// Requests the plug-in refuses or doesn't know leave the session open: the ping at the end is
// still answered after all the error replies. The thirteen steps give thirteen lines between
// "logged in" and "done".
TEST_F(ControlPath, LogsInAndAnswersSignedRequests) {
  load(true);
  EXPECT_GE(host_->find_log("[korvanel] receiver 1.1.0 loaded (protocol 0.6.10, drift lock on, control port 47801, "
                            "paired)",
                            log_from_),
            0);
  {
    auto& s = kvplugin::srt_shared();
    // The inner block frees this lock before the client starts. Held any longer, it could block
    // the module when it stores the names from tracks.names.
    std::lock_guard<std::mutex> lock(s.track_lock);
    // All names are filled first, so the check below shows that one tracks.names message replaces
    // the whole set: n2 lands at index 2, counted from 0, and the names it leaves out become empty
    // instead of staying "old".
    for (auto& name : s.track_names) std::snprintf(name, sizeof name, "old");
  }
  const Lines out = steps({"ping", "clock.ping", "clock.ping", "send:{\"t\":\"tracks.names\",\"n2\":\"Chat \\\"2\\\"\"}",
                           "send:{\"t\":\"card.x\"}", "send:{\"t\":\"no.such.kind\"}", "send:{\"t\":\"dongle.whatever\"}",
                           "send:{\"t\":\"lip.start\"}", "send:{\"t\":\"cams\"}", "send:{\"t\":\"monitor.get\"}",
                           "send:{\"t\":\"listen\"}", "send:{}", "ping"});
  EXPECT_EQ(out, (Lines{"logged in", "pong", "clock.pong ordered", "clock.pong ordered", "reply {\"t\":\"ok\"}",
                        "reply {\"t\":\"err\",\"msg\":\"Capture-card sync runs from the Korvanel page on this PC\"}",
                        "reply {\"t\":\"error\",\"why\":\"unknown\"}", "reply " + kNotHere, "reply " + kNotHere,
                        "reply " + kNotHere, "reply " + kNotHere, "reply " + kNotHere,
                        "reply {\"t\":\"error\",\"why\":\"unknown\"}", "pong", "done"}));
  EXPECT_EQ(kvplugin::srt_track_names(), (Lines{"", "", "Chat \"2\"", "", "", ""}));
  // The SRT passphrase the client computes from the key is the one the module holds.
  const Lines pass = client({"--key", kKeyHex, "--passphrase"});
  // An ASSERT and not an EXPECT, as the next line indexes the list.
  ASSERT_EQ(pass.size(), 1u);
  EXPECT_EQ(pass[0], "passphrase " + kvplugin::srt_passphrase_now());
  EXPECT_EQ(kvplugin::srt_passphrase_now().size(), 47u);
}

// The gaming PC's panel fetches the text report: the summary, this PC, the event lines, with the
// paired PC's name scrubbed; the next request on the same connection is answered as usual.
TEST_F(ControlPath, TheReportComesAsItsLengthThenItsBytes) {
  load(true);
  // Written after load(true), when the peer name is known, so the report must show this line with
  // <other-pc> in place of the name.
  kvplugin::plugin_log("a line from Gaming for the report");
  const std::string path = config_.file("report.txt");
  const Lines out = steps({"report:" + path, "ping"});
  // The four lines are "logged in", the report's length, "pong" and "done". The pong proves that
  // the client read exactly as many bytes as were announced: one too few or too many would spoil
  // the next reply.
  ASSERT_EQ(out.size(), 4u) << testing::PrintToString(out);
  const std::string text = kvtest::read_file(path);
  EXPECT_EQ(out[1], "report " + std::to_string(text.size()));
  EXPECT_EQ(out[2], "pong");
  // rfind with position 0 can match only at the start, so this is a prefix test and not a search
  // through the whole report.
  EXPECT_EQ(text.rfind("==== Korvanel streaming-PC report ====\n\n== Summary ==\nversion 0.6.10\n", 0), 0u) << text;
  EXPECT_NE(text.find("\n== System ==\nKorvanel side: streaming-PC\n"), std::string::npos);
  EXPECT_NE(text.find(" a line from <other-pc> for the report\n"), std::string::npos);
  EXPECT_EQ(text.find("Gaming"), std::string::npos) << "the paired PC's name never leaves";
}

TEST_F(ControlPath, ClockSetClampsWhatTheSourceWillUse) {
  load(true);
  // The wanted values stand in the order offset, round trip, frame rate, pts0. The offset is held
  // within 86,400,000,000,000 ns (24 hours) either way, the round trip between 0 and
  // 10,000,000,000 ns (10 s), and the rate between 10 and 240. A missing rate becomes 60 and other
  // missing fields 0. So fps 500 gives 240, fps 5 gives 10 and rtt -3 gives 0.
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
    // The hint is shared by all rows. Clearing its time first makes the last check of the loop
    // prove that this row's message set it, and not the one before.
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
  // Each value breaks one rule of the 32 hex digits the server wants: one digit short, one too
  // many, and the right length with a letter that is no hex digit.
  const std::string ns31(31, 'a'), ns33(33, 'a'), nsg = std::string(31, 'a') + "g";
  // Every row is a connection of its own that gets at most one reply and is then closed. A
  // malformed login and a well-formed one with the wrong key get the same auth.fail, so the reply
  // doesn't tell which check failed.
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
    // client() and not steps(), because these connections never get as far as a login and have no
    // steps to play.
    const Lines out = client(c.args);
    EXPECT_EQ(out, (Lines{"first-reply " + c.reply, c.after})) << testing::PrintToString(c.args);
  }
  // Upper-case MAC digits log in.
  const Lines upper = client({"--key", kKeyHex, "--mac-upper"});
  ASSERT_EQ(upper.size(), 2u);
  // Only the start is compared, as the MAC that follows isn't a fixed text.
  EXPECT_EQ(upper[0].rfind("first-reply {\"t\":\"auth2.ok\",\"mac\":\"", 0), 0u) << upper[0];
}

TEST_F(ControlPath, UnpairedEveryLoginFails) {
  load(false);
  EXPECT_GE(host_->find_log("control port 47801, not paired yet)", log_from_), 0);
  // The 32 digits are well formed, so the login fails for want of a key on this side and not
  // because of its shape.
  EXPECT_EQ(client({"--key", kKeyHex, "--paired", "false", "--ns", std::string(32, 'c')}),
            (Lines{"first-reply {\"t\":\"auth.fail\"}", "closed"}));
  // Without a pairing there is no key to derive a passphrase from, and the caller gets an empty
  // string.
  EXPECT_EQ(kvplugin::srt_passphrase_now(), "");
}

TEST_F(ControlPath, ForgedReplayedAndOverlongLinesEndTheSession) {
  load(true);
  // Numbers count up by one from 1 in each session. After one ping the next must be 2, so "n:1" is
  // a repeat, and "n:2" as the first request skips one. 18446744073709551617 is 2^64 + 1: a parser
  // that wraps around would read it as 1, just the number expected, so it must be refused as too
  // large. "+1" tests in the same way that only plain digits count. The session closes without any
  // error reply.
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
  // Each row logs in anew, so the counting starts again and a closed session doesn't touch the
  // next row.
  for (const auto& c : cases) EXPECT_EQ(steps(c.steps), c.want) << testing::PrintToString(c.steps);
  // A numbered event line: it is in the ring that the reports carry.
  const std::string failed = "control: a signed line failed its check, connection closed";
  EXPECT_GE(host_->find_log(failed, log_from_), 0);
  const std::vector<std::string> ring = kvplugin::event_ring_lines();
  // The ring puts its own text before the message, so only the end of the line is compared, with
  // the space that sets the message apart.
  EXPECT_TRUE(std::any_of(ring.begin(), ring.end(), [&](const std::string& l) { return l.ends_with(" " + failed); }));
}

TEST_F(ControlPath, ConnectionLimitsHoldOverLoopback) {
  load(true);
  // The client opens the crowd of connections itself and prints one line for each limit it met, in
  // a fixed order. It gets 120 s for each line instead of 60, as some of them come only after the
  // server has given up on a silent connection.
  EXPECT_EQ(client({"--key", kKeyHex, "--limits"}, 120000),
            (Lines{"eleventh closed", "second pending closed", "slot released at login", "fifth pending closed",
                   "freed slot taken", "silent pending closed", "pong", "served after the crowd", "done"}));
}

TEST_F(ControlPath, SilenceBetweenRequestsEndsTheSession) {
  load(true);
  // The server has to end the session, not the client. If "closed" doesn't come within the 60 s
  // that client() allows for each line, it is missing from the list and the comparison fails.
  EXPECT_EQ(steps({"ping", "idle:90"}), (Lines{"logged in", "pong", "idle", "closed", "done"}));
}

TEST_F(ControlPath, UnloadEndsAnIdleSessionAtOnce) {
  load(true);
  std::vector<std::string> more = {"--key", kKeyHex, "idle:120"};
  kvtest::Child child(args(more));
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.read_line(30000), std::optional<std::string>("logged in"));
  // Waiting for "idle" makes sure the session is past its login and sits waiting for a request
  // when the module is unloaded. Without it, unload could hit the login instead.
  EXPECT_EQ(child.read_line(30000), std::optional<std::string>("idle"));
  // Exactly one: the connection load() made to probe the port must be gone from the count by now.
  EXPECT_EQ(kvplugin::ctl_live_connections(), 1);
  kvplugin::module_unload();
  EXPECT_EQ(kvplugin::ctl_live_connections(), 0) << "the session ended before unload gave up waiting";
  EXPECT_EQ(child.read_line(30000), std::optional<std::string>("closed"));
  EXPECT_EQ(child.wait(10000), 0);
}

TEST_F(ControlPath, ATakenPortIsLoggedAndTheRestOfThePluginRuns) {
  // The port is taken before the module loads. load() can't be used in this test: its probe would
  // reach this socket and take it for the plug-in's listener.
  kvos::TcpSocket holder = kvos::TcpSocket::create();
  ASSERT_TRUE(holder.bind_listen(0x7f000001, static_cast<std::uint16_t>(port_), 4));
  log_from_ = static_cast<int>(host_->log_lines().size());
  ASSERT_TRUE(kvplugin::module_load(frontend_, options_));
  // An event line: numbered, so it is found by its words after the number.
  const std::string want = " control port " + std::to_string(port_) + " unavailable (error ";
  // The line may come well after module_load has returned, so the host is pumped for up to 30 s
  // until it shows up.
  EXPECT_TRUE(host_->pump_until([&] { return host_->find_log(want, log_from_) >= 0; }, 30000));
  EXPECT_NE(host_->log_lines()[host_->find_log(want, log_from_)].find("): panel cannot connect"), std::string::npos);
  EXPECT_TRUE(kvplugin::module().live) << "the live-state block is up all the same";
  kvplugin::module_unload();
  // The search starts just behind the first hit and runs after the unload, when the listener can't
  // add another line; -1 means there is none.
  EXPECT_EQ(host_->find_log(want, host_->find_log(want, log_from_) + 1), -1) << "logged once";
}

}  // namespace

// The panel reads OBS's state and switches profile, collection and scene: the profile and the
// collection are answered before OBS switches (on its UI thread, which this test plays later).
TEST_F(ControlPath, ObsStateAndTheSwitchesOfProfileCollectionAndScene) {
  kvtest::MadeSources made;
  obs_scene_t* main_scene = made.scene("Main");
  obs_scene_t* brb = made.scene("BRB \"x\"");
  // A source that exists under this name but isn't a scene: scene.set must look at the kind too
  // and answer "no such scene".
  made.make(kvtest::kTestPatternKind, "not a scene");
  frontend_.scene_list = {obs_scene_get_source(main_scene), obs_scene_get_source(brb)};
  frontend_.set_scene(obs_scene_get_source(main_scene));
  frontend_.profile_list = {"Untitled", "Stream \"B\""};
  frontend_.collection_list = {"Untitled", "Second"};
  frontend_.virtualcam = true;
  load(true);
  // Used for both state requests below. The second one follows two accepted switches and still
  // shows the old profile and collection, because steps() doesn't pump and the switches wait in
  // the UI thread's queue.
  const std::string state_before =
      R"(reply {"t":"obs.state","scenes":["Main","BRB \"x\""],"current":"Main","streaming":false,"recording":false,)"
      R"("vcam":true,"profiles":["Untitled","Stream \"B\""],"collections":["Untitled","Second"],"profile":"Untitled",)"
      R"("collection":"Untitled","out":{"dests":[],"live":true,"public":true,"known":false}})";
  // Names have to match exactly: "second" is refused and "Second" is taken. A missing name and an
  // unknown one get different answers.
  const Lines out = steps({R"(send:{"t":"obs.state"})", R"(send:{"t":"profile.set","name":"Stream \"B\""})",
                           R"(send:{"t":"collection.set","name":"second"})", R"(send:{"t":"collection.set","name":"Second"})",
                           R"(send:{"t":"profile.set"})", R"(send:{"t":"profile.set","name":"Other"})",
                           R"(send:{"t":"obs.state"})", R"(send:{"t":"scene.set","name":"BRB \"x\""})",
                           R"(send:{"t":"scene.set","name":"nope"})", R"(send:{"t":"scene.set","name":"not a scene"})",
                           R"(send:{"t":"scene.set"})"});
  EXPECT_EQ(out, (Lines{"logged in", state_before, R"(reply {"t":"ok"})",
                        R"(reply {"t":"error","why":"no such scene collection"})", R"(reply {"t":"ok"})",
                        R"(reply {"t":"error","why":"no name"})", R"(reply {"t":"error","why":"no such profile"})",
                        state_before, R"(reply {"t":"ok"})", R"(reply {"t":"error","why":"no such scene"})",
                        R"(reply {"t":"error","why":"no such scene"})", R"(reply {"t":"error","why":"no scene name"})",
                        "done"}));
  // Only now do the queued switches run; the state request that follows has to come after this
  // wait.
  EXPECT_TRUE(host_->pump_until([&] { return frontend_.profile == "Stream \"B\"" && frontend_.collection == "Second"; },
                                20000));
  const Lines after = steps({R"(send:{"t":"obs.state"})"});
  ASSERT_EQ(after.size(), 3u);
  EXPECT_NE(after[1].find(R"("current":"BRB \"x\"")"), std::string::npos) << after[1];
  EXPECT_NE(after[1].find(R"("profile":"Stream \"B\"","collection":"Second",)"), std::string::npos) << after[1];
  EXPECT_GE(host_->find_log("panel: profile -> \"Stream \"B\"\"", log_from_), 0);
  EXPECT_GE(host_->find_log("panel: scene collection -> \"Second\"", log_from_), 0);
  EXPECT_GE(host_->find_log("panel: scene -> \"BRB \"x\"\"", log_from_), 0);

  // Recording alone, without a stream, is enough to refuse a profile switch and sources.add;
  // reading the health still works.
  frontend_.recording = true;
  const Lines busy = steps({R"(send:{"t":"profile.set","name":"Untitled"})", R"(send:{"t":"sources.add"})",
                            R"(send:{"t":"health"})"});
  EXPECT_EQ(busy, (Lines{"logged in", R"(reply {"t":"error","why":"OBS is live or recording. Stop that first."})",
                         R"(reply {"t":"error","why":"OBS on the streaming PC is live or recording. Stop it first."})",
                         R"(reply {"t":"health","source":false,"srt_enc":true})", "done"}));
  frontend_.recording = false;
  // The front end lets go of the scene before made, which owns it, goes out of scope at the end of
  // the test.
  frontend_.set_scene(nullptr);
}

// Starting the stream from the panel needs the ticket it fetched at the user's confirm: one ticket,
// one try, the newest only; stopping and the virtual camera need none.
TEST_F(ControlPath, TheStreamStartsOnlyWithAFreshGoLiveTicket) {
  load(true);
  // The tickets are numbered from 0 as fetched. golive:0 fails because ticket 1 has replaced it,
  // and that failed try uses up ticket 1 as well, so golive:1 fails too. A stream.set without a
  // ticket is refused in the same way. Only ticket 2, used at once, starts the stream. A vcam.set
  // without "on" counts as off and stops the camera. pumped() is needed, as these commands wait
  // for the UI thread.
  const Lines out = pumped({"ticket", "ticket", "golive:0", "golive:1", R"(send:{"t":"stream.set","on":1})", "ticket",
                            "golive:2", R"(send:{"t":"stream.set","on":0})", R"(send:{"t":"vcam.set","on":1})",
                            R"(send:{"t":"vcam.set"})"});
  EXPECT_EQ(out, (Lines{"logged in", "ticket 0 ttl 30", "ticket 1 ttl 30", R"(reply {"t":"error","why":"confirm"})",
                        R"(reply {"t":"error","why":"confirm"})", R"(reply {"t":"error","why":"confirm"})",
                        "ticket 2 ttl 30", R"(reply {"t":"ok"})", R"(reply {"t":"ok"})",
                        R"(reply {"t":"error","why":"OBS couldn't start the virtual camera."})", R"(reply {"t":"ok"})",
                        "done"}));
  // One start, although four requests asked for one: the three refused never reached the front
  // end. The virtual camera's failed start does count, since the front end was asked and couldn't.
  EXPECT_EQ(frontend_.streaming_starts, 1);
  EXPECT_EQ(frontend_.streaming_stops, 1);
  EXPECT_EQ(frontend_.virtualcam_starts, 1);
  EXPECT_EQ(frontend_.virtualcam_stops, 1);
  EXPECT_GE(host_->find_log("[korvanel] GOING LIVE: started from the Korvanel panel on Gaming (confirmed there)",
                            log_from_),
            0);
  EXPECT_GE(host_->find_log("panel: stream START refused (no valid go-live ticket from the panel's confirm)", log_from_),
            0);
  EXPECT_GE(host_->find_log("panel: virtual camera START", log_from_), 0);

  frontend_.virtualcam_works = true;
  EXPECT_EQ(pumped({R"(send:{"t":"vcam.set","on":1})"}), (Lines{"logged in", R"(reply {"t":"ok"})", "done"}));
  EXPECT_TRUE(frontend_.virtualcam);
}

// At unload OBS's UI thread no longer runs tasks: a stream.set that waits for one gives up.
TEST_F(ControlPath, AStreamSetWaitingAtUnloadIsAnsweredWithAnError) {
  load(true);
  kvtest::Child child(args({"--key", kKeyHex, "--paired", "true", R"(send:{"t":"stream.set","on":0})"}));
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.read_line(20000), "logged in");
  // The task is queued and this thread, OBS's UI thread, unloads the module instead of running it.
  for (int i = 0; i < 4000 && kvplugin::output_tasks_waiting() == 0; ++i) kvos::sleep_ms(5);
  ASSERT_EQ(kvplugin::output_tasks_waiting(), 1);
  // The session waits for a task that only this thread could run, and this thread is now busy
  // unloading. Unload therefore has to release the waiting command, or the two would wait for each
  // other.
  kvplugin::module_unload();
  EXPECT_EQ(child.read_line(20000), R"(reply {"t":"error","why":"OBS is closing."})");
  EXPECT_EQ(child.wait(20000), 0);
  host_->pump(50);  // the late task still runs, harmlessly
  // The stop reaches the front end once, from the task that ran after the module was gone,
  // although the client was told that OBS is closing.
  EXPECT_EQ(frontend_.streaming_stops, 1);
}

// The panel's preview: nothing until a picture was drawn after an ask (the capture outlives a
// module reload in this process, so an earlier test's picture may be there), then within the 3 s
// window OBS's program as a BMP that holds the capture's picture.
TEST_F(ControlPath, ThePreviewIsABmpOfTheProgramAfterTheFirstAsk) {
  kvtest::register_pattern_source();
  obs_data_t* settings = obs_data_create_from_json("{\"width\":640,\"height\":360}");
  obs_source_t* pattern = obs_source_create_private(kvtest::kTestPatternKind, "kv preview pattern", settings);
  // The source holds its own reference to the settings, so this one can go at once. The output
  // channel likewise takes its own reference to the source, which is why the end of the test both
  // empties the channel and releases the source.
  obs_data_release(settings);
  obs_set_output_source(0, pattern);
  load(true);
  const std::string path = config_.file("shot.bmp");
  std::vector<std::uint8_t> held;
  // A pixel of the pattern's left half, blue and red.
  auto shows_pattern = [](const std::string& b) {
    // 54 bytes of BMP headers, then rows of 320 pixels at 3 bytes, 960 bytes each: this is row 90,
    // pixel 40. The whole file is 54 + 320 * 180 * 3 = 172854 bytes. The size is compared before
    // any pixel is read, so an empty or short string just gives false. A difference of 2 is
    // allowed for rounding in the colour conversion.
    const auto* left = reinterpret_cast<const std::uint8_t*>(b.data()) + 54 + 90 * 960 + 40 * 3;
    return b.size() == 172854 && std::abs(left[0] - static_cast<int>(kvtest::kPatternLeft & 0xff)) <= 2 &&
           std::abs(left[2] - static_cast<int>((kvtest::kPatternLeft >> 16) & 0xff)) <= 2;
  };
  std::string bmp;
  // Each turn logs in and asks again, which also keeps the capture's window open. "shot 0" means
  // no picture yet; a picture without the pattern may be left from an earlier test, so the loop
  // goes on until the pattern shows.
  for (int i = 0; i < 200 && !shows_pattern(bmp); ++i) {
    const Lines out = steps({"shot:" + path});
    ASSERT_EQ(out.size(), 3u);
    if (out[1] == "shot 172854")
      bmp = kvtest::read_file(path);
    else
      EXPECT_EQ(out[1], "shot 0");
  }
  ASSERT_TRUE(shows_pattern(bmp));
  ASSERT_TRUE(kvplugin::module().panel_preview->request(&held));
  // Comparing whole files works only because the program doesn't move: the picture held now may be
  // a later one than the client fetched.
  EXPECT_EQ(bmp, kvplugin::preview_bmp(held)) << "the picture the capture holds (a still program)";
  obs_set_output_source(0, nullptr);
  obs_source_release(pattern);
}

// The gaming PC hands over a newer installer: bad offers are refused before any byte, a good one
// arrives in pieces into the data folder's update/ and waits for the user (this test has no
// window); one byte short and then silence, or a close in the middle, fail and leave no file.
TEST_F(ControlPath, AnUpdateOfferArrivesCheckedOrFails) {
  kvtest::TempDir data;
  options_.data_dir = data.path();
  // One second of silence ends a transfer, so the offer that stays a byte short fails quickly.
  options_.update_silence_ms = 1000;
  // A build that can install updates (pinned root, a runner); the installer is never run here.
  options_.update = {{"Korvanel", std::string(40, 'a'), ""}, "/nonexistent/kv-installer-runner"};
  load(true);
  std::string bytes;
  // The product stays within an int: 199,999 * 7,919 = 1,583,792,081, below 2,147,483,647.
  for (int i = 0; i < 200000; ++i) bytes += static_cast<char>((i * 7919) >> 3);
  const std::string setup = config_.file("setup.exe");
  kvtest::write_file(setup, bytes);
  const std::string sha(64, 'a');
  // The length is put in without quotes, as a JSON number, while version and hash are strings.
  auto offer = [&](const std::string& ver, const std::string& sha256, const std::string& len) {
    return "send:{\"t\":\"update.offer\",\"ver\":\"" + ver + "\",\"sha256\":\"" + sha256 + "\",\"len\":" + len + "}";
  };
  const std::string invalid = R"(reply {"t":"error","why":"That update is not valid."})";
  // One fault in each row: no bytes at all, one byte above 64 MiB (67,108,864), the version
  // already running, a version of two parts, one with a letter, a negative one, and a hash of 63
  // digits. None gets a "ready", and the session stays open through all seven.
  const Lines bad = steps({offer("0.6.11", sha, "0"), offer("0.6.11", sha, "67108865"), offer("0.6.10", sha, "5"),
                           offer("1.2", sha, "5"), offer("1.2.3x", sha, "5"), offer("-1.0.0", sha, "5"),
                           offer("0.6.11", sha.substr(1), "5")});
  EXPECT_EQ(bad, (Lines{"logged in", invalid, invalid,
                        R"(reply {"t":"error","why":"The streaming PC already has this version or a newer one."})",
                        invalid, invalid, invalid, invalid, "done"}));

  const std::string target = data.file("update/Korvanel-Setup-0.6.11.exe");
  // With -1 the client sends the whole file. The second offer gets no "ready" while the first
  // still waits for the user, and the ping shows that the session reads lines again after the raw
  // bytes.
  const Lines good = steps({"offer:0.6.11:-1:" + setup, "offer:0.6.12:-1:" + setup, "ping"});
  EXPECT_EQ(good, (Lines{"logged in", "ready", R"(reply {"t":"update.offered"})",
                         R"(reply {"t":"error","why":"An update is already waiting for a click on the streaming PC."})",
                         "pong", "done"}));
  EXPECT_EQ(kvtest::read_file(target), bytes);
  // The text starts with a comma because it is a piece to be put into a larger JSON object, not an
  // object by itself.
  EXPECT_EQ(kvplugin::update_state_json(), R"(,"update":{"state":"offered","ver":"0.6.11","why":""})");
  EXPECT_GE(host_->find_log("update 0.6.11 received (200000 bytes, checked); asking on this PC", log_from_), 0);

  // The update state belongs to the process and not to a connection. Left at "offered", it would
  // block every offer that follows, so it is cleared between the cases and at the end for the
  // tests after this one.
  auto reset = [] {
    auto& s = kvplugin::update_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.state.clear();
    s.version.clear();
    s.reason.clear();
  };
  reset();
  const std::string short_target = data.file("update/Korvanel-Setup-0.7.0.exe");
  // Announces the full 200,000 bytes but sends 199,999 and keeps the connection open, so only the
  // silence limit can end the wait.
  const Lines short_one = steps({"offer:0.7.0:199999:" + setup});
  EXPECT_EQ(short_one, (Lines{"logged in", "ready",
                              R"(reply {"t":"error","why":"The update didn't arrive complete. Try again."})", "done"}));
  EXPECT_FALSE(std::filesystem::exists(short_target));
  EXPECT_EQ(kvplugin::update_state_json(),
            R"(,"update":{"state":"failed","ver":"","why":"The update didn't arrive complete. Try again."})");

  reset();
  // The client leaves after 70,000 bytes and can't receive a reply, so the outcome is read from
  // the state, polled for up to 20 s.
  EXPECT_EQ(steps({"offerclose:0.7.0:70000:" + setup}), (Lines{"logged in", "ready", "sent", "done"}));
  bool failed = false;
  for (int i = 0; i < 2000 && !failed; ++i) {
    failed = kvplugin::update_state_json().find("\"failed\"") != std::string::npos;
    if (!failed) kvos::sleep_ms(10);
  }
  EXPECT_TRUE(failed) << kvplugin::update_state_json();
  EXPECT_FALSE(std::filesystem::exists(short_target));
  reset();
}

// A build that pins no root and has no runner could only fail at "Update now": it takes no offer,
// says so to the gaming PC each time and once in the log, and keeps no file.
TEST_F(ControlPath, ABuildThatCannotInstallUpdatesTakesNoOffer) {
  kvtest::TempDir data;
  options_.data_dir = data.path();
  options_.update = {{"Korvanel", "", ""}, ""};
  load(true);
  const std::string setup = config_.file("setup.exe");
  kvtest::write_file(setup, std::string(5000, 'x'));
  const std::string refused = std::string(R"(reply {"t":"error","why":")") + kvplugin::kUpdateNotHere + "\"}";
  // The refusal comes in place of "ready", so the client sends no installer bytes and the ping
  // that follows is read as a normal line.
  EXPECT_EQ(steps({"offer:0.6.11:-1:" + setup, "offer:0.6.12:-1:" + setup, "ping"}),
            (Lines{"logged in", refused, refused, "pong", "done"}));
  EXPECT_FALSE(std::filesystem::exists(data.file("update/Korvanel-Setup-0.6.11.exe")));
  // The state names the latest offer, 0.6.12, although the log mentions the refusal only once.
  EXPECT_EQ(kvplugin::update_state_json(),
            std::string(R"(,"update":{"state":"failed","ver":"0.6.12","why":")") + kvplugin::kUpdateNotHere + "\"}");
  const std::string said = std::string("not taken: ") + kvplugin::kUpdateNotHere;
  const int first = host_->find_log(said, log_from_);
  EXPECT_GE(first, 0);
  EXPECT_EQ(host_->find_log(said, first + 1), -1) << "said once";
  auto& s = kvplugin::update_state();
  // Held until the end of the test body. TearDown, which unloads the module, runs after that and
  // finds the mutex free.
  std::lock_guard<std::mutex> lock(s.mutex);
  s.state.clear();
  s.version.clear();
  s.reason.clear();
}

namespace {

// The user's answer to the update dialog: the module's own windows, with the dialog itself
// answered here (pressed, or closed with Escape) as this host has no window.
class AnsweringBackend final : public kvui::DialogBackend {
 public:
  // Set by the test while the dialog may run on another thread, hence atomic; the same goes for
  // the counter.
  std::atomic<bool> press{false};
  std::atomic<int> asked{0};
  std::string title;
  // Returns at once, as if the user had answered without delay. The count goes up last, when title
  // and answer are already in place.
  void run(kvui::kv_dialog& dialog) override {
    title = dialog.title;
    dialog.pressed = press.load();
    asked.fetch_add(1);
  }
  void message_box(const std::string&, const std::string&) override {}
  void post_close(std::uint64_t) override {}
  // A real sleep, so that a loop built on wait_step doesn't spin.
  void wait_step(std::uint32_t ms) override { kvos::sleep_ms(ms); }
};

// A signed installer handed over by the gaming PC, checked again at "Update now" and started
// through the configured runner (here a script that records what it got); a decline keeps it, an
// installer of someone else is refused and deleted.
TEST_F(ControlPath, AnUpdateRunsOnlyAfterUpdateNowAndItsChecks) {
  kvtest::TempDir data, pki_dir;
  const kvtest::TestCert root = kvtest::make_cert({"Korvanel Test Root", "Korvanel", nullptr, true, -1, 3650, 1});
  // Issued by the root that the options below pin, with the organisation name that they ask for:
  // both have to fit for the installer to run.
  const kvtest::TestCert signer = kvtest::make_cert({"Korvanel Releases", "Korvanel", &root, false, -1, 365, 2});
  kvtest::write_pem(pki_dir.file("roots.pem"), {&root});
  const std::string runner = data.file("runner.sh");
  // Writes its arguments one to a line, then copies the file named by the first argument, and
  // creates .done last. Whoever waits for .done can therefore read the other two files complete.
  kvtest::write_file(runner, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\ncat \"$1\" > \"$0.bytes\"\ntouch \"$0.done\"\n");
  std::filesystem::permissions(runner, std::filesystem::perms::owner_all);
  options_.data_dir = data.path();
  options_.update = {{"Korvanel", kvtest::cert_sha1(root), pki_dir.file("roots.pem")}, runner};
  kvtest::ScopedEnv no_tray("KORVANEL_NO_TRAY", "1");
  // Stored before load(), so the module has its windows when the first offer arrives; without them
  // an offer just waits, as in the test further up.
  kvplugin::module().ui.store(&kvui::ui_hooks());
  load(true);
  AnsweringBackend answer;
  // The module keeps only a pointer to this local object, so it has to be taken back before the
  // test returns.
  kvui::set_dialog_backend(&answer);
  // Polls for up to 60 s. The state changes on another thread after the client already has its
  // reply, so checking it once would be too early.
  auto wait_state = [](const std::string& state) {
    for (int i = 0; i < 6000; ++i) {
      if (kvplugin::update_state_json().find("\"state\":\"" + state + "\"") != std::string::npos) return true;
      kvos::sleep_ms(10);
    }
    return false;
  };
  // The answer's thread sets the state before it logs the outcome, so a line is waited for too.
  auto logged = [&](const std::string& text) {
    return host_->pump_until([&] { return host_->find_log(text, log_from_) >= 0; }, 20000);
  };

  const std::string good = kvtest::osslsigncode_sign(pki_dir, kvtest::make_pe(), signer, {&root});
  ASSERT_FALSE(good.empty());
  const std::string setup = config_.file("setup.exe");
  kvtest::write_file(setup, good);
  // Closed without the button: declined, the file stays for later.
  EXPECT_EQ(steps({"offer:0.6.11:-1:" + setup}), (Lines{"logged in", "ready", R"(reply {"t":"update.offered"})", "done"}));
  EXPECT_TRUE(wait_state("declined")) << kvplugin::update_state_json();
  EXPECT_EQ(answer.title, "Update Korvanel on this PC?");
  EXPECT_TRUE(std::filesystem::exists(data.file("update/Korvanel-Setup-0.6.11.exe")));
  EXPECT_FALSE(kvtest::exists(runner + ".done"));

  // "Update now": checked and started with the installer's switches, from the checked descriptor.
  answer.press = true;
  // The same version may be offered again after a decline: only an offer still waiting blocks a
  // new one.
  EXPECT_EQ(steps({"offer:0.6.11:-1:" + setup}), (Lines{"logged in", "ready", R"(reply {"t":"update.offered"})", "done"}));
  ASSERT_TRUE(kvtest::wait_for_file(runner + ".done", 60000));
  EXPECT_TRUE(wait_state("accepted")) << kvplugin::update_state_json();
  // The runner got a descriptor and not a path, so these bytes show that what it opened is the
  // installer that was sent.
  EXPECT_EQ(kvtest::read_file(runner + ".bytes"), good);
  EXPECT_EQ(kvtest::read_file(runner + ".args"),
            "/dev/fd/3\n/SILENT\n/SUPPRESSMSGBOXES\n/NORESTART\n/ROLE=streaming\n/AUTOSTART=0\n/WAITOBS=1\n"
            "/RESTARTOBS=1\n");
  EXPECT_TRUE(logged("update 0.6.11: installer started (setup closes and reopens OBS)"));
  EXPECT_EQ(kvplugin::update_state_json(), R"(,"update":{"state":"accepted","ver":"0.6.11","why":""})");

  // Someone else's installer: refused at "Update now" and deleted; nothing runs.
  std::filesystem::remove(runner + ".done");
  // Signed under the same pinned root, so the chain holds; only the organisation "Someone Else"
  // differs, and the refusal has to come from that.
  const kvtest::TestCert stranger = kvtest::make_cert({"Someone", "Someone Else", &root, false, -1, 365, 3});
  kvtest::write_file(setup, kvtest::osslsigncode_sign(pki_dir, kvtest::make_pe(), stranger, {&root}));
  // Still answered with "offered": the signature is looked at only when the user presses the
  // button, not on arrival.
  EXPECT_EQ(steps({"offer:0.6.12:-1:" + setup}), (Lines{"logged in", "ready", R"(reply {"t":"update.offered"})", "done"}));
  EXPECT_TRUE(wait_state("failed")) << kvplugin::update_state_json();
  EXPECT_EQ(kvplugin::update_state_json(),
            R"(,"update":{"state":"failed","ver":"0.6.12","why":"The update isn't signed by Korvanel, so it wasn't run."})");
  EXPECT_FALSE(std::filesystem::exists(data.file("update/Korvanel-Setup-0.6.12.exe")));
  EXPECT_TRUE(logged("update 0.6.12 refused at \"Update now\": The update isn't signed by Korvanel, so it wasn't run."));
  EXPECT_FALSE(kvtest::exists(runner + ".done"));
  // One dialog for each offer: the declined, the accepted and the refused one.
  EXPECT_EQ(answer.asked.load(), 3);

  // Unload comes first, while the backend and the hooks are still in place for any dialog thread
  // that is finishing; then both pointers are cleared, before the local backend is destroyed.
  kvplugin::module_unload();
  kvui::set_dialog_backend(nullptr);
  kvplugin::module().ui.store(nullptr);
  auto& s = kvplugin::update_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.state.clear();
  s.version.clear();
  s.reason.clear();
}

}  // namespace
