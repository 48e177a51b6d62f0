// The camera session's worker on a fake system camera service and a clock moved by hand: the
// builds, the back-off, the camera of the same name elsewhere, the failure mapping and the stop
// outcomes; then this host's own service (the session camera list and the registrations).
#include "receiver/output/camera_session.h"

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/class_registration.h"
#include "platform/file.h"
#include "platform/registry.h"
#include "platform/session_cameras.h"
#include "platform/system_info.h"
#include "testing/manual_clock.h"
#include "testing/self_child.h"
#include "testing/temp_dir.h"

namespace kvvc::session {
namespace {

// What the fake service does and what it was asked.
struct Control {
  std::uint32_t build = 22000;
  Hresult startup_hr = k_ok;
  bool source_registered = true;
  bool filter_registered = false;
  std::atomic<bool> listed{false};
  std::int32_t broker = 3;
  std::atomic<Hresult> create_hr{k_ok};
  Hresult start_hr = k_ok;
  Hresult remove_hr = k_ok;
  bool block_remove = false;

  std::atomic<int> creates{0}, starts{0}, removes{0}, shutdown_cameras{0}, listed_calls{0}, startups{0},
      shutdowns{0}, filter_checks{0};
  std::atomic<bool> remove_entered{false};
  std::atomic<bool> destroyed{false};
  std::mutex mutex;
  std::condition_variable cv;
  bool release_remove = false;
  std::vector<std::string> calls;  // the order of the camera calls
  void note(const char* c) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(c);
  }
};

class FakeApi final : public Api {
 public:
  explicit FakeApi(std::shared_ptr<Control> c) : c_(std::move(c)) {}
  ~FakeApi() override { c_->destroyed.store(true); }
  Hresult startup() override {
    ++c_->startups;
    return c_->startup_hr;
  }
  void shutdown() override { ++c_->shutdowns; }
  std::uint32_t windows_build() override { return c_->build; }
  bool mf_source_registered() override { return c_->source_registered; }
  bool ds_filter_registered() override {
    ++c_->filter_checks;
    return c_->filter_registered;
  }
  std::int32_t broker_service_state() override { return c_->broker; }
  bool camera_listed() override {
    ++c_->listed_calls;
    return c_->listed.load();
  }
  Hresult create_camera() override {
    c_->note("create");
    ++c_->creates;
    return c_->create_hr.load();
  }
  Hresult start_camera() override {
    c_->note("start");
    ++c_->starts;
    return c_->start_hr;
  }
  Hresult remove_camera() override {
    c_->note("remove");
    c_->remove_entered.store(true);
    if (c_->block_remove) {
      std::unique_lock<std::mutex> lock(c_->mutex);
      c_->cv.wait(lock, [this] { return c_->release_remove; });
    }
    ++c_->removes;
    return c_->remove_hr;
  }
  Hresult shutdown_camera() override {
    c_->note("shutdown_camera");
    ++c_->shutdown_cameras;
    return k_ok;
  }

 private:
  std::shared_ptr<Control> c_;
};

template <class F>
bool eventually(F&& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class Session : public ::testing::Test {
 protected:
  std::unique_ptr<Camera> make() {
    return std::make_unique<Camera>(std::make_unique<FakeApi>(control), Timing{}, clock);
  }
  bool state_is(Camera& c, std::int32_t st) {
    return eventually([&] { return c.snapshot().state == st; });
  }
  // Moves the clock and lets the worker see the new time at least once.
  void advance_ms(std::uint64_t ms) {
    // The worker has taken its deadline before the clock moves.
    ASSERT_TRUE(clock.wait_reads(clock.reads(), 1));
    const std::uint64_t since = clock.reads();
    clock.advance_ms(ms);
    ASSERT_TRUE(clock.wait_reads(since, 3));
  }
  std::shared_ptr<Control> control = std::make_shared<Control>();
  kvtest::ManualClock clock;
};

TEST_F(Session, TheBuildChoosesThePath) {
  struct Case {
    std::uint32_t build;
    bool filter;
    std::int32_t state;
    int creates;
  } cases[] = {{0, true, state::unsupported, 0},       {17762, true, state::unsupported, 0},
               {17763, true, state::dshow_ready, 0},   {21999, true, state::dshow_ready, 0},
               {17763, false, state::not_installed, 0}, {22000, false, state::on, 1}};
  for (const Case& k : cases) {
    control = std::make_shared<Control>();
    control->build = k.build;
    control->filter_registered = k.filter;
    auto cam = make();
    ASSERT_TRUE(cam->start());
    EXPECT_FALSE(cam->start()) << "started once";
    ASSERT_TRUE(state_is(*cam, k.state)) << k.build << " -> " << cam->snapshot().state;
    EXPECT_EQ(control->creates.load(), k.creates) << k.build;
    EXPECT_EQ(cam->snapshot().broker, k.build >= 17763 ? 3 : 0) << k.build;
    EXPECT_TRUE(cam->stop());
    EXPECT_EQ(cam->snapshot().state, k.build < 17763 ? state::unsupported : state::off) << k.build;
    EXPECT_TRUE(cam->snapshot().removed_ok);
  }
}

TEST_F(Session, Windows10RechecksTheFilter) {
  control->build = 17763;
  control->filter_registered = true;
  auto cam = make();
  ASSERT_TRUE(cam->start());
  ASSERT_TRUE(state_is(*cam, state::dshow_ready));
  ASSERT_EQ(control->filter_checks.load(), 1);
  advance_ms(9999);
  EXPECT_EQ(control->filter_checks.load(), 1);
  clock.advance_ms(1);
  EXPECT_TRUE(eventually([&] { return control->filter_checks.load() == 2; }));
  EXPECT_EQ(control->startups.load(), 0);
}

TEST_F(Session, FailedCreatesBackOff) {
  control->create_hr = k_fail;
  auto cam = make();
  ASSERT_TRUE(cam->start());
  ASSERT_TRUE(eventually([&] { return control->creates.load() == 1 && cam->snapshot().state == state::error; }));
  EXPECT_EQ(cam->snapshot().hr, k_fail);
  const std::uint64_t waits_ms[] = {2000, 5000, 10000, 20000, 40000, 60000, 60000, 60000};
  int n = 1;
  for (std::uint64_t w : waits_ms) {
    advance_ms(w - 1);
    EXPECT_EQ(control->creates.load(), n) << "no attempt before " << w << " ms";
    clock.advance_ms(1);
    ASSERT_TRUE(eventually([&] { return control->creates.load() == n + 1; })) << w;
    ++n;
  }
  EXPECT_EQ(cam->snapshot().attempts, static_cast<std::uint32_t>(n));
  // A later success turns the camera on.
  control->create_hr = k_ok;
  clock.advance_ms(60000);
  ASSERT_TRUE(state_is(*cam, state::on));
  EXPECT_TRUE(cam->stop());
  EXPECT_EQ(control->shutdowns.load(), 1);
}

TEST_F(Session, ACameraOfTheSameNameElsewhere) {
  control->listed = true;
  auto cam = make();
  ASSERT_TRUE(cam->start());
  ASSERT_TRUE(state_is(*cam, state::elsewhere));
  ASSERT_EQ(control->listed_calls.load(), 1);
  advance_ms(1999);
  EXPECT_EQ(control->listed_calls.load(), 1);
  clock.advance_ms(1);
  ASSERT_TRUE(eventually([&] { return control->listed_calls.load() == 2; }));
  for (int i = 3; i <= 5; ++i) {
    advance_ms(4999);
    EXPECT_EQ(control->listed_calls.load(), i - 1);
    clock.advance_ms(1);
    ASSERT_TRUE(eventually([&] { return control->listed_calls.load() == i; }));
  }
  EXPECT_EQ(cam->snapshot().attempts, 0u);
  EXPECT_EQ(control->creates.load(), 0);
  // It goes away: the next look creates ours.
  control->listed = false;
  clock.advance_ms(5000);
  ASSERT_TRUE(state_is(*cam, state::on));
  EXPECT_EQ(cam->snapshot().attempts, 1u);
}

TEST_F(Session, FailuresMapToStates) {
  struct Case {
    bool in_create;
    Hresult hr;
    std::int32_t state;
  } cases[] = {{true, k_access_denied, state::blocked},
               {false, k_access_denied, state::blocked},
               {true, k_class_not_registered, state::not_installed},
               {true, k_file_not_found, state::not_installed},
               {false, k_module_not_found, state::not_installed},
               {true, static_cast<Hresult>(0x8007001Fu), state::error},
               // The camera list's answers on a system without the camera service: its library
               // missing, or the library without the camera's entry point.
               {true, hresult_from_error(126), state::not_installed},
               {true, hresult_from_error(127), state::error},
               {false, k_fail, state::error}};
  for (const Case& k : cases) {
    control = std::make_shared<Control>();
    if (k.in_create) control->create_hr = k.hr;
    else control->start_hr = k.hr;
    auto cam = make();
    ASSERT_TRUE(cam->start());
    ASSERT_TRUE(eventually([&] { return cam->snapshot().hr == k.hr; })) << std::hex << k.hr;
    EXPECT_EQ(cam->snapshot().state, k.state) << std::hex << k.hr;
    cam->stop();
    const std::vector<std::string> want = k.in_create ? std::vector<std::string>{"create", "shutdown_camera"}
                                                       : std::vector<std::string>{"create", "start", "remove", "shutdown_camera"};
    EXPECT_EQ(control->calls, want) << std::hex << k.hr;
  }
}

TEST(SessionHresult, ErrorNumbersAndFailureValues) {
  struct Case {
    std::uint32_t error;
    Hresult hr;
  } cases[] = {{0, k_ok},
               {5, k_access_denied},
               {126, k_module_not_found},
               {127, static_cast<Hresult>(0x8007007Fu)},
               {0x80040154u, k_class_not_registered},  // the service's own value passes as it is
               {0x8007007Eu, k_module_not_found}};
  for (const Case& c : cases) EXPECT_EQ(hresult_from_error(c.error), c.hr) << std::hex << c.error;
}

TEST_F(Session, NotRegisteredAndFailedStartup) {
  control->source_registered = false;
  auto cam = make();
  ASSERT_TRUE(cam->start());
  ASSERT_TRUE(state_is(*cam, state::not_installed));
  EXPECT_EQ(control->creates.load(), 0);
  EXPECT_TRUE(cam->stop());
  EXPECT_EQ(cam->snapshot().state, state::off);
  EXPECT_STREQ(camera_stop_outcome(true, cam->snapshot().removed_ok), "removed") << "never made: removed";

  control = std::make_shared<Control>();
  control->startup_hr = k_module_not_found;
  auto failed = make();
  ASSERT_TRUE(failed->start());
  ASSERT_TRUE(eventually([&] { return failed->snapshot().hr == k_module_not_found; }));
  EXPECT_EQ(failed->snapshot().state, state::error);
  EXPECT_EQ(control->shutdowns.load(), 1);
  EXPECT_TRUE(failed->stop());
  EXPECT_EQ(failed->snapshot().state, state::error);
  EXPECT_EQ(control->creates.load(), 0);
}

TEST_F(Session, StopOutcomes) {
  // Removed.
  auto cam = make();
  ASSERT_TRUE(cam->start());
  ASSERT_TRUE(state_is(*cam, state::on));
  EXPECT_TRUE(cam->stop());
  EXPECT_TRUE(cam->snapshot().removed_ok);
  EXPECT_EQ(cam->snapshot().state, state::off);
  EXPECT_STREQ(camera_stop_outcome(true, true), "removed");

  // Removed with an error: the removal's failure is kept.
  control = std::make_shared<Control>();
  control->remove_hr = k_access_denied;
  auto refused = make();
  ASSERT_TRUE(refused->start());
  ASSERT_TRUE(state_is(*refused, state::on));
  EXPECT_TRUE(refused->stop());
  EXPECT_FALSE(refused->snapshot().removed_ok);
  EXPECT_EQ(refused->snapshot().hr, k_access_denied);
  EXPECT_STREQ(camera_stop_outcome(true, false), "removed with an error (an app may have held it)");

  // Held for 3 s: let go, and it finishes on its own.
  control = std::make_shared<Control>();
  control->block_remove = true;
  auto held = make();
  ASSERT_TRUE(held->start());
  ASSERT_TRUE(state_is(*held, state::on));
  std::future<bool> stopped = std::async(std::launch::async, [&] { return held->stop(); });
  ASSERT_TRUE(eventually([&] { return control->remove_entered.load(); }));
  ASSERT_TRUE(clock.wait_reads(clock.reads(), 1));
  advance_ms(2999);
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock.advance_ms(1);
  EXPECT_FALSE(stopped.get());
  EXPECT_STREQ(camera_stop_outcome(false, true),
               "still being removed by Windows (an app may hold it); it goes when Korvanel ends");
  held.reset();
  EXPECT_FALSE(control->destroyed.load()) << "the detached worker still owns the service";
  {
    std::lock_guard<std::mutex> lock(control->mutex);
    control->release_remove = true;
  }
  control->cv.notify_all();
  EXPECT_TRUE(eventually([&] { return control->destroyed.load(); }));
  EXPECT_EQ(control->shutdowns.load(), 1);
}

// --- this host's service ---

// A creator that makes and lists the camera, says whether that worked and ends at once, without
// taking it off the list: what a creator that crashed leaves behind.
int dead_creator(const std::vector<std::string>&) {
  kvos::ErrorCode error = 0;
  kvos::SessionCamera c =
      kvos::SessionCamera::create({"Korvanel Game", k_source_clsid, "session", "current_user"}, &error);
  if (!c.valid()) {
    kvtest::self_child_say("create " + std::to_string(error));
    std::_Exit(2);
  }
  if (!c.start(&error)) {
    kvtest::self_child_say("start " + std::to_string(error));
    std::_Exit(2);
  }
  kvtest::self_child_say(kvos::list_session_cameras().size() == 1 ? "listed" : "not listed");
  std::_Exit(0);
}
const bool g_dead_creator = kvtest::run_self_child_role("dead-creator", dead_creator);

// Whether the system's own service answered that it cannot make a camera at all (its library or
// the entry point missing: Windows 10, and Wine 8, which has no MFCreateVirtualCamera).
bool without_camera_service(std::uint32_t error) {
  return error == kvos::err::module_not_found || error == kvos::err::proc_not_found;
}
std::string no_service_words() {
  return kvtest::under_wine() ? "Wine 8 has no MFCreateVirtualCamera (mfsensorgroup.dll)"
                              : "this Windows has no virtual camera service (MFCreateVirtualCamera)";
}

class HostService : public ::testing::Test {
 protected:
  // The class registrations are the machine's on Windows: none before the test, whatever another
  // test left, and none left for the tests after.
  void SetUp() override { unregister(); }
  void TearDown() override { unregister(); }
  static void unregister() {
    kvos::unregister_inproc_class(k_source_clsid);
    kvos::unregister_category_instance(k_video_input_category, k_filter_clsid);
  }
  kvtest::ScopedEnv session_{"KORVANEL_SESSION", "camsess" + std::to_string(kvos::current_process_id())};
  // The settings store of this test only.
  kvtest::TempDir config_;
  kvtest::ScopedEnv config_env_{"XDG_CONFIG_HOME", config_.path()};
  static std::string utf16z(const std::string& ascii) {
    std::string out;
    for (char c : ascii) out += {c, '\0'};
    return out + std::string(2, '\0');
  }
  const std::string key_ = std::string(k_source_clsid) + "\\InprocServer32";
};

TEST_F(HostService, RegistrationValues) {
  struct Case {
    std::uint32_t type;
    std::string data;
    bool ok;
  } cases[] = {{kvos::reg::sz, utf16z("/usr/lib/korvanel/KorvanelCam.so"), true},
               {kvos::reg::expand_sz, utf16z("%HOME%/KorvanelCam.so"), true},
               {kvos::reg::sz, utf16z(""), false},  // two bytes: an empty text
               {kvos::reg::sz, std::string("a\0\0", 3), true},
               {kvos::reg::binary, utf16z("/usr/lib/x.so"), false},
               {kvos::reg::sz, std::string(1040, 'a'), false}};
  for (const Case& c : cases) {
    ASSERT_TRUE(kvos::write_class_value(key_, "", c.type, c.data));
    EXPECT_EQ(registration_value_ok(key_, "", nullptr), c.ok) << c.data.size();
    EXPECT_EQ(camera_registered(), c.ok) << c.data.size();
    EXPECT_EQ(make_windows_api()->mf_source_registered(), c.ok);
  }
  const std::string filter = std::string(k_video_input_category) + "\\Instance\\" + k_filter_clsid;
  ASSERT_TRUE(kvos::write_class_value(filter, "CLSID", kvos::reg::sz, utf16z("{cc4271b0-1bb8-4914-ac11-a417d1934fd3}")));
  EXPECT_TRUE(registration_value_ok(filter, "CLSID", k_filter_clsid)) << "any letter case";
  ASSERT_TRUE(kvos::write_class_value(filter, "CLSID", kvos::reg::sz, utf16z("{CC4271B0-1BB8-4914-AC11-A417D1934FD4}")));
  EXPECT_FALSE(registration_value_ok(filter, "CLSID", k_filter_clsid));
  kvos::unregister_category_instance(k_video_input_category, k_filter_clsid);
  EXPECT_FALSE(registration_value_ok(filter, "CLSID", k_filter_clsid));
}

TEST_F(HostService, TheSessionCameraList) {
  auto api = make_windows_api();
  // Windows' own build chooses the camera's path; this host's list is the session camera service's.
  const std::string version = kvos::windows_version_line();
  const std::size_t build_at = version.rfind(" build ");
  EXPECT_EQ(api->windows_build(),
            build_at == std::string::npos ? 22000u : std::stoul(version.substr(build_at + 7))) << version;
  ASSERT_EQ(api->startup(), k_ok);
  EXPECT_EQ(api->create_camera(), k_class_not_registered) << "no source class";
  ASSERT_TRUE(kvos::write_class_value(key_, "", kvos::reg::sz, utf16z("/usr/lib/korvanel/KorvanelCam.so")));
  EXPECT_EQ(api->start_camera(), k_pointer) << "nothing made yet";
  EXPECT_EQ(api->remove_camera(), k_ok);
  EXPECT_FALSE(api->camera_listed());
  const Hresult created = api->create_camera();
  if (created == hresult_from_error(kvos::err::module_not_found) ||
      created == hresult_from_error(kvos::err::proc_not_found)) {
    EXPECT_EQ(api->start_camera(), k_pointer) << "nothing was made";
    api->shutdown();
    GTEST_SKIP() << no_service_words() << ": creating the camera answers 0x" << std::hex << created
                 << ", so the list is not shown here (the camera's state for that answer is FailuresMapToStates')";
  }
  ASSERT_EQ(created, k_ok);
  auto other = make_windows_api();
  EXPECT_FALSE(other->camera_listed()) << "made, not started";
  ASSERT_EQ(api->start_camera(), k_ok);
  EXPECT_TRUE(other->camera_listed());
  const auto list = kvos::list_session_cameras();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].friendly_name, "Korvanel Game");
  EXPECT_EQ(list[0].source_id, k_source_clsid);
  EXPECT_EQ(list[0].lifetime, "session");
  EXPECT_EQ(api->remove_camera(), k_ok);
  EXPECT_FALSE(other->camera_listed());
  ASSERT_EQ(api->start_camera(), k_ok);
  EXPECT_EQ(api->shutdown_camera(), k_ok);
  EXPECT_FALSE(other->camera_listed());
  api->shutdown();
}

TEST_F(HostService, ADeadCreatorsCameraIsNotListed) {
  kvtest::SelfChild child("dead-creator", {});
  ASSERT_TRUE(child.started());
  const int code = child.wait();
  std::string said = child.output();
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
  if (code == 2 && said.rfind("create ", 0) == 0 &&
      without_camera_service(static_cast<std::uint32_t>(std::stoul(said.substr(7))))) {
    GTEST_SKIP() << no_service_words() << ": the creator could not make a camera (" << said << ")";
  }
  ASSERT_EQ(code, 0) << said;
  EXPECT_EQ(said, "listed");
  EXPECT_TRUE(kvos::list_session_cameras().empty());
  EXPECT_FALSE(make_windows_api()->camera_listed());
}

}  // namespace
}  // namespace kvvc::session
