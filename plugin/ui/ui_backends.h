#pragma once
// The host's own dialog backend and tray for the module's windows: Qt's on Linux (OBS's Qt 5), GDI
// and the shell's notification area on Windows.
#include "plugin/ui/dialog.h"
#include "plugin/ui/status_window.h"

namespace kvui {

DialogBackend& host_dialog_backend();
StatusTray& host_status_tray();

}  // namespace kvui
