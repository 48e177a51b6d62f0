#include "platform/session_cameras.h"

#include <windows.h>

// The session camera list of Windows is Media Foundation's (MFCreateVirtualCamera in
// mfsensorgroup.dll, Windows 11). Until the camera chain's Windows side drives it, no camera is made
// here: creating one answers with the loader's own error codes (the library or its entry point is
// missing) or "not supported" where both are there, so the camera state reports the failure instead
// of a camera that no application could open.
namespace kvos {

SessionCamera::~SessionCamera() { shutdown(); }
SessionCamera::SessionCamera(SessionCamera&& o) noexcept { *this = std::move(o); }
SessionCamera& SessionCamera::operator=(SessionCamera&& o) noexcept {
  if (this != &o) {
    lock_ = std::move(o.lock_);
    id_ = std::move(o.id_);
    record_ = std::move(o.record_);
    listed_ = o.listed_;
    o.listed_ = false;
  }
  return *this;
}

SessionCamera SessionCamera::create(const SessionCameraRecord&, ErrorCode* error) {
  ErrorCode e = err::not_supported;
  HMODULE group = LoadLibraryExW(L"mfsensorgroup.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!group) e = ERROR_MOD_NOT_FOUND;
  else if (!GetProcAddress(group, "MFCreateVirtualCamera")) e = ERROR_PROC_NOT_FOUND;
  if (error) *error = e;
  return {};
}

bool SessionCamera::start(ErrorCode* error) {
  if (error) *error = err::invalid_handle;
  return false;
}

bool SessionCamera::remove(ErrorCode* error) {
  if (error) *error = err::invalid_handle;
  return false;
}

void SessionCamera::shutdown() { listed_ = false; }

std::vector<SessionCameraRecord> list_session_cameras() { return {}; }

}  // namespace kvos
