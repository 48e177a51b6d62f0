#include "receiver/panel/network_settings.h"

#include "platform/process.h"

namespace kvpanel {

std::vector<std::string> network_settings_command(std::int32_t if_type,
                                                  const std::function<std::string(const std::string&)>& find) {
  if (const std::string gnome = find("gnome-control-center"); !gnome.empty())
    return {gnome, "gnome-control-center", if_type == 71 ? "wifi" : "network"};
  if (const std::string kde = find("systemsettings"); !kde.empty())
    return {kde, "systemsettings", "kcm_networkmanagement"};
  if (const std::string nm = find("nm-connection-editor"); !nm.empty()) return {nm, "nm-connection-editor"};
  return {};
}

namespace {

bool open_settings(std::int32_t if_type) {
  std::vector<std::string> command = network_settings_command(if_type, kvos::find_program);
  if (command.empty()) return false;
  const std::string path = command.front();
  command.erase(command.begin());
  // The settings window lives on its own; the receiver neither waits for it nor ends it.
  return kvos::Process::spawn(path, command, kvos::SpawnOptions{}).valid();
}

}  // namespace

SettingsOpener& network_settings_opener() {
  static SettingsOpener opener = open_settings;
  return opener;
}

}  // namespace kvpanel
