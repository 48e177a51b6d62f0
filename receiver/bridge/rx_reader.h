#pragma once
// The rules every reader of a feed block applies (the plug-in's sources and supervisor, the
// receiver's peek, preview and standalone playback). The writer may change any value during a
// read; these functions take only what its write order guarantees, and every size, counter and
// index read from the block is bounded before use.
#include <cstdint>
#include <string>
#include <vector>

#include "receiver/bridge/rx_block.h"

namespace kvbridge {

// magic "KRX1" and version 1; anything else is not used.
bool rx_block_usable(const RxBlock* h);
// A non-zero session id: the header written at creation is complete.
bool rx_header_ready(const RxBlock* h);

enum class RxLiveness {
  answering,
  not_answering,  // heartbeat more than 1 s old: clear the picture
  gone,           // more than 5 s: unmap, try again once a second
};
RxLiveness rx_liveness(const RxBlock* h, std::int64_t now_ns);

// Remembers the session id a reader took its state from; `changed` is true (and the new id is
// kept) when a new receiver or, in the Aux block, a new feed has started.
struct RxSessionWatch {
  std::uint32_t session = 0;
  bool changed(const RxBlock* h);
};

// True for a picture size the block may carry: 2..3840 by 2..2160, both even; the Aux block's
// camera exactly 1280x720.
bool rx_picture_size_ok(bool aux, std::int64_t width, std::int64_t height);

struct RxPicture {
  std::vector<std::uint8_t> i420;
  int width = 0;
  int height = 0;
  std::int64_t counter = 0;
  std::int64_t time_ns = 0;
  std::uint32_t tag = 0;  // sync cue id (main) or camera generation (Aux)
  int slot = 0;
};

enum class RxPictureRead {
  ok,
  none,      // no picture published yet (or the Aux feed is not on)
  bad_size,  // the newest slot's size breaks the size rule
  torn,      // the writer may have rewritten the slot during the copy: discarded
};
// Copies the newest picture by the reader rules.
RxPictureRead rx_read_picture(const RxBlock* h, bool aux, RxPicture& out);

// A reader's own position in one sound ring; -1 is unset.
struct RxSoundCursor {
  std::int64_t pos = -1;
};
inline constexpr std::int64_t kRxMaxFramesPerRead = 1024;
inline constexpr std::int64_t kRxMaxBehind = 48000;
// Takes up to max_frames (at most 1,024) stereo frames from the ring (track -1 = ring 0, else app
// track 0..5) into out; gives the count and the ring frame number of the first. The position is
// taken again from the write counter when unset, more than 48,000 frames behind or ahead; never
// past the write counter. A copy the writer may have lapped meanwhile is dropped (0 frames).
std::int64_t rx_read_sound(const RxBlock* h, bool aux, int track, RxSoundCursor& cursor, float* out,
                           std::int64_t max_frames, std::int64_t* first_frame = nullptr);
// Time of ring frame c: (c - anchor frame) x 10^9 / sample rate + anchor time.
std::int64_t rx_ring_frame_time(std::int64_t frame, std::int64_t anchor_frame, std::int64_t anchor_ns,
                                std::uint32_t sample_rate);

// The feed delay, read under delay_seq; true only when it counts (at most 2.5 s old, 1..9999 ms,
// feed_state 1).
bool rx_read_feed_delay(const RxBlock* h, std::int64_t now_ns, std::int32_t* delay_ms,
                        std::int32_t* round = nullptr);

// The app-sound track names of the current feed (count bounded to 0..6, names to their field).
std::vector<std::string> rx_read_tracks(const RxBlock* h);

// Whether the Aux block's camera picture in `slot` may be shown now.
bool rx_camera_may_show(const RxBlock* aux, int slot, std::int64_t now_ns);
// The same for the camera state alone, whatever picture a slot holds.
bool rx_camera_state_ok(const RxBlock* aux, std::int64_t now_ns);

// A NUL-terminated text field, never read past its end.
template <std::size_t N>
std::string rx_text(const char (&field)[N]) {
  std::size_t n = 0;
  while (n < N && field[n] != '\0') ++n;
  return std::string(field, n);
}

}  // namespace kvbridge
