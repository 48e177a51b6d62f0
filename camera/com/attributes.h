/*
 * Keeps typed values under GUID keys and gives a class the attribute methods when it derives from
 * AttributesImpl over its own interface. Setters wrap the caller's value in a PROPVARIANT on the
 * stack and pass it to ValueStore::set; the simple typed getters go through typed(), which finds
 * the key and checks its type under the store's lock. That lock is recursive, so a thread that
 * called LockStore can go on using the other methods. RefCount, give_ref and the macros supply the
 * lifetime, query and event code of final classes. The implementation header comes last because it
 * builds on these declarations.
 */
#pragma once
// Implementation helpers of the object model: a reference-counted base and the attribute store
// every attribute-bearing object (media types, descriptors, samples, plain stores) is built on.
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "camera/com/com.h"

namespace kvmf {

// Copies `src` into a fresh value (strings, blobs and GUIDs are owned copies; interfaces AddRef'd).
HRESULT copy_value(PROPVARIANT* dest, const PROPVARIANT& src);
bool values_equal(const PROPVARIANT& a, const PROPVARIANT& b);

// The list of key and value pairs behind one object's attributes, with the lock that guards it.
class ValueStore {
 public:
  ValueStore() = default;
  ~ValueStore();
  // Not copyable: the values hold raw pointers to strings, blobs and interfaces, and a member-wise
  // copy would leave two stores sharing them.
  ValueStore(const ValueStore&) = delete;
  ValueStore& operator=(const ValueStore&) = delete;

  HRESULT get(REFGUID key, PROPVARIANT* out) const;
  // The result points into the store, so it must not be used after the lock is released or after
  // the store is changed.
  const PROPVARIANT* find(REFGUID key) const;  // caller holds the lock
  HRESULT set(REFGUID key, const PROPVARIANT& value);
  HRESULT erase(REFGUID key);
  void clear();
  UINT32 count() const;
  HRESULT at(UINT32 index, GUID* key, PROPVARIANT* value) const;
  // Handed out so that callers can hold the lock across find() and their use of the value it
  // points to.
  std::recursive_mutex& mutex() const { return mu_; }

 private:
  // Recursive because LockStore leaves it held while the same thread calls methods that lock
  // again; mutable because const methods hand it out.
  mutable std::recursive_mutex mu_;
  std::vector<std::pair<GUID, PROPVARIANT>> items_;
};

// The thirty attribute methods over a ValueStore, for any interface derived from IMFAttributes.
template <typename Base>
class AttributesImpl : public Base {
 public:
  HRESULT GetItem(REFGUID key, PROPVARIANT* value) override { return store_.get(key, value); }
  HRESULT GetItemType(REFGUID key, MF_ATTRIBUTE_TYPE* type) override {
    if (!type) return E_POINTER;
    // Held until the type has been read, since v points into the store.
    std::lock_guard<std::recursive_mutex> l(store_.mutex());
    const PROPVARIANT* v = store_.find(key);
    if (!v) return MF_E_ATTRIBUTENOTFOUND;
    *type = v->vt;
    return S_OK;
  }
  HRESULT CompareItem(REFGUID key, const PROPVARIANT& value, BOOL* result) override {
    if (!result) return E_POINTER;
    std::lock_guard<std::recursive_mutex> l(store_.mutex());
    // A missing key is an answer, not an error: the result is false with S_OK, where GetItemType
    // reports MF_E_ATTRIBUTENOTFOUND.
    const PROPVARIANT* v = store_.find(key);
    *result = v && values_equal(*v, value);
    return S_OK;
  }
  HRESULT Compare(IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE type, BOOL* result) override;
  // The last argument serves typed()'s null check and the lambda does the storing. Nothing is
  // converted: GetUINT64 on a value stored as VT_UI4 gives MF_E_INVALIDTYPE.
  HRESULT GetUINT32(REFGUID key, UINT32* value) override { return typed(key, VT_UI4, [&](const PROPVARIANT& v) { if (value) *value = v.ulVal; }, value); }
  HRESULT GetUINT64(REFGUID key, UINT64* value) override { return typed(key, VT_UI8, [&](const PROPVARIANT& v) { if (value) *value = v.uhVal; }, value); }
  HRESULT GetDouble(REFGUID key, double* value) override { return typed(key, VT_R8, [&](const PROPVARIANT& v) { if (value) *value = v.dblVal; }, value); }
  HRESULT GetGUID(REFGUID key, GUID* value) override { return typed(key, VT_CLSID, [&](const PROPVARIANT& v) { if (value) *value = *v.puuid; }, value); }
  // Counts WCHARs without the terminator: a stored "abc" gives 3.
  HRESULT GetStringLength(REFGUID key, UINT32* length) override {
    return typed(key, VT_LPWSTR, [&](const PROPVARIANT& v) { if (length) *length = str_len(v.pwszVal); }, length);
  }
  HRESULT GetString(REFGUID key, WCHAR* value, UINT32 size, UINT32* length) override;
  HRESULT GetAllocatedString(REFGUID key, WCHAR** value, UINT32* length) override;
  HRESULT GetBlobSize(REFGUID key, UINT32* size) override {
    return typed(key, VT_BLOB_BYTES, [&](const PROPVARIANT& v) { if (size) *size = v.caub.cElems; }, size);
  }
  HRESULT GetBlob(REFGUID key, BYTE* buf, UINT32 size, UINT32* blob_size) override;
  HRESULT GetAllocatedBlob(REFGUID key, BYTE** buf, UINT32* size) override;
  HRESULT GetUnknown(REFGUID key, REFIID riid, void** out) override;
  HRESULT SetItem(REFGUID key, const PROPVARIANT& value) override { return store_.set(key, value); }
  HRESULT DeleteItem(REFGUID key) override { return store_.erase(key); }
  HRESULT DeleteAllItems() override {
    store_.clear();
    return S_OK;
  }
  HRESULT SetUINT32(REFGUID key, UINT32 value) override {
    PROPVARIANT v;
    v.vt = VT_UI4;
    v.ulVal = value;
    return store_.set(key, v);
  }
  HRESULT SetUINT64(REFGUID key, UINT64 value) override {
    PROPVARIANT v;
    v.vt = VT_UI8;
    v.uhVal = value;
    return store_.set(key, v);
  }
  HRESULT SetDouble(REFGUID key, double value) override {
    PROPVARIANT v;
    v.vt = VT_R8;
    v.dblVal = value;
    return store_.set(key, v);
  }
  HRESULT SetGUID(REFGUID key, REFGUID value) override {
    // The variant's pointer is not const, so it gets a local copy of the key's value. That copy is
    // gone when this method returns; the pointer is good only during the call to set().
    GUID g = value;
    PROPVARIANT v;
    v.vt = VT_CLSID;
    v.puuid = &g;
    return store_.set(key, v);
  }
  HRESULT SetString(REFGUID key, const WCHAR* value) override {
    if (!value) return E_POINTER;
    PROPVARIANT v;
    v.vt = VT_LPWSTR;
    // The cast only fits the variant's field type; the variant borrows the caller's string for the
    // length of the call.
    v.pwszVal = const_cast<WCHAR*>(value);
    return store_.set(key, v);
  }
  HRESULT SetBlob(REFGUID key, const BYTE* buf, UINT32 size) override {
    // A null buffer is accepted with size 0, which sets an empty blob.
    if (!buf && size) return E_POINTER;
    PROPVARIANT v;
    v.vt = VT_BLOB_BYTES;
    v.caub.cElems = size;
    v.caub.pElems = const_cast<BYTE*>(buf);
    return store_.set(key, v);
  }
  // Unlike SetString, this does not turn a null value away; it goes to the store as VT_UNKNOWN
  // with a null pointer.
  HRESULT SetUnknown(REFGUID key, IUnknown* value) override {
    PROPVARIANT v;
    v.vt = VT_UNKNOWN;
    v.punkVal = value;
    return store_.set(key, v);
  }
  HRESULT LockStore() override {
    // The mutex stays locked after the return. Each call needs one UnlockStore from the same
    // thread, and other threads' access waits until then.
    store_.mutex().lock();
    return S_OK;
  }
  HRESULT UnlockStore() override {
    store_.mutex().unlock();
    return S_OK;
  }
  HRESULT GetCount(UINT32* count) override {
    if (!count) return E_POINTER;
    *count = store_.count();
    return S_OK;
  }
  HRESULT GetItemByIndex(UINT32 index, GUID* key, PROPVARIANT* value) override { return store_.at(index, key, value); }
  HRESULT CopyAllItems(IMFAttributes* dest) override;

 protected:
  // A null string counts as length 0.
  static UINT32 str_len(const WCHAR* s) {
    UINT32 n = 0;
    while (s && s[n]) ++n;
    return n;
  }
  // Common path of the simple typed getters. The checks run in a fixed order: null output, missing
  // key, wrong type; on any of these `take` is not called and the output stays untouched.
  template <typename F, typename P>
  HRESULT typed(REFGUID key, std::uint16_t vt, F&& take, P* out) {
    if (!out) return E_POINTER;
    std::lock_guard<std::recursive_mutex> l(store_.mutex());
    const PROPVARIANT* v = store_.find(key);
    if (!v) return MF_E_ATTRIBUTENOTFOUND;
    if (v->vt != vt) return MF_E_INVALIDTYPE;
    // Runs under the lock, because a string, blob or GUID is read through pointers the store owns.
    take(*v);
    return S_OK;
  }
  ValueStore store_;
};

// A reference count for final classes; `Self` deletes itself at zero.
class RefCount {
 public:
  ULONG add() { return ++count_; }
  // Returns the value of this one atomic decrement, so of several threads releasing at once
  // exactly one sees zero and deletes. KVMF_REFCOUNT keeps it in a local, as no member may be read
  // after `delete this`.
  ULONG release() { return --count_; }

 private:
  // Starts at 1: a new object already belongs to whoever created it and needs no first AddRef.
  std::atomic<ULONG> count_{1};
};

// Hands out `p` as the answer of a query.
template <typename T>
HRESULT give_ref(T* p, void** out) {
  // The pointer is stored as T's own address, so callers cast to the requested interface first;
  // with several bases the addresses can differ. AddRef also goes through T, which decides whose
  // count rises.
  p->AddRef();
  *out = p;
  return S_OK;
}

// The free-threaded marshaler an object aggregates: its IMarshal answers the object's queries.
class FreeThreadedPart {
 public:
  // `outer` is the object's own IUnknown; the marshaler holds it without a reference.
  void init(IUnknown* outer) { CoCreateFreeThreadedMarshaler(outer, inner_.put()); }
  // Before init(), or if creating the marshaler failed, the object simply has no IMarshal.
  // Otherwise the reference handed out counts on the outer object.
  HRESULT query(void** out) { return inner_ ? inner_->QueryInterface(IID_IMarshal, out) : E_NOINTERFACE; }

 private:
  // The owning reference to the marshaler's own IUnknown. It goes away with the outer object, and
  // no cycle arises because the marshaler's pointer back is uncounted.
  ComPtr<IUnknown> inner_;
};

}  // namespace kvmf

// AddRef and Release of a final class over a RefCount member.
#define KVMF_REFCOUNT                                \
  ULONG AddRef() override { return refs_.add(); }    \
  ULONG Release() override {                         \
    const ULONG n = refs_.release();                 \
    if (n == 0) delete this;                         \
    return n;                                        \
  }                                                  \
  RefCount refs_;

// The four event-generator methods forwarded to the event queue `get_queue()` gives (null once
// shut down).
#define KVMF_FORWARD_EVENTS(get_queue)                                                                   \
  HRESULT GetEvent(DWORD flags, IMFMediaEvent** event) override {                                        \
    auto q = get_queue();                                                                                \
    return q ? q->GetEvent(flags, event) : MF_E_SHUTDOWN;                                                \
  }                                                                                                      \
  HRESULT BeginGetEvent(IMFAsyncCallback* cb, IUnknown* state) override {                                \
    auto q = get_queue();                                                                                \
    return q ? q->BeginGetEvent(cb, state) : MF_E_SHUTDOWN;                                              \
  }                                                                                                      \
  HRESULT EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override {                          \
    auto q = get_queue();                                                                                \
    return q ? q->EndGetEvent(result, event) : MF_E_SHUTDOWN;                                            \
  }                                                                                                      \
  HRESULT QueueEvent(MediaEventType type, REFGUID ext, HRESULT status, const PROPVARIANT* value) override { \
    auto q = get_queue();                                                                                \
    return q ? q->QueueEventParamVar(type, ext, status, value) : MF_E_SHUTDOWN;                          \
  }

#include "camera/com/attributes_impl.h"
