#pragma once
// The game picture's hold queue and the sync-cue guard of the Gaming PC source.
//
// The receiver hands pictures over right after decoding, usually ahead of their time stamps. The
// queue keeps each one until half an OBS frame before its time so that picture and sound leave
// the source in step. Sync test cues must never reach a stream or a recording: while OBS has no
// output running a cue picture is shown unchanged; once an output may start, the rest of that cue
// is replaced by the last clean picture (or black of the same size when there is none yet).
//
// Everything here belongs to the reader thread of one source; only the cue guard is shared.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/clock.h"
#include "plugin/core/live_state.h"
#include "receiver/bridge/rx_reader.h"

namespace kvsources {

inline constexpr int kHoldEntries = 48;
inline constexpr std::int64_t kHoldMaxAheadNs = 1'500'000'000;
inline constexpr std::int64_t kTimelineBackNs = 100'000'000;
inline constexpr std::int64_t kDefaultTickNs = 16'666'667;
inline constexpr std::int64_t kCueShownHoldNs = 2'000'000'000;

// Where a source's pictures go (OBS's asynchronous video in the plug-in, a recorder in tests).
class PictureSink {
 public:
  virtual ~PictureSink() = default;
  // One I420 picture (planes Y, U, V packed one after the other).
  virtual void output_picture(const std::uint8_t* i420, int width, int height, std::int64_t timestamp_ns) = 0;
  // No picture: OBS drops the frames it still holds for the source and shows nothing.
  virtual void clear_picture() = 0;
};

// The cue window is open while no output runs and OBS was seen idle within 1 s either way.
bool cue_window_open(const kvplugin::CueGuard& guard, std::int64_t now_ns);

// A source's record of the cues it has met.
struct CueBook {
  std::uint32_t last_seen = 0;
  std::uint32_t start_count_at_seen = 0;
  std::uint32_t replacing = 0;
  std::int64_t shown_ns = 0;  // when the last cue picture was shown, 0 none
  bool counted = false;       // counted in cue_pictures_on_screen

  // The cue rule: true when media of cue c must be replaced. Once an output may start, every
  // later picture and sound of that cue is replaced, even when the window opens again.
  bool replace(kvplugin::CueGuard& guard, std::uint32_t c, std::int64_t now_ns);
  // A cue picture went out: remember when and count the source as showing one.
  void shown(kvplugin::CueGuard& guard, std::int64_t now_ns);
  // The source no longer shows a cue picture.
  void leave(kvplugin::CueGuard& guard);
};

bool picture_size_valid(int width, int height);
inline std::size_t i420_bytes(int width, int height) {
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) +
         2 * static_cast<std::size_t>(width / 2) * static_cast<std::size_t>(height / 2);
}

// The game source's picture buffer (the newest picture taken from the block) and the clean copy
// that stands in for cue pictures. A picture the hold queue keeps moves into its entry with its
// memory, so that it is copied once, out of the block; `held` then points at its bytes there, and
// whoever writes the buffer again resets it.
struct GamePictures {
  kvbridge::RxPicture buffer;
  bool buffer_cue = false;  // the buffer holds a cue picture (or an unusable copy)
  const std::uint8_t* held = nullptr;
  std::vector<std::uint8_t> clean;
  int clean_width = 0;
  int clean_height = 0;

  // The bytes of the newest picture taken, wherever they now are.
  const std::uint8_t* picture() const { return held ? held : buffer.i420.data(); }
  // Keeps the buffer's picture as the clean copy when it is valid and not a cue picture.
  void keep_clean();
};

class HoldQueue {
 public:
  using TickFn = std::function<std::int64_t()>;  // OBS's frame interval in ns

  HoldQueue(PictureSink& sink, const kvos::Clock& clock, kvplugin::CueGuard& guard, GamePictures& pictures,
            CueBook& cues, TickFn tick);

  // Hands over the picture now in the picture buffer.
  void push(int width, int height, std::uint32_t cue, std::int64_t time_ns);
  // Outputs every held picture whose due time has come.
  void release();
  // Empties the queue without output and re-arms the held-pictures log line.
  void drop();
  // Outputs the clean copy in place of a cue picture (black of the given size without one).
  void output_clean(int width, int height, std::int64_t timestamp_ns);

  // Stores a picture in the next free entry by taking over its memory: `picture` gets the entry's
  // old buffer back (released when it is more than twice the size in use, so that the entries
  // follow the picture size). False when it cannot store.
  bool store(std::vector<std::uint8_t>& picture, std::size_t bytes, int width, int height, std::uint32_t cue,
             std::int64_t time_ns, std::int64_t now_ns, std::int64_t tick_ns);

  int count() const { return count_; }
  std::int64_t head_due_ns() const { return count_ ? entries_[head_].due_ns : 0; }

 private:
  struct Entry {
    std::vector<std::uint8_t> data;
    std::int64_t time_ns = 0;
    std::int64_t due_ns = 0;
    int width = 0;
    int height = 0;
    std::uint32_t cue = 0;
  };
  void output_entry(const Entry& e);
  void output_head();
  // Outputs a picture, or its clean stand-in when the cue rule says so.
  void output_checked(const std::uint8_t* data, int width, int height, std::uint32_t cue, std::int64_t time_ns);

  PictureSink& sink_;
  const kvos::Clock& clock_;
  kvplugin::CueGuard& guard_;
  GamePictures& pictures_;
  CueBook& cues_;
  TickFn tick_;
  std::array<Entry, kHoldEntries> entries_;
  int head_ = 0;
  int count_ = 0;
  bool held_logged_ = false;
  bool early_logged_ = false;
};

}  // namespace kvsources
