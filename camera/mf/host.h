#pragma once
// Hosting a session camera the way the system's camera service does: the camera's class id names
// a registered library (the class's InprocServer32 value in the user's classes), which is loaded,
// asked for its class object and made to create its activation object. Also a synchronous reader
// over the activated source, as an application reads a camera.
#include <cstdint>
#include <string>
#include <vector>

#include "camera/com/com.h"
#include "platform/dynamic_library.h"
#include "receiver/bridge/camera_registration.h"

namespace kvvc::mf {

// Where a class's library is registered, below the classes' CLSID key.
std::string inproc_server_key(const std::string& clsid_text);

struct HostedCamera {
  kvos::DynamicLibrary library;  // stays loaded: the camera library can never be unloaded
  kvmf::ComPtr<kvmf::IMFActivate> activate;
};

// Loads the registered library of `clsid_text` and creates its activation object. On failure
// `why` says what went wrong: "not_installed" (no or an empty registration), "library: ...",
// "no DllGetClassObject in <path>", or the failing step.
kvmf::HRESULT activate_registered_camera(const std::string& clsid_text, HostedCamera* out, std::string* why);
// Loads the library at `path` and creates an object of its class `clsid` through its class
// object, queried for `riid`; `why` as above.
kvmf::HRESULT create_library_object(const std::string& path, const kvmf::GUID& clsid, kvmf::REFIID riid,
                                    kvos::DynamicLibrary* library, void** out, std::string* why);
using kvvc::registration_value_ok;
// The capture filter as a capture application finds it: the class's library registered (its
// InprocServer32 value qualifying) and the class listed in the device category `category_text`
// (its Instance entry's "CLSID" value naming the class). Then as create_library_object; `why`
// "not_installed" when either registration is missing.
kvmf::HRESULT create_registered_object(const std::string& clsid_text, const std::string& category_text,
                                       kvmf::REFIID riid, kvos::DynamicLibrary* library, void** out, std::string* why);
// The same for a library given by path.
kvmf::HRESULT activate_camera_library(const std::string& path, const kvmf::GUID& clsid, HostedCamera* out,
                                      std::string* why);

struct ReadSample {
  std::vector<std::uint8_t> nv12;
  std::int64_t time = 0;
  std::int64_t duration = 0;
};

class EventWaiter;

// Reads one stream of a media source in one of its types, one sample at a time.
class SyncSourceReader {
 public:
  SyncSourceReader();
  ~SyncSourceReader();
  SyncSourceReader(const SyncSourceReader&) = delete;
  SyncSourceReader& operator=(const SyncSourceReader&) = delete;

  // Chooses type `type_index` of stream 0 and starts the source. MF_E_INVALIDMEDIATYPE for an
  // index the stream does not offer; `k_current_type` chooses nothing and takes the stream's
  // current type, as an application that never picks a mode does.
  static constexpr std::uint32_t k_current_type = 0xFFFFFFFFu;
  kvmf::HRESULT open(kvmf::IMFMediaSource* source, std::uint32_t type_index, std::string* why);
  // The next sample, waiting up to `timeout_ms`; an error from the stream's events is returned.
  kvmf::HRESULT read(ReadSample* out, int timeout_ms);
  std::uint32_t width = 0, height = 0, fps = 0;

 private:
  kvmf::ComPtr<kvmf::IMFMediaSource> source_;
  kvmf::ComPtr<kvmf::IMFMediaStream> stream_;
  kvmf::ComPtr<EventWaiter> source_events_, stream_events_;
};

}  // namespace kvvc::mf
