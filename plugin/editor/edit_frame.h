#pragma once
// The edit frame: a small live picture of the scene being edited, published in the edit frame
// block for the receiver's relay. Here the parts that need no OBS: the picture's size, writing and
// reading the block under its sequence word, and the edit.frame request.
#include <cstdint>
#include <string>
#include <string_view>

#include "plugin/editor/editor.h"
#include "receiver/bridge/edit_block.h"

namespace kvedit {

// The header of the latest picture, as host operation `read_edit_frame` gives it.
struct FrameInfo {
  std::string key, label;
  std::uint32_t frame_no = 0;
  std::int64_t age_ms = 0;
};

struct FrameSize {
  std::uint32_t w = 0, h = 0;
  bool operator==(const FrameSize&) const = default;
};

inline constexpr std::uint32_t kFrameMaxW = 640, kFrameMaxH = 360;
inline constexpr std::int64_t kFrameWantedNs = 2'000'000'000;
inline constexpr std::int64_t kFrameEveryNs = 500'000'000;
inline constexpr std::int64_t kFrameReadBackNs = 100'000'000;
inline constexpr std::int64_t kFrameMaxAgeMs = 3000;

// The picture of a source of w x h: 640 wide or 360 high, the source's shape, even sides of at
// least 2; 0 x 0 for a source without a size.
FrameSize edit_frame_size(std::uint64_t w, std::uint64_t h);

// Writes one picture (rows of `line_size` bytes) into the block under its sequence word. A key of
// 40 bytes or more, or a label of 72 or more, is written as zeros. False (nothing written) for a
// size outside 1..640 x 1..360 or a line size too small.
bool edit_frame_publish(EditFrameBlock& block, const std::uint8_t* data, std::uint32_t line_size, FrameSize size,
                        std::int64_t capture_ns, std::uint32_t frame_no, std::string_view key, std::string_view label);
// Reads the header of a consistent picture; false when there is none.
bool edit_frame_read(const EditFrameBlock& block, std::int64_t now_ns, FrameInfo& out);

// The answer's second half: the picture of `key` if one is ready, else "wait".
std::string edit_frame_tail(Editor& editor, const std::string& key);
// edit.frame.
std::string edit_frame_request(Editor& editor, const RequestEnvelope& envelope, const EditJson& fields);

}  // namespace kvedit
