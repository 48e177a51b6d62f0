// Restart supervision: the grant, the history and hold files, who starts the new receiver, and a
// real restart whose new process keeps writing the same log file.
#include "receiver/app/restart_supervision.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/named_objects.h"
#include "receiver/app/obs_state_readers.h"
#include "receiver/app/request_channel.h"
#include "receiver/core/log.h"
#include "receiver/link/rx_process.h"
#include "testing/manual_clock.h"
#include "testing/std_redirect.h"
#include "testing/temp_dir.h"

namespace kvrx {
namespace {

constexpr std::int64_t k1601 = 11'644'473'600'000ll;

// Puts the supervisor on a temporary folder, a manual clock and recording callbacks, with a
// restart already granted, OBS alive and the plug-in supervising. A test then changes the parts it
// is about.
class Restart : public ::testing::Test {
 protected:
  void SetUp() override {
    restart_requested = true;
    stop_requested = false;
    kvlog::set_sink([this](bool, std::string_view text) {
      std::lock_guard<std::mutex> lock(log_mutex);
      log += text;
    });
    s.program_path = "/opt/korvanel/kv_receiver";
    s.restart_args = {"/opt/korvanel/kv_receiver", "--ui"};
    s.plugin_supervised = true;
    s.clock = &clock;
    s.data_dir = dir.path();
    s.obs_alive = [this] { return obs; };
    s.spawn = [this](const std::string& path, const std::vector<std::string>& args, kvos::ErrorCode*) {
      spawned_path = path;
      spawned = args;
      return spawn_ok;
    };
    s.close_instance_lock = [this] { lock_closed = true; };
  }
  void TearDown() override {
    // The sink captures this fixture, so it has to be gone before the fixture is.
    kvlog::set_sink(nullptr);
    restart_requested = false;
    stop_requested = false;
  }
  // The supervisor stores times counted from 1601, so the expected entries need the same shift.
  std::int64_t now() const { return clock.unix_ms() + k1601; }
  std::string history() { return kvtest::exists(dir.file("restarts.txt")) ? kvtest::read_file(dir.file("restarts.txt")) : "<none>"; }

  kvtest::TempDir dir;
  kvtest::ManualClock clock;
  RestartSupervision s;
  bool obs = true, spawn_ok = true, lock_closed = false;
  std::string spawned_path;
  std::vector<std::string> spawned;
  std::mutex log_mutex;
  std::string log;
};

TEST_F(Restart, NothingWithoutAGrantedRestart) {
  restart_requested = false;
  restart_supervisor(s);
  EXPECT_EQ(log, "");
  EXPECT_EQ(history(), "<none>");
}

// The restart is counted in the history although this process starts nothing, and the instance
// lock callback stays unused on this path.
TEST_F(Restart, WithOBSAliveThePluginStartsItsReceiver) {
  restart_supervisor(s);
  EXPECT_EQ(log, "Restart: OBS starts the Receiver again\n");
  EXPECT_EQ(history(), std::to_string(now()) + "\n");
  EXPECT_TRUE(spawned.empty());
  EXPECT_FALSE(lock_closed);
  EXPECT_FALSE(kvtest::exists(dir.file("restart-hold.txt")));
}

// With t as the current time, the entries at t - 1000 and t - 2000 survive, so this restart is the
// third and is appended after them. One second later the three entries are 2000, 3000 and 1000 ms
// old, and the next restart finds the limit reached.
TEST_F(Restart, ThirdRestartStartsNormallyTheFourthHolds) {
  const std::int64_t t = now();
  // Old, future, zero and garbage entries are dropped; two recent ones are kept.
  kvtest::write_file(dir.file("restarts.txt"), std::to_string(t - 400'000) + "\n" + std::to_string(t + 5) + "\n0\nxyz\n" +
                                                   std::to_string(t - 1000) + "\n" + std::to_string(t - 2000) + "\n");
  obs = false;
  restart_supervisor(s);
  EXPECT_EQ(spawned, (std::vector<std::string>{"/opt/korvanel/kv_receiver", "--ui"}));
  EXPECT_EQ(history(), std::to_string(t - 1000) + "\n" + std::to_string(t - 2000) + "\n" + std::to_string(t) + "\n");
  EXPECT_TRUE(lock_closed);
  EXPECT_EQ(log, "Restart: OBS is closed, so the Receiver starts itself again\n");

  // The fourth within five minutes: the history is full and is not rewritten.
  log.clear();
  clock.advance_ms(1000);
  // OBS is alive for the held restart, so the hold must also show up in restart-hold.txt, stamped
  // with the advanced clock.
  obs = true;
  s.restart_args = {"/opt/korvanel/kv_receiver", "--ui"};
  const std::string before = history();
  restart_supervisor(s);
  EXPECT_EQ(history(), before);
  EXPECT_EQ(log, "Restart: 3 restarts within five minutes; the new Receiver stays on this PC only\n"
                 "Restart: OBS starts the Receiver again\n");
  EXPECT_EQ(kvtest::read_file(dir.file("restart-hold.txt")), std::to_string(now()));
}

TEST_F(Restart, HistoryOverLimitIsUnavailableAndKept) {
  // 512 digits fill the read buffer, one byte over the limit, so the content isn't parsed at all.
  // The file must stay as it was, because a history that can't be read isn't rewritten.
  const std::string big(512, '1');
  kvtest::write_file(dir.file("restarts.txt"), big);
  obs = false;
  restart_supervisor(s);
  EXPECT_EQ(history(), big);
  EXPECT_EQ(spawned, (std::vector<std::string>{"/opt/korvanel/kv_receiver", "--ui", "--hold-this-pc"}));
  EXPECT_EQ(log, "Restart: restart history unavailable; the new Receiver stays on this PC only\n"
                 "Restart: OBS is closed, so the Receiver starts itself again\n");
  // 511 bytes are still read.
  log.clear();
  // Removes the --hold-this-pc that the first run appended to restart_args.
  s.restart_args.pop_back();
  // 511 empty lines are readable and hold no entry, so the file is replaced by this restart alone.
  kvtest::write_file(dir.file("restarts.txt"), std::string(510, '\n') + "\n");
  restart_supervisor(s);
  EXPECT_EQ(history(), std::to_string(now()) + "\n");
}

TEST_F(Restart, HistoryThatCannotBeWrittenHolds) {
  // The folder doesn't exist, so the history can't be created there, and the restart is held even
  // though no earlier one is on record.
  s.data_dir = dir.file("missing-folder");
  restart_supervisor(s);
  EXPECT_EQ(log, "Restart: restart history unavailable; the new Receiver stays on this PC only\n"
                 "Restart: OBS starts the Receiver again\n");
}

// A receiver the plug-in does not supervise (another name or options) is never restarted by the
// plug-in, so it restarts itself even with OBS running.
TEST_F(Restart, AHandStartedReceiverRestartsItselfBesideOBS) {
  s.plugin_supervised = false;
  restart_supervisor(s);
  EXPECT_EQ(spawned, (std::vector<std::string>{"/opt/korvanel/kv_receiver", "--ui"}));
  EXPECT_EQ(log, "Restart: OBS doesn't start this Receiver, so it starts itself again\n");
}

TEST_F(Restart, CannotStartWithoutProgramOrCommandLine) {
  obs = false;
  for (int i = 0; i < 3; ++i) {
    log.clear();
    // A copy per pass keeps one cleared field from leaking into the next; its callbacks still
    // point at the fixture.
    RestartSupervision t = s;
    if (i == 0) t.program_path.clear();
    if (i == 1) t.program_path = std::string(260, 'p');
    if (i == 2) t.restart_args.clear();
    restart_supervisor(t);
    EXPECT_EQ(log, "Restart: OBS is closed and the Receiver could not start itself again\n") << i;
  }
  // The refusal comes before the history is written, so these attempts don't use up the limit.
  EXPECT_EQ(history(), "<none>");
  // Now the command line is complete and the spawn itself fails. The check stops at the bracket
  // because the error code follows.
  spawn_ok = false;
  log.clear();
  restart_supervisor(s);
  EXPECT_NE(log.find("Restart: could not start the Receiver again ("), std::string::npos) << log;
}

TEST(RestartCommandLine, Split) {
  // Covers single backslashes that aren't before a quote and stay as they are, a doubled one
  // before a closing quote that becomes one, and an escaped quote inside an argument.
  EXPECT_EQ(split_command_line(u"\"C:\\Program Files\\kv.exe\" --ui --ffmpeg-dir \"a b\\\\\" --name \"x\\\"y\""),
            (std::vector<std::string>{"C:\\Program Files\\kv.exe", "--ui", "--ffmpeg-dir", "a b\\", "--name", "x\"y"}));
}

TEST_F(Restart, GrantWaitsForAnIdleOBS) {
  // A name with this process's id keeps the live state of a running OBS out of the test.
  block_names().obs = "Local\\kvtest-restart-" + std::to_string(kvos::current_process_id());
  restart_requested = false;
  // The test holds the request gate itself, so both tries are refused; the log has one line
  // because the reason didn't change.
  ASSERT_TRUE(obs_request_try_begin());
  EXPECT_FALSE(restart_receiver("role"));
  EXPECT_FALSE(restart_receiver("role"));
  request_gate().release();
  EXPECT_EQ(log, "role: restart deferred (an OBS request is in flight)\n");

  log.clear();
  last_golive_tick_ms = kvos::system_clock().tick_ms();
  EXPECT_FALSE(restart_receiver("network"));
  EXPECT_EQ(log, "network: restart deferred (OBS is starting the stream)\n");
  EXPECT_FALSE(restart_pending.load());
  EXPECT_FALSE(stop_requested.load());

  log.clear();
  last_golive_tick_ms = 0;
  EXPECT_TRUE(restart_receiver("network"));
  EXPECT_EQ(log, "network: restarting the Receiver\n");
  EXPECT_TRUE(restart_requested.load());
  EXPECT_TRUE(stop_requested.load());
  EXPECT_TRUE(restart_pending.load());  // no new request from here on
  EXPECT_TRUE(obs_request_try_begin());  // the gate was released
  request_gate().release();
  // TearDown doesn't reset this flag or the block names, so they are restored here.
  restart_pending = false;
  block_names() = BlockNames{};
}

// The real seam: the new process inherits the log file as its standard output and error.
TEST(RestartProcess, NewReceiverKeepsWritingTheSameLogFile) {
  kvtest::TempDir dir;
  const std::string log_file = dir.file("receiver.log");
  // The clock and the spawn keep their defaults, so a real process is started.
  RestartSupervision s;
#ifdef _WIN32
  // The system's own shell, as a program that writes to both streams.
  s.program_path = "C:\\windows\\system32\\cmd.exe";
  s.restart_args = {s.program_path, "/c", "(echo child-out)& (echo child-err)1>&2"};
  const std::string eol = "\r\n";
#else
  s.program_path = "/bin/sh";
  s.restart_args = {"/bin/sh", "-c", "echo child-out; echo child-err >&2"};
  const std::string eol = "\n";
#endif
  s.data_dir = dir.path();
  s.obs_alive = [] { return false; };
  restart_requested = true;
  {
    // spawn_receiver passes standard output and error on only when they are files, which this
    // redirect makes true. The child goes on writing through what it inherited after the scope
    // ends.
    kvtest::StdStreamsToFile redirect(log_file);
    restart_supervisor(s);
  }
  // This test has no fixture to clear the flag.
  restart_requested = false;
  std::string text;
  // The started shell writes in its own time; a busy machine may take seconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    text = kvtest::read_file(log_file);
    if (text.find("child-err") != std::string::npos && text.find("child-out") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Position 0 shows that the parent's line was flushed before the child could write.
  EXPECT_EQ(text.rfind("Restart: OBS is closed, so the Receiver starts itself again\n", 0), 0u) << text;
  EXPECT_NE(text.find("child-out" + eol), std::string::npos) << text;
  EXPECT_NE(text.find("child-err" + eol), std::string::npos) << text;
}

}  // namespace
}  // namespace kvrx
