#pragma once
// Opening the desktop's network settings for the adapter in use (POST /api/netsettings): the
// settings tool of the desktop when one of the known ones is installed, on its Wi-Fi or network page.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kvpanel {

// The program and arguments for an adapter's interface type (71 Wi-Fi, 6 Ethernet, else any), given
// how programs are found; empty when no known settings tool is installed.
std::vector<std::string> network_settings_command(std::int32_t if_type,
                                                  const std::function<std::string(const std::string&)>& find);
// Starts the settings for the interface type; false when none could be started.
using SettingsOpener = std::function<bool(std::int32_t if_type)>;
SettingsOpener& network_settings_opener();

}  // namespace kvpanel
