#pragma once
// The camera session: on a streaming PC without OBS the receiver offers the gaming PC's picture as
// the camera "Korvanel Game". `Api` is the narrow seam to the system's camera service; `Camera`'s
// worker creates, starts, watches and removes the session camera through it and keeps a state the
// role status shows. On this host the service is the session camera list (platform/
// session_cameras.h) and the class registrations are typed values of the settings store.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock.h"

namespace kvvc::session {

using Hresult = std::int32_t;
inline constexpr Hresult k_ok = 0;
inline constexpr Hresult k_fail = static_cast<Hresult>(0x80004005u);
inline constexpr Hresult k_pointer = static_cast<Hresult>(0x80004003u);
inline constexpr Hresult k_access_denied = static_cast<Hresult>(0x80070005u);
inline constexpr Hresult k_class_not_registered = static_cast<Hresult>(0x80040154u);
inline constexpr Hresult k_file_not_found = static_cast<Hresult>(0x80070002u);
inline constexpr Hresult k_module_not_found = static_cast<Hresult>(0x8007007Eu);
// A system error number as a failure value (0 stays success; a failure value stays itself).
Hresult hresult_from_error(std::uint32_t error);

// The first Windows build with the session camera service; before it (Windows 10) apps take the
// camera through the DirectShow filter only.
inline constexpr std::uint32_t k_build_session_camera = 22000;

inline constexpr const char* k_camera_name = "Korvanel Game";
inline constexpr const char* k_source_clsid = "{87433ACF-E2C6-4FCF-9121-69E9ED380A37}";
inline constexpr const char* k_filter_clsid = "{CC4271B0-1BB8-4914-AC11-A417D1934FD3}";
inline constexpr const char* k_video_input_category = "{860BB310-5D01-11d0-BD3B-00A0C911CE86}";

namespace state {
inline constexpr std::int32_t off = 0, starting = 1, on = 2, unsupported = 3, not_installed = 4, elsewhere = 5,
                              blocked = 6, error = 7, dshow_ready = 8;
}
const char* session_state_name(std::int32_t state);
// 0 "unknown", 1 "missing", 2 "stopped", 3 "running".
const char* broker_state_name(std::int32_t broker);

class Api {
 public:
  virtual ~Api() = default;
  virtual Hresult startup() = 0;
  virtual void shutdown() = 0;
  virtual std::uint32_t windows_build() = 0;
  virtual bool mf_source_registered() = 0;
  virtual bool ds_filter_registered() = 0;
  virtual std::int32_t broker_service_state() = 0;
  virtual bool camera_listed() = 0;
  virtual Hresult create_camera() = 0;
  virtual Hresult start_camera() = 0;
  virtual Hresult remove_camera() = 0;
  virtual Hresult shutdown_camera() = 0;
};

// This host's camera service.
std::unique_ptr<Api> make_windows_api();

// Whether this PC can show the camera at all: the camera source's class is registered (its
// library path at least 3 bytes).
bool camera_registered();

// What keeps the game camera's pictures from reaching apps on this PC, each cause with what to do,
// joined by "; "; empty when nothing does: the camera not installed (no camera registration), no
// camera broker installed or none running, no v4l2loopback device for V4L2 apps.
std::string camera_blocked_reason();

// A registration value qualifies: a text (plain or expandable), 3 to 1038 bytes, and when
// `expected` is given equal to it without regard to case.
bool registration_value_ok(const std::string& key, const std::string& name, const char* expected);

struct Timing {
  std::int64_t first_retry_ms = 2000;
  std::int64_t listed_wait_ms = 5000;
  std::int64_t max_retry_ms = 60000;
  std::int64_t poll_ms = 10000;
  std::int64_t stop_wait_ms = 3000;
};

struct Snapshot {
  std::int32_t state = 0;
  std::int32_t broker = 0;
  Hresult hr = 0;
  std::uint32_t attempts = 0;
  bool removed_ok = true;
};

class Camera {
 public:
  struct Shared {
    std::unique_ptr<Api> api;
    Timing timing;
    kvos::Clock* clock = nullptr;
    std::mutex mutex;
    std::condition_variable wake;
    std::int32_t state = 0;
    std::int32_t broker = 0;
    Hresult hr = 0;
    std::uint32_t attempts = 0;
    bool removed_ok = true;
    bool stop = false;
    bool done = false;
  };

  Camera(std::unique_ptr<Api> api, const Timing& timing, kvos::Clock& clock = kvos::system_clock());
  ~Camera();
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  bool start();
  // True when the worker ended within the stop wait (or none was started).
  bool stop();
  Snapshot snapshot() const;

 private:
  std::shared_ptr<Shared> shared_;
  mutable std::mutex mutex_;
  std::thread thread_;
  bool started_ = false;
};

// The stop report's text after "Korvanel Game camera: ".
const char* camera_stop_outcome(bool stopped, bool removed_ok);

}  // namespace kvvc::session
