/*
 * Supplies the Windows wording for install and repair hints, and asks the service control manager
 * on each call whether the broker service is registered.
 */
#include "platform/install_words.h"

#include <windows.h>

namespace kvos {

namespace {
// The service name the installer gives the broker.
constexpr const wchar_t* k_broker_service = L"KorvanelCameraBroker";
}  // namespace

const char* reinstall_hint_html() { return "Install Korvanel again (run <code>Korvanel-Setup.exe</code>)"; }

const char* camera_install_hint() { return "run Korvanel-Setup.exe again (it installs the camera and its service)"; }

std::string camera_broker_start_hint() {
  return "start the service \"KorvanelCameraBroker\" (in Services, or \"sc start KorvanelCameraBroker\" as an "
         "administrator)";
}

const char* camera_broker_account() { return "LocalSystem"; }

// A stopped service still counts as installed; a manager that can't be opened gives false.
bool camera_broker_installed() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return false;
  SC_HANDLE service = OpenServiceW(manager, k_broker_service, SERVICE_QUERY_STATUS);
  // Access denied means the service exists but may not be queried; the error is read before
  // CloseServiceHandle can replace it.
  const bool found = service != nullptr || GetLastError() == ERROR_ACCESS_DENIED;
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return found;
}

bool camera_uses_v4l2_loopback() { return false; }

}  // namespace kvos
