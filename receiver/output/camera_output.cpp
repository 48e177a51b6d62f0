/*
 * Ties the picture publisher and the camera session to one receiver run and shows, through one
 * shared role record, what is running. `start` sets the log and clock hooks, starts the publisher,
 * in standalone mode also the camera session, and fills the record last, under its mutex. Pictures
 * pass through `submit`, which adds the delay. Shutdown runs the other way: the record is cleared,
 * then the camera session stops, then the publisher.
 */
#include "receiver/output/camera_output.h"

#include "receiver/bridge/camera_ring.h"
#include "receiver/core/log.h"

namespace kvoutput {
namespace {

// The reasons that mean the camera itself is out of reach, not that one picture was unfit.
bool camera_unreachable(int reason) {
  // The range test relies on pipe_open (8) to map_open (14) staying consecutive; queue_full (7)
  // and publish_failed (16) fall outside it.
  return reason == publish_reason::not_connected ||
         (reason >= publish_reason::pipe_open && reason <= publish_reason::map_open);
}

}  // namespace

OutputRole& output_role() {
  static OutputRole role;
  return role;
}

bool CameraOutput::start(bool standalone, std::int64_t picture_delay_ns) {
  delay_ns_ = picture_delay_ns;
  // Set before the publisher starts, because its worker may report a failure at once. The callback
  // runs on whichever thread reports.
  publisher_.log = [this, standalone](const std::string& line) {
    kvlog::out("%s\n", line.c_str());
    if (standalone && camera_unreachable(publisher_.last_reason.load(std::memory_order_relaxed))) say_blocked_reason();
  };
  publisher_.clock = kvvc::qpc_now_ns;
  if (!standalone) {
    if (!kvvc::session::camera_registered()) return true;
    if (!publisher_.start(false, true)) {
      kvlog::out("Camera OBS-role beacon not started (the camera shows its plain slate)\n");
      return true;
    }
    publisher_started_ = true;
    std::lock_guard<std::mutex> lock(output_role().role_mutex);
    output_role().publisher = &publisher_;
    return true;
  }
  if (!publisher_.start(false, false)) {
    kvlog::out("Could not start the standalone camera output worker.\n");
    return false;
  }
  publisher_started_ = true;
  publishing_ = true;
  camera_ = std::make_unique<kvvc::session::Camera>(kvvc::session::make_windows_api(),
                                                    kvvc::session::Timing{2000, 5000, 60000, 10000, 3000});
  if (!camera_->start()) {
    kvlog::out("Could not start the Korvanel Game camera worker.\n");
    camera_.reset();
  }
  std::lock_guard<std::mutex> lock(output_role().role_mutex);
  output_role().publisher = &publisher_;
  output_role().publishing = true;
  output_role().camera = camera_.get();
  output_role().without_obs = true;
  // role_mutex is still held here, so say_blocked_reason must not take it.
  say_blocked_reason();
  return true;
}

void CameraOutput::say_blocked_reason() {
  const std::string reason = kvvc::session::camera_blocked_reason();
  std::lock_guard<std::mutex> lock(said_mutex_);
  if (reason == said_reason_) return;
  // An empty reason is remembered though not printed, so a cause that goes away and comes back is
  // said again.
  said_reason_ = reason;
  if (!reason.empty()) kvlog::out("Korvanel Game camera: no picture goes out: %s\n", reason.c_str());
}

bool CameraOutput::submit(const AVFrame* frame, std::int64_t due_ns, std::int32_t rate_class) {
  return publisher_.submit(frame, due_ns + delay_ns_, rate_class);
}

void CameraOutput::reset() { publisher_.reset(); }

void CameraOutput::stop_session() {
  {
    std::lock_guard<std::mutex> lock(output_role().role_mutex);
    output_role().publisher = nullptr;
    output_role().publishing = false;
    output_role().camera = nullptr;
    // Sound playback, when it runs, keeps the role until it stops itself.
    output_role().without_obs = output_role().engine != nullptr;
  }
  if (camera_) {
    const bool stopped = camera_->stop();
    // Read before the reset below destroys the session.
    const bool removed_ok = camera_->snapshot().removed_ok;
    kvlog::out("Korvanel Game camera: %s\n", kvvc::session::camera_stop_outcome(stopped, removed_ok));
    camera_.reset();
  }
}

void CameraOutput::stop() {
  stop_session();
  if (publisher_started_) {
    publisher_.stop();
    kvlog::out("%s\n", publisher_.stop_report().c_str());
  }
  camera_.reset();
  publisher_started_ = false;
}

}  // namespace kvoutput
