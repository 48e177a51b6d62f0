// The session camera list is Media Foundation's: a camera made with MFCreateVirtualCamera (session
// lifetime) is listed by Start and goes with Remove or Shutdown; the list read back is the video
// capture devices the system enumerates. The camera's libraries are loaded from the system folder
// at run time, so that a Windows without them (Windows 10, Wine) runs the rest of the program.
#include "platform/session_cameras.h"

#include <windows.h>
#include <objbase.h>
#include <mfapi.h>
#include <mfidl.h>

#include <atomic>
#include <utility>

#include "platform/file.h"
#include "platform/windows/virtual_camera.h"
#include "platform/windows/wide.h"

namespace kvos {
namespace {

using StartupFn = HRESULT(WINAPI*)(ULONG version, DWORD flags);
using ShutdownFn = HRESULT(WINAPI*)();
using CreateAttributesFn = HRESULT(WINAPI*)(IMFAttributes** attributes, UINT32 size);
using EnumDeviceSourcesFn = HRESULT(WINAPI*)(IMFAttributes* attributes, IMFActivate*** sources, UINT32* count);

// The values of mfidl.h's device source attributes (declared there without a definition).
constexpr GUID k_source_type = {0xc60ac5fe, 0x252a, 0x478f, {0xa0, 0xef, 0xbc, 0x8f, 0xa5, 0xf7, 0xca, 0xd3}};
constexpr GUID k_video_capture = {0x8ac3587a, 0x4ae7, 0x42d8, {0x99, 0xe0, 0x0a, 0x60, 0x13, 0xee, 0xf9, 0x0f}};
constexpr GUID k_friendly_name = {0x60d0e559, 0x52f8, 0x4fa2, {0xbb, 0xce, 0xac, 0xdb, 0x34, 0xa8, 0xec, 0x01}};

// The entry points, resolved once; the libraries stay loaded for the life of the process.
struct MediaFoundation {
  ErrorCode missing = err::none;  // module_not_found or proc_not_found when the camera cannot be made
  StartupFn startup = nullptr;
  ShutdownFn shutdown = nullptr;
  CreateAttributesFn create_attributes = nullptr;
  EnumDeviceSourcesFn enum_device_sources = nullptr;
  win::CreateVirtualCameraFn create_camera = nullptr;
};

template <class F>
F entry(HMODULE m, const char* name) {
  return m ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

const MediaFoundation& media_foundation() {
  static const MediaFoundation mf = [] {
    MediaFoundation l;
    const HMODULE plat = LoadLibraryExW(L"mfplat.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    const HMODULE mf_dll = LoadLibraryExW(L"mf.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    const HMODULE sensor = LoadLibraryExW(L"mfsensorgroup.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    l.startup = entry<StartupFn>(plat, "MFStartup");
    l.shutdown = entry<ShutdownFn>(plat, "MFShutdown");
    l.create_attributes = entry<CreateAttributesFn>(plat, "MFCreateAttributes");
    l.enum_device_sources = entry<EnumDeviceSourcesFn>(mf_dll, "MFEnumDeviceSources");
    l.create_camera = entry<win::CreateVirtualCameraFn>(sensor, "MFCreateVirtualCamera");
    if (!plat || !sensor) l.missing = err::module_not_found;
    else if (!l.startup || !l.shutdown || !l.create_camera) l.missing = err::proc_not_found;
    return l;
  }();
  return mf;
}

// A Win32 failure as its error number; any other failure value as itself (its top bit set).
ErrorCode error_of(HRESULT hr) {
  const auto v = static_cast<std::uint32_t>(hr);
  return (v & 0xFFFF0000u) == 0x80070000u ? (v & 0xFFFFu) : v;
}

// COM (multi-threaded) and Media Foundation for as long as it lives, undone on the thread that
// began them.
class MediaSession {
 public:
  MediaSession() = default;
  HRESULT begin() {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // A thread already in a single-threaded apartment keeps it; COM is usable there as well.
    if (FAILED(com) && com != RPC_E_CHANGED_MODE) return com;
    com_ = SUCCEEDED(com);
    thread_ = GetCurrentThreadId();
    const HRESULT mf = media_foundation().startup(MF_VERSION, MFSTARTUP_FULL);
    mf_ = SUCCEEDED(mf);
    return mf;
  }
  void end() {
    if (mf_) media_foundation().shutdown();
    // CoUninitialize belongs to the thread that initialised; elsewhere COM stays until that thread ends.
    if (com_ && thread_ == GetCurrentThreadId()) CoUninitialize();
    mf_ = com_ = false;
  }

 private:
  bool com_ = false;
  bool mf_ = false;
  DWORD thread_ = 0;
};

std::string lock_name(const std::string& id) { return "Local\\KorvanelSessionCamera-" + id; }

}  // namespace

struct SessionCamera::SystemCamera {
  win::IMFVirtualCamera* camera = nullptr;
  MediaSession session;
};

SessionCamera SessionCamera::create(const SessionCameraRecord& record, ErrorCode* error) {
  static std::atomic<std::uint64_t> n{0};
  SessionCamera c;
  const MediaFoundation& mf = media_foundation();
  if (mf.missing != err::none) {
    if (error) *error = mf.missing;
    return c;
  }
  auto* sys = new SystemCamera;
  HRESULT hr = sys->session.begin();
  if (SUCCEEDED(hr)) {
    const std::wstring name = win::widen(record.friendly_name), source = win::widen(record.source_id);
    hr = mf.create_camera(win::virtual_camera_software_source,
                          record.lifetime == "system" ? win::virtual_camera_system : win::virtual_camera_session,
                          record.access == "all_users" ? win::virtual_camera_all_users : win::virtual_camera_current_user,
                          name.c_str(), source.c_str(), nullptr, 0, &sys->camera);
    if (SUCCEEDED(hr) && !sys->camera) hr = E_POINTER;
  }
  if (FAILED(hr)) {
    sys->session.end();
    delete sys;
    if (error) *error = error_of(hr);
    return c;
  }
  c.system_ = sys;
  c.id_ = std::to_string(current_process_id()) + "-" + std::to_string(n.fetch_add(1) + 1);
  c.lock_ = NamedLock::acquire(lock_name(c.id_), 0, error);
  c.record_ = record;
  if (!c.lock_.held()) c.shutdown();
  return c;
}

bool SessionCamera::start(ErrorCode* error) {
  if (!valid() || !system_) {
    if (error) *error = err::invalid_handle;
    return false;
  }
  const HRESULT hr = system_->camera->Start(nullptr);
  if (FAILED(hr)) {
    if (error) *error = error_of(hr);
    return false;
  }
  listed_ = true;
  return true;
}

bool SessionCamera::remove(ErrorCode* error) {
  if (!listed_ || !system_) return true;
  const HRESULT hr = system_->camera->Remove();
  if (FAILED(hr)) {
    if (error) *error = error_of(hr);
    return false;
  }
  listed_ = false;
  return true;
}

void SessionCamera::shutdown() {
  if (system_) {
    // A session camera goes with its shutdown whether or not it was removed first.
    system_->camera->Shutdown();
    system_->camera->Release();
    system_->session.end();
    delete system_;
    system_ = nullptr;
  }
  listed_ = false;
  lock_.release();
}

std::vector<SessionCameraRecord> list_session_cameras() {
  std::vector<SessionCameraRecord> out;
  const MediaFoundation& mf = media_foundation();
  if (!mf.startup || !mf.shutdown || !mf.create_attributes || !mf.enum_device_sources) return out;
  MediaSession session;
  if (FAILED(session.begin())) {
    session.end();
    return out;
  }
  IMFAttributes* query = nullptr;
  if (SUCCEEDED(mf.create_attributes(&query, 1)) && query &&
      SUCCEEDED(query->SetGUID(k_source_type, k_video_capture))) {
    IMFActivate** sources = nullptr;
    UINT32 count = 0;
    if (SUCCEEDED(mf.enum_device_sources(query, &sources, &count)) && sources) {
      for (UINT32 i = 0; i < count; ++i) {
        wchar_t* name = nullptr;
        UINT32 length = 0;
        if (sources[i] && SUCCEEDED(sources[i]->GetAllocatedString(k_friendly_name, &name, &length)) && name) {
          // The system's list tells each device's name only.
          SessionCameraRecord r;
          r.friendly_name = win::narrow(std::wstring(name, length));
          out.push_back(std::move(r));
          CoTaskMemFree(name);
        }
        if (sources[i]) sources[i]->Release();
      }
      CoTaskMemFree(sources);
    }
  }
  if (query) query->Release();
  session.end();
  return out;
}

}  // namespace kvos
