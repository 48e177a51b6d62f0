#pragma once
// Small media files made by the ffmpeg program for the capture tests, and an opened-input holder.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "receiver/capture/ffmpeg.h"
#include "testing/child.h"

namespace kvcapture::testing {

inline const char* ffmpeg_program() { return "/usr/bin/ffmpeg"; }

// The ffmpeg arguments after the program name and before the output path; several are made at
// once to keep the tests fast. True when every run succeeded.
inline bool make_media(const std::vector<std::pair<std::vector<std::string>, std::string>>& jobs) {
  std::vector<std::unique_ptr<kvtest::Child>> children;
  for (const auto& [args, out] : jobs) {
    std::vector<std::string> argv{ffmpeg_program(), "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(kvtest::peer_path(out));
    children.push_back(std::make_unique<kvtest::Child>(argv));
  }
  bool ok = true;
  for (auto& c : children) ok &= c->started() && c->wait(60000) == 0;
  return ok;
}

// An input opened and probed through the run-time loaded FFmpeg.
class Input {
 public:
  explicit Input(const std::string& path) {
    auto& ff = ffdecode();
    if (ff.avformat_open_input(&ctx_, path.c_str(), nullptr, nullptr) < 0) return;
    if (ff.avformat_find_stream_info(ctx_, nullptr) < 0) ff.avformat_close_input(&ctx_);
  }
  ~Input() {
    if (ctx_) ffdecode().avformat_close_input(&ctx_);
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  AVFormatContext* get() const { return ctx_; }

 private:
  AVFormatContext* ctx_ = nullptr;
};

}  // namespace kvcapture::testing
