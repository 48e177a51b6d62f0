// The request queue and mailbox with a scripted session layer: numbering, refusals, coalescing,
// stale starts, the close-down, the results ring and the status text built from it.
#include "projector/core/requests.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kvproj {
namespace {

// Records the calls it gets as text, so tests can compare their order. Starting and stopping take
// the state lock themselves, so the core must call them with it released.
class FakeSessions final : public SessionHost {
 public:
  ProjectorCore* core = nullptr;
  std::vector<std::string> calls;
  std::string fail_with;  // a start fails with this text when set
  bool wake_works = true;
  int wakes = 0;
  std::string stored_placement = "auto";

  bool session_start(const char* target, const char* placement, const char*, std::string* error) override {
    // Logged before the failure check, so a failed start leaves a start entry with no save entry
    // after it.
    calls.push_back(std::string("start ") + target + " " + placement);
    if (!fail_with.empty()) {
      *error = fail_with;
      return false;
    }
    std::lock_guard<std::mutex> lock(core->state_lock());
    ModuleState& st = core->state();
    // Only a successful start uses up a session number; the first one is session 1.
    st.current = ++st.session_counter;
    projector_target_parse(target, &st.target);
    st.active = true;
    return true;
  }
  void session_stop() override {
    std::lock_guard<std::mutex> lock(core->state_lock());
    ModuleState& st = core->state();
    // A stop without a session leaves no entry, so each "stop N" in the log is a session that
    // really ended.
    if (st.current == 0) return;
    calls.push_back("stop " + std::to_string(st.current));
    st.current = 0;
    st.active = false;
  }
  void source_check(std::uint64_t n) override { calls.push_back("check " + std::to_string(n)); }
  void reap_threads(int ms) override { calls.push_back("reap " + std::to_string(ms)); }
  void settings_save(const char* target, const char* placement) override {
    calls.push_back(std::string("save ") + target + " " + placement);
  }
  std::string settings_placement() override { return stored_placement; }
  bool post_wake() override {
    ++wakes;
    return wake_works;
  }
  void log_warning(const std::string& line) override { calls.push_back("warn " + line); }
};

// One thread plays both the caller and the mailbox: queued requests wait until a test calls
// on_wake or on_sweep. That is also why tests may read the state without its lock once nothing
// else is running.
class ProjectorRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    host.core = &core;
    std::lock_guard<std::mutex> lock(core.state_lock());
    // Without the mailbox flag every request would be refused as not ready.
    core.state().mailbox = true;
  }
  std::uint64_t start(const char* target, std::string* error = nullptr) {
    std::string e;
    return core.request_new(kStart, target, "", "", error ? error : &e);
  }
  std::uint64_t stop() {
    std::string e;
    return core.request_new(kStop, nullptr, nullptr, nullptr, &e);
  }
  std::string status() { return status_json(core.snapshot("0123456789abcdef")); }

  // Declared before core, which keeps a reference to it, so the host is built first and destroyed
  // last.
  FakeSessions host;
  ProjectorCore core{host};
};

TEST_F(ProjectorRequests, StartAndStopRunInOrderAndReportTheirResults) {
  EXPECT_EQ(status(),
            "{\"session\":\"0123456789abcdef\",\"request\":0,\"request_done\":0,\"request_ok\":false,"
            "\"request_error\":\"\",\"results\":[],\"active\":false,\"target\":\"\",\"placement\":\"\","
            "\"width\":0,\"height\":0,\"exact\":false,\"suspended\":false,\"color_space\":\"\",\"coll_gen\":0,"
            "\"switching\":false,\"window_title\":\"Korvanel for LIVE Studio\"}");
  EXPECT_EQ(start("program"), 1u);
  EXPECT_EQ(stop(), 2u);
  EXPECT_EQ(host.wakes, 1);  // one wake for both
  // Both numbers are handed out at queueing, while nothing has finished yet.
  EXPECT_NE(status().find("\"request\":2,\"request_done\":0,\"request_ok\":false"), std::string::npos);
  core.on_wake();
  // The entries end in a space because the fixture passes an empty placement. The stop request
  // saves no settings.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"start program ", "save program ", "stop 1"}));
  EXPECT_NE(status().find("\"request\":2,\"request_done\":2,\"request_ok\":true,\"request_error\":\"\","
                          "\"results\":[{\"request\":1,\"ok\":true,\"error\":\"\"},{\"request\":2,\"ok\":true,"
                          "\"error\":\"\"}]"),
            std::string::npos);
}

TEST_F(ProjectorRequests, AFailedStartAfterOneThatRunsKeepsTheWindow) {
  start("program");
  core.on_wake();
  host.fail_with = "no scene named 'x\"\n'";
  start("scene:x\"\n");
  core.on_wake();
  const std::string s = status();
  EXPECT_NE(s.find("\"request_done\":2,\"request_ok\":false,\"request_error\":\"no scene named 'x\\\"\\u000a'\""),
            std::string::npos)
      << s;
  // The failed start is request 2, yet session 1 is still the active one and its target is still
  // reported.
  EXPECT_NE(s.find("\"active\":true,\"target\":\"program\""), std::string::npos) << s;
  // A third queued but not run: the last result does not count as the outcome.
  host.fail_with.clear();
  stop();
  EXPECT_NE(status().find("\"request\":3,\"request_done\":2,\"request_ok\":false,\"request_error\":\"\""),
            std::string::npos);
}

TEST_F(ProjectorRequests, RefusalsAtQueueing) {
  std::string error;
  EXPECT_EQ(core.request_new(kStart, std::string(288, 't').c_str(), "", "", &error), 0u);
  EXPECT_EQ(error, "target or placement too long");
  // The longest texts that fit, 287 and 63 characters. The result is 1 because the refusal before
  // it used up no number, and this request stays queued as the first of 64.
  EXPECT_EQ(core.request_new(kStart, std::string(287, 't').c_str(), std::string(63, 'p').c_str(), "", &error), 1u);
  EXPECT_EQ(core.request_new(kStart, "program", "", std::string(64, 'u').c_str(), &error), 0u);
  EXPECT_EQ(error, "target or placement too long");
  EXPECT_EQ(core.request_new(kStart, "program", std::string(64, 'p').c_str(), "", &error), 0u);
  // 63 more fill the queue; the 65th is busy.
  for (int i = 0; i < 63; ++i) ASSERT_GT(start("program"), 0u);
  EXPECT_EQ(start("program", &error), 0u);
  EXPECT_EQ(error, "busy; try again");
  // A window close at that moment is kept and stops the session once the queue has drained.
  EXPECT_TRUE(core.queue_simple(kStopSession, 64));
  EXPECT_EQ(core.state().pending_stop, 64u);
  core.on_sweep();
  EXPECT_EQ(host.calls.back(), "stop 64");
  EXPECT_EQ(core.state().count, 0);

  {
    std::lock_guard<std::mutex> lock(core.state_lock());
    core.state().switching = true;
  }
  EXPECT_EQ(start("scene:A", &error), 0u);
  EXPECT_EQ(error, "OBS is switching scene collections. Pick again.");
  EXPECT_GT(start("  program "), 0u);  // the program is no name to go stale
  {
    std::lock_guard<std::mutex> lock(core.state_lock());
    core.state().mailbox = false;
  }
  EXPECT_EQ(start("program", &error), 0u);
  EXPECT_EQ(error, "Send to LIVE Studio is not ready in OBS");
  // A session stop is coalesced only when the queue is full; without a mailbox it is refused like
  // the rest.
  EXPECT_FALSE(core.queue_simple(kStopSession, 3));
  {
    std::lock_guard<std::mutex> lock(core.state_lock());
    core.state().closing = true;
  }
  // The mailbox flag is still off here, so this also checks that closing is reported ahead of not
  // ready.
  EXPECT_EQ(start("program", &error), 0u);
  EXPECT_EQ(error, "OBS is closing");
}

// Both starts are queued in generation 0, and the change moves it to 1. Switching is over again
// before the drain, so only the generation can give the scene start away.
TEST_F(ProjectorRequests, AStartQueuedBeforeACollectionChangeGoesStale) {
  const std::uint64_t scene = start("scene:Main");
  const std::uint64_t program = start("program");
  core.collection_changing();
  core.collection_settled();
  core.on_wake();
  const std::string s = status();
  EXPECT_NE(s.find("{\"request\":" + std::to_string(scene) +
                   ",\"ok\":false,\"error\":\"OBS switched scene collections. Pick again.\"}"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("{\"request\":" + std::to_string(program) + ",\"ok\":true,\"error\":\"\"}"), std::string::npos);
  EXPECT_NE(s.find("\"coll_gen\":1,\"switching\":false"), std::string::npos);
  // A collection change stops a non-program session, never the program.
  core.collection_changing();
  // The stale scene start never reached the host, so the program start became session 1.
  EXPECT_EQ(core.state().current, 1u);
  core.collection_settled();
  // Queued after the second change settled, so it carries the current generation and runs as
  // session 2, which the third change then stops.
  start("scene:Main");
  core.on_wake();
  core.collection_changing();
  EXPECT_EQ(core.state().current, 0u);
}

TEST_F(ProjectorRequests, TheCloseDownDropsQueuedRequestsAsClosing) {
  start("program");
  core.on_wake();
  // These get numbers 2, 3 and 4, after the start that already runs as session 1. The dropped stop
  // is reported as failed too, although close_down ends the session itself.
  const std::uint64_t a = start("program"), b = stop(), c = start("scene:S");
  core.close_down();
  const std::string s = status();
  EXPECT_NE(s.find("\"request\":4,\"request_done\":4,\"request_ok\":false,\"request_error\":\"OBS is closing\""),
            std::string::npos)
      << s;
  for (std::uint64_t n : {a, b, c})
    EXPECT_NE(s.find("{\"request\":" + std::to_string(n) + ",\"ok\":false,\"error\":\"OBS is closing\"}"),
              std::string::npos);
  EXPECT_EQ(host.calls.back(), "reap 5000");
  // The session must be stopped before its threads are reaped.
  EXPECT_EQ(host.calls[host.calls.size() - 2], "stop 1");
  std::string error;
  EXPECT_EQ(start("program", &error), 0u);
  EXPECT_EQ(error, "OBS is closing");
}

TEST_F(ProjectorRequests, NineResultsKeepTheLastEightInSlotOrder) {
  // The two-byte character sits across the error limit, so the cut has to fall before it, at 126
  // bytes, and not leave half a character in the JSON.
  host.fail_with = std::string(126, 'e') + "\xc3\xa9" + std::string(72, 'x');  // 200 bytes
  for (int i = 0; i < 9; ++i) start("program");
  core.on_wake();
  const std::string s = status();
  const std::string cut = std::string(126, 'e');
  // The ninth result wraps round to slot 0 and replaces request 1, so the order reads 9, 2, 3 up
  // to 8.
  EXPECT_NE(s.find("\"results\":[{\"request\":9,\"ok\":false,\"error\":\"" + cut + "\"},{\"request\":2,"),
            std::string::npos)
      << s;
  EXPECT_EQ(s.find("{\"request\":1,"), std::string::npos);
  EXPECT_NE(s.find("{\"request\":8,\"ok\":false,\"error\":\"" + cut + "\"}]"), std::string::npos);
  EXPECT_NE(s.find("\"request_error\":\"" + cut + "\""), std::string::npos);
  // Menu and hotkey failures only log.
  core.queue_simple(kToggle, 0);
  core.on_wake();
  // The log gets the whole error text, since only the ring cuts it.
  EXPECT_EQ(host.calls.back(), "warn [korvanel-projector] could not send to LIVE Studio: " + host.fail_with);
}

TEST_F(ProjectorRequests, ReentryOnTheThreadThatHoldsTheSessionLock) {
  start("program");
  core.on_wake();
  core.session_lock();
  // A stop inside a session operation waits for the unlock; a drain is posted again; a start is busy.
  core.stop_now();
  EXPECT_EQ(core.state().current, 1u);
  start("program");
  // Counted after the start has posted its own wake, so the one extra below comes from the drain
  // putting itself off.
  const int wakes = host.wakes;
  core.on_wake();
  EXPECT_EQ(host.wakes, wakes + 1);
  EXPECT_EQ(core.state().count, 1);
  core.session_unlock();
  EXPECT_EQ(core.state().current, 0u);
  // The start queued meanwhile runs when the drain comes back.
  core.on_wake();
  EXPECT_EQ(core.state().current, 2u);

  // Handed straight to request_run because drain runs nothing while this thread holds the lock. A
  // request on the stack works here, since request_run does not free it; drain does that.
  ProjectorRequest inside;
  inside.kind = kStart;
  inside.number = 9;
  // Seven bytes are enough because the field is zero-filled and so already terminated.
  std::memcpy(inside.target, "program", 7);
  core.session_lock();
  core.request_run(&inside);
  core.session_unlock();
  EXPECT_NE(status().find("{\"request\":9,\"ok\":false,\"error\":\"busy\"}"), std::string::npos);
}

TEST_F(ProjectorRequests, ToggleSourceCheckAndWakeFailures) {
  // An empty stored placement is passed on to the start and the save as it is.
  host.stored_placement = "";
  core.queue_simple(kToggle, 0);
  core.on_wake();
  EXPECT_EQ(core.state().current, 1u);
  EXPECT_EQ(host.calls.back(), "save program ");
  core.queue_simple(kSourceCheck, 1);
  core.on_wake();
  EXPECT_EQ(host.calls.back(), "check 1");
  core.queue_simple(kToggle, 0);
  core.on_wake();
  EXPECT_EQ(core.state().current, 0u);
  // Without a wake, the sweep runs the queue.
  host.wake_works = false;
  start("program");
  // The failed post must clear the flag; left set, it would keep later requests from posting a
  // wake.
  EXPECT_FALSE(core.state().wake_posted);
  core.on_sweep();
  EXPECT_EQ(core.state().current, 2u);
  {
    std::lock_guard<std::mutex> lock(core.state_lock());
    // Set by hand to check that the status text shrinks to an empty object after unloading.
    core.state().unloaded = true;
  }
  EXPECT_EQ(core.status_text("x"), "{}");
}

}  // namespace
}  // namespace kvproj
