#pragma once
// A feed read from a file the ffmpeg program made, in the sender's MPEG-TS layout (picture, camera
// at the camera PID, sound), offered to a capture object packet by packet as the media loop does.
#include <string>
#include <vector>

#include "receiver/capture/capture.h"
#include "receiver/capture/testdata/media_fixtures.h"
#include "receiver/capture/tracks.h"

namespace kvcapture::testing {

// ffmpeg arguments for a sender-like feed of `seconds` at `fps` pictures a second with a key
// picture every `gop` pictures, and two sound tracks. `noisy` pictures hardly compress.
inline std::vector<std::string> sender_feed_args(int seconds, int fps, int gop, const std::string& size = "64x48",
                                                 bool noisy = false) {
  const std::string d = std::to_string(seconds), r = std::to_string(fps), g = std::to_string(gop);
  return {"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=" + r + ":duration=" + d + (noisy ? ",noise=alls=60:allf=t" : ""),
          "-f", "lavfi", "-i", "testsrc2=size=32x32:rate=" + r + ":duration=" + d,
          "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=" + d,
          "-map", "0:v", "-map", "1:v", "-map", "2:a", "-map", "2:a",
          "-c:v", "libx264", "-preset", "ultrafast", "-x264-params", "keyint=" + g + ":min-keyint=" + g + ":scenecut=0",
          "-c:a", "aac", "-b:a", "16k",
          "-streamid", "0:256", "-streamid", "1:7680", "-streamid", "2:257", "-streamid", "3:258",
          "-f", "mpegts"};
}

// All packets of a file, read through the run-time loaded FFmpeg, with the file's session.
class Feed {
 public:
  Feed(const FF& ff, const std::string& path) : ff_(ff), input_(path) {
    if (!input_.get()) return;
    session_ = source_tracks(ff, *input_.get(), 0, {});
    for (;;) {
      AVPacket* p = ffdecode().av_packet_alloc();
      if (!p) break;
      if (ffdecode().av_read_frame(input_.get(), p) < 0) {
        ff_.av_packet_free(&p);
        break;
      }
      packets_.push_back(p);
    }
  }
  ~Feed() {
    for (AVPacket*& p : packets_) ff_.av_packet_free(&p);
  }
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  const SessionPtr& session() const { return session_; }
  std::size_t size() const { return packets_.size(); }
  std::uint64_t bytes() const {
    std::uint64_t n = 0;
    for (const AVPacket* p : packets_) n += static_cast<std::uint64_t>(p->size);
    return n;
  }
  // Offers packets [from, to) to the capture object.
  void push(Capture& c, std::size_t from = 0, std::size_t to = SIZE_MAX) const {
    for (std::size_t i = from; i < packets_.size() && i < to; ++i) c.push(*packets_[i], true);
  }

 private:
  const FF& ff_;
  Input input_;
  SessionPtr session_;
  std::vector<AVPacket*> packets_;
};

}  // namespace kvcapture::testing
