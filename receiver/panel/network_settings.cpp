#include "receiver/panel/network_settings.h"

#include <exception>
#include <thread>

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
  kvos::Process settings = kvos::Process::spawn(path, command, kvos::SpawnOptions{});
  if (!settings.valid()) return false;
  // The settings window lives on its own; a thread of its own only collects its exit, so that
  // no finished child is left behind.
  try {
    std::thread([p = std::move(settings)]() mutable { p.wait(-1); }).detach();
  } catch (const std::exception&) {
    // No thread: the finished child stays until the receiver exits, which is harmless.
  }
  return true;
}

}  // namespace

SettingsOpener& network_settings_opener() {
  static SettingsOpener opener = open_settings;
  return opener;
}

}  // namespace kvpanel
