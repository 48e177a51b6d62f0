/*
 * Plays the downstream end of a capture graph, so a test can connect a capture filter and inspect
 * what it delivers. ReceiveConnection queries the connector, logs the offer and keeps the accepted
 * type; the allocator calls settle whose buffers are used; Receive then copies each sample's facts
 * into either a queue or a record. Test threads read those through take, wait_received and the
 * snapshot getters, while the filter's thread fills them. One mutex guards this shared state, and
 * one condition variable wakes both kinds of waiter.
 */
#include "testing/ds_graph.h"

#include <chrono>
#include <cstring>

namespace kvtest::ds {

namespace {

constexpr HRESULT kNoAllocator = hr_of(0x8004020Au);

std::int64_t mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// `p` must already be cast to the interface asked for: `out` is untyped, and an object with
// several bases has a different address for each.
template <class T>
HRESULT hand_out(T* p, void** out) {
  p->AddRef();
  *out = p;
  return S_OK;
}

// The pin's own allocator: the standard one, granting at most `grant` bytes a buffer when set.
class GrantingAllocator final : public IMemAllocator {
 public:
  // `calls` is borrowed from the pin and not kept alive here, so the pin must outlive every
  // GetBuffer call. The count starts at 1, which belongs to the creator.
  GrantingAllocator(ComPtr<IMemAllocator> inner, LONG grant, std::atomic<int>* calls)
      : inner_(std::move(inner)), grant_(grant), calls_(calls) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown || riid == IID_IMemAllocator) return hand_out(static_cast<IMemAllocator*>(this), out);
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override {
    if (!request) return E_POINTER;
    // Works on a copy so the caller's request stays as it was. With a grant of 1000, a request for
    // 4000 bytes reaches the inner allocator as 1000, and `actual` reports what that one granted.
    ALLOCATOR_PROPERTIES r = *request;
    if (grant_ > 0 && r.cbBuffer > grant_) r.cbBuffer = grant_;
    return inner_->SetProperties(&r, actual);
  }
  HRESULT GetProperties(ALLOCATOR_PROPERTIES* p) override { return inner_->GetProperties(p); }
  HRESULT Commit() override { return inner_->Commit(); }
  HRESULT Decommit() override { return inner_->Decommit(); }
  HRESULT GetBuffer(IMediaSample** s, REFERENCE_TIME* a, REFERENCE_TIME* b, DWORD f) override {
    // Counted before the inner call, which can block while all buffers are out, so a test can see
    // a call that is still waiting.
    ++*calls_;
    return inner_->GetBuffer(s, a, b, f);
  }
  HRESULT ReleaseBuffer(IMediaSample* s) override { return inner_->ReleaseBuffer(s); }

 private:
  ~GrantingAllocator() = default;
  std::atomic<ULONG> refs_{1};
  ComPtr<IMemAllocator> inner_;
  LONG grant_;
  std::atomic<int>* calls_;
};

}  // namespace

void video_format(const AM_MEDIA_TYPE& type, LONG* width, LONG* height, REFERENCE_TIME* avg_time) {
  *width = *height = 0;
  *avg_time = 0;
  if (!(type.formattype == FORMAT_VideoInfo) || !type.pbFormat || type.cbFormat < sizeof(VIDEOINFOHEADER)) return;
  VIDEOINFOHEADER v;
  std::memcpy(&v, type.pbFormat, sizeof v);
  *width = v.bmiHeader.biWidth;
  *height = v.bmiHeader.biHeight;
  *avg_time = v.AvgTimePerFrame;
}

RendererPin* RendererPin::create(Options options) { return new RendererPin(std::move(options)); }

RendererPin::~RendererPin() { FreeMediaType(type_); }

HRESULT RendererPin::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // IUnknown is answered through the IPin base every time, as COM compares IUnknown pointers to
  // tell whether two interfaces belong to one object.
  if (riid == IID_IUnknown || riid == IID_IPin) return hand_out(static_cast<IPin*>(this), out);
  if (riid == IID_IMemInputPin) return hand_out(static_cast<IMemInputPin*>(this), out);
  return E_NOINTERFACE;
}

bool RendererPin::accepts(const AM_MEDIA_TYPE& type) const {
  if (!(type.majortype == MEDIATYPE_Video) || !(type.subtype == MEDIASUBTYPE_NV12)) return false;
  LONG w, h;
  REFERENCE_TIME avg;
  video_format(type, &w, &h, &avg);
  // Frame times are in 100 ns units: 166,666 counts as 60 fps and 333,333 as 30. A missing time
  // (0) also counts as 30.
  const int fps = avg > 0 && avg < 250'000 ? 60 : 30;
  for (const Options::Size& s : options_.accepted)
    if (s.width == w && s.height == h && s.fps == fps) return true;
  return false;
}

// As the base classes do: the connecting pin is asked its direction (an input pin cannot connect
// to an input pin), its info and, as applications then do, its connection type.
HRESULT RendererPin::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* type) {
  if (!connector || !type) return E_POINTER;
  {
    // The lock is dropped before the connector is called back: it may call into this pin in turn,
    // and the mutex is not recursive.
    std::lock_guard<std::mutex> l(mu_);
    if (connected_) return VFW_E_ALREADY_CONNECTED;
  }
  CallBacks c;
  c.direction_hr = connector->QueryDirection(&c.direction);
  PIN_INFO info{};
  c.info_hr = connector->QueryPinInfo(&info);
  if (succeeded(c.info_hr)) {
    c.info_direction = info.dir;
    c.info_name = info.achName;
    // QueryPinInfo hands over a reference to the filter; keeping it would leak the filter.
    if (info.pFilter) info.pFilter->Release();
  }
  AM_MEDIA_TYPE current{};
  c.media_type_hr = connector->ConnectionMediaType(&current);
  FreeMediaType(current);
  Offer offer;
  video_format(*type, &offer.width, &offer.height, &offer.avg_time);
  offer.accepted = succeeded(c.direction_hr) && c.direction == PINDIR_OUTPUT && accepts(*type);
  std::lock_guard<std::mutex> l(mu_);
  // The count is carried over because the whole record is replaced. Refused connections are
  // recorded too.
  c.count = call_backs_.count + 1;
  call_backs_ = c;
  offers_.push_back(offer);
  // Tested ahead of `accepted`, which is also false for a wrong direction and would hide this
  // error code.
  if (!(succeeded(c.direction_hr) && c.direction == PINDIR_OUTPUT)) return VFW_E_INVALID_DIRECTION;
  if (!offer.accepted) return VFW_E_TYPE_NOT_ACCEPTED;
  // Copied before `connected_` is set, so running out of memory leaves the pin unconnected.
  if (failed(CopyMediaType(&type_, type))) return E_OUTOFMEMORY;
  connected_ = connector;
  return S_OK;
}

HRESULT RendererPin::Disconnect() {
  std::lock_guard<std::mutex> l(mu_);
  ++disconnects_;
  if (!connected_) return S_FALSE;
  connected_.reset();
  FreeMediaType(type_);
  // Only the notified allocator is dropped; the pin's own one stays for the next connection.
  notified_.reset();
  return S_OK;
}

HRESULT RendererPin::ConnectedTo(IPin** pin) {
  if (!pin) return E_POINTER;
  // Detaching a temporary copy gives the caller a reference of its own, or null when unconnected.
  std::lock_guard<std::mutex> l(mu_);
  *pin = ComPtr<IPin>(connected_).detach();
  return *pin ? S_OK : VFW_E_NOT_CONNECTED;
}

HRESULT RendererPin::ConnectionMediaType(AM_MEDIA_TYPE* type) {
  if (!type) return E_POINTER;
  *type = AM_MEDIA_TYPE{};
  std::lock_guard<std::mutex> l(mu_);
  if (!connected_) return VFW_E_NOT_CONNECTED;
  return CopyMediaType(type, &type_);
}

HRESULT RendererPin::QueryPinInfo(PIN_INFO* info) {
  if (!info) return E_POINTER;
  info->pFilter = nullptr;
  info->dir = PINDIR_INPUT;
  const char16_t name[] = u"In";
  std::memcpy(info->achName, name, sizeof name);
  return S_OK;
}

HRESULT RendererPin::QueryId(WCHAR** id) {
  // The caller frees this with CoTaskMemFree. Three characters hold two letters and the
  // terminator.
  if (!id) return E_POINTER;
  *id = static_cast<WCHAR*>(CoTaskMemAlloc(3 * sizeof(WCHAR)));
  if (!*id) return E_OUTOFMEMORY;
  (*id)[0] = u'I';
  (*id)[1] = u'n';
  (*id)[2] = 0;
  return S_OK;
}

HRESULT RendererPin::GetAllocator(IMemAllocator** allocator) {
  if (!allocator) return E_POINTER;
  *allocator = nullptr;
  if (!options_.offer_allocator) return kNoAllocator;
  std::lock_guard<std::mutex> l(mu_);
  if (!own_allocator_) {
    ComPtr<IMemAllocator> inner;
    const HRESULT hr = CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                                        inner.put_void());
    if (failed(hr)) return hr;
    // Attach takes over the initial reference; adding another would keep the allocator from ever
    // being deleted.
    own_allocator_ = ComPtr<IMemAllocator>::attach(new GrantingAllocator(std::move(inner), options_.grant_bytes, &get_buffer_calls));
  }
  *allocator = ComPtr<IMemAllocator>(own_allocator_).detach();
  return S_OK;
}

HRESULT RendererPin::NotifyAllocator(IMemAllocator* allocator, BOOL) {
  if (!allocator) return E_POINTER;
  std::lock_guard<std::mutex> l(mu_);
  notified_ = allocator;
  return S_OK;
}

HRESULT RendererPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) {
  if (!props) return E_POINTER;
  if (!options_.has_requirements) return E_NOTIMPL;
  *props = options_.requirements;
  return S_OK;
}

HRESULT RendererPin::Receive(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  Received r;
  r.mono_ns = mono_ns();
  r.time_hr = sample->GetTime(&r.start, &r.end);
  // Compared with S_OK because S_FALSE, the answer for no, is a success code as well.
  r.sync = sample->IsSyncPoint() == S_OK;
  r.discontinuity = sample->IsDiscontinuity() == S_OK;
  r.preroll = sample->IsPreroll() == S_OK;
  r.length = sample->GetActualDataLength();
  // The bytes are copied since the buffer can be refilled once the sample is released.
  BYTE* data = nullptr;
  if (options_.keep_pixels && succeeded(sample->GetPointer(&data)) && data && r.length > 0)
    r.pixels.assign(data, data + r.length);
  std::lock_guard<std::mutex> l(mu_);
  if (options_.queue) {
    // In this mode `received_` stays empty, so wait_received for one or more samples times out.
    // With a limit of 64, the 65th waiting sample pushes out the oldest.
    queue_.push_back(std::move(r));
    while (queue_.size() > options_.queue_limit) queue_.pop_front();
  } else {
    received_.push_back(std::move(r));
  }
  // The extra reference keeps the buffer from returning to its allocator.
  if (options_.hold_samples) held_.emplace_back(sample);
  cv_.notify_all();
  return S_OK;
}

HRESULT RendererPin::ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) {
  if (!samples || !processed) return E_POINTER;
  *processed = 0;
  // If the third of five samples fails, `processed` is 2.
  for (LONG i = 0; i < count; ++i, ++*processed)
    if (HRESULT hr = Receive(samples[i]); failed(hr)) return hr;
  return S_OK;
}

bool RendererPin::take(Received* out, int timeout_ms) {
  std::unique_lock<std::mutex> l(mu_);
  // A sample already queued returns at once; on a timeout `out` is left untouched.
  if (!cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return !queue_.empty(); })) return false;
  *out = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

bool RendererPin::wait_received(std::size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return received_.size() >= n; });
}

std::vector<Received> RendererPin::received() {
  std::lock_guard<std::mutex> l(mu_);
  return received_;
}

std::vector<Offer> RendererPin::offers() {
  std::lock_guard<std::mutex> l(mu_);
  return offers_;
}

CallBacks RendererPin::call_backs() {
  std::lock_guard<std::mutex> l(mu_);
  return call_backs_;
}

int RendererPin::disconnects() {
  std::lock_guard<std::mutex> l(mu_);
  return disconnects_;
}

bool RendererPin::connected() {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<bool>(connected_);
}

IMemAllocator* RendererPin::notified_allocator() {
  std::lock_guard<std::mutex> l(mu_);
  return notified_.get();
}

void RendererPin::release_held() {
  // Declared outside the locked block so the samples are released after the mutex is free, as a
  // release can run allocator code and wake a thread waiting for a buffer.
  std::vector<ComPtr<IMediaSample>> held;
  {
    std::lock_guard<std::mutex> l(mu_);
    held.swap(held_);
  }
}

HRESULT ManualClock::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (riid == IID_IUnknown || riid == IID_IReferenceClock) return hand_out(static_cast<IReferenceClock*>(this), out);
  return E_NOINTERFACE;
}

HRESULT BareGraph::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (riid == IID_IUnknown || riid == IID_IFilterGraph) return hand_out(static_cast<IFilterGraph*>(this), out);
  return E_NOINTERFACE;
}

}  // namespace kvtest::ds
