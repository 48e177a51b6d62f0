#include "plugin/ui/qt_dialog.h"
#include "plugin/ui/qt_tray.h"
#include "plugin/ui/ui_backends.h"

namespace kvui {

// Kept for the process's life: dialog threads may outlive the unload.
DialogBackend& host_dialog_backend() {
  static QtDialogBackend* b = new QtDialogBackend;
  return *b;
}

StatusTray& host_status_tray() {
  static QtStatusTray* t = new QtStatusTray;
  return *t;
}

}  // namespace kvui
