#pragma once
// Test helpers of the source tests: a sink that records what a reader outputs, and a capture of
// the plug-in's log lines.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <obs.h>
#include <util/base.h>

#include "plugin/sources/feed_reader.h"
#include "plugin/sources/obs_sources.h"
#include "receiver/bridge/rx_feed.h"

namespace kvtest {

class RecordingSink final : public kvsources::MediaSink {
 public:
  struct Picture {
    int width, height;
    std::int64_t timestamp;
    int y, u, v;  // the first byte of each plane
  };
  struct Sound {
    std::uint32_t frames, rate;
    std::int64_t timestamp;
    std::vector<float> stereo;
  };
  void output_picture(const std::uint8_t* i420, int width, int height, std::int64_t ts) override {
    const std::size_t luma = static_cast<std::size_t>(width) * height;
    std::lock_guard<std::mutex> lock(mu);
    pictures.push_back({width, height, ts, i420[0], i420[luma], i420[luma + luma / 4]});
  }
  void clear_picture() override {
    std::lock_guard<std::mutex> lock(mu);
    ++clears;
  }
  void output_sound(const float* stereo, std::uint32_t frames, std::uint32_t rate, std::int64_t ts) override {
    std::lock_guard<std::mutex> lock(mu);
    sounds.push_back({frames, rate, ts, std::vector<float>(stereo, stereo + frames * 2)});
  }
  std::mutex mu;
  std::vector<Picture> pictures;
  std::vector<Sound> sounds;
  int clears = 0;
};

// Both feed blocks of a receiver name, made as the receiver makes them; their names are removed at
// the end, so test runs leave no objects behind.
struct TestFeedBlocks {
  explicit TestFeedBlocks(std::string receiver) : name(std::move(receiver)) {
    ok = kvbridge::create_feed_blocks(main, aux, name);
  }
  ~TestFeedBlocks() { close(); }
  TestFeedBlocks(const TestFeedBlocks&) = delete;
  TestFeedBlocks& operator=(const TestFeedBlocks&) = delete;
  // Unmaps and removes both blocks, as when the receiver is gone for good.
  void close() {
    if (!main.valid() && !aux.valid()) return;
    main = {};
    aux = {};
    kvos::remove_shared_object(kvbridge::rx_block_name(name, false));
    kvos::remove_shared_object(kvbridge::rx_block_name(name, true));
  }
  std::string name;
  kvbridge::RxMapping main, aux;
  bool ok = false;
};

// A Gaming PC source (or another of the plug-in's kinds) reading `receiver`, alone in the program
// scene, with OBS's program pictures (NV12, BT.709 limited, at the canvas size) and the source's
// sound handed to the callbacks until `stop`.
class ProgramSource {
 public:
  using VideoCallback = void (*)(void* param, video_data* frame);
  ProgramSource(const std::string& receiver, int width, int height, VideoCallback video,
                obs_source_audio_capture_t audio, void* param, const char* kind = kvsources::kGameSourceId)
      : video_(video), audio_(audio), param_(param) {
    obs_data_t* settings = obs_data_create();
    obs_data_set_string(settings, "name", receiver.c_str());
    source_ = obs_source_create(kind, "Korvanel Play PC", settings, nullptr);
    obs_data_release(settings);
    if (!source_) return;
    scene_ = obs_scene_create("Program");
    obs_scene_add(scene_, source_);
    obs_set_output_source(0, obs_scene_get_source(scene_));
    obs_source_add_audio_capture_callback(source_, audio_, param_);
    video_scale_info scale{};
    scale.format = VIDEO_FORMAT_NV12;
    scale.width = static_cast<std::uint32_t>(width);
    scale.height = static_cast<std::uint32_t>(height);
    scale.colorspace = VIDEO_CS_709;
    scale.range = VIDEO_RANGE_PARTIAL;
    obs_add_raw_video_callback(&scale, video_, param_);
  }
  ~ProgramSource() { stop(); }
  ProgramSource(const ProgramSource&) = delete;
  ProgramSource& operator=(const ProgramSource&) = delete;
  bool ok() const { return source_ != nullptr; }
  // No callback runs after this returns; the source and the scene are gone.
  void stop() {
    if (!source_) return;
    obs_remove_raw_video_callback(video_, param_);
    obs_source_remove_audio_capture_callback(source_, audio_, param_);
    obs_set_output_source(0, nullptr);
    obs_scene_release(scene_);
    obs_source_remove(source_);
    obs_source_release(source_);
    source_ = nullptr;
    scene_ = nullptr;
  }

 private:
  VideoCallback video_;
  obs_source_audio_capture_t audio_;
  void* param_;
  obs_source_t* source_ = nullptr;
  obs_scene_t* scene_ = nullptr;
};

// OBS log lines written while captured (the previous handler gets them too).
struct ObsLogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  log_handler_t previous = nullptr;
  void* previous_param = nullptr;
};
inline ObsLogCapture& obs_log_capture() {
  static ObsLogCapture c;
  return c;
}
inline void capture_handler(int level, const char* format, va_list args, void* param) {
  auto* c = static_cast<ObsLogCapture*>(param);
  va_list copy;
  va_copy(copy, args);
  char line[1024];
  std::vsnprintf(line, sizeof line, format, copy);
  va_end(copy);
  {
    std::lock_guard<std::mutex> lock(c->mu);
    c->lines.emplace_back(line);
  }
  if (c->previous) c->previous(level, format, args, c->previous_param);
}
inline void capture_obs_log() {
  ObsLogCapture& c = obs_log_capture();
  {
    std::lock_guard<std::mutex> lock(c.mu);
    c.lines.clear();
  }
  base_get_log_handler(&c.previous, &c.previous_param);
  if (c.previous == capture_handler) c.previous = nullptr;
  base_set_log_handler(capture_handler, &c);
}
inline void release_obs_log() {
  ObsLogCapture& c = obs_log_capture();
  base_set_log_handler(c.previous, c.previous_param);
}
inline int obs_log_count(const std::string& text) {
  ObsLogCapture& c = obs_log_capture();
  std::lock_guard<std::mutex> lock(c.mu);
  int n = 0;
  for (const std::string& l : c.lines) n += l.find(text) != std::string::npos;
  return n;
}

}  // namespace kvtest
