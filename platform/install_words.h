#pragma once
// How the user puts back what Korvanel installs, in this system's words: the panel's pages, the
// camera and its broker service. The receiver's texts about a missing part name these steps, so a
// Windows user is never told to run a Linux script and a Linux user never to run a setup program.
#include <string>

namespace kvos {

// The step that installs Korvanel again, as HTML for the panel's own error page.
const char* reinstall_hint_html();
// What installs the camera and its broker service (after "run" or in its own words).
const char* camera_install_hint();
// What starts an installed broker service that is not running.
std::string camera_broker_start_hint();
// The account the camera broker service must run as, in this system's name for it ("root",
// "LocalSystem"): the owner every side of the camera chain checks.
const char* camera_broker_account();
// Whether the camera broker service is installed here (whether it runs is the broker's own mark).
bool camera_broker_installed();
// Whether applications get the camera through a v4l2loopback node on this system.
bool camera_uses_v4l2_loopback();

}  // namespace kvos
