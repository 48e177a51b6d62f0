/*
 * Reduces a profile's streaming settings to one audio track number, with 0 for the cases in which
 * no single track can be named.
 */
#include "plugin/core/output_config.h"

#include <cstdint>
#include <string_view>

#include "receiver/core/text.h"

namespace kvplugin {

int obs_output_config(config_t* p, bool mode_required) {
  if (!p) return 0;
  const char* raw = config_get_string(p, "Output", "Mode");
  const std::string mode = kvcore::ascii_lower(raw ? raw : "");
  if (mode_required && mode.empty()) return 0;
  const auto set = [p](const char* section, const char* name) {
    return config_has_user_value(p, section, name) || config_has_default_value(p, section, name);
  };
  if (set("Stream1", "EnableMultitrackVideo") && config_get_bool(p, "Stream1", "EnableMultitrackVideo")) return 0;
  if (mode.empty() || mode == "simple") return 1;
  if (mode == "advanced") {
    // An unset track reads as 0 and, like 7, falls through to the final 0; a track of 3 is
    // returned as 3.
    const std::int64_t track = set("AdvOut", "TrackIndex") ? config_get_int(p, "AdvOut", "TrackIndex") : 0;
    if (track >= 1 && track <= 6) return static_cast<int>(track);
  }
  return 0;
}

}  // namespace kvplugin
