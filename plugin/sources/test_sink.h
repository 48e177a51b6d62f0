#pragma once
// Test helpers of the source tests: a sink that records what a reader outputs, and a capture of
// the plug-in's log lines.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <util/base.h>

#include "plugin/sources/feed_reader.h"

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
