/*
 * Gives the Linux wording of install and camera hints, and tells whether the camera broker's
 * systemd unit is on disk. Only the reinstall hint is HTML; the others are plain text.
 */
#include "platform/install_words.h"

#include "platform/file.h"

namespace kvos {

const char* reinstall_hint_html() {
  return "Install Korvanel again (<code>bash tools/install.sh</code> in its source folder)";
}

const char* camera_install_hint() { return "run \"sudo bash tools/install.sh --camera\""; }

// The number after the @ is the unit's instance: user 1000 is told to enable the instance "@1000".
std::string camera_broker_start_hint() {
  return "run \"sudo systemctl enable --now KorvanelCameraBroker@" + std::to_string(current_user_id()) + "\"";
}

const char* camera_broker_account() { return "root"; }

bool camera_broker_installed() {
  static const char* const kUnits[] = {"/etc/systemd/system/KorvanelCameraBroker@.service",
                                       "/usr/local/lib/systemd/system/KorvanelCameraBroker@.service",
                                       "/lib/systemd/system/KorvanelCameraBroker@.service",
                                       "/usr/lib/systemd/system/KorvanelCameraBroker@.service"};
  // One hit is enough; what `path_info` fills in is not used.
  for (const char* u : kUnits) {
    FileInfo info;
    if (path_info(u, true, &info)) return true;
  }
  return false;
}

bool camera_uses_v4l2_loopback() { return true; }

}  // namespace kvos
