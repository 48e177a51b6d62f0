#pragma once
// The preview: a small JPEG of what the streaming PC sends, for the gaming PC ("preview.get") and
// the panel (GET /api/preview). OBS's program picture from the plug-in's preview block when it
// publishes one, else the newest picture of the receiver's own feed block, else no picture.
// Replies are built at most about once every 0.9 s and shared by every asker.
#include <cstdint>
#include <string>
#include <vector>

#include "receiver/link/control_session.h"

namespace kvrx {

inline constexpr std::size_t kPreviewJpegMax = 40000;

// The reply text: {"t":"preview","src":...}.
std::string preview_thumbnail();
// Drops the shared reply: the next asker builds a new one.
void preview_forget();

// Nearest-sample scale of an I420 picture to at most 320 pixels wide (height in proportion, even,
// at least 2) and limited-range BT.709 to packed BGR. False for a size outside 1..3840 by 1..2160.
bool preview_scale_i420(const std::uint8_t* i420, int width, int height, std::vector<std::uint8_t>& bgr,
                        int& out_width, int& out_height);

// Packed BGR to JPEG at qualities 0.7, 0.5 and 0.3 until one is at most 40,000 bytes; false when none is.
bool preview_jpeg(const std::uint8_t* bgr, int width, int height, std::vector<std::uint8_t>& jpeg);

// Answers "preview.get" of the active gaming PC with `preview_thumbnail`.
void preview_attach(kvlink::SessionServices& services);

}  // namespace kvrx
