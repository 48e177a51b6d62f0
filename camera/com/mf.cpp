#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <memory>
#include <new>

#include "camera/com/attributes.h"
#include "platform/clock.h"
#include "platform/task_memory.h"

namespace kvmf {

// ---- property values ----

// The system's allocator where there is one: callers free what the camera hands them with it.
void* CoTaskMemAlloc(std::size_t n) { return kvos::task_memory_alloc(n); }
void CoTaskMemFree(void* p) { kvos::task_memory_free(p); }

void PropVariantInit(PROPVARIANT* p) {
  if (!p) return;
  p->vt = VT_EMPTY;
  p->uhVal = 0;
}

HRESULT PropVariantClear(PROPVARIANT* p) {
  if (!p) return E_POINTER;
  switch (p->vt) {
    case VT_CLSID: CoTaskMemFree(p->puuid); break;
    case VT_LPWSTR: CoTaskMemFree(p->pwszVal); break;
    case VT_BLOB_BYTES: CoTaskMemFree(p->caub.pElems); break;
    case VT_UNKNOWN:
      if (p->punkVal) p->punkVal->Release();
      break;
    default: break;
  }
  PropVariantInit(p);
  return S_OK;
}

HRESULT copy_value(PROPVARIANT* dest, const PROPVARIANT& src) {
  PROPVARIANT out;
  out.vt = src.vt;
  switch (src.vt) {
    case VT_EMPTY: break;
    case VT_UI4: out.ulVal = src.ulVal; break;
    case VT_UI8: out.uhVal = src.uhVal; break;
    case VT_I8: out.hVal = src.hVal; break;
    case VT_R8: out.dblVal = src.dblVal; break;
    case VT_CLSID:
      out.puuid = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
      if (!out.puuid) return E_OUTOFMEMORY;
      *out.puuid = *src.puuid;
      break;
    case VT_LPWSTR: {
      std::size_t n = 0;
      while (src.pwszVal && src.pwszVal[n]) ++n;
      out.pwszVal = static_cast<WCHAR*>(CoTaskMemAlloc((n + 1) * sizeof(WCHAR)));
      if (!out.pwszVal) return E_OUTOFMEMORY;
      if (n) std::memcpy(out.pwszVal, src.pwszVal, n * sizeof(WCHAR));
      out.pwszVal[n] = 0;
      break;
    }
    case VT_BLOB_BYTES:
      out.caub.cElems = src.caub.cElems;
      out.caub.pElems = static_cast<BYTE*>(CoTaskMemAlloc(src.caub.cElems ? src.caub.cElems : 1));
      if (!out.caub.pElems) return E_OUTOFMEMORY;
      if (src.caub.cElems) std::memcpy(out.caub.pElems, src.caub.pElems, src.caub.cElems);
      break;
    case VT_UNKNOWN:
      out.punkVal = src.punkVal;
      if (out.punkVal) out.punkVal->AddRef();
      break;
    default: return E_INVALIDARG;  // outside the subset this layer carries
  }
  *dest = out;
  return S_OK;
}

HRESULT PropVariantCopy(PROPVARIANT* dest, const PROPVARIANT* src) {
  if (!dest || !src) return E_POINTER;
  return copy_value(dest, *src);
}

bool values_equal(const PROPVARIANT& a, const PROPVARIANT& b) {
  if (a.vt != b.vt) return false;
  switch (a.vt) {
    case VT_EMPTY: return true;
    case VT_UI4: return a.ulVal == b.ulVal;
    case VT_UI8: return a.uhVal == b.uhVal;
    case VT_I8: return a.hVal == b.hVal;
    case VT_R8: return a.dblVal == b.dblVal;
    case VT_CLSID: return *a.puuid == *b.puuid;
    case VT_LPWSTR: {
      std::size_t i = 0;
      for (; a.pwszVal[i] && a.pwszVal[i] == b.pwszVal[i]; ++i) {
      }
      return a.pwszVal[i] == b.pwszVal[i];
    }
    case VT_BLOB_BYTES:
      return a.caub.cElems == b.caub.cElems &&
             (a.caub.cElems == 0 || std::memcmp(a.caub.pElems, b.caub.pElems, a.caub.cElems) == 0);
    case VT_UNKNOWN: return a.punkVal == b.punkVal;
    default: return false;
  }
}

bool parse_guid(const char* text, GUID* out) {
  if (!text || !out) return false;
  std::string s(text);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  auto hex = [&](std::size_t at, std::size_t n, std::uint64_t* v) {
    *v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      const char c = s[i];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      *v = *v * 16 + static_cast<std::uint64_t>(d);
    }
    return true;
  };
  std::uint64_t a, b, c, d, e;
  if (!hex(0, 8, &a) || !hex(9, 4, &b) || !hex(14, 4, &c) || !hex(19, 4, &d) || !hex(24, 12, &e)) return false;
  out->data1 = static_cast<std::uint32_t>(a);
  out->data2 = static_cast<std::uint16_t>(b);
  out->data3 = static_cast<std::uint16_t>(c);
  out->data4[0] = static_cast<std::uint8_t>(d >> 8);
  out->data4[1] = static_cast<std::uint8_t>(d);
  for (int i = 0; i < 6; ++i) out->data4[2 + i] = static_cast<std::uint8_t>(e >> (40 - 8 * i));
  return true;
}

// ---- value store ----

ValueStore::~ValueStore() { clear(); }

const PROPVARIANT* ValueStore::find(REFGUID key) const {
  for (const auto& [k, v] : items_)
    if (k == key) return &v;
  return nullptr;
}

HRESULT ValueStore::get(REFGUID key, PROPVARIANT* out) const {
  std::lock_guard<std::recursive_mutex> l(mu_);
  const PROPVARIANT* v = find(key);
  if (!v) return MF_E_ATTRIBUTENOTFOUND;
  return out ? copy_value(out, *v) : S_OK;
}

HRESULT ValueStore::set(REFGUID key, const PROPVARIANT& value) {
  PROPVARIANT copy;
  const HRESULT hr = copy_value(&copy, value);
  if (failed(hr)) return hr;
  std::lock_guard<std::recursive_mutex> l(mu_);
  for (auto& [k, v] : items_)
    if (k == key) {
      PropVariantClear(&v);
      v = copy;
      return S_OK;
    }
  try {
    items_.emplace_back(key, copy);
  } catch (...) {
    PropVariantClear(&copy);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT ValueStore::erase(REFGUID key) {
  std::lock_guard<std::recursive_mutex> l(mu_);
  for (auto it = items_.begin(); it != items_.end(); ++it)
    if (it->first == key) {
      PropVariantClear(&it->second);
      items_.erase(it);
      return S_OK;
    }
  return S_OK;
}

void ValueStore::clear() {
  std::lock_guard<std::recursive_mutex> l(mu_);
  for (auto& [k, v] : items_) PropVariantClear(&v);
  items_.clear();
}

UINT32 ValueStore::count() const {
  std::lock_guard<std::recursive_mutex> l(mu_);
  return static_cast<UINT32>(items_.size());
}

HRESULT ValueStore::at(UINT32 index, GUID* key, PROPVARIANT* value) const {
  std::lock_guard<std::recursive_mutex> l(mu_);
  if (index >= items_.size()) return E_INVALIDARG;
  if (key) *key = items_[index].first;
  return value ? copy_value(value, items_[index].second) : S_OK;
}

namespace {

class Attributes final : public AttributesImpl<IMFAttributes> {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown || riid == IID_IMFAttributes) return give_ref(static_cast<IMFAttributes*>(this), out);
    return E_NOINTERFACE;
  }
  KVMF_REFCOUNT
};

class MediaType final : public AttributesImpl<IMFMediaType> {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown || riid == IID_IMFAttributes || riid == IID_IMFMediaType)
      return give_ref(static_cast<IMFMediaType*>(this), out);
    return E_NOINTERFACE;
  }
  KVMF_REFCOUNT
  HRESULT GetMajorType(GUID* major) override { return GetGUID(MF_MT_MAJOR_TYPE, major); }
  HRESULT IsCompressedFormat(BOOL* compressed) override {
    if (!compressed) return E_POINTER;
    *compressed = 0;
    return S_OK;
  }
  // Major type, subtype (the format type), every other item but the user data (the format
  // data), and the user data: S_OK only when all four agree.
  HRESULT IsEqual(IMFMediaType* other, DWORD* flags) override {
    if (!other || !flags) return E_POINTER;
    *flags = 0;
    auto same_item = [&](REFGUID key) {
      PROPVARIANT a, b;
      const bool ha = succeeded(GetItem(key, &a)), hb = succeeded(other->GetItem(key, &b));
      const bool same = ha == hb && (!ha || values_equal(a, b));
      PropVariantClear(&a);
      PropVariantClear(&b);
      return same;
    };
    GUID mine, theirs;
    if (failed(GetMajorType(&mine)) || failed(other->GetMajorType(&theirs))) return E_INVALIDARG;
    if (mine == theirs) *flags |= MF_MEDIATYPE_EQUAL_MAJOR_TYPES;
    if (same_item(MF_MT_SUBTYPE)) *flags |= MF_MEDIATYPE_EQUAL_FORMAT_TYPES;
    bool data = true;
    auto each_matches = [&](IMFAttributes* from, IMFAttributes* in) {
      UINT32 n = 0;
      from->GetCount(&n);
      for (UINT32 i = 0; i < n && data; ++i) {
        GUID k;
        PROPVARIANT v;
        if (failed(from->GetItemByIndex(i, &k, &v))) continue;
        if (!(k == MF_MT_USER_DATA)) {
          BOOL same = 0;
          in->CompareItem(k, v, &same);
          data = same != 0;
        }
        PropVariantClear(&v);
      }
    };
    each_matches(this, other);
    each_matches(other, this);
    if (data) *flags |= MF_MEDIATYPE_EQUAL_FORMAT_DATA;
    if (same_item(MF_MT_USER_DATA)) *flags |= MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA;
    return *flags == 15 ? S_OK : S_FALSE;
  }
  HRESULT GetRepresentation(GUID, void**) override { return E_NOTIMPL; }
  HRESULT FreeRepresentation(GUID, void*) override { return E_NOTIMPL; }
};

class TypeHandler final : public IMFMediaTypeHandler {
 public:
  explicit TypeHandler(std::vector<ComPtr<IMFMediaType>> types) : types_(std::move(types)) {
    if (!types_.empty()) current_ = types_[0];
  }
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown) return give_ref(static_cast<IMFMediaTypeHandler*>(this), out);
    return E_NOINTERFACE;
  }
  KVMF_REFCOUNT
  HRESULT IsMediaTypeSupported(IMFMediaType* type, IMFMediaType** closest) override {
    if (!type) return E_POINTER;
    if (closest) *closest = nullptr;
    for (const auto& t : types_) {
      DWORD flags = 0;
      if (t->IsEqual(type, &flags) == S_OK || (flags & 7) == 7) return S_OK;
    }
    return MF_E_INVALIDMEDIATYPE;
  }
  HRESULT GetMediaTypeCount(DWORD* count) override {
    if (!count) return E_POINTER;
    *count = static_cast<DWORD>(types_.size());
    return S_OK;
  }
  HRESULT GetMediaTypeByIndex(DWORD index, IMFMediaType** type) override {
    if (!type) return E_POINTER;
    // The end of the list in the system's word for it: a Source Reader asking for native types stops
    // only on this one and takes any other failure for a broken source.
    if (index >= types_.size()) return MF_E_NO_MORE_TYPES;
    *type = ComPtr<IMFMediaType>(types_[index]).detach();
    return S_OK;
  }
  // Any type may be made current; the source decides at Start whether it is one of its own.
  HRESULT SetCurrentMediaType(IMFMediaType* type) override {
    if (!type) return E_POINTER;
    std::lock_guard<std::mutex> l(mu_);
    current_ = type;
    return S_OK;
  }
  HRESULT GetCurrentMediaType(IMFMediaType** type) override {
    if (!type) return E_POINTER;
    std::lock_guard<std::mutex> l(mu_);
    if (!current_) return MF_E_ATTRIBUTENOTFOUND;
    *type = ComPtr<IMFMediaType>(current_).detach();
    return S_OK;
  }
  HRESULT GetMajorType(GUID* major) override {
    if (!major) return E_POINTER;
    if (types_.empty()) return MF_E_ATTRIBUTENOTFOUND;
    return types_[0]->GetMajorType(major);
  }

 private:
  std::mutex mu_;
  std::vector<ComPtr<IMFMediaType>> types_;
  ComPtr<IMFMediaType> current_;
};

class StreamDescriptor final : public AttributesImpl<IMFStreamDescriptor> {
 public:
  StreamDescriptor(DWORD id, ComPtr<IMFMediaTypeHandler> handler) : id_(id), handler_(std::move(handler)) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown || riid == IID_IMFAttributes || riid == IID_IMFStreamDescriptor)
      return give_ref(static_cast<IMFStreamDescriptor*>(this), out);
    return E_NOINTERFACE;
  }
  KVMF_REFCOUNT
  HRESULT GetStreamIdentifier(DWORD* id) override {
    if (!id) return E_POINTER;
    *id = id_;
    return S_OK;
  }
  HRESULT GetMediaTypeHandler(IMFMediaTypeHandler** handler) override {
    if (!handler) return E_POINTER;
    *handler = ComPtr<IMFMediaTypeHandler>(handler_).detach();
    return S_OK;
  }

 private:
  DWORD id_;
  ComPtr<IMFMediaTypeHandler> handler_;
};

class PresentationDescriptor final : public AttributesImpl<IMFPresentationDescriptor> {
 public:
  explicit PresentationDescriptor(std::vector<ComPtr<IMFStreamDescriptor>> streams)
      : streams_(std::move(streams)), selected_(streams_.size(), 0) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown || riid == IID_IMFAttributes) return give_ref(static_cast<IMFPresentationDescriptor*>(this), out);
    return E_NOINTERFACE;
  }
  KVMF_REFCOUNT
  HRESULT GetStreamDescriptorCount(DWORD* count) override {
    if (!count) return E_POINTER;
    *count = static_cast<DWORD>(streams_.size());
    return S_OK;
  }
  HRESULT GetStreamDescriptorByIndex(DWORD index, BOOL* selected, IMFStreamDescriptor** sd) override {
    if (!selected || !sd) return E_POINTER;
    std::lock_guard<std::mutex> l(mu_);
    if (index >= streams_.size()) return E_INVALIDARG;
    *selected = selected_[index];
    *sd = ComPtr<IMFStreamDescriptor>(streams_[index]).detach();
    return S_OK;
  }
  HRESULT SelectStream(DWORD index) override { return select(index, 1); }
  HRESULT DeselectStream(DWORD index) override { return select(index, 0); }
  HRESULT Clone(IMFPresentationDescriptor** out) override {
    if (!out) return E_POINTER;
    auto* copy = new (std::nothrow) PresentationDescriptor(streams_);
    if (!copy) return E_OUTOFMEMORY;
    {
      std::lock_guard<std::mutex> l(mu_);
      copy->selected_ = selected_;
    }
    CopyAllItems(copy);
    *out = copy;
    return S_OK;
  }

 private:
  HRESULT select(DWORD index, BOOL on) {
    std::lock_guard<std::mutex> l(mu_);
    if (index >= streams_.size()) return E_INVALIDARG;
    selected_[index] = on;
    return S_OK;
  }
  std::mutex mu_;
  std::vector<ComPtr<IMFStreamDescriptor>> streams_;
  std::vector<BOOL> selected_;
};

class MediaEvent final : public AttributesImpl<IMFMediaEvent> {
 public:
  MediaEvent(MediaEventType type, REFGUID extended, HRESULT status) : type_(type), extended_(extended), status_(status) {}
  ~MediaEvent() { PropVariantClear(&value_); }
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown || riid == IID_IMFAttributes || riid == IID_IMFMediaEvent)
      return give_ref(static_cast<IMFMediaEvent*>(this), out);
    return E_NOINTERFACE;
  }
  KVMF_REFCOUNT
  HRESULT GetType(MediaEventType* type) override {
    if (!type) return E_POINTER;
    *type = type_;
    return S_OK;
  }
  HRESULT GetExtendedType(GUID* type) override {
    if (!type) return E_POINTER;
    *type = extended_;
    return S_OK;
  }
  HRESULT GetStatus(HRESULT* status) override {
    if (!status) return E_POINTER;
    *status = status_;
    return S_OK;
  }
  HRESULT GetValue(PROPVARIANT* value) override {
    if (!value) return E_POINTER;
    return copy_value(value, value_);
  }
  PROPVARIANT value_;

 private:
  MediaEventType type_;
  GUID extended_;
  HRESULT status_;
};

class EventQueue final : public IMFMediaEventQueue {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown) return give_ref(static_cast<IMFMediaEventQueue*>(this), out);
    return E_NOINTERFACE;
  }
  KVMF_REFCOUNT
  HRESULT GetEvent(DWORD flags, IMFMediaEvent** event) override {
    if (!event) return E_POINTER;
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (shut_down_) return MF_E_SHUTDOWN;
      if (waiting_) return MF_E_MULTIPLE_SUBSCRIBERS;  // the next event is promised to a callback
      if (!events_.empty()) break;
      if (flags & MF_EVENT_FLAG_NO_WAIT) return MF_E_NO_EVENTS_AVAILABLE;
      cv_.wait(l);
    }
    *event = events_.front().detach();
    events_.pop_front();
    return S_OK;
  }
  // One caller at a time may wait asynchronously: its callback runs on the work queue with the
  // next event (at once when one is queued), or with MF_E_SHUTDOWN when the queue shuts down first.
  HRESULT BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override {
    if (!callback) return E_POINTER;
    std::lock_guard<std::mutex> l(mu_);
    if (shut_down_) return MF_E_SHUTDOWN;
    if (waiting_) return MF_E_MULTIPLE_BEGIN;
    waiting_ = callback;
    waiting_state_ = state;
    if (events_.empty()) return S_OK;
    const HRESULT hr = deliver_locked();
    if (failed(hr)) {
      waiting_.reset();
      waiting_state_.reset();
    }
    return hr;
  }
  HRESULT EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override {
    if (!result || !event) return E_POINTER;
    *event = nullptr;
    const HRESULT status = result->GetStatus();
    if (failed(status)) return status;
    ComPtr<IUnknown> object;
    if (failed(result->GetObject(object.put())) || !object) return E_INVALIDARG;
    return object->QueryInterface(IID_IMFMediaEvent, reinterpret_cast<void**>(event));
  }
  HRESULT QueueEvent(IMFMediaEvent* event) override {
    if (!event) return E_POINTER;
    std::lock_guard<std::mutex> l(mu_);
    if (shut_down_) return MF_E_SHUTDOWN;
    try {
      events_.emplace_back(event);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    cv_.notify_all();
    if (waiting_) deliver_locked();  // on failure the event stays queued for the waiting caller
    return S_OK;
  }
  HRESULT QueueEventParamVar(MediaEventType type, REFGUID extended, HRESULT status, const PROPVARIANT* value) override {
    ComPtr<IMFMediaEvent> e;
    HRESULT hr = MFCreateMediaEvent(type, extended, status, value, e.put());
    return failed(hr) ? hr : QueueEvent(e.get());
  }
  HRESULT QueueEventParamUnk(MediaEventType type, REFGUID extended, HRESULT status, IUnknown* unk) override {
    PROPVARIANT v;
    v.vt = VT_UNKNOWN;
    v.punkVal = unk;
    return QueueEventParamVar(type, extended, status, &v);
  }
  HRESULT Shutdown() override {
    std::lock_guard<std::mutex> l(mu_);
    shut_down_ = true;
    events_.clear();
    cv_.notify_all();
    if (waiting_) {
      ComPtr<IMFAsyncResult> r;
      if (succeeded(MFCreateAsyncResult(nullptr, waiting_.get(), waiting_state_.get(), r.put()))) {
        r->SetStatus(MF_E_SHUTDOWN);  // the waiting caller learns it at once
        MFInvokeCallback(r.get());
      }
      waiting_.reset();
      waiting_state_.reset();
    }
    return S_OK;
  }

 private:
  // Hands the oldest event to the waiting callback: a result carrying the event, run on the work
  // queue (never here, where the queueing caller may hold its own locks).
  HRESULT deliver_locked() {
    ComPtr<IMFAsyncResult> r;
    HRESULT hr = MFCreateAsyncResult(events_.front().get(), waiting_.get(), waiting_state_.get(), r.put());
    if (succeeded(hr)) hr = MFInvokeCallback(r.get());
    if (failed(hr)) return hr;  // the event stays queued, the caller still waits
    events_.pop_front();
    waiting_.reset();
    waiting_state_.reset();
    return S_OK;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ComPtr<IMFMediaEvent>> events_;
  ComPtr<IMFAsyncCallback> waiting_;  // the pending BeginGetEvent's callback, if any
  ComPtr<IUnknown> waiting_state_;
  bool shut_down_ = false;
};

class MemoryBuffer final : public IMFMediaBuffer {
 public:
  // Not zero-filled: every producer writes the whole buffer before it sets the length.
  explicit MemoryBuffer(DWORD max) : data_(new BYTE[max ? max : 1]), max_(max) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown) return give_ref(static_cast<IMFMediaBuffer*>(this), out);
    return E_NOINTERFACE;
  }
  KVMF_REFCOUNT
  HRESULT Lock(BYTE** data, DWORD* max_length, DWORD* current_length) override {
    if (!data) return E_POINTER;
    *data = data_.get();
    if (max_length) *max_length = max_;
    if (current_length) *current_length = length_;
    return S_OK;
  }
  HRESULT Unlock() override { return S_OK; }
  HRESULT GetCurrentLength(DWORD* length) override {
    if (!length) return E_POINTER;
    *length = length_;
    return S_OK;
  }
  HRESULT SetCurrentLength(DWORD length) override {
    if (length > max_) return E_INVALIDARG;
    length_ = length;
    return S_OK;
  }
  HRESULT GetMaxLength(DWORD* length) override {
    if (!length) return E_POINTER;
    *length = max_;
    return S_OK;
  }

 private:
  std::unique_ptr<BYTE[]> data_;
  DWORD max_;
  DWORD length_ = 0;
};

class Sample final : public AttributesImpl<IMFSample> {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown || riid == IID_IMFAttributes || riid == IID_IMFSample)
      return give_ref(static_cast<IMFSample*>(this), out);
    return E_NOINTERFACE;
  }
  KVMF_REFCOUNT
  HRESULT GetSampleFlags(DWORD* flags) override {
    if (!flags) return E_POINTER;
    *flags = flags_;
    return S_OK;
  }
  HRESULT SetSampleFlags(DWORD flags) override {
    flags_ = flags;
    return S_OK;
  }
  HRESULT GetSampleTime(LONGLONG* time) override {
    if (!time) return E_POINTER;
    if (!has_time_) return MF_E_ATTRIBUTENOTFOUND;
    *time = time_;
    return S_OK;
  }
  HRESULT SetSampleTime(LONGLONG time) override {
    time_ = time;
    has_time_ = true;
    return S_OK;
  }
  HRESULT GetSampleDuration(LONGLONG* duration) override {
    if (!duration) return E_POINTER;
    if (!has_duration_) return MF_E_ATTRIBUTENOTFOUND;
    *duration = duration_;
    return S_OK;
  }
  HRESULT SetSampleDuration(LONGLONG duration) override {
    duration_ = duration;
    has_duration_ = true;
    return S_OK;
  }
  HRESULT GetBufferCount(DWORD* count) override {
    if (!count) return E_POINTER;
    *count = static_cast<DWORD>(buffers_.size());
    return S_OK;
  }
  HRESULT GetBufferByIndex(DWORD index, IMFMediaBuffer** buffer) override {
    if (!buffer) return E_POINTER;
    if (index >= buffers_.size()) return E_INVALIDARG;
    *buffer = ComPtr<IMFMediaBuffer>(buffers_[index]).detach();
    return S_OK;
  }
  HRESULT ConvertToContiguousBuffer(IMFMediaBuffer** buffer) override {
    if (!buffer) return E_POINTER;
    if (buffers_.size() == 1) return GetBufferByIndex(0, buffer);
    return E_NOTIMPL;  // the camera's samples always hold one buffer
  }
  HRESULT AddBuffer(IMFMediaBuffer* buffer) override {
    if (!buffer) return E_POINTER;
    buffers_.emplace_back(buffer);
    return S_OK;
  }
  HRESULT RemoveBufferByIndex(DWORD index) override {
    if (index >= buffers_.size()) return E_INVALIDARG;
    buffers_.erase(buffers_.begin() + index);
    return S_OK;
  }
  HRESULT RemoveAllBuffers() override {
    buffers_.clear();
    return S_OK;
  }
  HRESULT GetTotalLength(DWORD* length) override {
    if (!length) return E_POINTER;
    DWORD total = 0;
    for (const auto& b : buffers_) {
      DWORD n = 0;
      b->GetCurrentLength(&n);
      total += n;
    }
    *length = total;
    return S_OK;
  }
  HRESULT CopyToBuffer(IMFMediaBuffer*) override { return E_NOTIMPL; }

 private:
  std::vector<ComPtr<IMFMediaBuffer>> buffers_;
  DWORD flags_ = 0;
  LONGLONG time_ = 0, duration_ = 0;
  bool has_time_ = false, has_duration_ = false;
};

template <typename T, typename I, typename... A>
HRESULT make(I** out, A&&... args) {
  if (!out) return E_POINTER;
  *out = nullptr;
  T* p = new (std::nothrow) T(std::forward<A>(args)...);
  if (!p) return E_OUTOFMEMORY;
  *out = p;
  return S_OK;
}

}  // namespace

HRESULT MFCreateAttributes(IMFAttributes** out, UINT32) { return make<Attributes>(out); }
HRESULT MFCreateMediaType(IMFMediaType** out) { return make<MediaType>(out); }

HRESULT MFCreateStreamDescriptor(DWORD id, DWORD count, IMFMediaType** types, IMFStreamDescriptor** out) {
  if (!out || (count && !types)) return E_POINTER;
  std::vector<ComPtr<IMFMediaType>> list;
  for (DWORD i = 0; i < count; ++i) {
    if (!types[i]) return E_POINTER;
    list.emplace_back(types[i]);
  }
  ComPtr<IMFMediaTypeHandler> handler;
  HRESULT hr = make<TypeHandler>(handler.put(), std::move(list));
  if (failed(hr)) return hr;
  return make<StreamDescriptor>(out, id, handler);
}

HRESULT MFCreatePresentationDescriptor(DWORD count, IMFStreamDescriptor** streams, IMFPresentationDescriptor** out) {
  if (!out || (count && !streams)) return E_POINTER;
  std::vector<ComPtr<IMFStreamDescriptor>> list;
  for (DWORD i = 0; i < count; ++i) {
    if (!streams[i]) return E_POINTER;
    list.emplace_back(streams[i]);
  }
  return make<PresentationDescriptor>(out, std::move(list));
}

HRESULT MFCreateEventQueue(IMFMediaEventQueue** out) { return make<EventQueue>(out); }

HRESULT MFCreateMediaEvent(MediaEventType type, REFGUID extended, HRESULT status, const PROPVARIANT* value,
                           IMFMediaEvent** out) {
  if (!out) return E_POINTER;
  auto* e = new (std::nothrow) MediaEvent(type, extended, status);
  if (!e) return E_OUTOFMEMORY;
  if (value) {
    const HRESULT hr = copy_value(&e->value_, *value);
    if (failed(hr)) {
      e->Release();
      return hr;
    }
  }
  *out = e;
  return S_OK;
}

HRESULT MFCreateMemoryBuffer(DWORD max_length, IMFMediaBuffer** out) {
  try {
    return make<MemoryBuffer>(out, max_length);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT MFCreateSample(IMFSample** out) { return make<Sample>(out); }

// The monotonic counter in 100 ns units, as sample times want: it never goes back.
LONGLONG MFGetSystemTime() {
  const std::uint64_t ticks = kvos::perf_counter(), freq = kvos::perf_frequency();
  return static_cast<LONGLONG>((ticks / freq) * 10'000'000 + (ticks % freq) * 10'000'000 / freq);
}

}  // namespace kvmf
