// The service seam: a program started from a console is told at once that no service manager
// started it, and (where the system has a service manager that tests may use) a program started
// by it reports its states and gets the manager's stop request as its stop signal.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/service.h"
#include "testing/self_child.h"
#include "testing/temp_dir.h"

namespace {

// In a child of its own, since taking the service's signals holds them back for the whole process.
int console_child(const std::vector<std::string>&) {
  int wrong = 0;
  auto check = [&](bool ok, const char* what) {
    if (!ok) {
      kvtest::self_child_say(std::string("wrong: ") + what);
      ++wrong;
    }
  };
  const auto start = std::chrono::steady_clock::now();
  check(!kvos::started_by_service_manager(), "started by a service manager");
  check(std::chrono::steady_clock::now() - start < std::chrono::seconds(20), "the answer took 20 s or more");
  check(!kvos::notify_service_manager("READY=1\nSTATUS=RUNNING"), "a status went to a manager");
  kvos::ServiceSignals signals;
  check(signals.valid(), "no signals taken");
  check(signals.wait(0) == 0, "a signal came unasked");
  check(kvos::ServiceSignals::name(15) == "SIGTERM", "SIGTERM's name");
  check(kvos::ServiceSignals::is_stop(15), "SIGTERM is no stop");
  check(!kvos::ServiceSignals::is_stop(2), "SIGINT is a stop");
  return wrong;
}
const bool g_child = kvtest::run_self_child_role("console", console_child);

TEST(ServiceOnEveryHost, ProgramFromAConsoleIsNoService) {
  // What a service manager would have handed over is not there.
  kvtest::ScopedEnv notify("NOTIFY_SOCKET", "");
  kvtest::SelfChild child("console", {});
  EXPECT_EQ(child.wait(), 0) << child.output();
}

#ifdef _WIN32

// The service's side, run by the service manager as this test program with a filter that picks
// this test and "--kv-out=FILE": it says what it went through in FILE.
std::string out_argument() {
  for (const std::string& a : ::testing::internal::GetArgvs())
    if (a.rfind("--kv-out=", 0) == 0) return a.substr(9);
  return {};
}

void note(const std::string& file, const std::string& line) {
  std::ofstream(file, std::ios::app) << line << "\n";
}

TEST(DISABLED_ServiceRole, RunsUnderTheManager) {
  const std::string out = out_argument();
  ASSERT_FALSE(out.empty());
  if (!kvos::started_by_service_manager()) {
    note(out, "failed: not started by the manager");
    return;
  }
  kvos::ServiceSignals signals;
  kvos::notify_service_manager("STATUS=START_PENDING");
  kvos::notify_service_manager("READY=1\nSTATUS=RUNNING");
  note(out, "running");
  for (int i = 0; i < 600; ++i) {
    const int s = signals.wait(100);
    if (s != 0 && kvos::ServiceSignals::is_stop(s)) {
      note(out, "stop requested");
      kvos::notify_service_manager("STOPPING=1\nSTATUS=STOP_PENDING");
      break;
    }
  }
  kvos::notify_service_manager("STATUS=STOPPED 0");
}

// The system's service tool: what it printed, and whether it ended with success.
std::string sc(const std::vector<std::string>& args, bool* ok = nullptr) {
  const std::string program = "C:\\windows\\system32\\sc.exe";
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  const kvos::CapturedRun run = kvos::run_capture_output(program, all, 60000, 1 << 20);
  if (ok) *ok = run.finished && run.exit_code == 0;
  return run.output;
}

bool eventually(const std::function<bool()>& done) {
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20)))
    if (done()) return true;
  return false;
}

TEST(ServiceOnWindows, RunsReportsAndStopsUnderTheServiceManager) {
  kvtest::TempDir dir;
  const std::string out = dir.file("service.txt");
  const std::string name = "kvtest-service-" + std::to_string(std::random_device{}());
  const std::string bin = "\"" + kvtest::self_program() +
                          "\" --gtest_filter=DISABLED_ServiceRole.RunsUnderTheManager --gtest_also_run_disabled_tests "
                          "\"--kv-out=" + out + "\"";
  bool made = false;
  const std::string created = sc({"create", name, "binPath=", bin, "type=", "own", "start=", "demand"}, &made);
  // Creating a service takes an administrator; a test run without one says so.
  if (!made) GTEST_SKIP() << "the service manager refuses new services to this account (" << created << ")";
  struct Remove {
    std::string name;
    ~Remove() { sc({"delete", name}); }
  } remove {name};
  sc({"start", name});
  ASSERT_TRUE(eventually([&] { return kvtest::read_file(out).find("running") != std::string::npos; }))
      << kvtest::read_file(out);
  EXPECT_TRUE(eventually([&] { return sc({"query", name}).find("4  RUNNING") != std::string::npos; }))
      << sc({"query", name});
  sc({"stop", name});
  EXPECT_TRUE(eventually([&] { return kvtest::read_file(out).find("stop requested") != std::string::npos; }))
      << kvtest::read_file(out);
  EXPECT_TRUE(eventually([&] { return sc({"query", name}).find("1  STOPPED") != std::string::npos; }))
      << sc({"query", name});
}

#endif

}  // namespace
