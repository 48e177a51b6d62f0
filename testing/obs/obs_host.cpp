#include "testing/obs/obs_host.h"

#include <obs-nix-platform.h>
#include <util/base.h>

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "testing/child.h"
#include "testing/obs/test_sources.h"
#include "testing/temp_dir.h"

namespace kvtest {

struct ObsHost::Impl {
  std::unique_ptr<Child> xserver;
  std::unique_ptr<TempDir> config;
  Display* display = nullptr;
  bool running = false;
  bool finished = false;
  std::thread::id ui_thread;

  struct Task {
    obs_task_t task;
    void* param;
    bool wait;
    bool done = false;
  };
  std::mutex lock;
  std::condition_variable cv;
  std::deque<Task*> tasks;

  mutable std::mutex log_lock;
  std::vector<std::string> log;
};

namespace {

std::mutex host_lock;
ObsHost* the_host = nullptr;
bool host_shut_down = false;

void log_handler(int level, const char* format, va_list args, void* param) {
  char line[4096];
  va_list copy;
  va_copy(copy, args);
  std::vsnprintf(line, sizeof line, format, copy);
  va_end(copy);
  auto* impl = static_cast<ObsHost::Impl*>(param);
  {
    std::lock_guard<std::mutex> hold(impl->log_lock);
    impl->log.emplace_back(line);
  }
  // Shown with a failing test's output; libobs's debug chatter is left out.
  if (level <= LOG_INFO) std::fprintf(stderr, "obs: %s\n", line);
}

ObsHost::Impl* ui_impl = nullptr;  // the running host's queue, for the task handler

void ui_task_handler(obs_task_t task, void* param, bool wait) {
  ObsHost::Impl* impl = ui_impl;
  if (!impl) return;
  if (std::this_thread::get_id() == impl->ui_thread) {
    task(param);
    return;
  }
  auto* t = new ObsHost::Impl::Task{task, param, wait};
  std::unique_lock<std::mutex> hold(impl->lock);
  if (impl->finished) {
    delete t;
    return;
  }
  impl->tasks.push_back(t);
  impl->cv.notify_all();
  if (!wait) return;
  impl->cv.wait(hold, [&] { return t->done; });
  delete t;
}

bool start(ObsHost::Impl& impl, std::string* why_not) {
  const char* xvfb = "/usr/bin/Xvfb";
  if (!std::filesystem::exists(xvfb)) {
    *why_not = "Xvfb is not installed (Debian package xvfb)";
    return false;
  }
  // -displayfd: the server picks a free display itself and prints its number when it is ready.
  std::vector<std::string> argv{xvfb, "-displayfd", "1", "-screen", "0", "1280x720x24", "-nolisten", "tcp", "-noreset"};
  // Tied to this test program's life, so a test that crashes leaves no X server behind.
  const char* setpriv = "/usr/bin/setpriv";
  if (std::filesystem::exists(setpriv)) argv.insert(argv.begin(), {setpriv, "--pdeathsig", "KILL"});
  impl.xserver = std::make_unique<Child>(argv);
  std::optional<std::string> number = impl.xserver->read_line(15000);
  if (!impl.xserver->started() || !number || number->empty()) {
    *why_not = "Xvfb did not start";
    return false;
  }
  std::string display_name = ":" + *number;
  setenv("DISPLAY", display_name.c_str(), 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  impl.display = XOpenDisplay(display_name.c_str());
  if (!impl.display) {
    *why_not = "cannot open the display of Xvfb " + display_name;
    return false;
  }

  impl.ui_thread = std::this_thread::get_id();
  base_set_log_handler(log_handler, &impl);
  obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
  obs_set_nix_platform_display(impl.display);
  impl.config = std::make_unique<TempDir>();
  // Modules' configuration folders sit where OBS keeps them: <OBS config>/plugin_config/<module>.
  if (!obs_startup("en-US", (impl.config->path() + "/obs-studio/plugin_config").c_str(), nullptr)) {
    *why_not = "obs_startup failed";
    return false;
  }
  impl.running = true;
  ui_impl = &impl;
  obs_set_ui_task_handler(ui_task_handler);

  obs_audio_info audio{};
  audio.samples_per_sec = 48000;
  audio.speakers = SPEAKERS_STEREO;
  if (!obs_reset_audio(&audio)) {
    *why_not = "obs_reset_audio failed";
    return false;
  }
  obs_video_info video{};
  video.graphics_module = "libobs-opengl";
  video.fps_num = 30;
  video.fps_den = 1;
  video.base_width = video.output_width = 640;
  video.base_height = video.output_height = 360;
  video.output_format = VIDEO_FORMAT_NV12;
  video.adapter = 0;
  video.gpu_conversion = true;
  video.colorspace = VIDEO_CS_709;
  video.range = VIDEO_RANGE_PARTIAL;
  video.scale_type = OBS_SCALE_BICUBIC;
  int rc = obs_reset_video(&video);
  if (rc != OBS_VIDEO_SUCCESS) {
    *why_not = "obs_reset_video failed with " + std::to_string(rc);
    return false;
  }
  return true;
}

// Ends a host whose start failed part-way, or a finished one.
void stop(ObsHost::Impl& impl) {
  {
    std::lock_guard<std::mutex> hold(impl.lock);
    impl.finished = true;
    // A waiter must not hang on a task that will never run.
    for (auto* t : impl.tasks) {
      if (t->wait) {
        t->done = true;
      } else {
        delete t;
      }
    }
    impl.tasks.clear();
    impl.cv.notify_all();
  }
  if (impl.running) {
    obs_shutdown();
    impl.running = false;
  }
  ui_impl = nullptr;
  if (impl.display) {
    XCloseDisplay(impl.display);
    impl.display = nullptr;
  }
  impl.xserver.reset();
}

// libobs is shut down at the end of the test program, on the main thread.
class HostEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    std::lock_guard<std::mutex> hold(host_lock);
    if (the_host) the_host->shutdown();
  }
};
[[maybe_unused]] const auto* const host_environment =
    ::testing::AddGlobalTestEnvironment(new HostEnvironment);

}  // namespace

ObsHost* ObsHost::get(std::string* why_not) {
  std::lock_guard<std::mutex> hold(host_lock);
  if (the_host && the_host->running()) return the_host;
  if (host_shut_down) {
    *why_not = "libobs was shut down earlier in this test program";
    return nullptr;
  }
  auto* host = new ObsHost;
  host->impl_ = std::make_unique<Impl>();
  if (!start(*host->impl_, why_not)) {
    stop(*host->impl_);
    host_shut_down = true;  // libobs cannot be started twice in one process
    delete host;
    return nullptr;
  }
  the_host = host;
  return host;
}

ObsHost::~ObsHost() = default;

bool ObsHost::running() const { return impl_ && impl_->running; }

void ObsHost::shutdown() {
  if (!impl_ || impl_->finished) return;
  stop(*impl_);
  host_shut_down = true;
}

void ObsHost::pump(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  do {
    Impl::Task* t = nullptr;
    {
      std::unique_lock<std::mutex> hold(impl_->lock);
      impl_->cv.wait_until(hold, end, [&] { return !impl_->tasks.empty(); });
      if (impl_->tasks.empty()) continue;
      t = impl_->tasks.front();
      impl_->tasks.pop_front();
    }
    t->task(t->param);
    std::lock_guard<std::mutex> hold(impl_->lock);
    if (t->wait) {
      t->done = true;
      impl_->cv.notify_all();
    } else {
      delete t;
    }
  } while (std::chrono::steady_clock::now() < end);
}

bool ObsHost::pump_until(const std::function<bool()>& done, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    pump(10);
  }
  return true;
}

bool ObsHost::pump_queued(int timeout_ms) {
  // Counters, not a flag on this stack: a marker still queued after a timeout finds them alive.
  static std::atomic<unsigned> markers_queued{0};
  static std::atomic<unsigned> markers_run{0};
  const unsigned mine = ++markers_queued;
  // Queued from another thread, so it waits behind the tasks already queued instead of running
  // at once on this one.
  std::thread([] {
    obs_queue_task(
        OBS_TASK_UI, [](void*) { ++markers_run; }, nullptr, false);
  }).join();
  return pump_until([&] { return markers_run.load() >= mine; }, timeout_ms);
}

std::string ObsHost::load_module(const std::string& path, obs_module_t** out) {
  obs_module_t* module = nullptr;
  int rc = obs_open_module(&module, path.c_str(), nullptr);
  if (rc != MODULE_SUCCESS) return "obs_open_module failed with " + std::to_string(rc);
  if (!obs_init_module(module)) return "obs_init_module failed";
  if (out) *out = module;
  return {};
}

std::string ObsHost::load_obs_filters() {
  static const std::string why_not = [this] {
    for (const char* dir : {"/usr/lib/x86_64-linux-gnu/obs-plugins", "/usr/lib/aarch64-linux-gnu/obs-plugins",
                            "/usr/lib/obs-plugins"}) {
      const std::string path = std::string(dir) + "/obs-filters.so";
      if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        std::fclose(f);
        return load_module(path);
      }
    }
    return std::string("obs-filters.so not found (Debian's obs-plugins package)");
  }();
  return why_not;
}

std::vector<std::string> ObsHost::log_lines() const {
  std::lock_guard<std::mutex> hold(impl_->log_lock);
  return impl_->log;
}

std::size_t ObsHost::log_count() const {
  std::lock_guard<std::mutex> hold(impl_->log_lock);
  return impl_->log.size();
}

int ObsHost::find_log(const std::string& text, int from) const {
  std::lock_guard<std::mutex> hold(impl_->log_lock);
  for (int i = std::max(from, 0); i < static_cast<int>(impl_->log.size()); ++i)
    if (impl_->log[i].find(text) != std::string::npos) return i;
  return -1;
}

bool ObsHost::pump_until_log(const std::string& text, int timeout_ms) {
  return pump_until([&] { return find_log(text) >= 0; }, timeout_ms);
}

bool reset_canvas(std::uint32_t w, std::uint32_t h) {
  obs_video_info video{};
  obs_get_video_info(&video);
  video.graphics_module = "libobs-opengl";
  video.base_width = video.output_width = w;
  video.base_height = video.output_height = h;
  return obs_reset_video(&video) == OBS_VIDEO_SUCCESS;
}

void ObsHostTest::SetUp() {
  host_ = ObsHost::get(&why_not_);
  if (!host_) GTEST_SKIP() << "no libobs test host: " << why_not_;
  register_test_sources();
}

}  // namespace kvtest

// Programs that link the libobs host run without LeakSanitizer: libobs and Mesa leave allocations
// behind at shutdown inside libraries they have already unloaded again, so their stacks show no
// module and cannot be told apart from ours by a suppression. Address and undefined-behaviour
// checks stay on.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
