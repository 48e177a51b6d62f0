#pragma once
// What a diagnostics report says about this PC: the system line, processor, memory, graphics
// cards and their drivers, network links that are up, and the OBS Studio install with its
// plug-ins. Read at the moment of the call; nothing is kept. Free text that could carry names
// passes through the report redaction; adapter identifiers and addresses are never collected.
#include <string>
#include <vector>

#include "platform/system_info.h"

namespace kvnet {
struct WlanHandle;
}

namespace kvsupport {

// live/system.json: one compact JSON object and a line break. `obs_folder` is the folder that
// holds OBS's program; "obs" is always written (empty version and plug-ins for an empty folder).
std::string system_info(const std::string& obs_folder);
// "Linux <kernel release> (<PRETTY_NAME>)", at most 95 characters; the system line of the
// report's summary and of the panel's diagnostics text.
std::string windows_version();
std::string windows_version_from(const std::string& release, const std::string& pretty);

std::string gpu_info_from(const std::vector<kvos::GpuCard>& cards);
// `wlan` (may be null) gives each Wi-Fi link's "signal_dbm".
std::string nic_info_from(const std::vector<kvos::NetLink>& links, const kvnet::WlanHandle* wlan);
// "version" from the version resource of obs64.exe in the folder, else from `obs --version` there
// (3 s at most); "plugins" this system's module files (*.dll, *.so) of OBS's module folders next to
// it, newest first, each with its file version.
std::string obs_inventory(const std::string& obs_folder);
// OBS's log folder: its settings folder + "/logs"; empty when the settings folder has no name.
std::string obs_log_dir();
// `redact_report` of the text as a JSON string.
std::string info_json_field(const std::string& text);

}  // namespace kvsupport
