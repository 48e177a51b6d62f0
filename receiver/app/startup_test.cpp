// The program end to end: start-up order, the ways it stops, single instance, the restart hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/named_objects.h"
#include "platform/program.h"
#include "platform/registry.h"
#include "platform/signals.h"
#include "receiver/bridge/obs_state_block.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/bridge/text_slot_blocks.h"
#include "receiver/app/command_line.h"
#include "receiver/app/receiver_main.h"
#include "receiver/core/text.h"
#include "receiver/link/login_test_support.h"
#include "receiver/link/pairing_test_support.h"
#include "testing/child.h"
#include "testing/free_ports.h"
#include "testing/receiver_run.h"
#include "testing/temp_dir.h"

namespace kvrx {
namespace {

std::string korvanel() {
  const char* dir = std::getenv("KV_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/receiver/app/Korvanel";
}

constexpr std::int64_t k_ms_1601 = 11644473600000LL;

TEST(RestartHold, HoldsOnlyARecentPastTime) {
  const std::int64_t now = 13'000'000'000'000LL;
  struct Case {
    std::string text;
    bool held;
  } cases[] = {
      {std::to_string(now - 60'000), true},
      {std::to_string(now), true},
      {std::to_string(now - 119'999), true},
      {std::to_string(now - 120'000), false},
      {std::to_string(now - 180'000), false},
      {std::to_string(now + 60'000), false},
      {"0", false},
      {"-5", false},
      {"", false},
      {"12ab", false},
      {" 123", false},
      {"99999999999999999999999", false},
      {std::string(32, '1'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(restart_hold_applies(c.text, now), c.held) << c.text;
}

struct Lines {
  std::vector<std::string> lines;
  bool has(const std::string& text) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  // Index of the first line holding text, or -1.
  int at(const std::string& text) const {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
  }
};

// A session word of this test alone: letters, digits and '-', at most 32 characters.
std::string session_word() {
  std::string word = "st" + std::to_string(kvos::current_process_id()) + "-";
  for (char c : std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()))
    if (std::isalnum(static_cast<unsigned char>(c)) && word.size() < 32) word += c;
  return word;
}

// The program's standard error joined to its output, for the texts it gives there.
constexpr kvtest::ErrorStream k_with_stderr = kvtest::ErrorStream::into_output;

class Startup : public ::testing::Test {
 protected:
  // On Windows the data folder is the shell's (each test runs in a Wine prefix of its own).
  std::vector<std::string> env() const {
    std::vector<std::string> e = kvtest::receiver_folder_env(dir.path());
    e.push_back("KORVANEL_SESSION=" + session);
    return e;
  }
  std::string data_folder() const { return kvtest::receiver_data_dir(dir.path()); }
  std::string data_file(const std::string& file) const { return data_folder() + "/" + file; }
  // Ports free when the test began: a fixed range could be any other program's.
  int port(int k) const { return ports_.at(static_cast<std::size_t>(k)); }
  std::vector<int> ports_ = kvtest::free_loopback_ports(8);
  std::vector<std::string> argv(const std::string& name, std::vector<std::string> extra = {}, int k = 0) const {
    std::vector<std::string> a{korvanel(), "--name", name, "--ctl", std::to_string(port(2 * k)), "--port",
                               std::to_string(port(2 * k + 1))};
    a.insert(a.end(), extra.begin(), extra.end());
    for (const std::string& own : kvtest::receiver_test_args()) a.push_back(own);
    return a;
  }
  // Reads lines until one holds `until` (or the output ends).
  static void read_until(kvtest::Child& child, Lines& out, const std::string& until) {
    while (auto line = child.read_line()) {
      out.lines.push_back(*line);
      if (!until.empty() && line->find(until) != std::string::npos) return;
    }
  }
  std::string name = "kvst-" + std::to_string(kvos::current_process_id()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::string session = session_word();
  kvtest::ScopedEnv session_env{"KORVANEL_SESSION", session};  // this process meets its children's objects
  kvtest::TempDir dir;
  kvtest::ScopedEnv objects_env{"XDG_RUNTIME_DIR", dir.path()};  // where those objects live
  // What the receivers of a test left in the shell's data folder goes with it (Windows).
  ~Startup() override { kvtest::remove_receiver_data(dir.path()); }
};

TEST_F(Startup, SecondsEndsTheRunInOrderAndShowsTheCode) {
  kvtest::Child child(argv(name, {"--seconds", "1"}), env());
  Lines out;
  read_until(child, out, "");
  EXPECT_EQ(child.wait(), 0);
  ASSERT_FALSE(out.lines.empty());
  EXPECT_EQ(out.lines[0].rfind("startup +0 ms: process entry (UTC ", 0), 0u);
  const char* order[] = {"ms: config and paths ready", "ms: FFmpeg loaded", "ms: pairing store loaded",
                         "type this code:", "ms: network address chosen", "kv_receiver: stopped"};
  int last = -1;
  for (const char* step : order) {
    const int i = out.at(step);
    EXPECT_GT(i, last) << step;
    last = i;
  }
  // The code: two groups of three digits.
  const int code_line = out.at("type this code:") + 2;
  ASSERT_LT(code_line, static_cast<int>(out.lines.size()));
  const std::string code = kvcore::trim(out.lines[code_line]);
  ASSERT_EQ(code.size(), 13u) << code;
  for (std::size_t i : {0, 2, 4, 8, 10, 12}) EXPECT_TRUE(code[i] >= '0' && code[i] <= '9') << code;
  EXPECT_EQ(out.lines.back(), "kv_receiver: stopped");
}

// With the panel turned on (a start without arguments does that) nothing else shows the code yet:
// the console does, in every start mode.
TEST_F(Startup, ThePanelModesShowTheCodeToo) {
  for (const char* mode : {"--ui", "--background"}) {
    kvtest::Child child(argv(name, {mode, "--seconds", "1"}), env());
    Lines out;
    read_until(child, out, "");
    EXPECT_EQ(child.wait(), 0) << mode;
    EXPECT_TRUE(out.has("type this code:")) << mode;
  }
}

// The copy the OBS plug-in installs is the one that may start at sign-in: run from there with the
// panel on, a first start of a never-paired receiver turns Start at sign-in on; the build's own
// copy leaves it alone.
TEST_F(Startup, ThePanelStartBringsStartAtSignInInLineWithTheChoice) {
#ifdef _WIN32
  // OBS's machine-wide plug-in folder below ProgramData (the test's own Wine prefix), and the
  // user's Run value.
  const std::string installed = kvos::installed_receiver_path();
  const auto has_entry = [] {
    kvos::RegistryValue value;
    return kvos::Registry::get("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Korvanel Receiver", &value);
  };
#else
  const std::string installed = dir.path() + "/obs-studio/plugins/korvanel-receiver/data/bin/kv_receiver";
  const std::string entry_folder = dir.path() + "/autostart";
  const auto has_entry = [&] {
    return std::filesystem::exists(entry_folder) && !std::filesystem::is_empty(entry_folder);
  };
#endif
  ASSERT_FALSE(installed.empty());
  std::filesystem::create_directories(std::filesystem::u8path(installed).parent_path());
  std::filesystem::copy_file(std::filesystem::u8path(kvos::program_file_name(korvanel())), std::filesystem::u8path(installed));
  for (const bool from_install : {false, true}) {
    std::vector<std::string> a = argv(name, {"--ui", "--seconds", "1"});
    if (from_install) a[0] = installed;
    kvtest::Child child(a, env());
    Lines out;
    read_until(child, out, "");
    EXPECT_EQ(child.wait(), 0) << from_install;
    EXPECT_EQ(has_entry(), from_install);
    EXPECT_EQ(std::filesystem::exists(std::filesystem::u8path(data_file("autostart.txt"))), from_install);
  }
  EXPECT_EQ(kvtest::read_file(data_file("autostart.txt")), "on (first run)\r\n");
#ifdef _WIN32
  std::error_code ec;
  std::filesystem::remove(std::filesystem::u8path(installed), ec);
#endif
}

TEST_F(Startup, HelpListsTheOptionsAndWhatEachExitCodeMeans) {
  kvtest::Child child({korvanel(), "--help"}, env());
  Lines out;
  read_until(child, out, "");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_TRUE(out.has("--pair"));
  for (int code : {kExitOk, kExitFailedStop, kExitUsage, kExitFfmpeg, kExitDataFolder, kExitFeedBlocks, kExitInstance})
    EXPECT_TRUE(out.has("  " + std::to_string(code) + "  ")) << code;
  EXPECT_FALSE(out.has("pairing store loaded")) << "nothing starts";
}

TEST_F(Startup, TerminationSignalAndStopEventStopInOrder) {
  for (const bool by_event : {false, true}) {
    kvtest::Child child(argv(name), env());
    Lines out;
    read_until(child, out, "control server listening");
    ASSERT_TRUE(out.has("control server listening"));
    if (by_event) {
      kvos::NamedEvent stop = kvos::NamedEvent::open("Local\\KorvanelReceiverStop-" + std::to_string(child.pid()));
      ASSERT_TRUE(stop.valid());
      ASSERT_TRUE(stop.set());
    } else {
      ASSERT_TRUE(kvos::ask_process_to_stop(child.pid()));
    }
    read_until(child, out, "");
    EXPECT_EQ(child.wait(), 0) << by_event;
    EXPECT_EQ(out.lines.back(), "kv_receiver: stopped") << by_event;
  }
}

TEST_F(Startup, OneReceiverPerName) {
  kvtest::Child first(argv(name), env());
  Lines out;
  read_until(first, out, "control server listening");
  kvos::NamedEvent show = kvos::NamedEvent::open("Local\\KorvanelReceiverShow-" + name);
  ASSERT_TRUE(show.valid());

  for (const bool hidden : {true, false}) {
    std::vector<std::string> extra;
    if (hidden) extra.push_back("--background");
    kvtest::Child second(argv(name, extra, 1), env());
    Lines second_out;
    read_until(second, second_out, "");
    EXPECT_EQ(second.wait(), 9);
    EXPECT_TRUE(second_out.has(hidden ? "The Korvanel Receiver is already running on this PC."
                                      : "The Korvanel Receiver is already running on this PC: its panel window opens now."))
        << hidden;
    EXPECT_EQ(show.wait(500), !hidden) << hidden;
  }

  // Another name runs beside it.
  kvtest::Child other(argv(name + "-b", {"--seconds", "1"}, 2), env());
  Lines other_out;
  read_until(other, other_out, "");
  EXPECT_EQ(other.wait(), 0);
  EXPECT_TRUE(other_out.has("kv_receiver: stopped"));

  ASSERT_TRUE(kvos::ask_process_to_stop(first.pid()));
  EXPECT_EQ(first.wait(), 0);
}

TEST_F(Startup, RestartHoldFile) {
  const std::int64_t now = kvcore::unix_millis() + k_ms_1601;
  struct Case {
    std::string text;
    bool held;
  } cases[] = {{std::to_string(now - 60'000), true},
               {std::to_string(now - 180'000), false},
               {std::to_string(now + 180'000), false},
               {"garbage", false},
               {std::string(40, '7'), false}};
  for (const Case& c : cases) {
    const std::string hold = data_file("restart-hold.txt");
    std::filesystem::create_directories(std::filesystem::u8path(data_folder()));
    std::ofstream(hold, std::ios::binary) << c.text;
    ASSERT_TRUE(std::filesystem::exists(hold)) << hold;
    kvtest::Child child(argv(name, {"--seconds", "0.1"}), env());
    Lines out;
    read_until(child, out, "");
    EXPECT_EQ(child.wait(), 0) << c.text;
    EXPECT_EQ(out.has("Address: 127.0.0.1 (this PC only: restart protection"), c.held) << c.text;
    EXPECT_FALSE(std::filesystem::exists(hold)) << c.text;
  }
}

// What this host can tell of an address decides; none of these may put an address in
// listen-address.txt, and a stale one from a run that ended badly is cleared at once.
TEST_F(Startup, BindAddressesThisHostCannotVerify) {
  struct Case {
    std::string bind;
    int exit;
    std::string text;
  } cases[] = {
      {"300.1.1.1", 2, "--bind requires loopback, an active Tailscale address, or an eligible Private home-network address."},
      {"", 2, "--bind requires loopback, an active Tailscale address, or an eligible Private home-network address."},
      {"192.168.77.77", 0,
       "--bind 192.168.77.77 is not allowed right now (no adapter of this PC has this address, or two have it): "
       "listening on this PC only until it is"},
      {"127.0.0.2", 0, "ms: control server listening"},
  };
  for (const Case& c : cases) {
    std::filesystem::create_directories(std::filesystem::u8path(data_folder()));
    std::ofstream(data_file("listen-address.txt"), std::ios::binary) << "100.101.102.103\r\n";
    // A run that goes on is stopped once it said what it does: its control server starts on a
    // thread of its own, so a short --seconds could end the run before that thread got to listen.
    kvtest::Child child(argv(name, {"--bind", c.bind, "--seconds", "60"}), env(), k_with_stderr);
    Lines out;
    read_until(child, out, c.text);
    if (c.exit == 0) {
      EXPECT_TRUE(kvos::ask_process_to_stop(child.pid())) << c.bind;
    }
    read_until(child, out, "");
    EXPECT_EQ(child.wait(), c.exit) << c.bind;
    EXPECT_TRUE(out.has(c.text)) << c.bind;
    EXPECT_EQ(out.has("kv_receiver: stopped"), c.exit == 0) << c.bind;
    EXPECT_FALSE(std::filesystem::exists(data_file("listen-address.txt"))) << c.bind;
    EXPECT_FALSE(std::filesystem::exists(data_file("bind.txt"))) << c.bind;  // nothing eligible to remember
  }
}

// Without its main feed block the receiver has nothing to give OBS: it stops in order and says
// it failed. The block's name is held here by a live block too small to be taken over.
TEST_F(Startup, MainFeedBlockThatCannotBeMadeStopsWithAFailure) {
  kvos::SharedMapping squatter = kvos::SharedMapping::create(kvbridge::rx_block_name(name, false), 4096,
                                                             kvos::SharedMapping::IfLive::refuse);
  ASSERT_TRUE(squatter.valid());
  kvtest::Child child(argv(name, {"--seconds", "20"}), env(), k_with_stderr);
  Lines out;
  read_until(child, out, "");
  EXPECT_EQ(child.wait(), kExitFeedBlocks);
  EXPECT_TRUE(out.has("shared memory failed ("));
  EXPECT_EQ(out.lines.back(), "kv_receiver: stopped");  // in order, long before its 20 s
  // The block in the way is left as it was.
  EXPECT_EQ(static_cast<const unsigned char*>(squatter.data())[0], 0);
}

TEST_F(Startup, DataFolderThatCannotBeMadeEndsTheStart) {
#ifdef _WIN32
  // The shell's data folder cannot be pointed elsewhere: a file stands where the folder would be.
  const std::string folder = data_folder();
  std::filesystem::create_directories(std::filesystem::u8path(folder).parent_path());
  std::ofstream(std::filesystem::u8path(folder)) << "x";
  const std::vector<std::string> e = env();
#else
  const std::string blocker = dir.file("not-a-folder");
  std::ofstream(blocker) << "x";
  std::vector<std::string> e = env();
  e[0] = "XDG_DATA_HOME=" + blocker;
  const std::string folder = blocker + "/Korvanel";
#endif
  kvtest::Child child(argv(name, {"--seconds", "5"}), e, k_with_stderr);
  Lines out;
  read_until(child, out, "");
  EXPECT_EQ(child.wait(), kExitDataFolder);
  EXPECT_TRUE(out.has("receiver: the data folder " + folder + " could not be created")) << out.lines.size();
  EXPECT_FALSE(out.has("ms: config and paths ready"));
  EXPECT_FALSE(out.has("kv_receiver: stopped"));
}

TEST_F(Startup, OrderlyExitLeavesTheCleanExitMarker) {
  kvtest::Child child(argv(name, {"--seconds", "0.2"}), env());
  Lines out;
  read_until(child, out, "");
  ASSERT_EQ(child.wait(), 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(data_file("clean-exit-receiver")));
  EXPECT_EQ(std::filesystem::file_size(data_file("clean-exit-receiver")), 0u);
  EXPECT_FALSE(out.has("the previous run crashed"));

  // A crash dump newer than that marker is a crash of the previous run.
  const std::string dump = data_file("crash-receiver-20260101-101010.dmp");
  std::ofstream(dump) << "MDMP";
  const auto now = std::filesystem::last_write_time(dump);
  std::filesystem::last_write_time(data_file("clean-exit-receiver"), now - std::chrono::seconds(10));
  std::filesystem::last_write_time(dump, now - std::chrono::seconds(5));
  kvtest::Child again(argv(name, {"--seconds", "0.2"}), env());
  Lines next;
  read_until(again, next, "");
  ASSERT_EQ(again.wait(), 0);
  EXPECT_TRUE(next.has("receiver: the previous run crashed; its crash dump is in "));
  // Its orderly exit is newer than the dump: the crash is not reported again.
  kvtest::Child third(argv(name, {"--seconds", "0.2"}), env());
  Lines last;
  read_until(third, last, "");
  ASSERT_EQ(third.wait(), 0);
  EXPECT_FALSE(last.has("the previous run crashed"));
}

// The Python gaming PC pairs by the printed code, logs in, and the next start knows it.
TEST_F(Startup, GamingPcPairsByThePrintedCodeAndLogsIn) {
  const std::string labels = dir.file("labels.json");
  {
    kvtest::Child gen({kvtest::helper_program("kv_link_labels"), labels});
    ASSERT_EQ(gen.wait(), 0);
  }
  kvtest::Child rx(argv(name), env());
  Lines out;
  read_until(rx, out, "control server listening");
  const int at = out.at("type this code:");
  ASSERT_GE(at, 0);
  std::string code;
  for (char ch : out.lines[at + 2])
    if (ch >= '0' && ch <= '9') code += ch;
  ASSERT_EQ(code.size(), 6u);

  auto python = [](std::vector<std::string> a) {
    kvtest::Child child(a);
    std::string result;
    while (auto line = child.read_line(30000))
      if (line->rfind("result ", 0) == 0) result = line->substr(7);
    EXPECT_EQ(child.wait(), 0);
    return result;
  };
  const std::string paired = python(std::vector<std::string>{"/usr/bin/python3", kvlinktest::pair_sender_script(), "--hello", "--port",
                                     std::to_string(port(0)), "--code", code, "--labels", labels});
  ASSERT_EQ(paired.rfind("done key=", 0), 0u) << paired;
  EXPECT_NE(paired.find("port=" + std::to_string(port(1))), std::string::npos) << paired;
  const std::string key = paired.substr(9, 64);

  const std::string script = dir.file("script.txt");
  std::ofstream(script) << "status 1\n";
  EXPECT_EQ(python(std::vector<std::string>{"/usr/bin/python3", kvlinktest::login_sender_script(), "--port", std::to_string(port(0)), "--labels",
                    labels, "--key", key, "--version", "4", "--script", script}),
            "done");
  read_until(rx, out, "first Gaming PC logged in");
  EXPECT_TRUE(out.has("Gaming PC logged in (link v4"));
  ASSERT_TRUE(kvos::ask_process_to_stop(rx.pid()));
  read_until(rx, out, "");
  EXPECT_EQ(rx.wait(), 0);

  kvtest::Child again(argv(name, {"--seconds", "0.5"}), env());
  Lines next;
  read_until(again, next, "");
  EXPECT_EQ(again.wait(), 0);
  EXPECT_TRUE(next.has("(kv_receiver --pair to pair a different Gaming PC)"));
  EXPECT_FALSE(next.has("type this code:"));
}

}  // namespace
}  // namespace kvrx

namespace kvrx {
namespace {

using kvtest::run_program;

// The receiver on a network of its own: a namespace made by the test, with a Tailscale interface
// (one end of a veth pair under Tailscale's interface name), so the host's network is never touched.
class StartupOnATailnet : public Startup {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the receiver on a Linux network namespace of the test's own (ip netns), whose Tailscale "
                    "interface the test removes";
#endif
    ns = "kvst" + std::to_string(kvos::current_process_id());
    if (run_program({"/usr/sbin/ip", "netns", "add", ns}) != 0)
      GTEST_SKIP() << "network namespaces cannot be made here (ip netns add failed; needs root and iproute2)";
    made = true;
    const std::vector<std::vector<std::string>> steps = {
        {"/usr/sbin/ip", "-n", ns, "link", "set", "lo", "up"},
        {"/usr/sbin/ip", "-n", ns, "link", "add", "tailscale0", "type", "veth", "peer", "name", "kvpeer"},
        {"/usr/sbin/ip", "-n", ns, "addr", "add", address + "/32", "dev", "tailscale0"},
        {"/usr/sbin/ip", "-n", ns, "link", "set", "kvpeer", "up"},
        {"/usr/sbin/ip", "-n", ns, "link", "set", "tailscale0", "up"},
    };
    for (const auto& step : steps) ASSERT_EQ(run_program(step), 0) << step[4];
  }
  void TearDown() override {
    if (!made) return;
    // A receiver that restarted itself is no child of this test: stop it by the namespace's list.
    std::vector<std::string> pids;
    run_program({"/usr/sbin/ip", "netns", "pids", ns}, &pids);
    for (const std::string& pid : pids) kvos::ask_process_to_stop(std::atoi(pid.c_str()));
    for (int i = 0; i < 100 && kvos::NamedLock::held_elsewhere("Local\\KorvanelReceiverRunning-" + name); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    run_program({"/usr/sbin/ip", "netns", "del", ns});
  }
  void listen_until_the_interface_goes();
  std::vector<std::string> in_namespace(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", ns});
    return argv;
  }
  std::string ns;
  bool made = false;
  const std::string address = "100.101.102.103";
  kvtest::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", dir.path()};  // where the receivers' instance locks live
};

// Bound to Tailscale: the OBS plug-in is told the address; when the interface goes, the watcher
// stops the receiver, which starts itself again (OBS is not running) on this PC only.
void StartupOnATailnet::listen_until_the_interface_goes() {
  kvtest::Child rx(in_namespace(argv(name, {"--bind", address})), env());
  Lines out;
  read_until(rx, out, "control server listening");
  ASSERT_TRUE(out.has("ms: control server listening"));
  EXPECT_TRUE(out.has("Address saved for next time: " + address));
  EXPECT_EQ(kvtest::read_file(data_file("listen-address.txt")), address + "\r\n");
  EXPECT_EQ(kvtest::read_file(data_file("bind.txt")), address + "\r\n");
  {
    // A second start of the same name leaves the running receiver's address alone.
    kvtest::Child second(in_namespace(argv(name, {"--bind", address}, 1)), env());
    Lines second_out;
    read_until(second, second_out, "");
    EXPECT_EQ(second.wait(), 9);
    EXPECT_EQ(kvtest::read_file(data_file("listen-address.txt")), address + "\r\n");
  }

  ASSERT_EQ(run_program({"/usr/sbin/ip", "-n", ns, "link", "del", "tailscale0"}), 0);
  // Verified bindings are checked every 10 s.
  while (auto line = rx.read_line(30000)) out.lines.push_back(*line);
  EXPECT_EQ(rx.wait(), 0);
  const int lost = out.at("Network binding is no longer eligible; stopping the Receiver.");
  const int stopped = out.at("kv_receiver: stopped");
  const int again = out.at("Restart: OBS is closed, so the Receiver starts itself again");
  ASSERT_GE(lost, 0);
  EXPECT_GT(stopped, lost);
  EXPECT_GT(again, stopped);
  EXPECT_EQ(out.at("restart deferred"), -1) << out.lines[std::max(out.at("restart deferred"), 0)];
  EXPECT_FALSE(std::filesystem::exists(data_file("listen-address.txt")));
  // One restart in the history; the new receiver runs under the same name.
  const std::string history = kvtest::read_file(data_file("restarts.txt"));
  EXPECT_EQ(std::count(history.begin(), history.end(), '\n'), 1) << history;
  bool running = false;
  for (int i = 0; i < 100 && !running; ++i) {
    running = kvos::NamedLock::held_elsewhere("Local\\KorvanelReceiverRunning-" + name);
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(running);
}

TEST_F(StartupOnATailnet, ListensThereUntilTheInterfaceGoesThenStartsAgain) { listen_until_the_interface_goes(); }

// OBS was killed and left its live-state block behind: a block without a live creator is no OBS,
// so the network change is not deferred behind it.
TEST_F(StartupOnATailnet, AStateBlockLeftByAKilledObsDoesNotHoldTheRestart) {
  {
    kvtest::Child obs({kvtest::helper_program("kv_fake_plugin"), "--rx", kvbridge::rx_block_name(name, false), "--obs",
                       kvbridge::kObsStateBlockName, "--card", kvbridge::kCardBlockName, "--streaming"},
                      env());
    ASSERT_EQ(obs.read_line(), "ready");
    obs.kill_now();
    obs.wait();
  }
  // Left behind, readable, its creator gone.
  ASSERT_TRUE(kvos::SharedMapping::open(kvbridge::kObsStateBlockName, false, false));
  ASSERT_FALSE(kvos::shared_object_live(kvbridge::kObsStateBlockName));
  listen_until_the_interface_goes();
}

}  // namespace
}  // namespace kvrx
