#pragma once
// What the music check tells the receiver about OBS's program: the program scene and its sources
// with their sound settings, the stream encoder of the current profile and the render statistics.
// Runs on OBS's UI thread.
#include <obs.h>

#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "plugin/core/program_scan.h"

namespace kvplugin {

inline constexpr std::size_t kProgramInfoMax = 12287;
inline constexpr std::int64_t kRenderMeasuredNs = 20'000'000'000ll;

// The stream encoder as the current profile sets it.
struct EncoderSettings {
  bool known = false;     // an encoder id was found
  bool advanced = false;  // OBS is in advanced output mode
  bool x264 = false;
  std::string id;            // at most 63 characters
  std::string rate_control;  // at most 15 characters
  std::uint32_t bitrate = 0;  // kbit/s, 0 when unknown
  std::uint32_t rescale_width = 0, rescale_height = 0;  // 0 without a rescale
};
// From the profile folder's basic.ini and streamEncoder.json (or its .bak); all zero without a
// profile configuration.
EncoderSettings encoder_settings(const std::string& profile_dir);

// The JSON string form used here: '"' and '\' escaped, bytes below 32 left out.
void append_json_string(std::string& text, std::string_view value);

// OBS's render statistics over a window that opens at the first call after a music check started.
class RenderStats {
 public:
  explicit RenderStats(const kvos::Clock& clock) : clock_(clock) {}
  // Keeps the window; with a text, appends its "render" member. `binding_ns`: the music check
  // binding's time (0 without one).
  void update(std::string* text, std::int64_t binding_ns = 0);
  // A music check entered its measuring phase.
  void reset() { open_ = false; changed_ = false; }

 private:
  const kvos::Clock& clock_;
  bool open_ = false, changed_ = false;
  std::int64_t start_ns_ = 0;
  obs_video_info video_{};
  std::uint32_t total_start_ = 0, lagged_start_ = 0, total_ = 0, lagged_ = 0;
};

// Appends the program information object for the program scene `scene_source` (may be null), the
// scanned `list` and `record`, the caller's context and feed values and the card selection.
void program_info_json(std::string& text, obs_source_t* scene_source, const SourceList& list,
                       const ProgramRecord& record, std::uint32_t context, std::uint32_t feed,
                       const CardSelection& card, RenderStats& stats, const std::string& profile_dir);

}  // namespace kvplugin
