#pragma once
// A real libobs for tests, without OBS's window: a private X server (Xvfb) for the OpenGL renderer
// (Mesa's software renderer), obs_startup with audio and video reset, a log capture, and OBS's UI
// thread played by the test's main thread: tasks queued with obs_queue_task(OBS_TASK_UI, ...) wait
// until the test pumps them.
//
// One host per test process, started on first use; libobs is shut down at the end of the test
// program or by `shutdown`, after which the host cannot start again in that process.
#include <obs.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kvtest {

class ObsHost {
 public:
  // The process's host, started when needed; null with `why_not` set when it cannot run (no X
  // server, no renderer, libobs refused to start) or was shut down already.
  static ObsHost* get(std::string* why_not);

  // Runs queued UI tasks on this thread for `ms` milliseconds (at least one round).
  void pump(int ms);
  // Runs UI tasks until `done` is true or `timeout_ms` passed; the last value of `done`.
  bool pump_until(const std::function<bool()>& done, int timeout_ms);
  // Runs every UI task queued so far (tasks are run in the order they were queued); false when
  // they did not all run within `timeout_ms`. What a "nothing more happens" check waits for.
  bool pump_queued(int timeout_ms);

  // Opens and initialises a module file; empty on success, else why not.
  std::string load_module(const std::string& path, obs_module_t** module = nullptr);

  // Loads Debian's obs-filters module once per process (OBS's Render Delay "gpu_delay" and Video
  // Delay (Async) "async_delay_filter" among its filters); empty on success, else why not.
  std::string load_obs_filters();

  // Every log line so far, without its level.
  std::vector<std::string> log_lines() const;
  // How many lines were logged so far (cheap enough for a callback on every frame).
  std::size_t log_count() const;
  // Index of the first line at or after `from` that contains `text`, or -1.
  int find_log(const std::string& text, int from = 0) const;
  bool pump_until_log(const std::string& text, int timeout_ms);

  // Shuts libobs down (modules are unloaded here) on this thread; further calls do nothing.
  void shutdown();
  bool running() const;

  ~ObsHost();

  struct Impl;  // the host's state, shared with libobs's callbacks

 private:
  ObsHost() = default;
  std::unique_ptr<Impl> impl_;
};

// Sets the canvas (base and output size) to w by h, keeping the rest of the video settings; false
// when OBS refuses (an output is active).
bool reset_canvas(std::uint32_t w, std::uint32_t h);

// A fixture for tests in the host: skips when libobs cannot run here, and registers the test
// source kinds. Subclasses that add to SetUp call it first and return when IsSkipped().
class ObsHostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  ObsHost* host_ = nullptr;
  std::string why_not_;
};

}  // namespace kvtest
