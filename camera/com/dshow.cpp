#include "camera/com/dshow.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "camera/com/attributes.h"

namespace kvmf {

namespace {

constexpr HRESULT kBufferOverflow = hr_of(0x8004020Du);
constexpr HRESULT kSampleTimeNotSet = hr_of(0x80040249u);
constexpr HRESULT kNoStopTime = hr_of(0x00040270u);
constexpr HRESULT kMediaTimeNotSet = hr_of(0x80040251u);

class MemAllocator;

// One buffer of the allocator. Free while its count is 0; handed out with a count of 1; the last
// Release gives it back to the allocator (which the sample keeps alive while it is out).
class MemSample final : public IMediaSample {
 public:
  MemSample(MemAllocator* owner, LONG size, LONG align, LONG prefix)
      : owner_(owner), storage_(static_cast<std::size_t>(prefix) + size + align), size_(size) {
    const auto base = reinterpret_cast<std::uintptr_t>(storage_.data()) + static_cast<std::uintptr_t>(prefix);
    const auto a = static_cast<std::uintptr_t>(align);
    data_ = reinterpret_cast<BYTE*>((base + a - 1) / a * a);
  }
  ~MemSample() { FreeMediaType(type_); }
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown || riid == IID_IMediaSample) return give_ref(static_cast<IMediaSample*>(this), out);
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override;

  void reset() {
    has_start_ = has_end_ = has_media_time_ = false;
    sync_ = preroll_ = discontinuity_ = false;
    actual_ = size_;
    FreeMediaType(type_);
    has_type_ = false;
    refs_ = 1;
  }

  HRESULT GetPointer(BYTE** buffer) override {
    if (!buffer) return E_POINTER;
    *buffer = data_;
    return S_OK;
  }
  LONG GetSize() override { return size_; }
  HRESULT GetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) override {
    if (!start || !end) return E_POINTER;
    if (!has_start_) return kSampleTimeNotSet;
    *start = start_;
    *end = has_end_ ? end_ : start_ + 1;
    return has_end_ ? S_OK : kNoStopTime;
  }
  HRESULT SetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) override {
    has_start_ = start != nullptr;
    has_end_ = start && end;
    if (start) start_ = *start;
    if (start && end) end_ = *end;
    return S_OK;
  }
  HRESULT IsSyncPoint() override { return sync_ ? S_OK : S_FALSE; }
  HRESULT SetSyncPoint(BOOL sync) override {
    sync_ = sync != 0;
    return S_OK;
  }
  HRESULT IsPreroll() override { return preroll_ ? S_OK : S_FALSE; }
  HRESULT SetPreroll(BOOL preroll) override {
    preroll_ = preroll != 0;
    return S_OK;
  }
  LONG GetActualDataLength() override { return actual_; }
  HRESULT SetActualDataLength(LONG length) override {
    if (length < 0 || length > size_) return kBufferOverflow;
    actual_ = length;
    return S_OK;
  }
  HRESULT GetMediaType(AM_MEDIA_TYPE** type) override {
    if (!type) return E_POINTER;
    *type = nullptr;
    if (!has_type_) return S_FALSE;
    auto* t = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (!t) return E_OUTOFMEMORY;
    if (failed(CopyMediaType(t, &type_))) {
      CoTaskMemFree(t);
      return E_OUTOFMEMORY;
    }
    *type = t;
    return S_OK;
  }
  HRESULT SetMediaType(AM_MEDIA_TYPE* type) override {
    FreeMediaType(type_);
    has_type_ = false;
    if (!type) return S_OK;
    if (failed(CopyMediaType(&type_, type))) return E_OUTOFMEMORY;
    has_type_ = true;
    return S_OK;
  }
  HRESULT IsDiscontinuity() override { return discontinuity_ ? S_OK : S_FALSE; }
  HRESULT SetDiscontinuity(BOOL d) override {
    discontinuity_ = d != 0;
    return S_OK;
  }
  HRESULT GetMediaTime(LONGLONG* start, LONGLONG* end) override {
    if (!start || !end) return E_POINTER;
    if (!has_media_time_) return kMediaTimeNotSet;
    *start = media_start_;
    *end = media_end_;
    return S_OK;
  }
  HRESULT SetMediaTime(LONGLONG* start, LONGLONG* end) override {
    has_media_time_ = start && end;
    if (has_media_time_) media_start_ = *start, media_end_ = *end;
    return S_OK;
  }

 private:
  MemAllocator* owner_;
  std::atomic<ULONG> refs_{0};
  std::vector<BYTE> storage_;
  BYTE* data_ = nullptr;
  LONG size_ = 0, actual_ = 0;
  bool has_start_ = false, has_end_ = false, has_media_time_ = false;
  bool sync_ = false, preroll_ = false, discontinuity_ = false, has_type_ = false;
  REFERENCE_TIME start_ = 0, end_ = 0;
  LONGLONG media_start_ = 0, media_end_ = 0;
  AM_MEDIA_TYPE type_{};
};

// The standard memory allocator: a fixed set of buffers made at Commit. GetBuffer waits for a
// free one; Decommit wakes every waiting GetBuffer (which then fails) and frees the buffers once
// all have come back.
class MemAllocator final : public IMemAllocator {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown || riid == IID_IMemAllocator) return give_ref(static_cast<IMemAllocator*>(this), out);
    return E_NOINTERFACE;
  }
  KVMF_REFCOUNT

  HRESULT SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override {
    if (!request || !actual) return E_POINTER;
    std::lock_guard<std::mutex> l(mu_);
    if (committed_) return VFW_E_ALREADY_COMMITTED;
    if (outstanding_ > 0) return VFW_E_BUFFERS_OUTSTANDING;
    const LONG align = request->cbAlign;
    if (align <= 0 || (align & (align - 1)) != 0) return VFW_E_BADALIGN;
    if (request->cBuffers < 0 || request->cbBuffer < 0 || request->cbPrefix < 0) return E_INVALIDARG;
    // The buffer plus its prefix keeps the alignment; a size that cannot be held is refused.
    const std::int64_t total =
        (static_cast<std::int64_t>(request->cbBuffer) + request->cbPrefix + align - 1) / align * align;
    if (total + align > 0x7FFFFFFF) return E_OUTOFMEMORY;
    free_buffers_locked();
    props_ = *request;
    props_.cbBuffer = static_cast<LONG>(total - request->cbPrefix);
    *actual = props_;
    return S_OK;
  }
  HRESULT GetProperties(ALLOCATOR_PROPERTIES* props) override {
    if (!props) return E_POINTER;
    std::lock_guard<std::mutex> l(mu_);
    *props = props_;
    return S_OK;
  }
  HRESULT Commit() override {
    std::lock_guard<std::mutex> l(mu_);
    if (committed_) return S_OK;
    if (props_.cBuffers <= 0 || props_.cbBuffer <= 0) return VFW_E_SIZENOTSET;
    if (all_.empty()) {
      try {
        for (LONG i = 0; i < props_.cBuffers; ++i) {
          all_.push_back(new MemSample(this, props_.cbBuffer, props_.cbAlign, props_.cbPrefix));
          free_.push_back(all_.back());
        }
      } catch (const std::bad_alloc&) {
        free_buffers_locked();
        return E_OUTOFMEMORY;
      }
    }
    committed_ = true;
    return S_OK;
  }
  HRESULT Decommit() override {
    std::lock_guard<std::mutex> l(mu_);
    committed_ = false;
    cv_.notify_all();
    if (outstanding_ == 0) free_buffers_locked();
    return S_OK;
  }
  HRESULT GetBuffer(IMediaSample** sample, REFERENCE_TIME*, REFERENCE_TIME*, DWORD flags) override {
    if (!sample) return E_POINTER;
    *sample = nullptr;
    std::unique_lock<std::mutex> l(mu_);
    while (committed_ && free_.empty()) {
      if (flags & AM_GBF_NOWAIT) return VFW_E_TIMEOUT;
      cv_.wait(l);
    }
    if (!committed_) return VFW_E_NOT_COMMITTED;
    MemSample* s = free_.back();
    free_.pop_back();
    ++outstanding_;
    s->reset();
    AddRef();  // the sample keeps its allocator while it is out
    *sample = s;
    return S_OK;
  }
  HRESULT ReleaseBuffer(IMediaSample* sample) override {
    if (!sample) return E_POINTER;
    std::lock_guard<std::mutex> l(mu_);
    free_.push_back(static_cast<MemSample*>(sample));
    --outstanding_;
    if (!committed_ && outstanding_ == 0) free_buffers_locked();
    cv_.notify_all();
    return S_OK;
  }

 private:
  ~MemAllocator() { free_buffers_locked(); }
  void free_buffers_locked() {
    for (MemSample* s : all_) delete s;
    all_.clear();
    free_.clear();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  ALLOCATOR_PROPERTIES props_{};
  bool committed_ = false;
  int outstanding_ = 0;
  std::vector<MemSample*> all_, free_;
};

ULONG MemSample::Release() {
  const ULONG n = --refs_;
  if (n == 0) {
    MemAllocator* owner = owner_;
    owner->ReleaseBuffer(this);  // may free this sample
    owner->Release();
  }
  return n;
}

// The system reference clock: the monotonic clock in 100 ns units. Nothing here waits on clock
// advice (the filter paces itself), so the advice methods answer E_NOTIMPL.
class SystemClock final : public IReferenceClock {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown || riid == IID_IReferenceClock) return give_ref(static_cast<IReferenceClock*>(this), out);
    return E_NOINTERFACE;
  }
  KVMF_REFCOUNT
  HRESULT GetTime(REFERENCE_TIME* time) override {
    if (!time) return E_POINTER;
    *time = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count() /
            100;
    return S_OK;
  }
  HRESULT AdviseTime(REFERENCE_TIME, REFERENCE_TIME, HANDLE, DWORD_PTR* cookie) override {
    if (cookie) *cookie = 0;
    return E_NOTIMPL;
  }
  HRESULT AdvisePeriodic(REFERENCE_TIME, REFERENCE_TIME, HANDLE, DWORD_PTR* cookie) override {
    if (cookie) *cookie = 0;
    return E_NOTIMPL;
  }
  HRESULT Unadvise(DWORD_PTR) override { return S_FALSE; }

 private:
  ~SystemClock() = default;
};

template <class T>
HRESULT create_and_query(REFIID riid, void** out) {
  T* p = new (std::nothrow) T();
  if (!p) return E_OUTOFMEMORY;
  const HRESULT hr = p->QueryInterface(riid, out);
  p->Release();
  return hr;
}

}  // namespace

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  if (clsid == CLSID_MemoryAllocator) return create_and_query<MemAllocator>(riid, out);
  if (clsid == CLSID_SystemClock) return create_and_query<SystemClock>(riid, out);
  return REGDB_E_CLASSNOTREG;
}

void FreeMediaType(AM_MEDIA_TYPE& type) {
  if (type.pbFormat) CoTaskMemFree(type.pbFormat);
  type.pbFormat = nullptr;
  type.cbFormat = 0;
  if (type.pUnk) type.pUnk->Release();
  type.pUnk = nullptr;
}

void DeleteMediaType(AM_MEDIA_TYPE* type) {
  if (!type) return;
  FreeMediaType(*type);
  CoTaskMemFree(type);
}

HRESULT CopyMediaType(AM_MEDIA_TYPE* dest, const AM_MEDIA_TYPE* src) {
  if (!dest || !src) return E_POINTER;
  *dest = *src;
  dest->pbFormat = nullptr;
  dest->cbFormat = 0;
  if (src->cbFormat && src->pbFormat) {
    dest->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(src->cbFormat));
    if (!dest->pbFormat) {
      *dest = AM_MEDIA_TYPE{};
      return E_OUTOFMEMORY;
    }
    std::memcpy(dest->pbFormat, src->pbFormat, src->cbFormat);
    dest->cbFormat = src->cbFormat;
  }
  if (dest->pUnk) dest->pUnk->AddRef();
  return S_OK;
}

}  // namespace kvmf
