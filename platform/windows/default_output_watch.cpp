// The default-output watch on MMDevice: an IMMNotificationClient registered with the endpoint
// enumerator. Each change of the default render endpoint for the console, multimedia or
// communications role is one change; the system calls it on a thread of its own.
#include "platform/default_output_watch.h"

#include <atomic>
#include <mutex>

#include "platform/unicode.h"
#include "platform/windows/com_audio.h"

namespace kvos {
namespace {

std::string default_render_id(IMMDeviceEnumerator* e) {
  win::Com<IMMDevice> endpoint;
  LPWSTR s = nullptr;
  if (FAILED(e->GetDefaultAudioEndpoint(eRender, eConsole, endpoint.put())) || FAILED(endpoint->GetId(&s))) return {};
  return utf8_from_utf16(win::take_co_string(s));
}

}  // namespace

struct DefaultOutputWatch::Impl final : IMMNotificationClient {
  std::function<void()> changed;
  win::Com<IMMDeviceEnumerator> enumerator;
  bool registered = false;
  std::atomic<ULONG> refs{1};
  mutable std::mutex lock;
  std::string current;

  // The enumerator holds references of its own while registered; the watch owns the object and
  // unregisters before it goes, so the count only guards against early release.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, __uuidof(IUnknown)) || IsEqualIID(iid, __uuidof(IMMNotificationClient))) {
      *out = static_cast<IMMNotificationClient*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }

  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override {
    if (flow != eRender || (role != eConsole && role != eMultimedia && role != eCommunications)) return S_OK;
    if (role == eConsole) {
      std::lock_guard<std::mutex> guard(lock);
      current = id ? utf8_from_utf16(reinterpret_cast<const char16_t*>(id)) : "";
    }
    // The system's thread must never see a throw.
    try {
      if (changed) changed();
    } catch (...) {
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }
};

DefaultOutputWatch::DefaultOutputWatch(std::function<void()> changed) : impl_(std::make_unique<Impl>()) {
  impl_->changed = std::move(changed);
}

DefaultOutputWatch::~DefaultOutputWatch() { stop(); }

bool DefaultOutputWatch::start() {
  Impl& m = *impl_;
  if (m.registered) return true;
  win::keep_process_apartment();
  const win::ComThread com;
  if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                              m.enumerator.put_void())))
    return false;
  {
    const std::string id = default_render_id(m.enumerator.get());
    std::lock_guard<std::mutex> guard(m.lock);
    m.current = id;
  }
  m.registered = SUCCEEDED(m.enumerator->RegisterEndpointNotificationCallback(&m));
  if (!m.registered) m.enumerator.reset();
  return m.registered;
}

void DefaultOutputWatch::stop() {
  Impl& m = *impl_;
  // Unregistering waits for a notification still running, so none comes after it.
  if (m.registered) m.enumerator->UnregisterEndpointNotificationCallback(&m);
  m.registered = false;
  m.enumerator.reset();
}

std::string DefaultOutputWatch::current() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->current;
}

}  // namespace kvos
