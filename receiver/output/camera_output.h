#pragma once
// The receiver's camera outputs for one run: on a streaming PC without OBS the game camera
// publisher and the camera session "Korvanel Game"; in the OBS role, when the camera classes are
// registered, the publisher's beacon. Started once at start-up and stopped once at shutdown, the
// camera session first, with their report lines.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "receiver/output/camera_publisher.h"
#include "receiver/output/camera_session.h"

struct AVFrame;

namespace kvoutput {

// What the role status reads of the running outputs; the pointers are set after the outputs
// started and cleared before they stop.
class PlaybackEngine;
struct OutputRole {
  std::mutex role_mutex;
  CameraPublisher* publisher = nullptr;
  bool publishing = false;  // the publisher publishes the game pictures (not the OBS role's beacon)
  kvvc::session::Camera* camera = nullptr;
  PlaybackEngine* engine = nullptr;
  bool without_obs = false;
};
OutputRole& output_role();

class CameraOutput {
 public:
  // `standalone`: publish the game pictures, `picture_delay_ns` later than they are due (the camera
  // side of a negative A/V offset). False only when publishing was asked for and its worker could
  // not start: the receiver then ends with exit code 1.
  bool start(bool standalone, std::int64_t picture_delay_ns);
  bool publishing() const { return publishing_; }
  // One decoded game picture (the media loop's camera hook).
  bool submit(const AVFrame* frame, std::int64_t due_ns, std::int32_t rate_class);
  void reset();
  // Stops the camera session and prints its report (the sound playback stops between it and the
  // publisher); stop() calls it when it was not called before.
  void stop_session();
  // Stops the camera session, then the publisher, and prints their reports.
  void stop();
  const CameraPublisher& publisher() const { return publisher_; }

 private:
  // One line saying why no picture reaches the camera's apps, each time that cause changes: the
  // count lines name only where a picture stopped, not what the user has to do about it.
  void say_blocked_reason();

  CameraPublisher publisher_;
  std::unique_ptr<kvvc::session::Camera> camera_;
  std::int64_t delay_ns_ = 0;
  bool publishing_ = false;
  bool publisher_started_ = false;
  std::mutex said_mutex_;
  std::string said_reason_;
};

}  // namespace kvoutput
