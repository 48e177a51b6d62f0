// The two entry points of the KorvanelCamDS library; hosts find everything else through them.
#include "camera/ds/filter.h"

extern "C" __attribute__((visibility("default"))) kvmf::HRESULT DllGetClassObject(const kvmf::GUID& clsid,
                                                                                 const kvmf::GUID& riid, void** out) {
  return kvvc::ds::get_class_object(clsid, riid, out);
}

extern "C" __attribute__((visibility("default"))) kvmf::HRESULT DllCanUnloadNow() { return kvvc::ds::can_unload_now(); }
