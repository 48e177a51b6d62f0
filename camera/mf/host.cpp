/*
 * Finds a camera class's library path in the registry, loads that library and creates an object
 * through its exported DllGetClassObject and class factory; the registered and by-path entry
 * points end in the same creation step. The reader half turns a media source's asynchronous events
 * into blocking calls: open starts the source and waits for its stream object, read requests a
 * sample and waits for it. Source and stream each have their own waiter, kept between calls
 * because a request that timed out is still outstanding. open must succeed before read, which
 * otherwise answers MF_E_INVALIDREQUEST.
 */
#include "camera/mf/host.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "camera/com/attributes.h"

#include "platform/class_registration.h"
#include "platform/registry.h"

namespace kvvc::mf {

using namespace kvmf;

namespace {

// The type starts at 0, so an event whose GetType writes nothing matches none of the types the
// callers test for and is passed over.
MediaEventType event_type(IMFMediaEvent* e) {
  MediaEventType t = 0;
  e->GetType(&t);
  return t;
}

}  // namespace

// Waits for a generator's events the way the system's readers do: one BeginGetEvent at a time,
// its callback (on the work queue) handing the result over to the waiting thread.
class EventWaiter final : public IMFAsyncCallback {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown || riid == IID_IMFAsyncCallback) return give_ref(static_cast<IMFAsyncCallback*>(this), out);
    return E_NOINTERFACE;
  }
  KVMF_REFCOUNT
  HRESULT GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }  // the default queue serves
  // Runs on a work queue thread, so it just stores the result and wakes the waiter; EndGetEvent is
  // left to the waiting thread.
  HRESULT Invoke(IMFAsyncResult* result) override {
    std::lock_guard<std::mutex> l(mu_);
    result_ = result;
    cv_.notify_all();
    return S_OK;
  }
  // The next event within the deadline; MF_E_NO_EVENTS_AVAILABLE when none came (the request
  // stays pending for the next call).
  HRESULT wait(IMFMediaEventGenerator* g, std::chrono::steady_clock::time_point until, ComPtr<IMFMediaEvent>* out) {
    // A generator takes one outstanding request at a time. After a timeout pending_ is still true,
    // so the next call skips BeginGetEvent and may find result_ already filled in by a callback
    // that came in between.
    if (!pending_) {
      const HRESULT hr = g->BeginGetEvent(this, nullptr);
      // pending_ is still false here, so a later wait tries BeginGetEvent again.
      if (failed(hr)) return hr;
      pending_ = true;
    }
    ComPtr<IMFAsyncResult> r;
    {
      std::unique_lock<std::mutex> l(mu_);
      // The predicate covers both a callback that ran before this wait began and a spurious
      // wakeup.
      if (!cv_.wait_until(l, until, [this] { return static_cast<bool>(result_); })) return MF_E_NO_EVENTS_AVAILABLE;
      // Moving the result out leaves result_ empty for the next request; a copy would be taken for
      // the next event's result.
      r = std::move(result_);
    }
    // Cleared before EndGetEvent, so the next wait makes a new request even when this result turns
    // out to be an error.
    pending_ = false;
    return g->EndGetEvent(r.get(), out->put());
  }

 private:
  ~EventWaiter() = default;
  std::mutex mu_;
  std::condition_variable cv_;
  ComPtr<IMFAsyncResult> result_;
  bool pending_ = false;  // touched only by the waiting thread
};

namespace {

// Creates the waiter on first use in the caller's own slot, where its pending request survives
// until the next call. A slot must stay with one generator.
HRESULT wait_event(ComPtr<EventWaiter>& waiter, IMFMediaEventGenerator* g, std::chrono::steady_clock::time_point until,
                   ComPtr<IMFMediaEvent>* out) {
  if (!waiter) waiter = ComPtr<EventWaiter>::attach(new (std::nothrow) EventWaiter());
  return waiter ? waiter->wait(g, until, out) : E_OUTOFMEMORY;
}

}  // namespace

std::string inproc_server_key(const std::string& clsid_text) {
  return clsid_text + "\\InprocServer32";
}

// The library goes into the caller's variable first and stays there even if a later step fails.
// The created object runs code from that library, so the caller must keep `library` at least as
// long as the object.
HRESULT create_library_object(const std::string& path, const GUID& clsid, REFIID riid, kvos::DynamicLibrary* library,
                              void** out, std::string* why) {
  std::string error;
  *library = kvos::DynamicLibrary::open(path, &error);
  if (!library->valid()) {
    *why = "library: " + error;
    return hr_of(0x8007007Eu);  // the module could not be found or loaded
  }
  using GetClassObject = HRESULT (*)(const GUID&, const GUID&, void**);
  auto get = reinterpret_cast<GetClassObject>(library->symbol("DllGetClassObject"));
  if (!get) {
    *why = "no DllGetClassObject in " + path;
    return hr_of(0x8007007Fu);  // the procedure could not be found
  }
  // A local, so the factory is released on return while the caller still holds the library its
  // code lives in.
  ComPtr<IClassFactory> factory;
  HRESULT hr = get(clsid, IID_IClassFactory, factory.put_void());
  if (failed(hr)) {
    *why = "DllGetClassObject";
    return hr;
  }
  hr = factory->CreateInstance(nullptr, riid, out);
  if (failed(hr)) *why = "CreateInstance";
  return hr;
}

// HostedCamera declares its library before its activation object, so destruction releases the
// object first and the library after it.
HRESULT activate_camera_library(const std::string& path, const GUID& clsid, HostedCamera* out, std::string* why) {
  return create_library_object(path, clsid, IID_IMFActivate, &out->library, out->activate.put_void(), why);
}

HRESULT create_registered_object(const std::string& clsid_text, const std::string& category_text, REFIID riid,
                                 kvos::DynamicLibrary* library, void** out, std::string* why) {
  GUID clsid;
  // A malformed id is refused before the registry is consulted, which keeps E_INVALIDARG apart
  // from "not_installed".
  if (!parse_guid(clsid_text.c_str(), &clsid)) {
    *why = "not a class id: " + clsid_text;
    return E_INVALIDARG;
  }
  const std::string instance = category_text + "\\Instance\\" + clsid_text;
  kvos::RegistryValue value;
  std::string path;
  // Evaluated left to right: the path is read and decoded after both registrations have qualified.
  // Whichever link fails, the caller sees the same "not_installed".
  if (!registration_value_ok(inproc_server_key(clsid_text), "", nullptr) ||
      !registration_value_ok(instance, "CLSID", clsid_text.c_str()) ||
      !kvos::read_class_value(inproc_server_key(clsid_text), "", &value) || !kvos::registry_ascii_text(value.data, &path) ||
      path.empty()) {
    *why = "not_installed";
    return REGDB_E_CLASSNOTREG;
  }
  return create_library_object(path, clsid, riid, library, out, why);
}

// Unlike create_registered_object, this looks at no device category and asks just for a readable,
// non-empty library path.
HRESULT activate_registered_camera(const std::string& clsid_text, HostedCamera* out, std::string* why) {
  GUID clsid;
  if (!parse_guid(clsid_text.c_str(), &clsid)) {
    *why = "not a class id: " + clsid_text;
    return E_INVALIDARG;
  }
  kvos::RegistryValue value;
  std::string path;
  if (!kvos::read_class_value(inproc_server_key(clsid_text), "", &value) || !kvos::registry_ascii_text(value.data, &path) ||
      path.empty()) {
    *why = "not_installed";
    return REGDB_E_CLASSNOTREG;
  }
  return activate_camera_library(path, clsid, out, why);
}

// Constructor and destructor are defined here because the header merely declares EventWaiter,
// while the ComPtr members need the complete type to release it.
SyncSourceReader::SyncSourceReader() = default;

// Stops the source without shutting it down; that is left to whoever activated it. If the source
// was shut down earlier, Stop returns an error that is ignored.
SyncSourceReader::~SyncSourceReader() {
  if (source_) source_->Stop();
}

HRESULT SyncSourceReader::open(IMFMediaSource* source, std::uint32_t type_index, std::string* why) {
  if (!source) return E_POINTER;
  // Kept before the first step that can fail, so the destructor also stops a source whose open
  // gave up after Start.
  source_ = source;
  ComPtr<IMFPresentationDescriptor> pd;
  HRESULT hr = source->CreatePresentationDescriptor(pd.put());
  if (failed(hr)) return *why = "CreatePresentationDescriptor", hr;
  BOOL selected = 0;
  ComPtr<IMFStreamDescriptor> sd;
  if (failed(hr = pd->GetStreamDescriptorByIndex(0, &selected, sd.put()))) return *why = "stream descriptor", hr;
  ComPtr<IMFMediaTypeHandler> handler;
  ComPtr<IMFMediaType> type;
  if (failed(hr = sd->GetMediaTypeHandler(handler.put()))) return *why = "type handler", hr;
  if (type_index == k_current_type) {
    if (failed(hr = handler->GetCurrentMediaType(type.put()))) return *why = "the camera has no current mode", hr;
  } else if (failed(handler->GetMediaTypeByIndex(type_index, type.put()))) {
    *why = "the camera offers no mode " + std::to_string(type_index);
    return MF_E_INVALIDMEDIATYPE;
  }
  UINT64 size = 0, rate = 0;
  type->GetUINT64(MF_MT_FRAME_SIZE, &size);
  type->GetUINT64(MF_MT_FRAME_RATE, &rate);
  // Two 32-bit values share each attribute: 1920x1080 is stored as 0x0000078000000438, width in
  // the upper half. For the rate just the numerator is taken, which is the full rate when the
  // denominator is 1, as in make_mode_type.
  width = static_cast<std::uint32_t>(size >> 32);
  height = static_cast<std::uint32_t>(size);
  fps = static_cast<std::uint32_t>(rate >> 32);
  // Has to precede Start, which takes the mode from the current type of the descriptor it is
  // given.
  if (type_index != k_current_type && failed(hr = handler->SetCurrentMediaType(type.get())))
    return *why = "SetCurrentMediaType", hr;
  PROPVARIANT start;
  if (failed(hr = source->Start(pd.get(), &GUID_NULL, &start))) return *why = "Start", hr;
  // One deadline for the whole start, so unrelated events don't extend the wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    ComPtr<IMFMediaEvent> e;
    if (failed(hr = wait_event(source_events_, source, until, &e))) return *why = "waiting for the stream", hr;
    const MediaEventType t = event_type(e.get());
    if (t == MENewStream || t == MEUpdatedStream) {
      PROPVARIANT v;
      e->GetValue(&v);
      // hr is a success code at this point. An event without an interface value leaves it so and
      // stream_ empty, which the MESourceStarted branch then reports.
      if (v.vt == VT_UNKNOWN && v.punkVal) hr = v.punkVal->QueryInterface(IID_IMFMediaStream, stream_.put_void());
      PropVariantClear(&v);
      if (failed(hr)) return *why = "stream", hr;
    } else if (t == MESourceStarted) {
      return stream_ ? S_OK : (*why = "started without a stream", E_FAIL);
    }
  }
}

HRESULT SyncSourceReader::read(ReadSample* out, int timeout_ms) {
  if (!stream_) return MF_E_INVALIDREQUEST;
  HRESULT hr = stream_->RequestSample(nullptr);
  if (failed(hr)) return hr;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    ComPtr<IMFMediaEvent> e;
    if (failed(hr = wait_event(stream_events_, stream_.get(), until, &e))) return hr;
    const MediaEventType t = event_type(e.get());
    if (t == MEError) {
      // Starts as a failure, so an error event whose status cannot be read is still returned as an
      // error.
      HRESULT status = E_FAIL;
      e->GetStatus(&status);
      return status;
    }
    // Other stream events, such as the MEStreamStarted left from open, are skipped within the same
    // deadline.
    if (t != MEMediaSample) continue;
    PROPVARIANT v;
    e->GetValue(&v);
    ComPtr<IMFSample> sample;
    if (v.vt == VT_UNKNOWN && v.punkVal) hr = v.punkVal->QueryInterface(IID_IMFSample, sample.put_void());
    PropVariantClear(&v);
    // When the event carried no interface, hr still says success, so E_FAIL takes its place.
    if (!sample) return failed(hr) ? hr : E_FAIL;
    sample->GetSampleTime(&out->time);
    sample->GetSampleDuration(&out->duration);
    ComPtr<IMFMediaBuffer> buffer;
    if (failed(hr = sample->GetBufferByIndex(0, buffer.put()))) return hr;
    BYTE* data = nullptr;
    DWORD length = 0;
    if (failed(hr = buffer->Lock(&data, nullptr, &length))) return hr;
    // Copied before Unlock, after which `data` may no longer be used.
    out->nv12.assign(data, data + length);
    buffer->Unlock();
    return S_OK;
  }
}

}  // namespace kvvc::mf
