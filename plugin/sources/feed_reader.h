#pragma once
// The reader behind the Gaming PC sources: it maps the receiver's feed blocks read-only, takes the
// newest picture and the new sound, checks that the receiver is alive and unchanged, and hands
// pictures and sound to its sink. One reader per source, on the source's own thread; a pass never
// waits, it says how long to sleep before the next.
//
// Kinds: game picture with game sound (main block), camera and microphone (Aux block), and one
// app-sound track chosen by name (main block).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "plugin/core/live_state.h"
#include "plugin/sources/hold_queue.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/bridge/rx_reader.h"

namespace kvsources {

enum class FeedKind { game = 0, camera = 1, mic = 2, app = 3 };

inline constexpr std::int64_t kSoundChunkFrames = 1024;
inline constexpr std::int64_t kCueSoundLeadNs = 25'000'000;

class MediaSink : public PictureSink {
 public:
  // One packet of interleaved stereo float.
  virtual void output_sound(const float* stereo, std::uint32_t frames, std::uint32_t rate,
                            std::int64_t timestamp_ns) = 0;
};

// The receiver name a source reads: at most 63 bytes, "DoreZO" when empty.
std::string receiver_name_setting(std::string_view name);
// An app track name setting: at most 47 bytes.
std::string app_name_setting(std::string_view name);

// What the sound cue table says about a chunk of n frames starting at time t.
struct CueSpan {
  std::int64_t frames = 0;  // frames to send now (0: the sound of this pass ends)
  std::uint32_t cue = 0;    // the chunk is cue sound of this id
};
struct SoundCueEntry {
  std::uint32_t id = 0;
  std::int64_t start_ns = 0;
  std::int64_t end_ns = 0;
};
// No chunk runs across the start of a cue span, and cue sound never leaves more than 25 ms before
// its time.
CueSpan cue_span_limit(std::int64_t t, std::int64_t n, const SoundCueEntry (&table)[kvbridge::kRxSoundCueEntries],
                       std::uint32_t rate, std::int64_t now_ns);

class FeedReader {
 public:
  struct Options {
    FeedKind kind = FeedKind::game;
    std::string receiver_name = kvbridge::kDefaultReceiverName;
    std::string app_name;  // app kind only
    HoldQueue::TickFn tick;
  };
  FeedReader(Options options, MediaSink& sink, const kvos::Clock& clock, kvplugin::CueGuard& guard);
  ~FeedReader();

  // One pass of the reader's loop; the milliseconds to sleep before the next (0: at once).
  int pass();
  // The end of the reader: leaves the cue count and unmaps the block.
  void stop();

  bool connected() const { return map_.valid(); }
  int held() const { return queue_.count(); }
  HoldQueue& queue() { return queue_; }

 private:
  bool connect(std::int64_t now);
  void disconnect();
  void clear_picture();
  void restart_positions();
  bool take_game_picture(std::int64_t now);
  bool take_camera_picture(std::int64_t now);
  void take_sound(std::int64_t now);
  int app_pass(std::int64_t now);

  Options options_;
  bool aux_;
  MediaSink& sink_;
  const kvos::Clock& clock_;
  kvplugin::CueGuard& guard_;
  GamePictures pictures_;
  CueBook cues_;
  HoldQueue queue_;
  std::unique_ptr<float[]> staging_;

  kvbridge::RxMapping map_;
  std::int64_t last_consumed_ = 0;
  kvbridge::RxSessionWatch session_;
  kvbridge::RxSoundCursor sound_;
  bool cleared_ = false;
  bool camera_hidden_ = false;
  std::int64_t next_open_ns_ = 0;
  std::int64_t next_name_check_ns_ = 0;
  int app_track_ = -1;  // the matched app track (-1 none, -2 restart)
};

}  // namespace kvsources
