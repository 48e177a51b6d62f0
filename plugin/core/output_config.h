#pragma once
// The streaming audio track the current profile names, read from its basic.ini.
#include <util/config-file.h>

namespace kvplugin {

// The live audio track (1-6) of the profile, or 0 when it names no single one (multitrack video,
// an advanced output without a valid track). With `mode_required`, a profile that names no output
// mode gives 0.
int obs_output_config(config_t* profile, bool mode_required);

}  // namespace kvplugin
