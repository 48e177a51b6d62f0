/*
 * Serves a camera as a COM capture filter with one output pin. A host gets a factory from
 * get_class_object, a filter from the factory and the pin from the filter; connecting the pin
 * settles a mode and an allocator with the receiver, and running the filter starts a pump thread
 * that fills one buffer per period and passes it downstream. The filter's mutex is taken before
 * the pin's, and the pump itself locks only the pin's, so Stop can join it while holding the
 * filter's. Connecting, disconnecting and choosing a mode are refused until the pump has been
 * joined.
 */
#include "camera/ds/filter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "camera/com/attributes.h"
#include "camera/mf/source.h"
#include "camera/ring/reader.h"
#include "receiver/bridge/camera_ring.h"

namespace kvvc::ds {

using namespace kvmf;

namespace {

// Longest single sleep of the pump, 24 hours in milliseconds. A longer wait is taken in pieces,
// since the loop compares the time again after each sleep.
constexpr std::int64_t kMaxWaitMs = 86'400'000;
constexpr std::size_t kNameChars = 127;  // the filter name without its terminator

std::atomic<long> g_objects{0};
std::atomic<long> g_locks{0};

// Keeps the library's count of live objects for DllCanUnloadNow.
struct LiveObject {
  LiveObject() { ++g_objects; }
  ~LiveObject() { --g_objects; }
  LiveObject(const LiveObject&) = delete;
  LiveObject& operator=(const LiveObject&) = delete;
};

// Bytes in one NV12 picture: the luma plane plus half as much again for chroma. Mode 0, 1280 x
// 720, gives 921,600 * 3 / 2 = 1,382,400. The index is not checked here, so callers must pass 0 to
// 3.
std::uint32_t mode_size(int mode) { return modes[mode].width * modes[mode].height * 3 / 2; }

// A new AM_MEDIA_TYPE (CoTaskMemAlloc) of mode i, or null.
AM_MEDIA_TYPE* new_media_type(int mode) {
  auto* t = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (!t) return nullptr;
  // The format block is a second allocation made inside; when that fails only the outer structure
  // is left to free.
  if (failed(make_media_type(mode, t))) {
    CoTaskMemFree(t);
    return nullptr;
  }
  return t;
}

// Exact, case-sensitive comparison. The loop ends at the first terminator, and the last line then
// asks whether both strings ended there: "Capture " stops at its trailing space and differs.
bool same_name(const WCHAR* a, const char16_t* b) {
  if (!a) return false;
  for (; *a && *b; ++a, ++b)
    if (*a != *b) return false;
  return *a == *b;
}

// Cuts a long name to capacity - 1 characters so that the terminator still fits; a null source
// gives an empty name. The capacity must be at least 1, because the terminator is written in any
// case.
void copy_name(WCHAR* dest, std::size_t capacity, const char16_t* src) {
  std::size_t n = 0;
  for (; src && src[n] && n + 1 < capacity; ++n) dest[n] = src[n];
  dest[n] = 0;
}

class Filter;

// The output pin. Lives inside its filter and shares the filter's reference count.
class Pin final : public IPin, public IAMStreamConfig, public IKsPropertySet {
 public:
  explicit Pin(Filter* filter) : filter_(filter) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // The pin inherits IUnknown through three interfaces, and the cast picks one of them. COM
    // compares objects by that pointer, so it must be the same whichever interface is asked.
    if (riid == IID_IUnknown || riid == IID_IPin) return give_ref(static_cast<IPin*>(this), out);
    if (riid == IID_IAMStreamConfig) return give_ref(static_cast<IAMStreamConfig*>(this), out);
    if (riid == IID_IKsPropertySet) return give_ref(static_cast<IKsPropertySet*>(this), out);
    return E_NOINTERFACE;
  }
  ULONG AddRef() override;
  ULONG Release() override;

  // IPin
  HRESULT Connect(IPin* receiver, const AM_MEDIA_TYPE* type) override;
  HRESULT ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
  HRESULT Disconnect() override;
  HRESULT ConnectedTo(IPin** pin) override {
    if (!pin) return E_POINTER;
    *pin = nullptr;
    std::lock_guard<std::mutex> l(mu_);
    if (!connected_) return VFW_E_NOT_CONNECTED;
    *pin = ComPtr<IPin>(connected_).detach();
    return S_OK;
  }
  HRESULT ConnectionMediaType(AM_MEDIA_TYPE* type) override {
    if (!type) return E_POINTER;
    *type = AM_MEDIA_TYPE{};
    std::lock_guard<std::mutex> l(mu_);
    if (!connected_) return VFW_E_NOT_CONNECTED;
    // A new type is built from the mode, so the caller owns its format block and frees it without
    // touching the pin's own.
    return make_media_type(connected_mode_, type);
  }
  // The constant answers take no lock: a downstream pin asks them back while Connect runs.
  HRESULT QueryPinInfo(PIN_INFO* info) override;
  HRESULT QueryDirection(PIN_DIRECTION* dir) override {
    if (!dir) return E_POINTER;
    *dir = PINDIR_OUTPUT;
    return S_OK;
  }
  HRESULT QueryId(WCHAR** id) override {
    if (!id) return E_POINTER;
    *id = static_cast<WCHAR*>(CoTaskMemAlloc(8 * sizeof(WCHAR)));
    if (!*id) return E_OUTOFMEMORY;
    // The seven letters and the terminator fill the 8 characters exactly, so a longer pin name
    // would be cut here. The caller frees the string with CoTaskMemFree.
    copy_name(*id, 8, k_pin_name);
    return S_OK;
  }
  HRESULT QueryAccept(const AM_MEDIA_TYPE* type) override { return type && match_mode(*type) >= 0 ? S_OK : S_FALSE; }
  HRESULT EnumMediaTypes(IEnumMediaTypes** out) override;
  HRESULT QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
  HRESULT EndOfStream() override { return E_UNEXPECTED; }
  HRESULT BeginFlush() override { return E_UNEXPECTED; }
  HRESULT EndFlush() override { return E_UNEXPECTED; }
  HRESULT NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

  // IAMStreamConfig
  HRESULT SetFormat(AM_MEDIA_TYPE* type) override {
    if (!type) return E_POINTER;
    const int mode = match_mode(*type);
    if (mode < 0) return VFW_E_INVALIDMEDIATYPE;
    // The mode stored here is the one the next Connect tries first. While connected, naming the
    // connected mode again succeeds and another is refused, because the receiver has agreed to
    // buffers and a type for that one alone.
    std::lock_guard<std::mutex> l(mu_);
    if (pump_started_) return VFW_E_NOT_STOPPED;
    if (connected_ && mode != connected_mode_) return VFW_E_ALREADY_CONNECTED;
    selected_mode_ = mode;
    return S_OK;
  }
  HRESULT GetFormat(AM_MEDIA_TYPE** type) override {
    if (!type) return E_POINTER;
    int mode;
    {
      std::lock_guard<std::mutex> l(mu_);
      // The connected mode can differ from the selected one, when the receiver turned the selected
      // one down.
      mode = connected_ ? connected_mode_ : selected_mode_;
    }
    *type = new_media_type(mode);
    return *type ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetNumberOfCapabilities(int* count, int* size) override {
    if (!count || !size) return E_POINTER;
    *count = 4;
    *size = static_cast<int>(sizeof(VIDEO_STREAM_CONFIG_CAPS));
    return S_OK;
  }
  // The index is a mode number, not a position in k_type_order: index 0 is mode 0 here, while the
  // type enumerator begins with mode 1. Past the last mode the answer is S_FALSE, the end of the
  // list, not an error.
  HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** type, BYTE* caps) override {
    if (!type || !caps) return E_POINTER;
    *type = nullptr;
    if (index < 0) return E_INVALIDARG;
    if (index > 3) return S_FALSE;
    *type = new_media_type(index);
    if (!*type) return E_OUTOFMEMORY;
    VIDEO_STREAM_CONFIG_CAPS c;
    make_stream_caps(index, &c);
    // The caller hands over plain bytes with no promise of alignment, so the structure is built
    // locally and copied.
    std::memcpy(caps, &c, sizeof c);
    return S_OK;
  }

  // IKsPropertySet
  HRESULT Set(REFGUID, DWORD, void*, DWORD, void*, DWORD) override { return E_NOTIMPL; }
  HRESULT Get(REFGUID set, DWORD id, void*, DWORD, void* data, DWORD data_length, DWORD* returned) override {
    if (!(set == AMPROPSETID_Pin)) return HRESULT_ERROR_SET_NOT_FOUND;
    if (id != AMPROPERTY_PIN_CATEGORY) return HRESULT_ERROR_NOT_FOUND;
    // The size is reported before the data pointer is looked at, so a caller may pass no buffer
    // just to learn that 16 bytes are needed.
    if (returned) *returned = sizeof(GUID);
    if (!data) return returned ? S_OK : E_POINTER;
    if (data_length < sizeof(GUID)) return E_UNEXPECTED;
    std::memcpy(data, &PIN_CATEGORY_CAPTURE, sizeof(GUID));
    return S_OK;
  }
  HRESULT QuerySupported(REFGUID set, DWORD id, DWORD* support) override {
    if (!(set == AMPROPSETID_Pin)) return HRESULT_ERROR_SET_NOT_FOUND;
    if (id != AMPROPERTY_PIN_CATEGORY) return HRESULT_ERROR_NOT_FOUND;
    if (!support) return E_POINTER;
    *support = KSPROPERTY_SUPPORT_GET;
    return S_OK;
  }

  // As the filter's state changes reach the pin.
  HRESULT pause() {
    std::lock_guard<std::mutex> l(mu_);
    // The pump finds this at its next look and then waits, keeping its thread and sample count for
    // the next run. Commit comes now so that buffers exist before the first sample is wanted; an
    // unconnected pin has nothing to commit and succeeds.
    running_ = false;
    return allocator_ ? allocator_->Commit() : S_OK;
  }
  HRESULT run(REFERENCE_TIME start, IReferenceClock* clock);
  void stop();
  // The filter's last release: the pump stopped, the connection torn down.
  void shutdown() {
    // The order matters: the pump uses the allocator and the receiver's input until it is joined.
    stop();
    tear_down();
  }

 private:
  HRESULT negotiate_allocator(IPin* receiver, int mode, ComPtr<IMemAllocator>* allocator, ComPtr<IMemInputPin>* input);
  void tear_down();
  void pump_thread() noexcept;
  void pump_frames();

  // Held without a reference: the pin is a member of the filter, and a counted pointer back would
  // keep the filter alive for good.
  Filter* filter_;
  // Guards the connection, the selected mode and the pump's flags below. Calls that can lead back
  // into this pin, such as those of Connect, are made without it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread pump_;
  ComPtr<IPin> connected_;
  ComPtr<IMemInputPin> input_;
  ComPtr<IMemAllocator> allocator_;
  ComPtr<IReferenceClock> pump_clock_;
  AM_MEDIA_TYPE type_{};
  // Mode 1 is also the first entry of k_type_order, so a fresh pin selects the type its enumerator
  // lists first.
  int connected_mode_ = 1, selected_mode_ = 1;
  REFERENCE_TIME start_time_ = 0;
  // pump_started_ stays set from the thread's start until stop() has joined it, also while paused.
  // running_ alone tells whether samples are to be delivered.
  bool stop_requested_ = false, running_ = false, pump_started_ = false;
  bool connecting_ = false;  // a Connect is between its outbound calls
};

class Filter final : public IBaseFilter, public IAMFilterMiscFlags {
 public:
  Filter() : pin_(this) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown || riid == IID_IPersist || riid == IID_IMediaFilter || riid == IID_IBaseFilter)
      return give_ref(static_cast<IBaseFilter*>(this), out);
    if (riid == IID_IAMFilterMiscFlags) return give_ref(static_cast<IAMFilterMiscFlags*>(this), out);
    return E_NOINTERFACE;
  }
  KVMF_REFCOUNT

  HRESULT GetClassID(GUID* clsid) override {
    if (!clsid) return E_POINTER;
    *clsid = k_filter_clsid;
    return S_OK;
  }
  HRESULT Stop() override {
    std::lock_guard<std::mutex> l(mu_);
    // The pump is joined in here with the filter's mutex held, so no Run or Pause can come between
    // stopping and the new state.
    pin_.stop();
    state_ = State_Stopped;
    return S_OK;
  }
  HRESULT Pause() override {
    std::lock_guard<std::mutex> l(mu_);
    const HRESULT hr = pin_.pause();
    if (succeeded(hr)) state_ = State_Paused;
    return hr;
  }
  HRESULT Run(REFERENCE_TIME start) override {
    std::lock_guard<std::mutex> l(mu_);
    HRESULT hr;
    // Going straight from stopped to running passes through paused first, so the allocator is
    // committed and a failing Commit leaves the filter stopped.
    if (state_ == State_Stopped) {
      if (failed(hr = pin_.pause())) return hr;
      state_ = State_Paused;
    }
    // With no connection the pin still answers S_OK, so an unconnected filter also reports
    // running.
    if (succeeded(hr = pin_.run(start, clock_.get()))) state_ = State_Running;
    return hr;
  }
  HRESULT GetState(DWORD, FILTER_STATE* state) override {
    if (!state) return E_POINTER;
    std::lock_guard<std::mutex> l(mu_);
    *state = state_;
    // A paused live source delivers no sample to show, and this success code tells the graph not
    // to wait for one.
    return state_ == State_Paused ? VFW_S_CANT_CUE : S_OK;
  }
  HRESULT SetSyncSource(IReferenceClock* clock) override {
    std::lock_guard<std::mutex> l(mu_);
    // The pin gets the clock only at Run, so a clock set during a run takes effect at the next
    // Run.
    clock_ = clock;
    return S_OK;
  }
  HRESULT GetSyncSource(IReferenceClock** clock) override {
    if (!clock) return E_POINTER;
    std::lock_guard<std::mutex> l(mu_);
    *clock = ComPtr<IReferenceClock>(clock_).detach();
    return S_OK;
  }
  HRESULT EnumPins(IEnumPins** out) override;
  HRESULT FindPin(const WCHAR* id, IPin** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!same_name(id, k_pin_name)) return VFW_E_NOT_FOUND;
    return pin_.QueryInterface(IID_IPin, reinterpret_cast<void**>(out));
  }
  HRESULT QueryFilterInfo(FILTER_INFO* info) override {
    if (!info) return E_POINTER;
    std::lock_guard<std::mutex> l(mu_);
    copy_name(info->achName, MAX_FILTER_NAME, name_);
    info->pGraph = graph_;
    // The caller receives a counted graph pointer and releases it.
    if (graph_) graph_->AddRef();
    return S_OK;
  }
  HRESULT JoinFilterGraph(IFilterGraph* graph, const WCHAR* name) override {
    std::lock_guard<std::mutex> l(mu_);
    graph_ = graph;  // the graph owns the filter, not the other way round
    copy_name(name_, kNameChars + 1, name);
    return S_OK;
  }
  HRESULT QueryVendorInfo(WCHAR** info) override {
    if (info) *info = nullptr;
    return E_NOTIMPL;
  }
  ULONG GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_SOURCE; }

  Pin* pin() { return &pin_; }

 private:
  // Runs in the last Release, before any member is destroyed: the pump thread still uses the pin's
  // members and has to be joined first.
  ~Filter() { pin_.shutdown(); }
  // Declared first and therefore destroyed last, so the filter counts as live until its pin and
  // clock are gone.
  LiveObject live_;
  std::mutex mu_;
  Pin pin_;
  ComPtr<IReferenceClock> clock_;
  IFilterGraph* graph_ = nullptr;
  WCHAR name_[kNameChars + 1] = {};
  FILTER_STATE state_ = State_Stopped;
};

// The pin has no count of its own; a host that holds only the pin keeps the whole filter alive
// through these two.
ULONG Pin::AddRef() { return filter_->AddRef(); }
ULONG Pin::Release() { return filter_->Release(); }

HRESULT Pin::QueryPinInfo(PIN_INFO* info) {
  if (!info) return E_POINTER;
  info->pFilter = filter_;
  filter_->AddRef();
  info->dir = PINDIR_OUTPUT;
  copy_name(info->achName, MAX_PIN_NAME, k_pin_name);
  return S_OK;
}

class PinEnum final : public IEnumPins {
 public:
  PinEnum(Filter* filter, ULONG position) : filter_(filter), position_(position) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown || riid == IID_IEnumPins) return give_ref(static_cast<IEnumPins*>(this), out);
    return E_NOINTERFACE;
  }
  KVMF_REFCOUNT
  HRESULT Next(ULONG count, IPin** pins, ULONG* fetched) override {
    // A caller that asks for more than one pin must be able to learn how many it got, so only a
    // request for one may leave out `fetched`.
    if (!pins || (count > 1 && !fetched)) return E_POINTER;
    ULONG n = 0;
    while (n < count && position_ < 1) {
      // Copying into a ComPtr adds a reference and detach passes it to the caller. With one pin in
      // all, Next(2) yields one pin and S_FALSE.
      pins[n++] = ComPtr<IPin>(filter_->pin()).detach();
      ++position_;
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    // position_ is 0 or 1, so the subtraction cannot wrap. Skipping too far stops at the end and
    // says S_FALSE.
    const ULONG left = 1 - position_;
    position_ += std::min(count, left);
    return count > left ? S_FALSE : S_OK;
  }
  HRESULT Reset() override {
    position_ = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumPins** out) override {
    if (!out) return E_POINTER;
    *out = new (std::nothrow) PinEnum(filter_.get(), position_);
    return *out ? S_OK : E_OUTOFMEMORY;
  }

 private:
  ~PinEnum() = default;
  LiveObject live_;
  // A counted reference: the pin handed out by Next lives inside this filter, so the enumerator
  // must outlast neither.
  ComPtr<Filter> filter_;
  ULONG position_;
};

class TypeEnum final : public IEnumMediaTypes {
 public:
  // Needs no pointer to the pin, because the list is the same for each pin state; it goes on
  // working after the filter is released.
  explicit TypeEnum(ULONG position) : position_(position) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown || riid == IID_IEnumMediaTypes) return give_ref(static_cast<IEnumMediaTypes*>(this), out);
    return E_NOINTERFACE;
  }
  KVMF_REFCOUNT
  HRESULT Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) override {
    if (!types || (count > 1 && !fetched)) return E_POINTER;
    ULONG n = 0;
    while (n < count && position_ < 4) {
      types[n] = new_media_type(k_type_order[position_]);
      // Out of memory ends the list early with S_FALSE. The position has not moved past the failed
      // entry, and the types already stored belong to the caller.
      if (!types[n]) break;
      ++n;
      ++position_;
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    const ULONG left = 4 - position_;
    position_ += std::min(count, left);
    return count > left ? S_FALSE : S_OK;
  }
  HRESULT Reset() override {
    position_ = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumMediaTypes** out) override {
    if (!out) return E_POINTER;
    *out = new (std::nothrow) TypeEnum(position_);
    return *out ? S_OK : E_OUTOFMEMORY;
  }

 private:
  ~TypeEnum() = default;
  LiveObject live_;
  ULONG position_;
};

HRESULT Filter::EnumPins(IEnumPins** out) {
  if (!out) return E_POINTER;
  *out = new (std::nothrow) PinEnum(this, 0);
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT Pin::EnumMediaTypes(IEnumMediaTypes** out) {
  if (!out) return E_POINTER;
  *out = new (std::nothrow) TypeEnum(0);
  return *out ? S_OK : E_OUTOFMEMORY;
}

// Connect makes its calls to the receiving pin without holding the pin's mutex: the receiver asks
// this pin back (direction, info, type) while it decides, as graph pins commonly do. While those
// calls run, `connecting_` keeps a second Connect and the pump out, and the state is checked
// again before the connection is kept.
HRESULT Pin::Connect(IPin* receiver, const AM_MEDIA_TYPE* type) {
  if (!receiver) return E_POINTER;
  int selected;
  {
    std::lock_guard<std::mutex> l(mu_);
    // connecting_ closes the gap in which the mutex is free but connected_ is not yet set.
    if (connected_ || connecting_) return VFW_E_ALREADY_CONNECTED;
    if (pump_started_) return VFW_E_NOT_STOPPED;
    connecting_ = true;
    selected = selected_mode_;
  }
  // Clears connecting_ on each way out of Connect. On success the inner lock is released before
  // this destructor runs, so the mutex is not taken twice.
  struct Done {
    Pin* p;
    ~Done() {
      std::lock_guard<std::mutex> l(p->mu_);
      p->connecting_ = false;
    }
  } done{this};
  PIN_DIRECTION dir = PINDIR_OUTPUT;
  if (failed(receiver->QueryDirection(&dir)) || dir != PINDIR_INPUT) return VFW_E_INVALID_DIRECTION;
  const int allowed = type_acceptable(type);
  if (allowed < 0) return VFW_E_TYPE_NOT_ACCEPTED;
  int candidates[4];
  int count = 0;
  // Only a type with a format block binds Connect to one mode. The check is needed because
  // type_acceptable answers 0 both for mode 0 and for an open choice.
  if (type && type->pbFormat && !(type->formattype == GUID_NULL)) {
    candidates[count++] = allowed;
  } else {
    // The selected mode goes first, then the others in index order: with 1 selected, the
    // candidates are 1, 0, 2, 3.
    candidates[count++] = selected;
    for (int m = 0; m < 4; ++m)
      if (m != selected) candidates[count++] = m;
  }
  HRESULT last = VFW_E_TYPE_NOT_ACCEPTED;
  for (int i = 0; i < count; ++i) {
    const int mode = candidates[i];
    AM_MEDIA_TYPE mt;
    // Only a failed allocation can end up here, since the modes are in range; trying another mode
    // would not help.
    if (failed(last = make_media_type(mode, &mt))) break;
    last = receiver->ReceiveConnection(this, &mt);
    if (succeeded(last)) {
      ComPtr<IMemAllocator> allocator;
      ComPtr<IMemInputPin> input;
      last = negotiate_allocator(receiver, mode, &allocator, &input);
      if (succeeded(last)) {
        std::lock_guard<std::mutex> l(mu_);
        FreeMediaType(type_);
        // A plain copy that moves the format block into type_. Hence the return below skips
        // FreeMediaType(mt), which the failing paths do need.
        type_ = mt;
        connected_mode_ = mode;
        connected_ = receiver;
        allocator_ = std::move(allocator);
        input_ = std::move(input);
        return S_OK;
      }
      // The receiver has accepted this type and believes it is connected, so it must be released
      // from it before the next candidate is offered.
      receiver->Disconnect();
    }
    FreeMediaType(mt);
  }
  return last;
}

HRESULT Pin::negotiate_allocator(IPin* receiver, int mode, ComPtr<IMemAllocator>* allocator,
                                 ComPtr<IMemInputPin>* input) {
  ComPtr<IMemInputPin> mem;
  if (failed(receiver->QueryInterface(IID_IMemInputPin, mem.put_void())) || !mem) return E_NOINTERFACE;
  ALLOCATOR_PROPERTIES request{};
  mem->GetAllocatorRequirements(&request);  // a pin without requirements leaves them 0
  // The receiver's wishes are raised to a minimum: two buffers, so one can be filled while the
  // other is held downstream, room for a whole picture, and an alignment of at least 1. Wishes of
  // 5 buffers and 0 bytes in mode 0 become 5 buffers of 1,382,400 bytes.
  request.cBuffers = std::max<LONG>(request.cBuffers, 2);
  request.cbBuffer = std::max<LONG>(request.cbBuffer, static_cast<LONG>(mode_size(mode)));
  request.cbAlign = std::max<LONG>(request.cbAlign, 1);
  ComPtr<IMemAllocator> alloc;
  // The receiver's own allocator is preferred; the system's standard one is created only when it
  // offers none.
  if (failed(mem->GetAllocator(alloc.put())) || !alloc) {
    const HRESULT hr = CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                                        alloc.put_void());
    if (failed(hr)) return hr;
  }
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = alloc->SetProperties(&request, &actual);
  if (failed(hr)) return hr;
  // An allocator may succeed and still grant less than asked. Buffers of 1,000,000 bytes cannot
  // hold 1,382,400, so the candidate fails here instead of at each sample.
  if (actual.cbBuffer < request.cbBuffer) return VFW_E_SIZENOTSET;
  if (failed(hr = mem->NotifyAllocator(alloc.get(), 0))) return hr;
  *allocator = std::move(alloc);
  *input = std::move(mem);
  return S_OK;
}

HRESULT Pin::Disconnect() {
  // Declared outside the locked block so that the references are dropped after the mutex is free;
  // a final release may call into other objects.
  ComPtr<IMemAllocator> allocator;
  ComPtr<IMemInputPin> input;
  ComPtr<IPin> connected;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (pump_started_) return VFW_E_NOT_STOPPED;
    if (!connected_) return S_FALSE;
    allocator = std::move(allocator_);
    input = std::move(input_);
    connected = std::move(connected_);
    FreeMediaType(type_);
  }
  if (allocator) allocator->Decommit();
  return S_OK;
}

void Pin::tear_down() {
  ComPtr<IMemAllocator> allocator;
  {
    std::lock_guard<std::mutex> l(mu_);
    allocator = std::move(allocator_);
    input_.reset();
    connected_.reset();
    FreeMediaType(type_);
  }
  if (allocator) allocator->Decommit();
}

HRESULT Pin::run(REFERENCE_TIME start, IReferenceClock* clock) {
  std::lock_guard<std::mutex> l(mu_);
  if (!connected_ || !allocator_) return S_OK;  // nothing to deliver to
  // pause() has usually committed already, but a connection made while the filter was paused has
  // had no Commit yet.
  if (failed(allocator_->Commit())) return E_FAIL;
  start_time_ = start;
  pump_clock_ = clock;
  running_ = true;
  // A Run after a Pause finds the thread still there and only wakes it. The new thread blocks on
  // the mutex held here, so it sees pump_started_ and the start time complete.
  if (!pump_started_) {
    stop_requested_ = false;
    try {
      pump_ = std::thread([this] { pump_thread(); });
    } catch (const std::system_error&) {
      running_ = false;
      return E_OUTOFMEMORY;
    }
    pump_started_ = true;
  }
  cv_.notify_all();
  return S_OK;
}

void Pin::stop() {
  std::thread pump;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The flag is set before Decommit and the notification, so a pump woken from either wait finds
    // the reason at its next look.
    stop_requested_ = true;
    running_ = false;
    if (allocator_) allocator_->Decommit();  // also ends a GetBuffer that waits for a free buffer
    cv_.notify_all();
    pump = std::move(pump_);
  }
  // Joined without the mutex, which the pump needs to finish its loop. pump_started_ is still set
  // meanwhile and keeps Connect, Disconnect and SetFormat out.
  if (pump.joinable()) pump.join();
  // Declared before the lock, so it is destroyed after it: the clock is released with the mutex
  // free.
  ComPtr<IReferenceClock> clock;
  std::lock_guard<std::mutex> l(mu_);
  pump_started_ = false;
  clock = std::move(pump_clock_);
}

void Pin::pump_thread() noexcept {
  // An exception that leaves a thread's function ends the process, so it is stopped here.
  try {
    pump_frames();
  } catch (...) {
    // A failing turn ends this pump; the next Run starts a new one.
  }
}

void Pin::pump_frames() {
  std::unique_lock<std::mutex> l(mu_);
  // The mode is read once. It cannot change during the pump's life, because Connect is refused
  // while pump_started_ is set.
  const CameraMode& cm = modes[connected_mode_];
  const Mode mode{static_cast<std::int32_t>(cm.width), static_cast<std::int32_t>(cm.height),
                  static_cast<std::int32_t>(cm.fps)};
  l.unlock();
  FrameReader reader;
  // Lives as long as the thread: index and last end carry on over a pause, and start from 0 in the
  // new pump after a Stop.
  PumpState st;
  std::int64_t due = qpc_now_ns();
  l.lock();
  while (!stop_requested_) {
    if (!running_) {
      cv_.wait(l, [this] { return running_ || stop_requested_; });
      if (stop_requested_) break;
      // The time spent paused is dropped; otherwise the pump would find itself late and hurry
      // through the missed periods.
      due = qpc_now_ns();
    }
    const std::int64_t now = qpc_now_ns();
    if (now < due) {
      // Rounded up to whole milliseconds, so 1 ns left waits 1 ms rather than 0, which would spin.
      const std::int64_t ms = std::min<std::int64_t>((due - now + 999'999) / 1'000'000, kMaxWaitMs);
      cv_.wait_for(l, std::chrono::milliseconds(ms));
      continue;  // a stop or a pause is looked at again first
    }
    // Copied under the mutex, since the turn below runs without it: GetBuffer can block, and
    // stop() needs the mutex to end that wait. The references keep the objects alive meanwhile.
    const REFERENCE_TIME start_time = start_time_;
    ComPtr<IReferenceClock> clock = pump_clock_;
    ComPtr<IMemAllocator> allocator = allocator_;
    ComPtr<IMemInputPin> input = input_;
    l.unlock();
    const std::int32_t pace = mf::reader_pace(reader, cm.fps);
    // The period follows the reader's pace, which is asked for again each turn, not the mode's
    // nominal rate. The pace must not be 0.
    due = mf::advance_due(due, now, 1'000'000'000 / pace);
    if (allocator && input) pump_turn(reader, mode, pace, allocator.get(), input.get(), clock.get(), start_time, &st);
    // A new Run may have replaced pump_clock_ during the turn, making this the last reference, so
    // it goes before the mutex is taken again. The allocator and the input stay held by the pin
    // while the pump lives.
    clock.reset();
    l.lock();
  }
}

class Factory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) return give_ref(static_cast<IClassFactory*>(this), out);
    return E_NOINTERFACE;
  }
  KVMF_REFCOUNT
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    Filter* f = new (std::nothrow) Filter();
    if (!f) return E_OUTOFMEMORY;
    const HRESULT hr = f->QueryInterface(riid, out);
    // Drops the creator's reference. If the interface was refused, this was the only one and the
    // filter is destroyed.
    f->Release();
    return hr;
  }
  HRESULT LockServer(BOOL lock) override {
    if (lock) ++g_locks;
    else if (g_locks.load() > 0) --g_locks;
    return S_OK;
  }

 private:
  ~Factory() = default;
  LiveObject live_;
};

}  // namespace

HRESULT get_class_object(REFCLSID clsid, REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!(clsid == k_filter_clsid)) return CLASS_E_CLASSNOTAVAILABLE;
  Factory* f = new (std::nothrow) Factory();
  if (!f) return E_OUTOFMEMORY;
  const HRESULT hr = f->QueryInterface(riid, out);
  f->Release();
  return hr;
}

// The counts are only a snapshot, which is why a host may have to ask again later.
HRESULT can_unload_now() { return g_objects.load() > 0 || g_locks.load() > 0 ? S_FALSE : S_OK; }

HRESULT make_media_type(int mode, AM_MEDIA_TYPE* out) {
  if (!out) return E_POINTER;
  *out = AM_MEDIA_TYPE{};
  if (mode < 0 || mode > 3) return E_INVALIDARG;
  auto* vih = static_cast<VIDEOINFOHEADER*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
  if (!vih) return E_OUTOFMEMORY;
  const CameraMode& m = modes[mode];
  const std::uint32_t size = mode_size(mode);
  *vih = VIDEOINFOHEADER{};
  // For mode 1: 30 * 3,110,400 * 8 = 746,496,000 bits per second. The largest mode, 1920 x 1080 at
  // 60, gives 1,492,992,000 and still fits the signed LONG used in make_stream_caps.
  vih->dwBitRate = m.fps * size * 8;
  // In units of 100 ns, cut to whole ones: 333,333 at 30 fps and 166,666 at 60.
  vih->AvgTimePerFrame = 10'000'000 / m.fps;
  vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih->bmiHeader.biWidth = static_cast<LONG>(m.width);
  vih->bmiHeader.biHeight = static_cast<LONG>(m.height);
  vih->bmiHeader.biPlanes = 1;
  vih->bmiHeader.biBitCount = 12;
  vih->bmiHeader.biCompression = FOURCC_NV12;
  vih->bmiHeader.biSizeImage = size;
  out->majortype = MEDIATYPE_Video;
  out->subtype = MEDIASUBTYPE_NV12;
  out->bFixedSizeSamples = 1;
  out->bTemporalCompression = 0;
  out->lSampleSize = size;
  out->formattype = FORMAT_VideoInfo;
  out->cbFormat = sizeof(VIDEOINFOHEADER);
  out->pbFormat = reinterpret_cast<BYTE*>(vih);
  return S_OK;
}

void make_stream_caps(int mode, VIDEO_STREAM_CONFIG_CAPS* out) {
  *out = VIDEO_STREAM_CONFIG_CAPS{};
  const CameraMode& m = modes[mode];
  const SIZE size{static_cast<LONG>(m.width), static_cast<LONG>(m.height)};
  out->guid = FORMAT_VideoInfo;
  // The smallest and largest values are equal because a mode offers one size and one rate, with no
  // cropping or scaling.
  out->InputSize = out->MinCroppingSize = out->MaxCroppingSize = out->MinOutputSize = out->MaxOutputSize = size;
  out->MinFrameInterval = out->MaxFrameInterval = 10'000'000 / m.fps;
  out->MinBitsPerSecond = out->MaxBitsPerSecond = static_cast<LONG>(m.fps * mode_size(mode) * 8);
}

int match_mode(const AM_MEDIA_TYPE& type) {
  if (!(type.majortype == MEDIATYPE_Video) || !(type.subtype == MEDIASUBTYPE_NV12) ||
      !(type.formattype == FORMAT_VideoInfo) || type.cbFormat < sizeof(VIDEOINFOHEADER) || !type.pbFormat)
    return -1;
  VIDEOINFOHEADER vih;
  std::memcpy(&vih, type.pbFormat, sizeof vih);  // the block may not be aligned
  const BITMAPINFOHEADER& b = vih.bmiHeader;
  if (b.biCompression != FOURCC_NV12 || b.biBitCount != 12 || b.biPlanes > 1) return -1;
  // The target rectangle may be empty or the whole picture. Any other asks for placing the picture
  // inside a larger surface, which the pump does not do.
  const RECT& t = vih.rcTarget;
  const bool target_zero = t.left == 0 && t.top == 0 && t.right == 0 && t.bottom == 0;
  const bool target_full = t.left == 0 && t.top == 0 && t.right == b.biWidth && t.bottom == b.biHeight;
  if (!target_zero && !target_full) return -1;
  if (b.biWidth <= 0 || b.biHeight <= 0) return -1;
  // Computed in 64 bits, because width and height come from the caller and their product could
  // overflow a LONG. A biSizeImage of 0 means not stated and passes.
  const std::int64_t need = static_cast<std::int64_t>(b.biWidth) * b.biHeight * 3 / 2;
  if (b.biSizeImage != 0 && b.biSizeImage < need) return -1;
  std::uint32_t fps = 0;
  const REFERENCE_TIME avg = vih.AvgTimePerFrame;
  if (avg < 0) return -1;
  if (avg != 0) {
    for (std::uint32_t rate : {30u, 60u}) {
      const REFERENCE_TIME nominal = 10'000'000 / rate;
      // One percent either way absorbs rounding: 333,333 allows 330,000 to 336,666, and 166,666
      // allows 165,000 to 168,332. So 166,667 still means 60 fps, while 300,000 matches neither.
      if (avg >= nominal - nominal / 100 && avg <= nominal + nominal / 100) {
        fps = rate;
        break;
      }
    }
    if (fps == 0) return -1;
  }
  // Without a stated rate the first mode of that size wins, which is the 30 fps one: 1280 x 720
  // gives mode 0, not 2.
  for (int i = 0; i < 4; ++i)
    if (static_cast<LONG>(modes[i].width) == b.biWidth && static_cast<LONG>(modes[i].height) == b.biHeight &&
        (fps == 0 || modes[i].fps == fps))
      return i;
  return -1;
}

int type_acceptable(const AM_MEDIA_TYPE* type) {
  if (!type) return 0;
  if (!(type->majortype == GUID_NULL) && !(type->majortype == MEDIATYPE_Video)) return -1;
  if (!(type->subtype == GUID_NULL) && !(type->subtype == MEDIASUBTYPE_NV12)) return -1;
  if (type->formattype == GUID_NULL) return 0;
  // With a block present the whole type must match, so a GUID_NULL major type or subtype, let
  // through above, is refused by match_mode.
  if (type->formattype == FORMAT_VideoInfo) return type->pbFormat ? match_mode(*type) : 0;
  return -1;
}

bool pump_turn(FrameReader& reader, const Mode& mode, std::int32_t pace, IMemAllocator* allocator, IMemInputPin* input,
               IReferenceClock* clock, REFERENCE_TIME start_time, PumpState* st) {
  const LONG size = static_cast<LONG>(mode.width) * mode.height * 3 / 2;
  ComPtr<IMediaSample> sample;
  BYTE* data = nullptr;
  // GetBuffer waits for a free buffer and fails once the allocator is decommitted. A failed turn
  // leaves `st` alone, so the next one uses the same index.
  if (failed(allocator->GetBuffer(sample.put(), nullptr, nullptr, 0)) || !sample || sample->GetSize() < size ||
      failed(sample->GetPointer(&data)) || !data)
    return false;
  mf::fill_picture_or_slate(reader, false, data, mode, k_reader_limit_ns);
  const REFERENCE_TIME length = 10'000'000 / pace;
  REFERENCE_TIME clock_now = 0;
  // The clock is read after the picture is in the buffer, so the time taken to fill it counts in
  // the stamp.
  const bool answered = clock && succeeded(clock->GetTime(&clock_now));
  REFERENCE_TIME start = sample_start(answered, clock_now, start_time, st->index, length, st->last_end);
  REFERENCE_TIME end = start + length;
  if (failed(sample->SetTime(&start, &end)) || failed(sample->SetActualDataLength(size)) ||
      failed(sample->SetSyncPoint(1)) || failed(sample->SetDiscontinuity(st->index == 0 ? 1 : 0)) ||
      failed(sample->SetPreroll(0)))
    return false;
  // Counted only after the sample is fully prepared, and even if Receive then refuses it.
  ++st->index;
  st->last_end = end;
  input->Receive(sample.get());  // what the downstream pin makes of it is its own affair
  return true;
}

REFERENCE_TIME sample_start(bool clock_answered, REFERENCE_TIME clock_now, REFERENCE_TIME start_time,
                            std::int64_t index, REFERENCE_TIME frame_length, REFERENCE_TIME last_end) {
  REFERENCE_TIME start = clock_answered ? clock_now - start_time : frame_length * index;
  // A clock that stands still or jumps back would make samples overlap. With the clock at 1,000
  // and a start time of 400 the stamp is 600, but a last end of 700 raises it to 700.
  start = std::max(start, last_end);
  return std::max<REFERENCE_TIME>(start, 0);
}

}  // namespace kvvc::ds
