// The entry points of the KorvanelCamDS library: hosts find everything else through the first two;
// the last two are its registration (regsvr32).
#include "camera/ds/filter.h"
#include "camera/ds/registration.h"

extern "C" __attribute__((visibility("default"))) kvmf::HRESULT DllGetClassObject(const kvmf::GUID& clsid,
                                                                                 const kvmf::GUID& riid, void** out) {
  return kvvc::ds::get_class_object(clsid, riid, out);
}

extern "C" __attribute__((visibility("default"))) kvmf::HRESULT DllCanUnloadNow() { return kvvc::ds::can_unload_now(); }

extern "C" __attribute__((visibility("default"))) kvmf::HRESULT DllRegisterServer() { return kvvc::ds::register_server(); }

extern "C" __attribute__((visibility("default"))) kvmf::HRESULT DllUnregisterServer() {
  return kvvc::ds::unregister_server();
}
