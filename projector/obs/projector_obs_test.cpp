// The projector's sessions in the libobs test host with a scripted window layer over a real X11
// window: resizes the window system clamps, DPI modes without 1:1, posts that fail and a window
// thread that ignores its stop.
#include "projector/obs/projector_obs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "testing/obs/fake_frontend.h"
#include "testing/obs/obs_host.h"

namespace {

// Lies outside the plug-in's own message numbers (0x8001 to 0x8005), so next() can tell it apart
// from a real resize or stop request.
constexpr unsigned kMsgGrow = 0x9001;  // the test's own: the window grows to the wanted size by itself

// Switches shared by the test, the window thread and the threads that post to it. The flags are
// atomics that can be flipped in the middle of a session; released, wanted_w and wanted_h are
// guarded by m.
struct Script {
  std::atomic<int> dpi_mode{0};
  std::atomic<bool> clamp{false}, fail_posts{false}, hold_stop{false};
  std::atomic<int> refused_resizes{0};
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  unsigned wanted_w = 0, wanted_h = 0;
  // The flag is set under the mutex, so a thread in destroy() either sees it before sleeping or is
  // woken by the notify; neither order loses the wake-up.
  void release() {
    std::lock_guard<std::mutex> lock(m);
    released = true;
    cv.notify_all();
  }
};
Script script;

// Forwards to a real window and steps in at five points: the DPI mode, resize, post, next and
// destroy. With the switches at their defaults it reports DPI mode 0 and otherwise acts like the
// real one.
class ScriptedWindow final : public kvos::ProjectorWindow {
 public:
  ScriptedWindow() : real_(kvos::make_projector_window()) {}
  bool connect(std::string* why) override { return real_->connect(why); }
  int dpi_mode() const override { return script.dpi_mode.load(); }
  std::vector<kvos::ScreenMonitor> monitors(std::size_t max) override { return real_->monitors(max); }
  bool create(const char* t, const char* c, int x, int y, unsigned w, unsigned h) override {
    return real_->create(t, c, x, y, w, h);
  }
  bool show(int x, int y, unsigned w, unsigned h, bool behind) override { return real_->show(x, y, w, h, behind); }
  // The wanted size is noted even when the resize is then swallowed, because kMsgGrow later
  // applies exactly that size. Under clamp the caller is told true, so it can learn of the failure
  // only from client_size() still giving the old size.
  bool resize(unsigned w, unsigned h) override {
    std::lock_guard<std::mutex> lock(script.m);
    script.wanted_w = w;
    script.wanted_h = h;
    if (script.clamp) return true;  // asked, but the window system keeps the old size
    return real_->resize(w, h);
  }
  bool client_size(unsigned* w, unsigned* h) override { return real_->client_size(w, h); }
  bool iconic() override { return real_->iconic(); }
  bool visible() override { return real_->visible(); }
  int monitor_index() override { return real_->monitor_index(); }
  bool restore() override { return real_->restore(); }
  // Under fail_posts only the stop wake-up and the test's own message get through, so a session
  // can still be stopped. Of the refused messages just the resizes are counted, which is what
  // FailedPostsAreAskedAgain waits on.
  bool post(unsigned message, std::uint64_t param) override {
    if (script.fail_posts && message != kvproj_obs::kMsgStopWake && message != kMsgGrow) {
      if (message == kvproj_obs::kMsgResize) ++script.refused_resizes;
      return false;
    }
    return real_->post(message, param);
  }
  // Turns the test's message into an ordinary change event. The resize goes straight to the real
  // window, past the clamp switch and without touching the wanted size, so the session sees a
  // window that changed with no request of its own.
  bool next(kvos::WindowEvent* out, int timeout_ms) override {
    if (!real_->next(out, timeout_ms)) return false;
    if (out->kind == kvos::WindowEvent::posted && out->message == kMsgGrow) {
      unsigned w = 0, h = 0;
      {
        // Held only for the copy, so the window system is not called with the script's mutex
        // taken.
        std::lock_guard<std::mutex> lock(script.m);
        w = script.wanted_w;
        h = script.wanted_h;
      }
      real_->resize(w, h);
      out->kind = kvos::WindowEvent::changed;
    }
    return true;
  }
  // With hold_stop set, the window thread stays here until release(). The wait gives up the mutex
  // while it sleeps, so release() can take it, and it returns at once if released is already true.
  void destroy() override {
    if (script.hold_stop) {
      // A window thread stuck on its way out: it ends only once the test lets it go.
      std::unique_lock<std::mutex> lock(script.m);
      script.cv.wait(lock, [] { return script.released; });
    }
    real_->destroy();
  }
  std::uint32_t native_id() const override { return real_->native_id(); }
  void* native_display() const override { return real_->native_display(); }

 private:
  std::unique_ptr<kvos::ProjectorWindow> real_;
};
// Does not own the window: the unique_ptr handed to the plug-in does. Each new window replaces it,
// so it is of use only while the session that made the window runs.
ScriptedWindow* last_window = nullptr;

// Made on first use and never deleted, because the module is loaded once and keeps using it across
// the tests.
kvtest::FakeFrontend& frontend() {
  static auto* f = new kvtest::FakeFrontend();
  return *f;
}

std::string status_text() {
  calldata_t cd;
  calldata_init(&cd);
  proc_handler_call(obs_get_proc_handler(), "korvanel_projector_status", &cd);
  const char* j = calldata_string(&cd, "json");
  // Copied before calldata_free, since the pointer leads into the calldata's own memory. A missing
  // value becomes an empty string, which fails the has() checks instead of crashing.
  std::string out = j ? j : "";
  calldata_free(&cd);
  return out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using kvtest::reset_canvas;

// Loads the module once for the whole process and shares it between the cases, so each case has to
// leave no session, no script switch and no odd canvas size behind.
class ProjectorSessions : public kvtest::ObsHostTest {
 protected:
  void SetUp() override {
    kvtest::ObsHostTest::SetUp();
    if (IsSkipped()) return;
    static bool loaded = false;
    if (!loaded) {
      // Set before the load, so no session can start with the system's window layer in place of
      // the scripted one.
      kvproj_obs::set_window_factory([] {
        auto w = std::make_unique<ScriptedWindow>();
        last_window = w.get();
        return w;
      });
      ASSERT_TRUE(kvproj_obs::module_load(frontend()));
      loaded = true;
    }
    host_->pump(50);
  }
  void TearDown() override {
    if (IsSkipped()) return;
    // Stopping comes first, while the case's script still holds. If hold_stop is still set here,
    // released is already true, so destroy() does not block. The canvas then returns to 640x360,
    // the size the resize cases start from.
    stop();
    script.clamp = script.fail_posts = script.hold_stop = false;
    script.dpi_mode = 0;
    reset_canvas(640, 360);
  }
  // Queues a start or stop and runs OBS's UI thread until its outcome is in the status.
  std::string request(bool start, const char* target = "program") {
    calldata_t cd;
    calldata_init(&cd);
    if (start) calldata_set_string(&cd, "target", target);
    proc_handler_call(obs_get_proc_handler(), start ? "korvanel_projector_start" : "korvanel_projector_stop", &cd);
    const long long n = calldata_int(&cd, "request");
    calldata_free(&cd);
    // The comma closes the number: without it, waiting for request 1 would also be satisfied by
    // "request_done":12. The call itself only queues the work, so the UI queue has to be pumped
    // here until that number shows up.
    const std::string done = "\"request_done\":" + std::to_string(n) + ",";
    host_->pump_until([&] { return has(status_text(), done); }, 30000);
    return status_text();
  }
  void stop() { request(false); }
  // Lines before index from are ignored, so a message left by an earlier step cannot satisfy the
  // wait. Callers take log_end() before the action they watch.
  bool logged_since(int from, const std::string& text, int ms = 20000) {
    return host_->pump_until([&] { return host_->find_log(text, from) >= 0; }, ms);
  }
  int log_end() { return static_cast<int>(host_->log_lines().size()); }
};

TEST_F(ProjectorSessions, AClampedResizeGetsThreeTriesThenOnceMore) {
  ASSERT_TRUE(has(request(true), "\"request_ok\":true")) << status_text();
  ASSERT_TRUE(host_->pump_until([] { return has(status_text(), "\"exact\":true"); }, 20000)) << status_text();
  // Set only once the first window is exact, so the start itself is not clamped and the client
  // size is known to be 640x360.
  script.clamp = true;
  const int from = log_end();
  ASSERT_TRUE(reset_canvas(360, 640));
  EXPECT_TRUE(logged_since(from, "resize to 360x640 not applied (client 640x360); retrying"));
  EXPECT_TRUE(logged_since(from, "resize to 360x640 not applied (client 640x360); showing black until the size changes again"));
  // Gives a fourth try time to show up in the log before the tries are counted.
  host_->pump(500);
  int tries = 0;
  for (const std::string& line : host_->log_lines())
    if (has(line, "resize to 360x640 not applied")) ++tries;
  // The "retrying" lines and the final "showing black" line share the counted text, so the last
  // try is included in the 3.
  EXPECT_EQ(tries, 3);
  EXPECT_TRUE(has(status_text(), "\"exact\":false")) << status_text();

  // The window comes to the wanted size by itself: three more tries, and this one lands.
  script.clamp = false;
  const int grown = log_end();
  // The window thread picks this up in next() and resizes the real window to the 360x640 noted by
  // the last clamped resize.
  ASSERT_TRUE(last_window && last_window->post(kMsgGrow, 0));
  EXPECT_TRUE(logged_since(grown, "window client is 360x640; resizing the display to match once more"));
  EXPECT_TRUE(logged_since(grown, "size changed: now 360x640 (portrait)"));
  EXPECT_TRUE(host_->pump_until([] { return has(status_text(), "\"width\":360,\"height\":640,\"exact\":true"); }, 20000))
      << status_text();
}

TEST_F(ProjectorSessions, FailedPostsAreAskedAgain) {
  ASSERT_TRUE(has(request(true), "\"request_ok\":true")) << status_text();
  script.fail_posts = true;
  script.refused_resizes = 0;
  const int from = log_end();
  ASSERT_TRUE(reset_canvas(360, 640));
  // The resize is posted from the drawing thread and done by the window thread: once two posts
  // were refused (the second being the ask again), no resize can have reached the window.
  ASSERT_TRUE(host_->pump_until([] { return script.refused_resizes.load() >= 2; }, 20000));
  // find_log gives a negative index when nothing matches, so this asserts that no size change was
  // logged.
  EXPECT_LT(host_->find_log("size changed", from), 0);
  script.fail_posts = false;
  // The canvas is not touched again after the posts recover, so the new size can land only if the
  // plug-in repeats the resize on its own.
  EXPECT_TRUE(logged_since(from, "size changed: now 360x640 (portrait)"));
}

// The start must fail as a whole: the outcome carries the reason and no session stays active. The
// mode is set before each start because it is the starting window that is asked for it.
TEST_F(ProjectorSessions, DpiModesWithout1To1AreRefused) {
  for (int mode : {2, 3}) {
    script.dpi_mode = mode;
    const std::string s = request(true);
    EXPECT_TRUE(has(s, "\"request_ok\":false,\"request_error\":\"Windows did not give the projector window per-monitor "
                       "DPI awareness; 1:1 is not possible\""))
        << s;
    EXPECT_TRUE(has(s, "\"active\":false")) << s;
  }
}

// Covers the three stages of a stuck thread: the stop gives up waiting, starts are refused while
// the thread lives, and a start works again after it has ended.
TEST_F(ProjectorSessions, AWindowThreadThatIgnoresItsStopBlocksStartsUntilItEnds) {
  ASSERT_TRUE(has(request(true), "\"request_ok\":true")) << status_text();
  script.hold_stop = true;
  {
    std::lock_guard<std::mutex> lock(script.m);
    // Reset before the stop, or a release left from earlier would let destroy() pass straight
    // through.
    script.released = false;
  }
  const int from = log_end();
  stop();
  // Checked without more pumping: the stop counts as done only after the 5 s wait has run out, so
  // the line must already be there.
  EXPECT_GE(host_->find_log("window thread did not exit in 5 s; kept until it does (no new start)", from), 0);
  std::string s = request(true);
  EXPECT_TRUE(has(s, "\"request_error\":\"the last window is still closing. Try again in a moment\"")) << s;
  script.release();
  // Once the thread has ended, the next start reaps it and runs.
  for (int i = 0; i < 100 && !has(s, "\"request_ok\":true"); ++i) {
    // Up to 100 rounds of 100 ms, because the released thread needs a moment to end and a start
    // that comes too early is simply refused again.
    host_->pump(100);
    s = request(true);
  }
  EXPECT_TRUE(has(s, "\"request_ok\":true")) << s;
  EXPECT_GE(host_->find_log("a previous projector window thread has finished", from), 0);
}

}  // namespace
