// The two entry points of the KorvanelCam library; hosts find everything else through them.
#include "camera/mf/source.h"

extern "C" __attribute__((visibility("default"))) kvmf::HRESULT DllGetClassObject(const kvmf::GUID& clsid,
                                                                                 const kvmf::GUID& riid, void** out) {
  return kvvc::mf::get_class_object(clsid, riid, out);
}

// The library stays loaded once loaded: its stream workers may still run.
extern "C" __attribute__((visibility("default"))) kvmf::HRESULT DllCanUnloadNow() { return kvmf::S_FALSE; }
