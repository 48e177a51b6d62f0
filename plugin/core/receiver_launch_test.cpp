// The launcher with a stand-in receiver (and once with the real program): start, log, adoption,
// restart limits, stop, and the tie to the plug-in's own life.
#include "plugin/core/receiver_launch.h"

#include <util/base.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/named_objects.h"
#include "testing/child.h"
#include "testing/free_ports.h"
#include "plugin/core/module_entry.h"
#include "plugin/ui/dialogs.h"
#include "receiver/bridge/rx_feed.h"
#include "testing/manual_clock.h"
#include "testing/obs/fake_frontend.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"
#include "testing/temp_dir.h"

namespace {

using kvplugin::LaunchConfig;
using kvplugin::ReceiverLauncher;

// The plug-in's log lines while a test runs.
class LogCapture {
 public:
  // The old handler is read before the new one goes in, so the destructor can put it back. OBS is
  // handed this object's address, so the object has to live until the handler is restored.
  LogCapture() {
    base_get_log_handler(&old_handler_, &old_param_);
    base_set_log_handler(&LogCapture::handle, this);
  }
  ~LogCapture() { base_set_log_handler(old_handler_, old_param_); }
  // Counts lines that contain the text, not occurrences: a line with the text twice adds one. It
  // locks because log lines can come from threads other than the test's.
  int count(const std::string& text) const {
    std::lock_guard<std::mutex> hold(lock_);
    int n = 0;
    for (const std::string& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  // Static because OBS takes a plain function pointer; the object comes back through param. A line
  // longer than 1023 characters is cut to fit the buffer, so a search for text beyond that finds
  // nothing.
  static void handle(int, const char* format, va_list args, void* param) {
    char line[1024];
    std::vsnprintf(line, sizeof line, format, args);
    auto* self = static_cast<LogCapture*>(param);
    std::lock_guard<std::mutex> hold(self->lock_);
    self->lines_.emplace_back(line);
  }
  log_handler_t old_handler_ = nullptr;
  void* old_param_ = nullptr;
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

// Polls every 10 ms until the condition holds or the time is up. The condition can run many times,
// so it must bear being repeated.
bool eventually(const std::function<bool()>& done, int timeout_ms = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts. With a timeout of 0 this is the single evaluation.
  return done();
}

// Locks and events are named system-wide, so the process id keeps parallel test processes apart
// and the counter keeps names within one process apart, as in "launch-rx-4711-1" and then
// "launch-rx-4711-2".
std::string unique_name(const char* what) {
  static std::atomic<int> n{0};
  return std::string("launch-") + what + "-" + std::to_string(kvos::current_process_id()) + "-" +
         std::to_string(++n);
}

std::string running_lock(const std::string& name) { return std::string(kvplugin::kReceiverRunningPrefix) + name; }

class ReceiverLaunch : public ::testing::Test {
 protected:
  LaunchConfig config(std::vector<std::string> extra = {}) {
    LaunchConfig c;
    c.receiver_path = kvtest::helper_program("kv_fake_receiver");
    c.ffmpeg_dir = "/opt/obs/bin";
    c.data_dir = dir_.file("data");
    c.receiver_name = name_;
    c.extra_args = {"--name", name_};
    c.extra_args.insert(c.extra_args.end(), extra.begin(), extra.end());
    return c;
  }
  // Reads the file anew at each call, so it can be polled while the receiver is still writing.
  std::string log() const { return kvtest::read_file(dir_.file("data/receiver.log")); }

  kvtest::TempDir dir_;
  // GoogleTest builds a new fixture object for each test, so no test meets the lock or events of
  // another one's receiver.
  std::string name_ = unique_name("rx");
  LogCapture logs_;
};

TEST_F(ReceiverLaunch, StartsTheReceiverWithBothStreamsInItsLogAndStopsItByItsEvent) {
  ReceiverLauncher launcher(config());
  launcher.start();
  ASSERT_TRUE(launcher.supervised());
  const int pid = launcher.pid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(logs_.count("[korvanel] started the Korvanel Receiver (pid " + std::to_string(pid) + ")"), 1);
  ASSERT_TRUE(eventually([&] { return log().find("fake receiver stderr") != std::string::npos; }));
  EXPECT_NE(log().find("fake receiver " + std::to_string(pid) + " ffmpeg /opt/obs/bin from-obs 1\n"), std::string::npos)
      << log();
  EXPECT_TRUE(launcher.receiver_running());

  // The elapsed time is what tells a stop by event from a kill: both end with pid 0, but the first
  // must be over in under four seconds.
  const auto started = std::chrono::steady_clock::now();
  launcher.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << "ended by its event, not killed";
  EXPECT_NE(log().find("fake receiver stopping"), std::string::npos);
  EXPECT_EQ(launcher.pid(), 0);
  EXPECT_EQ(logs_.count("[korvanel] stopped the Korvanel Receiver"), 1);
  EXPECT_FALSE(launcher.receiver_running());
  // check() is the call that restarts an ended receiver, so it is made once more to show that a
  // deliberate stop is not taken for a crash.
  launcher.check();
  EXPECT_EQ(launcher.pid(), 0) << "no restart after a stop";
}

TEST_F(ReceiverLaunch, KillsAReceiverThatCannotBeAskedToStop) {
  ReceiverLauncher launcher(config({"--ignore-stop"}));
  launcher.start();
  ASSERT_GT(launcher.pid(), 0);
  // Waits until the running lock is held, so that stop() meets a receiver that is fully up and the
  // later check for its absence means something.
  ASSERT_TRUE(eventually([&] { return launcher.receiver_running(); }));
  launcher.stop();
  EXPECT_EQ(launcher.pid(), 0);
  EXPECT_TRUE(eventually([&] { return !launcher.receiver_running(); }, 2000));
}

// A separate process holds the running lock in place of a receiver. The launcher then counts as
// supervised but has pid 0, since it owns no process, and its stop() must leave the lock held.
TEST_F(ReceiverLaunch, AdoptsAReceiverThatRunsAlreadyAndNeverStopsIt) {
  kvtest::Child other({kvtest::helper_program("kv_named_tool"), "hold-lock", running_lock(name_)});
  // The helper prints "held" once it has the lock. Starting the launcher before that could find
  // the lock free and start a second receiver.
  ASSERT_EQ(other.read_line().value_or(""), "held");
  ReceiverLauncher launcher(config());
  launcher.start();
  EXPECT_TRUE(launcher.supervised());
  EXPECT_EQ(launcher.pid(), 0);
  EXPECT_EQ(logs_.count("[korvanel] Korvanel Receiver already running: using it"), 1);
  launcher.stop();
  EXPECT_TRUE(kvos::NamedLock::held_elsewhere(running_lock(name_)));
}

TEST_F(ReceiverLaunch, AMissingReceiverIsLoggedAndNeverRetried) {
  LaunchConfig c = config();
  c.receiver_path = dir_.file("bin/kv_receiver");
  // With an injected clock the three seconds below pass at once and do not depend on the machine's
  // speed.
  kvtest::ManualClock clock;
  c.clock = &clock;
  ReceiverLauncher launcher(c);
  launcher.start();
  EXPECT_FALSE(launcher.supervised());
  EXPECT_EQ(logs_.count("[korvanel] Korvanel Receiver not installed with this plugin: Gaming PC source needs it running"),
            1);
  clock.advance_ms(3000);
  launcher.check();
  // The count is still 1 after a later check, so the message was not repeated. The shorter text
  // would also catch a differently worded second report.
  EXPECT_EQ(logs_.count("not installed"), 1);
}

// Each start moves the logs on by one place: receiver.log becomes receiver.prev.log, and the
// earlier receiver.prev.log gets a dated name. The three contents show which file went where.
TEST_F(ReceiverLaunch, KeepsThePreviousRunsLogAndDatesTheOneBefore) {
  std::filesystem::create_directories(dir_.file("data"));
  kvtest::write_file(dir_.file("data/receiver.log"), "last run\n");
  kvtest::write_file(dir_.file("data/receiver.prev.log"), "run before\n");
  ReceiverLauncher launcher(config());
  launcher.start();
  ASSERT_GT(launcher.pid(), 0);
  ASSERT_TRUE(eventually([&] { return log().find("fake receiver stderr") != std::string::npos; }));
  EXPECT_EQ(log().find("last run"), std::string::npos) << "a new, empty log each start";
  EXPECT_EQ(kvtest::read_file(dir_.file("data/receiver.prev.log")), "last run\n");
  int dated = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.file("data"))) {
    const std::string n = e.path().filename().string();
    // The dated name starts with the year, so the prefix "receiver.2" matches it but neither
    // receiver.log nor receiver.prev.log.
    if (n.rfind("receiver.2", 0) == 0) {
      ++dated;
      EXPECT_EQ(kvtest::read_file(e.path().string()), "run before\n");
    }
  }
  EXPECT_EQ(dated, 1);
  launcher.stop();
}

TEST(ReceiverLogRotation, KeepsTheNewestDatedLogsAndLeavesOtherNamesAlone) {
  kvtest::TempDir dir;
  const std::vector<std::string> dated = {"receiver.20250101-000000.log", "receiver.20250102-000000.log",
                                          "receiver.20250103-000000.log", "receiver.20250104-000000.log",
                                          "receiver.20250105-000000.log", "receiver.20250106-000000.log",
                                          "receiver.20250107-000000.log"};
  // Each name misses the dated pattern in one way: no time part, no hyphen, another ending, a
  // letter among the digits, another stem, or seven digits in the time.
  const std::vector<std::string> others = {"receiver.2025.log",           "receiver.20250101000000.log",
                                           "receiver.20250101-000000.txt", "receiver.2025010a-000000.log",
                                           "other.20240101-000000.log",    "receiver.20240101-0000001.log"};
  for (const auto& n : dated) kvtest::write_file(dir.file(n), "x");
  for (const auto& n : others) kvtest::write_file(dir.file(n), "x");
  // Its date is older than those of all the files, so it would be the first to go if folders were
  // counted.
  std::filesystem::create_directories(dir.file("receiver.20200101-000000.log"));  // a folder: not counted
  kvtest::write_file(dir.file("receiver.prev.log"), "");

  kvplugin::rotate_logs(dir.path(), "receiver", 5);
  EXPECT_FALSE(kvtest::exists(dir.file("receiver.prev.log"))) << "an empty previous log is dropped";
  // Seven dated logs with a limit of 5 leave the newest five, so indexes 0 and 1 are gone and 2 to
  // 6 remain.
  for (std::size_t i = 0; i < dated.size(); ++i) EXPECT_EQ(kvtest::exists(dir.file(dated[i])), i >= 2) << dated[i];
  for (const auto& n : others) EXPECT_TRUE(kvtest::exists(dir.file(n))) << n;
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("receiver.20200101-000000.log")));

  // A limit of 0 still keeps the newest log: of the five left, index 6 stays and index 5 goes.
  kvplugin::rotate_logs(dir.path(), "receiver", 0);  // taken as 1
  EXPECT_TRUE(kvtest::exists(dir.file(dated.back())));
  EXPECT_FALSE(kvtest::exists(dir.file(dated[5])));
}

// Five restarts are allowed within the window; the next stop brings the "keeps stopping" message
// and a hold-off. The test drives check() by hand and moves the injected clock two seconds at a
// time.
TEST_F(ReceiverLaunch, ACrashingReceiverIsRestartedFiveTimesAMinute) {
  kvtest::ManualClock clock;
  LaunchConfig c = config({"--crash"});
  c.clock = &clock;
  ReceiverLauncher launcher(c);
  launcher.start();
  ASSERT_TRUE(launcher.supervised());
  const std::uint64_t begin = clock.mono_ns();
  const char kAgain[] = "[korvanel] starting the Korvanel Receiver again";
  const char kKeeps[] = "[korvanel] the Korvanel Receiver keeps stopping; trying again in a minute";
  // At most 25 rounds of 2 s, so 50 s of injected time, which stays inside the minute. The loop
  // ends early once the hold-off message appears.
  for (int i = 0; i < 25 && logs_.count(kKeeps) == 0; ++i) {
    // The stand-in ends at once, its lock with it; a check before it has ended would only spend
    // the minute's injected time.
    ASSERT_TRUE(eventually([&] { return launcher.pid() == 0 || kvtest::process_ended(launcher.pid()); }, 60000));
    clock.advance_ms(2000);
    launcher.check();
  }
  EXPECT_EQ(logs_.count(kAgain), 5);
  EXPECT_EQ(logs_.count(kKeeps), 1);
  EXPECT_GE(logs_.count("[korvanel] the Korvanel Receiver stopped (exit 7)"), 5);
  // Guards the counts above: had the window already run out, five restarts would say nothing about
  // the limit.
  ASSERT_LT(clock.mono_ns() - begin, kvplugin::kRestartWindowNs);
  for (int i = 0; i < 25; ++i) {  // 50 s of the hold-off
    clock.advance_ms(2000);
    launcher.check();
  }
  EXPECT_EQ(logs_.count(kAgain), 5);
  // Up to 20 s more on top of the 50 s, enough to pass the end of the minute wherever in it the
  // hold-off began. It stops at the sixth restart, so a seventh cannot blur the count.
  for (int i = 0; i < 10 && logs_.count(kAgain) == 5; ++i) {
    clock.advance_ms(2000);
    launcher.check();
  }
  EXPECT_EQ(logs_.count(kAgain), 6) << "a new window after the minute";
  EXPECT_EQ(logs_.count(kKeeps), 1);
}

// On Linux a parent-death signal is sent when the thread that created the child ends, not when the
// whole process does. A start from a short-lived thread is therefore a case of its own.
TEST_F(ReceiverLaunch, AReceiverStartedFromAThreadThatEndsKeepsRunning) {
  ReceiverLauncher launcher(config());
  std::thread([&] { launcher.start(); }).join();
  ASSERT_GT(launcher.pid(), 0);
  ASSERT_TRUE(eventually([&] { return launcher.receiver_running(); }));
  // Gives a receiver that was tied to the finished thread time to die before the second look.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(launcher.receiver_running());
  launcher.stop();
}

// Run as a child by the next test: starts a receiver and then waits to be killed.
TEST(ReceiverLaunchHolder, StartAndHold) {
  const char* name = std::getenv("KV_LAUNCH_HOLD_NAME");
  const char* data = std::getenv("KV_LAUNCH_HOLD_DATA");
  // In an ordinary run of all tests the variables are not set. Without this skip the run would
  // hang in the endless loop below.
  if (!name || !data) GTEST_SKIP() << "only as the helper of ReceiverLaunch.NoReceiverOutlivesThePlugin";
  LaunchConfig c;
  c.receiver_path = kvtest::helper_program("kv_fake_receiver");
  c.data_dir = data;
  c.receiver_name = name;
  c.extra_args = {"--name", name};
  static ReceiverLauncher* launcher = new ReceiverLauncher(c);  // never stopped: the process is killed
  launcher->start();
  std::printf("holding %d\n", launcher->pid());
  // Output to a pipe is buffered in full blocks, so without the flush the parent would wait for a
  // line that never arrives.
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST_F(ReceiverLaunch, NoReceiverOutlivesThePlugin) {
  // The test starts its own executable again, filtered to the holder test, so that there is a real
  // process to kill.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  kvtest::Child plugin({self, "--gtest_filter=ReceiverLaunchHolder.StartAndHold"},
                       {"KV_LAUNCH_HOLD_NAME=" + name_, "KV_LAUNCH_HOLD_DATA=" + dir_.file("data")});
  ASSERT_TRUE(plugin.started());
  bool holding = false;
  // The child's GoogleTest output comes first and is skipped. The number follows the 8 characters
  // of "holding ": "holding 4711" gives 4711, while "holding 0" means that no receiver was
  // started. If the child ends early the loop ends with holding still false.
  while (auto line = plugin.read_line()) {
    if (line->rfind("holding ", 0) == 0) {
      holding = std::atoi(line->c_str() + 8) > 0;
      break;
    }
  }
  ASSERT_TRUE(holding);
  // The lock must be seen held before the kill. Otherwise the check that it is free could pass
  // just because the receiver had not taken it yet.
  ASSERT_TRUE(eventually([&] { return kvos::NamedLock::held_elsewhere(running_lock(name_)); }));
  // A kill runs no destructors and no stop(), so the receiver's end has to come from its tie to
  // the process.
  plugin.kill_now();
  EXPECT_TRUE(eventually([&] { return !kvos::NamedLock::held_elsewhere(running_lock(name_)); }, 3000))
      << "the receiver ended with the process that started it";
}

// The real program as the plug-in starts it on this system: no FFmpeg folder beside OBS, so the
// system's libraries; it must get as far as its panel and stay up.
TEST_F(ReceiverLaunch, StartsTheRealReceiverProgram) {
  // Climbs from the helper's folder to the build root: with /b/testing/tools/kv_fake_receiver the
  // program is looked for at /b/receiver/app/Korvanel.
  const std::filesystem::path tools = std::filesystem::path(kvtest::helper_program("kv_fake_receiver")).parent_path();
  const std::string real = (tools.parent_path().parent_path() / "receiver/app/Korvanel").string();
  if (!std::filesystem::exists(real)) GTEST_SKIP() << "no receiver program built at " << real;
  // The started program inherits this variable, so what it stores under the XDG data folder lands
  // in the temporary one instead of the user's. It has to be set before start().
  kvtest::ScopedEnv home("XDG_DATA_HOME", dir_.file("xdg"));
  // Three free ports keep the program from clashing with a receiver or another test that runs on
  // the same machine.
  const std::vector<int> ports = kvtest::free_loopback_ports(3);
  ASSERT_EQ(ports.size(), 3u);
  LaunchConfig c = config({"--port", std::to_string(ports[0]), "--ctl", std::to_string(ports[1]), "--ui-port",
                           std::to_string(ports[2])});
  c.receiver_path = real;
  c.ffmpeg_dir = kvplugin::ffmpeg_dir_beside(dir_.path());  // a folder without FFmpeg: none
  EXPECT_EQ(c.ffmpeg_dir, "");
  std::vector<std::string> failures;
  // The callback refers to failures, so the vector is declared before the launcher and is
  // destroyed after it.
  c.on_failure = [&](const std::string& line) { failures.push_back(line); };
  ReceiverLauncher launcher(c);
  launcher.start();
  ASSERT_GT(launcher.pid(), 0);
  EXPECT_TRUE(eventually([&] { return log().find("panel: http://127.0.0.1:") != std::string::npos; }, 60000))
      << log();
  EXPECT_EQ(log().find("FFmpeg DLLs not found"), std::string::npos) << log();
  // An ended process is noticed in check(), so the pid is asked for after it.
  launcher.check();
  EXPECT_GT(launcher.pid(), 0) << "still running";
  launcher.stop();
  EXPECT_EQ(launcher.pid(), 0);
  // The message is built only when the check fails, so front() is not called on an empty vector.
  EXPECT_TRUE(failures.empty()) << failures.front();
}

TEST(ReceiverLaunchFfmpeg, OnlyAFolderWithFfmpegBesideObsIsHandedOn) {
  struct Case {
    std::vector<std::string> files;
    bool handed_on;
  };
  // The folder counts when it holds a file whose name starts like the avformat library of its
  // platform. Another FFmpeg library alone is not enough, nor is the name found in the middle of a
  // file name.
  const std::vector<Case> cases = {
      {{}, false},
      {{"obs"}, false},                                  // Linux: OBS alone in its program folder
      {{"obs", "libavutil.so.57"}, false},               // not the library the receiver looks at first
      {{"obs", "libavformat.so.59"}, true},              // a bundled build
      {{"obs64.exe", "avformat-61.dll"}, true},          // the Windows layout
      {{"obs", "notlibavformat.so.59"}, false},
  };
  for (const Case& k : cases) {
    kvtest::TempDir dir;
    for (const std::string& f : k.files) kvtest::write_file(dir.file(f), "x");
    EXPECT_EQ(kvplugin::ffmpeg_dir_beside(dir.path()), k.handed_on ? dir.path() : std::string()) << k.files.size();
  }
  // An empty path and a folder that does not exist both give an empty result, not an error.
  EXPECT_EQ(kvplugin::ffmpeg_dir_beside(""), "");
  EXPECT_EQ(kvplugin::ffmpeg_dir_beside("/nonexistent-kv-folder"), "");
}

TEST_F(ReceiverLaunch, WithoutAnFfmpegFolderTheReceiverIsToldNone) {
  LaunchConfig c = config();
  c.ffmpeg_dir.clear();
  ReceiverLauncher launcher(c);
  launcher.start();
  const int pid = launcher.pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(eventually([&] { return log().find("fake receiver stderr") != std::string::npos; })) << log();
  EXPECT_NE(log().find("fake receiver " + std::to_string(pid) + " ffmpeg  from-obs 1\n"), std::string::npos) << log();
  launcher.stop();
}

TEST_F(ReceiverLaunch, AFailingReceiverIsReportedOnceWithItsLastLine) {
  kvtest::ManualClock clock;
  LaunchConfig c = config({"--crash"});
  c.clock = &clock;
  std::vector<std::string> failures;
  c.on_failure = [&](const std::string& line) { failures.push_back(line); };
  ReceiverLauncher launcher(c);
  launcher.start();
  // Four rounds of crash and check give several chances to report. Each round first waits for the
  // process to end, so that check() has an end to find.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(eventually([&] { return launcher.pid() == 0 || kvtest::process_ended(launcher.pid()); }, 60000));
    clock.advance_ms(2000);
    launcher.check();
  }
  ASSERT_EQ(failures.size(), 1u) << "once, not at every restart";
  EXPECT_EQ(failures[0], "fake receiver stderr");

  // Ours stopping while another receiver of the name runs is nothing the user must hear about.
  {
    LaunchConfig quiet = config({"--crash"});
    quiet.clock = &clock;
    std::vector<std::string> quiet_failures;
    quiet.on_failure = [&](const std::string& line) { quiet_failures.push_back(line); };
    ReceiverLauncher ours(quiet);
    ours.start();
    ASSERT_GT(ours.pid(), 0);
    ASSERT_TRUE(eventually([&] { return kvtest::process_ended(ours.pid()); }, 60000));
    // The lock is taken only after our own receiver has ended, because both use the same name.
    // check() then finds its process gone but the name still served: it starts nothing and reports
    // nothing.
    kvtest::Child other({kvtest::helper_program("kv_named_tool"), "hold-lock", running_lock(name_)});
    ASSERT_EQ(other.read_line().value_or(""), "held");
    clock.advance_ms(2000);
    ours.check();
    EXPECT_EQ(ours.pid(), 0);
    EXPECT_TRUE(quiet_failures.empty()) << quiet_failures.front();
  }

  // A receiver that cannot be started at all is reported too, with the reason when it wrote nothing.
  kvtest::TempDir dir;
  const std::string not_a_program = dir.file("kv_receiver");
  kvtest::write_file(not_a_program, "not a program");
  LaunchConfig bad = config();
  bad.receiver_path = not_a_program;
  // Without a data folder there is no log to take a last line from, so the reason for the failed
  // start is reported, and it names the path.
  bad.data_dir.clear();
  std::vector<std::string> bad_failures;
  bad.on_failure = [&](const std::string& line) { bad_failures.push_back(line); };
  ReceiverLauncher bad_launcher(bad);
  bad_launcher.start();
  // A check after the failed start must not add a second report.
  bad_launcher.check();
  ASSERT_EQ(bad_failures.size(), 1u) << "a file that is no program is not started";
  EXPECT_NE(bad_failures[0].find(not_a_program), std::string::npos) << bad_failures[0];
}

// Tools > Pair asks the running receiver for its window through its Show event; the receiver opens
// it with its own keyed launcher page, so no key is handed over here.
TEST(ReceiverPanelWindow, TheRunningReceiverIsAskedThroughItsShowEvent) {
  const std::string name = unique_name("show");
  EXPECT_FALSE(kvplugin::show_receiver_panel(name)) << "no receiver of that name runs";
  // The test makes the event that a running receiver would own. From here on the same call finds
  // something to signal and returns true.
  kvos::NamedEvent show = kvos::NamedEvent::create(std::string(kvplugin::kReceiverShowPrefix) + name, false);
  ASSERT_TRUE(show.valid());
  // Shows that the event starts unset, so the successful wait below can only come from
  // show_receiver_panel.
  EXPECT_FALSE(show.wait(0));
  EXPECT_TRUE(kvplugin::show_receiver_panel(name));
  EXPECT_TRUE(show.wait(30000));
}

TEST(ReceiverLaunchLog, LastLineIsTheLastOneWithText) {
  struct Case {
    std::string text;
    std::string last;
  };
  // Carriage returns are stripped and lines of blanks or tabs are passed over. The last case puts
  // the wanted line behind 40000 characters, so reading just the start of the file would miss it.
  const std::vector<Case> cases = {
      {"", ""},
      {"\n\n", ""},
      {"one", "one"},
      {"one\ntwo\n", "two"},
      {"one\r\ntwo\r\n\r\n", "two"},
      {"one\nFFmpeg DLLs not found in /usr/bin\n  \n\t\n", "FFmpeg DLLs not found in /usr/bin"},
      {std::string(40000, 'x') + "\nend of a long log\n", "end of a long log"},
  };
  for (const Case& k : cases) {
    kvtest::TempDir dir;
    kvtest::write_file(dir.file("receiver.log"), k.text);
    // The failure message shows at most 40 characters, which matters for the long case.
    EXPECT_EQ(kvplugin::last_log_line(dir.file("receiver.log")), k.last) << k.text.substr(0, 40);
  }
  EXPECT_EQ(kvplugin::last_log_line("/nonexistent-kv-folder/receiver.log"), "");
}

// The module's side: start at the end of OBS's loading, the supervisor's restart, the stop at exit.
class ModuleReceiver : public kvtest::ObsHostTest {
 protected:
  // The tests unload the module themselves; this covers one that an assertion ended early. It runs
  // before the members are destroyed, so the module is unloaded while frontend_ and the folder
  // still exist.
  void TearDown() override {
    if (host_ && kvplugin::module().frontend) kvplugin::module_unload();
  }
  kvtest::TempDir dir_;
  kvtest::FakeFrontend frontend_;
};

TEST_F(ModuleReceiver, StartsAtFinishedLoadingRestartsAndStopsAtExit) {
  const std::string name = unique_name("module");
  kvplugin::ModuleOptions options;
  // Names of its own keep the module off the shared blocks of an OBS or a receiver that is running
  // on the machine.
  options.obs_block_name = kvtest::unique_object_name("Obs");
  options.rx_block_name = kvtest::unique_object_name("Rx");
  options.receiver_path = kvtest::helper_program("kv_fake_receiver");
  options.receiver_name = name;
  options.receiver_args = {"--name", name};
  options.data_dir = dir_.file("data");
  ASSERT_TRUE(kvplugin::module_load(frontend_, options));
  EXPECT_FALSE(kvos::NamedLock::held_elsewhere(running_lock(name))) << "nothing starts before loading ends";

  frontend_.fire(OBS_FRONTEND_EVENT_FINISHED_LOADING);
  ASSERT_GE(host_->find_log("[korvanel] started the Korvanel Receiver (pid "), 0);
  ASSERT_TRUE(eventually([&] { return kvos::NamedLock::held_elsewhere(running_lock(name)); }));
  // The stop event's name contains the pid, so the first receiver's is kept to address that very
  // process.
  const int first = kvplugin::module().launcher->pid();

  // The receiver ends on its own: the supervisor starts it again.
  // The receiver takes its running lock before it makes its stop event: wait for the event itself.
  kvos::NamedEvent stop;
  ASSERT_TRUE(eventually([&] {
    stop = kvos::NamedEvent::open(std::string(kvplugin::kReceiverStopPrefix) + std::to_string(first));
    return static_cast<bool>(stop);
  }));
  // Setting the event directly goes around the launcher, so the supervisor sees an end it did not
  // ask for. Even a clean exit with code 0 then leads to a restart.
  ASSERT_TRUE(stop.set());
  ASSERT_TRUE(host_->pump_until_log("[korvanel] starting the Korvanel Receiver again", 5000));
  EXPECT_GE(host_->find_log("[korvanel] the Korvanel Receiver stopped (exit 0)"), 0);
  ASSERT_TRUE(eventually([&] { return kvos::NamedLock::held_elsewhere(running_lock(name)); }));

  frontend_.fire(OBS_FRONTEND_EVENT_EXIT);
  // Nothing is waited for here: by the time the exit event returns, the receiver must be stopped
  // and its lock free.
  EXPECT_GE(host_->find_log("[korvanel] stopped the Korvanel Receiver"), 0);
  EXPECT_FALSE(kvos::NamedLock::held_elsewhere(running_lock(name)));
  kvplugin::module_unload();
}

// A receiver that keeps failing is shown to the user once, with its last line, through the
// module's windows; OBS goes on restarting it within the limits.
std::mutex g_failures_lock;
// The recording hook captures nothing, so its list lives outside the test. The lock is there
// because the hook may run on another thread than the one that reads.
std::vector<std::string> g_failures;

TEST_F(ModuleReceiver, AFailingReceiverIsShownOnceInOBS) {
  // Static because the module keeps a pointer to the hooks. It is stored before module_load, so
  // that even the first failure is recorded.
  static const kvplugin::UiHooks recording_ui{
      [](kvplugin::Module&) {}, [](kvplugin::Module&) {}, [](kvplugin::Module&) {}, nullptr, nullptr,
      [](const std::string& line) {
        std::lock_guard<std::mutex> hold(g_failures_lock);
        g_failures.push_back(line);
      }};
  kvplugin::module().ui.store(&recording_ui);
  struct UiBack {
    ~UiBack() { kvplugin::module().ui.store(nullptr); }  // also when an assertion ends the test early
  } ui_back;
  const std::string name = unique_name("failing");
  kvplugin::ModuleOptions options;
  options.obs_block_name = kvtest::unique_object_name("Obs");
  options.rx_block_name = kvtest::unique_object_name("Rx");
  options.receiver_path = kvtest::helper_program("kv_fake_receiver");
  options.receiver_name = name;
  options.receiver_args = {"--name", name, "--crash"};
  options.data_dir = dir_.file("data");
  ASSERT_TRUE(kvplugin::module_load(frontend_, options));
  frontend_.fire(OBS_FRONTEND_EVENT_FINISHED_LOADING);
  // Returns a copy made under the lock, so the caller can compare it without holding the lock.
  auto failures = [] {
    std::lock_guard<std::mutex> hold(g_failures_lock);
    return g_failures;
  };
  ASSERT_TRUE(eventually([&] { return !failures().empty(); }));
  ASSERT_TRUE(host_->pump_until_log("[korvanel] starting the Korvanel Receiver again", 30000));
  // Searching from the line after the restart message finds the second crash and not the first.
  // The list is then compared when a repeated report would have had its cause.
  const int again = host_->find_log("[korvanel] starting the Korvanel Receiver again");
  ASSERT_TRUE(eventually([&] { return host_->find_log("[korvanel] the Korvanel Receiver stopped (exit 7)", again + 1) >= 0; }));
  EXPECT_EQ(failures(), std::vector<std::string>{"fake receiver stderr"}) << "once, with its last line";
  frontend_.fire(OBS_FRONTEND_EVENT_EXIT);
  kvplugin::module_unload();
}

// The status dialog's texts come from the receiver's own feed block, which the supervisor watches:
// a paired gaming PC that sends shows as connected, though the plug-in's older SRT path knows
// nothing of it.
TEST_F(ModuleReceiver, TheStatusReadsTheReceiversFeedBlock) {
  const std::string name = unique_name("status");
  kvbridge::RxMapping block;
  // The test plays the receiver: it creates the block and writes to it. The receiver path below
  // names no file, so no real process writes there too.
  ASSERT_TRUE(kvbridge::open_rx_mapping(block, name, true, false));
  kvplugin::ModuleOptions options;
  options.obs_block_name = kvtest::unique_object_name("Obs");
  options.rx_block_name = kvbridge::rx_block_name(name, false);
  options.receiver_path = dir_.file("no-receiver-here");
  options.receiver_name = name;
  options.data_dir = dir_.file("data");
  ASSERT_TRUE(kvplugin::module_load(frontend_, options));
  frontend_.fire(OBS_FRONTEND_EVENT_FINISHED_LOADING);

  struct Step {
    std::uint32_t feed;
    std::string peer;
    std::string title;
  };
  // The same feed value reads differently with and without a peer: 0 is "not paired" when the name
  // is empty and "waiting" when it is set. 1 is connected and 2 is a lost feed.
  const std::vector<Step> steps = {
      {0, "", "Not paired with a gaming PC yet"},
      {0, "Rig", "Waiting for Rig"},
      {1, "Rig", "Connected to Rig"},
      {2, "Rig", "Lost the feed from Rig"},
  };
  for (const Step& step : steps) {
    std::string title, detail;
    // The status is written again with the current time at each try, since the supervisor drops a
    // block whose heartbeat gets old. The title follows only after the supervisor's next pass,
    // hence the polling.
    EXPECT_TRUE(eventually([&] {
      kvbridge::rx_write_status(block.header, nullptr, static_cast<std::int64_t>(kvos::system_clock().mono_ns()),
                                step.feed, "", "", step.peer);
      kvui::status_texts(title, detail);
      return title == step.title;
    })) << title;
    EXPECT_EQ(detail.find("Dock"), std::string::npos) << detail;
  }
  frontend_.fire(OBS_FRONTEND_EVENT_EXIT);
  kvplugin::module_unload();
}

}  // namespace
