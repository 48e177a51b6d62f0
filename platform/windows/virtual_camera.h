#pragma once
// Media Foundation's virtual camera (Windows build 22000 and later), which the mingw-w64 headers do
// not declare: the interface in the slot order of the Windows SDK's declaration (IUnknown and
// IMFAttributes first, then the camera's own eleven methods), the enumerations that creating one
// takes, and the entry point's type. The program calls only Start, Remove, Shutdown and Release
// (through IUnknown); the rest are declared so that those sit in their true slots. The interface
// id is left out: the object comes from MFCreateVirtualCamera as this interface, never by a query.
#include <windows.h>
#include <mfobjects.h>

namespace kvos::win {

enum VirtualCameraType : int { virtual_camera_software_source = 0 };
enum VirtualCameraLifetime : int { virtual_camera_session = 0, virtual_camera_system = 1 };
enum VirtualCameraAccess : int { virtual_camera_current_user = 0, virtual_camera_all_users = 1 };

struct IMFVirtualCamera : public ::IMFAttributes {
  virtual HRESULT STDMETHODCALLTYPE AddDeviceSourceInfo(LPCWSTR device_source_info) = 0;
  // key: a DEVPROPKEY; type: a DEVPROPTYPE.
  virtual HRESULT STDMETHODCALLTYPE AddProperty(const void* key, ULONG type, const BYTE* data, ULONG size) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddRegistryEntry(LPCWSTR entry_name, LPCWSTR subkey_path, DWORD reg_type,
                                                     const BYTE* data, ULONG size) = 0;
  virtual HRESULT STDMETHODCALLTYPE Start(::IMFAsyncCallback* callback) = 0;
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
  virtual HRESULT STDMETHODCALLTYPE Remove() = 0;
  // out: an IMFMediaSource.
  virtual HRESULT STDMETHODCALLTYPE GetMediaSource(IUnknown** media_source) = 0;
  virtual HRESULT STDMETHODCALLTYPE SendCameraProperty(const GUID* property_set, ULONG property_id, ULONG property_flags,
                                                       void* payload, ULONG payload_length, void* data,
                                                       ULONG data_length, ULONG* data_written) = 0;
  // out: an IMFCameraSyncObject.
  virtual HRESULT STDMETHODCALLTYPE CreateSyncEvent(const GUID* event_set, ULONG event_id, ULONG event_flags,
                                                    HANDLE event_handle, IUnknown** sync_object) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateSyncSemaphore(const GUID* event_set, ULONG event_id, ULONG event_flags,
                                                        HANDLE semaphore_handle, LONG adjustment,
                                                        IUnknown** sync_object) = 0;
  virtual HRESULT STDMETHODCALLTYPE Shutdown() = 0;
};

using CreateVirtualCameraFn = HRESULT(WINAPI*)(VirtualCameraType type, VirtualCameraLifetime lifetime,
                                               VirtualCameraAccess access, LPCWSTR friendly_name, LPCWSTR source_id,
                                               const GUID* categories, ULONG category_count,
                                               IMFVirtualCamera** camera);

}  // namespace kvos::win
