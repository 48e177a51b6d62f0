/*
 * Implements the AttributesImpl members that compare two stores, copy strings and blobs out, hand
 * out stored interfaces and duplicate a store. Apart from Compare, they take the store's recursive
 * mutex, and the getters then find the item, check its type tag and copy or query before the lock
 * goes. That order matters because find returns a pointer to the stored value itself. Compare and
 * CopyAllItems instead take one PROPVARIANT at a time and clear it after use.
 */
#pragma once
// Out-of-line members of AttributesImpl (templates, so they live in a header).
#include <cstdlib>

namespace kvmf {

template <typename Base>
HRESULT AttributesImpl<Base>::Compare(IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE type, BOOL* result) {
  if (!theirs || !result) return E_POINTER;
  UINT32 ours_n = store_.count(), theirs_n = 0;
  theirs->GetCount(&theirs_n);
  auto all_of_ours_in_theirs = [&]() {
    for (UINT32 i = 0; i < store_.count(); ++i) {
      GUID k;
      PROPVARIANT v;
      store_.at(i, &k, &v);
      // Starting from false makes an item that CompareItem fails to answer for count as a
      // mismatch.
      BOOL same = 0;
      theirs->CompareItem(k, v, &same);
      PropVariantClear(&v);
      if (!same) return false;
    }
    return true;
  };
  auto all_of_theirs_in_ours = [&]() {
    for (UINT32 i = 0; i < theirs_n; ++i) {
      GUID k;
      PROPVARIANT v;
      theirs->GetItemByIndex(i, &k, &v);
      BOOL same = 0;
      CompareItem(k, v, &same);
      PropVariantClear(&v);
      if (!same) return false;
    }
    return true;
  };
  switch (type) {
    case MF_ATTRIBUTES_MATCH_OUR_ITEMS: *result = all_of_ours_in_theirs(); break;
    case MF_ATTRIBUTES_MATCH_THEIR_ITEMS: *result = all_of_theirs_in_ours(); break;
    // Equal counts turn the one-way check into full equality, given unique keys: with 3 items on
    // each side, finding all of ours in theirs leaves none of theirs over.
    case MF_ATTRIBUTES_MATCH_ALL_ITEMS: *result = ours_n == theirs_n && all_of_ours_in_theirs(); break;
    // Checks the store with fewer items against the other: 2 of ours against 5 of theirs looks up
    // our 2. A tie goes to ours.
    case MF_ATTRIBUTES_MATCH_SMALLER: *result = ours_n <= theirs_n ? all_of_ours_in_theirs() : all_of_theirs_in_ours(); break;
    // A type without a case above leaves *result unwritten.
    default: return E_INVALIDARG;
  }
  return S_OK;
}

template <typename Base>
HRESULT AttributesImpl<Base>::GetString(REFGUID key, WCHAR* value, UINT32 size, UINT32* length) {
  if (!value) return E_POINTER;
  std::lock_guard<std::recursive_mutex> l(store_.mutex());
  const PROPVARIANT* v = store_.find(key);
  if (!v) return MF_E_ATTRIBUTENOTFOUND;
  if (v->vt != VT_LPWSTR) return MF_E_INVALIDTYPE;
  const UINT32 n = str_len(v->pwszVal);
  // size counts WCHARs and must include the terminator: "abc" has n = 3, so size must be at least
  // 4 and 8 bytes are copied. *length then reports 3.
  if (size < n + 1) return MF_E_BUFFERTOOSMALL;
  std::memcpy(value, v->pwszVal, (n + 1) * sizeof(WCHAR));
  if (length) *length = n;
  return S_OK;
}

template <typename Base>
HRESULT AttributesImpl<Base>::GetAllocatedString(REFGUID key, WCHAR** value, UINT32* length) {
  if (!value || !length) return E_POINTER;
  std::lock_guard<std::recursive_mutex> l(store_.mutex());
  const PROPVARIANT* v = store_.find(key);
  if (!v) return MF_E_ATTRIBUTENOTFOUND;
  if (v->vt != VT_LPWSTR) return MF_E_INVALIDTYPE;
  const UINT32 n = str_len(v->pwszVal);
  // The caller owns this block and frees it with CoTaskMemFree. Both outputs are written only once
  // the copy has succeeded.
  auto* p = static_cast<WCHAR*>(CoTaskMemAlloc((n + 1) * sizeof(WCHAR)));
  if (!p) return E_OUTOFMEMORY;
  std::memcpy(p, v->pwszVal, (n + 1) * sizeof(WCHAR));
  *value = p;
  *length = n;
  return S_OK;
}

template <typename Base>
HRESULT AttributesImpl<Base>::GetBlob(REFGUID key, BYTE* buf, UINT32 size, UINT32* blob_size) {
  if (!buf) return E_POINTER;
  std::lock_guard<std::recursive_mutex> l(store_.mutex());
  const PROPVARIANT* v = store_.find(key);
  if (!v) return MF_E_ATTRIBUTENOTFOUND;
  if (v->vt != VT_BLOB_BYTES) return MF_E_INVALIDTYPE;
  if (size < v->caub.cElems) return MF_E_BUFFERTOOSMALL;
  // An empty blob succeeds with size 0, and its pElems is never read.
  if (v->caub.cElems) std::memcpy(buf, v->caub.pElems, v->caub.cElems);
  if (blob_size) *blob_size = v->caub.cElems;
  return S_OK;
}

template <typename Base>
HRESULT AttributesImpl<Base>::GetAllocatedBlob(REFGUID key, BYTE** buf, UINT32* size) {
  if (!buf || !size) return E_POINTER;
  std::lock_guard<std::recursive_mutex> l(store_.mutex());
  const PROPVARIANT* v = store_.find(key);
  if (!v) return MF_E_ATTRIBUTENOTFOUND;
  if (v->vt != VT_BLOB_BYTES) return MF_E_INVALIDTYPE;
  // An empty blob still gets one byte, so success yields a block to free and a null from the
  // allocator can only mean failure.
  auto* p = static_cast<BYTE*>(CoTaskMemAlloc(v->caub.cElems ? v->caub.cElems : 1));
  if (!p) return E_OUTOFMEMORY;
  if (v->caub.cElems) std::memcpy(p, v->caub.pElems, v->caub.cElems);
  *buf = p;
  *size = v->caub.cElems;
  return S_OK;
}

template <typename Base>
HRESULT AttributesImpl<Base>::GetUnknown(REFGUID key, REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  std::lock_guard<std::recursive_mutex> l(store_.mutex());
  const PROPVARIANT* v = store_.find(key);
  if (!v) return MF_E_ATTRIBUTENOTFOUND;
  if (v->vt != VT_UNKNOWN) return MF_E_INVALIDTYPE;
  // A key may hold a null interface; it is reported as E_NOINTERFACE, apart from a missing key.
  // Otherwise QueryInterface gives the caller its own reference.
  if (!v->punkVal) return E_NOINTERFACE;
  return v->punkVal->QueryInterface(riid, out);
}

template <typename Base>
HRESULT AttributesImpl<Base>::CopyAllItems(IMFAttributes* dest) {
  if (!dest) return E_POINTER;
  std::lock_guard<std::recursive_mutex> l(store_.mutex());
  // The destination is emptied first, so this replaces rather than merges. If a later SetItem
  // fails, the items copied so far stay in dest.
  dest->DeleteAllItems();
  for (UINT32 i = 0; i < store_.count(); ++i) {
    GUID k;
    PROPVARIANT v;
    store_.at(i, &k, &v);
    const HRESULT hr = dest->SetItem(k, v);
    PropVariantClear(&v);
    if (failed(hr)) return hr;
  }
  return S_OK;
}

}  // namespace kvmf
