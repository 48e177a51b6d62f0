/*
 * Turns the outcome of a GPU device request and the result of each decode step into decisions and
 * log text for one connection. The choice comes first; while the GPU decodes, hw_step_of_result
 * sorts a failed result into a step, and note() counts steps until one ends GPU decoding. That end
 * is final for the watch object, and its reason fits the stopped line.
 */
#include "plugin/sources/srt_hw_decode.h"

#include <algorithm>
#include <cerrno>

extern "C" {
#include <libavutil/error.h>
}

namespace kvsources {

VideoDecodeChoice choose_video_decode(int port, HwDevice device, const std::string& error) {
  const std::string at = "SRT port " + std::to_string(port) + ": ";
  switch (device) {
    case HwDevice::made:
      return {true, {}};
    case HwDevice::not_asked:
      return {false, {}};
    case HwDevice::not_in_ffmpeg:
      return {false, at + "this FFmpeg has no D3D11VA hardware decoding: decoding on the CPU"};
    case HwDevice::failed:
      break;
  }
  return {false, at + "no GPU for hardware decoding (D3D11VA: " + (error.empty() ? std::string("no device") : error) +
                     "): decoding on the CPU; check the graphics driver"};
}

std::string video_decode_line(int width, int height, bool gpu) {
  return "video " + std::to_string(width) + "x" + std::to_string(height) + " decode: " +
         (gpu ? "GPU (D3D11VA)" : "CPU");
}

int choose_hw_pixel_format(const std::vector<int>& offered, int hardware, int default_choice) {
  return std::find(offered.begin(), offered.end(), hardware) != offered.end() ? hardware : default_choice;
}

bool HwDecodeWatch::note(Step step) {
  // A failed watch stays failed, so the caller gets the hand-over signal once.
  if (failed_) return false;
  switch (step) {
    case Step::picture:
      refusals_ = 0;
      return false;
    // The refusal count stays as it is here: 29 refusals, a wait and one more refusal still end
    // GPU decoding.
    case Step::nothing_yet:
      return false;
    case Step::bad_data:
      if (++refusals_ < kRefusalsInARow) return false;
      reason_ = "the GPU refused " + std::to_string(kRefusalsInARow) + " packets in a row";
      break;
    case Step::device_error:
      reason_ = "the GPU device failed or was lost";
      break;
  }
  failed_ = true;
  return true;
}

HwDecodeWatch::Step hw_step_of_result(int e) {
  // EAGAIN and end of stream are negative too, so they must be sorted out before the failures
  // below.
  if (e >= 0 || e == AVERROR(EAGAIN) || e == AVERROR_EOF) return HwDecodeWatch::Step::nothing_yet;
  return e == AVERROR_INVALIDDATA ? HwDecodeWatch::Step::bad_data : HwDecodeWatch::Step::device_error;
}

std::string hw_decode_stopped_line(int port, const std::string& reason) {
  return "SRT port " + std::to_string(port) + ": hardware decoding stopped (" + reason +
         "): decoding on the CPU from the next keyframe";
}

}  // namespace kvsources
