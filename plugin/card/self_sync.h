#pragma once
// The self sync check: whether the Gaming PC's picture and sound are in step as they arrive in OBS
// through the Gaming PC source. While the gaming PC flashes and beeps, the source's own sound (an
// audio capture callback on it) and its brightness as OBS renders it (the luma probe) are recorded;
// the finish pairs beeps and flashes as Check sync does and says how far the picture leads or lags.
// Nothing in OBS changes, except that an A/B check can let the source's pictures out unheld.
#include <obs.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "plugin/core/command_dispatch.h"
#include "plugin/core/on_air_guard.h"

namespace kvcard {

inline constexpr double kSelfSyncToleranceMs = 25.0;
inline constexpr std::int64_t kSelfFarNs = 2'000'000'000ll;

// What the check asks of the rest of the plug-in; set at module load.
struct SelfSyncEnv {
  std::function<bool()> live;                                  // OBS streams or records
  std::function<kvplugin::OnAirSnapshot()> on_air;             // after refreshing the output tracking
  std::function<bool()> card_check_running;                    // a capture card check records
  std::function<std::int64_t()> now_ns;                        // the plug-in's clock (OBS's)
};
SelfSyncEnv& self_sync_env();

// One "self ..." command (the words after the prefix); false when the answer is a self.error.
bool self_command(std::string_view text, std::string* answer);
kvplugin::FeatureAnswer self_sync_feature(std::string_view rest);

// The verdict and the user's line for a measured d (ms).
struct SelfVerdict {
  const char* verdict;
  std::string line;
};
SelfVerdict self_sync_verdict(bool ok, double d_ms, const std::string& why);

// OBS's audio capture callback on the probed source.
void self_sync_beep_capture(void* param, obs_source_t* source, const audio_data* data, bool muted);

// Module load adds the render callback; unload removes it, ends the capture, detaches the sound
// callback, releases the source and frees the probe's surfaces in the graphics context.
void self_sync_attach();
void self_sync_detach();

// For tests: whether a capture is recording, and its buffers are allocated.
bool self_sync_recording();
bool self_sync_holds_buffers();

}  // namespace kvcard
