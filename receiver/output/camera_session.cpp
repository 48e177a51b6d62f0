#include "receiver/output/camera_session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "receiver/bridge/camera_registration.h"
#include "receiver/bridge/camera_ring.h"
#include "platform/file.h"
#include "platform/install_words.h"
#include "platform/registry.h"
#include "platform/session_cameras.h"
#include "platform/system_info.h"
#include "platform/v4l2_output.h"
#include "receiver/bridge/camera_v4l2_feed.h"

namespace kvvc::session {
namespace {

constexpr std::uint32_t k_build_windows10 = 17763;
constexpr std::int64_t k_year_ms = 31'536'000'000;

bool failed(Hresult hr) { return hr < 0; }

std::string inproc_key(const char* clsid) { return std::string(clsid) + "\\InprocServer32"; }
std::string filter_instance_key() { return std::string(k_video_input_category) + "\\Instance\\" + k_filter_clsid; }

// The session camera list of this host.
class HostApi final : public Api {
 public:
  Hresult startup() override { return k_ok; }
  void shutdown() override {
    v4l2_.stop();
    camera_ = kvos::SessionCamera();
  }
  // Windows' own build: Windows 10 has no session camera service and takes the DirectShow filter's
  // path. Elsewhere the session camera list is this host's own and works as that service does.
  std::uint32_t windows_build() override {
    const std::uint32_t build = kvos::windows_build();
    return build != 0 ? build : k_build_session_camera;
  }
  bool mf_source_registered() override { return registration_value_ok(inproc_key(k_source_clsid), "", nullptr); }
  bool ds_filter_registered() override {
    return registration_value_ok(inproc_key(k_filter_clsid), "", nullptr) &&
           registration_value_ok(filter_instance_key(), "CLSID", k_filter_clsid);
  }
  std::int32_t broker_service_state() override { return kvvc::broker_service_state(); }
  bool camera_listed() override {
    for (const kvos::SessionCameraRecord& r : kvos::list_session_cameras())
      if (r.friendly_name == k_camera_name) return true;
    return false;
  }
  Hresult create_camera() override {
    camera_ = kvos::SessionCamera();
    // The service loads the source by its class: without the class it cannot make the camera.
    if (!mf_source_registered()) return k_class_not_registered;
    kvos::ErrorCode e = 0;
    camera_ = kvos::SessionCamera::create({k_camera_name, k_source_clsid, "session", "current_user"}, &e);
    return camera_.valid() ? k_ok : hresult_from_error(e ? e : kvos::err::gen_failure);
  }
  Hresult start_camera() override {
    if (!camera_.valid()) return k_pointer;
    kvos::ErrorCode e = 0;
    if (!camera_.start(&e)) return hresult_from_error(e ? e : kvos::err::gen_failure);
    start_v4l2();
    return k_ok;
  }
  Hresult remove_camera() override {
    v4l2_.stop();
    if (!camera_.valid()) return k_ok;
    kvos::ErrorCode e = 0;
    return camera_.remove(&e) ? k_ok : hresult_from_error(e ? e : kvos::err::gen_failure);
  }
  Hresult shutdown_camera() override {
    v4l2_.stop();
    camera_ = kvos::SessionCamera();
    return k_ok;
  }

 private:
  // Applications that speak only V4L2 get the camera through a loopback node, where one exists.
  void start_v4l2() {
    const std::string device = kvos::find_v4l2_loopback_output();
    if (device.empty()) {
      std::fprintf(stderr, "Korvanel Game camera: no V4L2 output (no v4l2loopback device)\n");
      return;
    }
    v4l2_.stop();
    v4l2_.start(device, kvvc::mf::v4l2_mode_index());
  }
  kvos::SessionCamera camera_;
  kvvc::mf::V4l2Feed v4l2_;
};

// The worker's view of the shared state.
class Worker {
 public:
  explicit Worker(std::shared_ptr<Camera::Shared> s) : s_(std::move(s)), api_(*s_->api) {}

  void run() {
    const std::uint32_t build = api_.windows_build();
    if (build < k_build_windows10) return finish(state::unsupported);
    if (build < k_build_session_camera) return windows10();
    const Hresult started = api_.startup();
    if (failed(started)) {
      api_.shutdown();
      set(state::error, started);
      wait(k_year_ms);
      return finish(state::error);
    }
    store_broker(api_.broker_service_state());
    std::int64_t delay = s_->timing.first_retry_ms;
    std::uint64_t elsewhere = 0;
    for (;;) {
      bool stopped = false;
      if (!api_.mf_source_registered()) {
        set(state::not_installed, 0);
        stopped = wait(s_->timing.max_retry_ms);
      } else if (api_.camera_listed()) {
        set(state::elsewhere, 0);
        stopped = wait(elsewhere++ == 0 ? s_->timing.first_retry_ms : s_->timing.listed_wait_ms);
      } else {
        {
          std::lock_guard<std::mutex> lock(s_->mutex);
          s_->state = state::starting;
          ++s_->attempts;
        }
        Hresult hr = api_.create_camera();
        if (failed(hr)) {
          api_.shutdown_camera();
        } else {
          hr = api_.start_camera();
          if (failed(hr)) {
            api_.remove_camera();
            api_.shutdown_camera();
          }
        }
        if (!failed(hr)) return running();
        set(state_of_failure(hr), hr);
        stopped = wait(delay);
        delay = delay >= s_->timing.listed_wait_ms ? delay * 2 : s_->timing.listed_wait_ms;
        delay = std::min(delay, s_->timing.max_retry_ms);
      }
      if (stopped) {
        api_.shutdown();
        return finish(state::off);
      }
      store_broker(api_.broker_service_state());
    }
  }

 private:
  static std::int32_t state_of_failure(Hresult hr) {
    if (hr == k_access_denied) return state::blocked;
    if (hr == k_class_not_registered || hr == k_file_not_found || hr == k_module_not_found) return state::not_installed;
    return state::error;
  }

  void windows10() {
    for (;;) {
      const std::int32_t broker = api_.broker_service_state();
      const bool registered = api_.ds_filter_registered();
      {
        std::lock_guard<std::mutex> lock(s_->mutex);
        s_->broker = broker;
        s_->state = registered ? state::dshow_ready : state::not_installed;
        s_->hr = 0;
      }
      if (wait(registered ? s_->timing.poll_ms : s_->timing.max_retry_ms)) return finish(state::off);
    }
  }

  void running() {
    set(state::on, 0);
    while (!wait(s_->timing.poll_ms)) store_broker(api_.broker_service_state());
    const Hresult removed = api_.remove_camera();
    const Hresult shut = api_.shutdown_camera();
    {
      std::lock_guard<std::mutex> lock(s_->mutex);
      s_->removed_ok = !failed(removed) && !failed(shut);
      if (!s_->removed_ok) s_->hr = failed(removed) ? removed : shut;
    }
    api_.shutdown();
    finish(state::off);
  }

  void set(std::int32_t st, Hresult hr) {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->state = st;
    s_->hr = hr;
  }
  void store_broker(std::int32_t broker) {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->broker = broker;
  }
  void finish(std::int32_t st) {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->state = st;
    s_->done = true;
    s_->wake.notify_all();
  }
  // Waits on the session's clock; true when the stop came first.
  bool wait(std::int64_t ms) {
    std::unique_lock<std::mutex> lock(s_->mutex);
    return wait_on_clock(*s_, lock, ms, [this] { return s_->stop; });
  }

 public:
  template <class Done>
  static bool wait_on_clock(Camera::Shared& s, std::unique_lock<std::mutex>& lock, std::int64_t ms, Done done) {
    const auto deadline = static_cast<std::int64_t>(s.clock->mono_ns()) + ms * 1'000'000;
    for (;;) {
      if (done()) return true;
      const std::int64_t left = deadline - static_cast<std::int64_t>(s.clock->mono_ns());
      if (left <= 0) return false;
      // Short slices: the clock may be one that moves without waking anyone.
      s.wake.wait_for(lock, std::chrono::nanoseconds(std::min<std::int64_t>(left, 20'000'000)));
    }
  }

 private:
  std::shared_ptr<Camera::Shared> s_;
  Api& api_;
};

}  // namespace

Hresult hresult_from_error(std::uint32_t error) {
  if (error == 0) return k_ok;
  // The service's own failure values come through as they are.
  if (error & 0x80000000u) return static_cast<Hresult>(error);
  return static_cast<Hresult>(0x80070000u | (error & 0xFFFFu));
}

const char* session_state_name(std::int32_t st) {
  static const char* const names[] = {"off",      "starting", "on",    "unsupported", "not_installed",
                                      "elsewhere", "blocked", "error", "dshow_ready"};
  return st >= 0 && st <= 8 ? names[st] : "error";
}

const char* broker_state_name(std::int32_t broker) {
  static const char* const names[] = {"unknown", "missing", "stopped", "running"};
  return broker >= 0 && broker <= 3 ? names[broker] : "unknown";
}

bool registration_value_ok(const std::string& key, const std::string& name, const char* expected) {
  return kvvc::registration_value_ok(key, name, expected);
}

std::unique_ptr<Api> make_windows_api() { return std::make_unique<HostApi>(); }

bool camera_registered() {
  // This host has the session camera path: the camera source's class is what counts.
  return registration_value_ok(inproc_key(k_source_clsid), "", nullptr);
}

std::string camera_blocked_reason() {
  std::string out;
  const auto add = [&out](const std::string& cause) { out += (out.empty() ? "" : "; ") + cause; };
  const std::int32_t broker = kvvc::broker_service_state();
  // The camera's registration and its broker come with the same install step: named once.
  if (!camera_registered()) add("the camera is not installed (no camera registration)");
  if (broker == 1) add("no camera broker is installed");
  if (!out.empty()) out += std::string(": ") + kvos::camera_install_hint();
  if (broker == 2) add("the camera broker is not running: " + kvos::camera_broker_start_hint());
  if (kvos::camera_uses_v4l2_loopback() && kvos::find_v4l2_loopback_output().empty())
    add("no v4l2loopback device exists: install the package v4l2loopback-dkms, then run \"sudo modprobe v4l2loopback\"");
  return out;
}

Camera::Camera(std::unique_ptr<Api> api, const Timing& timing, kvos::Clock& clock)
    : shared_(std::make_shared<Shared>()) {
  shared_->api = std::move(api);
  shared_->timing = timing;
  shared_->clock = &clock;
}

Camera::~Camera() { stop(); }

bool Camera::start() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (started_ || !shared_->api) return false;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->state = state::starting;
  }
  try {
    thread_ = std::thread([s = shared_] { Worker(s).run(); });
  } catch (...) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->state = state::off;
    return false;
  }
  started_ = true;
  return true;
}

bool Camera::stop() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!thread_.joinable()) return true;
  bool done = false;
  {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->stop = true;
    shared_->wake.notify_all();
    done = Worker::wait_on_clock(*shared_, lock, shared_->timing.stop_wait_ms, [this] { return shared_->done; });
  }
  if (done) {
    thread_.join();
  } else {
    // Its own pointer keeps the state alive until it ends.
    thread_.detach();
  }
  return done;
}

Snapshot Camera::snapshot() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return {shared_->state, shared_->broker, shared_->hr, shared_->attempts, shared_->removed_ok};
}

const char* camera_stop_outcome(bool stopped, bool removed_ok) {
  if (!stopped) return "still being removed by Windows (an app may hold it); it goes when Korvanel ends";
  return removed_ok ? "removed" : "removed with an error (an app may have held it)";
}

}  // namespace kvvc::session
