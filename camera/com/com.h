/*
 * Declares the binary contract between a camera source and its callers: plain value types,
 * abstract interfaces and the functions that create objects. Callers reach methods by table
 * position, so the order of declarations and the base of each interface are part of the contract,
 * not a matter of style. Results travel as HRESULTs and objects come back through out pointers,
 * with references that ComPtr can hold. A source describes its streams in a presentation
 * descriptor, reports progress through events, and delivers pictures as samples built from memory
 * buffers. Attribute stores run through nearly all of this, carrying PROPVARIANT values under GUID
 * keys.
 */
#pragma once
// A small object model shaped like the one the system camera service speaks, so the camera source
// library and its hosts (the test camera app, the tools) meet on the same binary interface: GUIDs,
// the service's failure values, IUnknown-first interfaces with their methods in the service's slot
// order, an attribute store, media types, a type handler, stream and presentation descriptors,
// event queues, memory buffers, samples, a property value subset and a 100 ns system time.
// Only what a camera source and a synchronous reader need exists here.
#include <atomic>
#include <cstdint>
#include <cstring>

namespace kvmf {

using HRESULT = std::int32_t;
using ULONG = std::uint32_t;
using UINT32 = std::uint32_t;
using UINT64 = std::uint64_t;
using LONGLONG = std::int64_t;
using BOOL = std::int32_t;
using DWORD = std::uint32_t;
using WCHAR = char16_t;
using BYTE = std::uint8_t;

// Only the sign decides, so S_FALSE (1) also counts as success. Compare with S_OK where the
// difference matters.
constexpr bool succeeded(HRESULT hr) { return hr >= 0; }
constexpr bool failed(HRESULT hr) { return hr < 0; }
// The failure codes have their top bit set and do not fit a positive int32, so they are written
// unsigned and converted here: 0x80004005 becomes -2147467259, which failed() recognises.
constexpr HRESULT hr_of(std::uint32_t v) { return static_cast<HRESULT>(v); }

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = hr_of(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = hr_of(0x80004002u);
inline constexpr HRESULT E_POINTER = hr_of(0x80004003u);
inline constexpr HRESULT E_FAIL = hr_of(0x80004005u);
inline constexpr HRESULT E_OUTOFMEMORY = hr_of(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = hr_of(0x80070057u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = hr_of(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = hr_of(0x80040111u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = hr_of(0x80040154u);
// A Win32 error in HRESULT form: the 0x8007 prefix marks the Win32 facility, and the low 16 bits
// hold the error number, 0x492 or 1170.
inline constexpr HRESULT HRESULT_ERROR_SET_NOT_FOUND = hr_of(0x80070492u);
inline constexpr HRESULT MF_E_BUFFERTOOSMALL = hr_of(0xC00D36B1u);
inline constexpr HRESULT MF_E_INVALIDREQUEST = hr_of(0xC00D36B2u);
inline constexpr HRESULT MF_E_INVALIDSTREAMNUMBER = hr_of(0xC00D36B3u);
inline constexpr HRESULT MF_E_INVALIDMEDIATYPE = hr_of(0xC00D36B4u);
inline constexpr HRESULT MF_E_NOTACCEPTING = hr_of(0xC00D36B5u);
inline constexpr HRESULT MF_E_UNSUPPORTED_SERVICE = hr_of(0xC00D36BAu);
// The key exists but its value has another type tag, as when GetString meets a number.
// MF_E_ATTRIBUTENOTFOUND is the answer for a key that is absent.
inline constexpr HRESULT MF_E_INVALIDTYPE = hr_of(0xC00D36BDu);
inline constexpr HRESULT MF_E_INVALIDINDEX = hr_of(0xC00D36BFu);
inline constexpr HRESULT MF_E_NO_MORE_TYPES = hr_of(0xC00D36B9u);
inline constexpr HRESULT MF_E_MULTIPLE_BEGIN = hr_of(0xC00D36D9u);
inline constexpr HRESULT MF_E_MULTIPLE_SUBSCRIBERS = hr_of(0xC00D36DAu);
inline constexpr HRESULT MF_E_ATTRIBUTENOTFOUND = hr_of(0xC00D36E6u);
inline constexpr HRESULT MF_E_NO_EVENTS_AVAILABLE = hr_of(0xC00D3E80u);
inline constexpr HRESULT MF_E_INVALID_STATE_TRANSITION = hr_of(0xC00D3E82u);
inline constexpr HRESULT MF_E_SHUTDOWN = hr_of(0xC00D3E85u);
inline constexpr HRESULT MF_E_UNSUPPORTED_TIME_FORMAT = hr_of(0xC00D36C5u);

// Sixteen bytes in the system's layout, 4 + 2 + 2 + 8, with no padding between the members.
struct GUID {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
  // Comparing raw bytes is valid because the layout has no padding whose contents could differ
  // between equal values.
  friend bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
};
using REFGUID = const GUID&;
using REFIID = const GUID&;
using REFCLSID = const GUID&;

// Parses "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (braces optional); false on any other text.
bool parse_guid(const char* text, GUID* out);

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr GUID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr GUID IID_IMarshal = {0x00000003, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr GUID IID_IStream = {0x0000000c, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// The class a free-threaded marshaler names for its in-process marshal data.
inline constexpr GUID CLSID_InProcFreeMarshaler = {0x0000033a, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// A marker interface: it adds no methods to IUnknown, so there is no struct for it here. Answering
// a query for it declares that the object may be called from any thread.
inline constexpr GUID IID_IAgileObject = {0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}};
inline constexpr GUID IID_IMFAttributes = {0x2cd2d921, 0xc447, 0x44a7, {0xa1, 0x3c, 0x4a, 0xda, 0xbf, 0xc2, 0x47, 0xe3}};
inline constexpr GUID IID_IMFActivate = {0x7fee9e9a, 0x4a89, 0x47a6, {0x89, 0x9c, 0xb6, 0xa5, 0x3a, 0x70, 0xfb, 0x67}};
inline constexpr GUID IID_IMFMediaEventGenerator = {0x2cd0bd52, 0xbcd5, 0x4b89, {0xb6, 0x2c, 0xea, 0xdc, 0x0c, 0x03, 0x1e, 0x7d}};
inline constexpr GUID IID_IMFMediaSource = {0x279a808d, 0xaec7, 0x40c8, {0x9c, 0x6b, 0xa6, 0xb4, 0x92, 0xc7, 0x8a, 0x66}};
inline constexpr GUID IID_IMFMediaSourceEx = {0x3c9b2eb9, 0x86d5, 0x4514, {0xa3, 0x94, 0xf5, 0x66, 0x64, 0xf9, 0xf0, 0xd8}};
inline constexpr GUID IID_IMFMediaStream = {0xd182108f, 0x4ec6, 0x443f, {0xaa, 0x42, 0xa7, 0x11, 0x06, 0xec, 0x82, 0x5f}};
inline constexpr GUID IID_IMFMediaStream2 = {0xc5bc37d6, 0x75c7, 0x46a1, {0xa1, 0x32, 0x81, 0xb5, 0xf7, 0x23, 0xc2, 0x0f}};
inline constexpr GUID IID_IMFGetService = {0xfa993888, 0x4383, 0x415a, {0xa9, 0x30, 0xdd, 0x47, 0x2a, 0x8c, 0xf6, 0xf7}};
inline constexpr GUID IID_IMFSampleAllocatorControl = {0xda62b958, 0x3a38, 0x4a97, {0xbd, 0x27, 0x14, 0x9c, 0x64, 0x0c, 0x07, 0x71}};
inline constexpr GUID IID_IKsControl = {0x28f54685, 0x06fd, 0x11d2, {0xb2, 0x7a, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96}};
inline constexpr GUID IID_IMFMediaEvent = {0xdf598932, 0xf10c, 0x4e39, {0xbb, 0xa2, 0xc3, 0x08, 0xf1, 0x01, 0xda, 0xa3}};
inline constexpr GUID IID_IMFAsyncCallback = {0xa27003cf, 0x2354, 0x4f2a, {0x8d, 0x6a, 0xab, 0x7c, 0xff, 0x15, 0x43, 0x7e}};
inline constexpr GUID IID_IMFAsyncResult = {0xac6b7889, 0x0740, 0x4d51, {0x86, 0x19, 0x90, 0x59, 0x94, 0xa5, 0x5c, 0xc6}};
inline constexpr GUID IID_IMFMediaType = {0x44ae0fa8, 0xea31, 0x4109, {0x8d, 0x2e, 0x4c, 0xae, 0x49, 0x97, 0xc5, 0x55}};
inline constexpr GUID IID_IMFStreamDescriptor = {0x56c03d9c, 0x9dbb, 0x45f5, {0xab, 0x4b, 0xd8, 0x0f, 0x47, 0xc0, 0x59, 0x38}};
inline constexpr GUID IID_IMFSample = {0xc40a00f2, 0xb93a, 0x4d80, {0xae, 0x8c, 0x5a, 0x1c, 0x63, 0x4f, 0x58, 0xe4}};

// Attribute keys and values the camera uses.
inline constexpr GUID MF_MT_MAJOR_TYPE = {0x48eba18e, 0xf8c9, 0x4687, {0xbf, 0x11, 0x0a, 0x74, 0xc9, 0xf9, 0x6a, 0x8f}};
inline constexpr GUID MF_MT_SUBTYPE = {0xf7e34c9a, 0x42e8, 0x4714, {0xb7, 0x4b, 0xcb, 0x29, 0xd7, 0x2c, 0x35, 0xe5}};
// A UINT64 with the width in the high half and the height in the low half: 1280 x 720 is
// pack_2u32(1280, 720), or 0x00000500000002D0.
inline constexpr GUID MF_MT_FRAME_SIZE = {0x1652c33d, 0xd6b2, 0x4012, {0xb8, 0x34, 0x72, 0x03, 0x08, 0x49, 0xa3, 0x7d}};
// A ratio packed the same way, numerator high and denominator low: 30 frames a second is
// pack_2u32(30, 1), or 0x0000001E00000001.
inline constexpr GUID MF_MT_FRAME_RATE = {0xc459a2e8, 0x3d2c, 0x4e44, {0xb1, 0x32, 0xfe, 0xe5, 0x15, 0x6c, 0x7b, 0xb0}};
inline constexpr GUID MF_MT_PIXEL_ASPECT_RATIO = {0xc6376a1e, 0x8d0a, 0x4027, {0xbe, 0x45, 0x6d, 0x9a, 0x0a, 0xd3, 0x9b, 0xb6}};
inline constexpr GUID MF_MT_INTERLACE_MODE = {0xe2724bb8, 0xe676, 0x4806, {0xb4, 0xb2, 0xa8, 0xd6, 0xef, 0xb4, 0x4c, 0xcd}};
inline constexpr GUID MF_MT_ALL_SAMPLES_INDEPENDENT = {0xc9173739, 0x5e56, 0x461c, {0xb7, 0x13, 0x46, 0xfb, 0x99, 0x5c, 0xb9, 0x5f}};
inline constexpr GUID MF_MT_FIXED_SIZE_SAMPLES = {0xb8ebefaf, 0xb718, 0x4e04, {0xb0, 0xa9, 0x11, 0x67, 0x75, 0xe3, 0x32, 0x1b}};
inline constexpr GUID MF_MT_SAMPLE_SIZE = {0xdad3ab78, 0x1990, 0x408b, {0xbc, 0xe2, 0xeb, 0xa6, 0x73, 0xda, 0xcc, 0x10}};
// Stored as a UINT32 but read as a signed number, since a negative stride describes a bottom-up
// image.
inline constexpr GUID MF_MT_DEFAULT_STRIDE = {0x644b4e48, 0x1e02, 0x4516, {0xb0, 0xeb, 0xc0, 0x1c, 0xa9, 0xd4, 0x9a, 0xc6}};
inline constexpr GUID MF_MT_YUV_MATRIX = {0x3e23d450, 0x2c75, 0x4d25, {0xa0, 0x0e, 0xb9, 0x16, 0x70, 0xd1, 0x23, 0x27}};
inline constexpr GUID MF_MT_VIDEO_NOMINAL_RANGE = {0xc21b8ee5, 0xb956, 0x4071, {0x8d, 0xaf, 0x32, 0x5e, 0xdf, 0x5c, 0xab, 0x11}};
inline constexpr GUID MF_MT_VIDEO_PRIMARIES = {0xdbfbe4d7, 0x0740, 0x4ee0, {0x81, 0x92, 0x85, 0x0a, 0xb0, 0xe2, 0x19, 0x35}};
inline constexpr GUID MF_MT_TRANSFER_FUNCTION = {0x5fb0fce9, 0xbe5c, 0x4935, {0xa8, 0x11, 0xec, 0x83, 0x8f, 0x8e, 0xed, 0x93}};
inline constexpr GUID MF_MT_USER_DATA = {0xb6bc765f, 0x4c3b, 0x40a4, {0xbd, 0x51, 0x25, 0x35, 0xb6, 0x6f, 0xe0, 0x9d}};
inline constexpr GUID MFMediaType_Video = {0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// Video subtypes put the four-character code in data1 and share the remaining fields. Read from
// the low byte up, 0x3231564E spells N, V, 1, 2.
inline constexpr GUID MFVideoFormat_NV12 = {0x3231564E, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID MFVideoFormat_YUY2 = {0x32595559, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID MF_DEVICESTREAM_STREAM_ID = {0x11bd5120, 0xd124, 0x446b, {0x88, 0xe6, 0x17, 0x06, 0x02, 0x57, 0xff, 0xf9}};
inline constexpr GUID MF_DEVICESTREAM_STREAM_CATEGORY = {0x2939e7b8, 0xa62e, 0x4579, {0xb6, 0x74, 0xd4, 0x07, 0x3d, 0xfa, 0xbb, 0xba}};
inline constexpr GUID MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES = {0x17145fd1, 0x1b2b, 0x423c, {0x80, 0x01, 0x2b, 0x68, 0x33, 0xed, 0x35, 0x88}};
inline constexpr GUID MF_DEVICESTREAM_FRAMESERVER_SHARED = {0x1cb378e9, 0xb279, 0x41d4, {0xaf, 0x97, 0x34, 0xa2, 0x43, 0xe6, 0x83, 0x20}};
inline constexpr GUID PINNAME_VIDEO_CAPTURE = {0xfb6c4281, 0x0353, 0x11d1, {0x90, 0x5f, 0x00, 0x00, 0xc0, 0xcc, 0x16, 0xba}};
inline constexpr GUID MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE = {0xc60ac5fe, 0x252a, 0x478f, {0xa0, 0xef, 0xbc, 0x8f, 0xa5, 0xf7, 0xca, 0xd3}};
inline constexpr GUID MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID = {0x8ac3587a, 0x4ae7, 0x42d8, {0x99, 0xe0, 0x0a, 0x60, 0x13, 0xee, 0xf9, 0x0f}};
inline constexpr GUID MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME = {0x60d0e559, 0x52f8, 0x4fa2, {0xbb, 0xce, 0xac, 0xdb, 0x34, 0xa8, 0xec, 0x01}};
inline constexpr GUID MFSampleExtension_Token = {0x8294da66, 0xf328, 0x4805, {0xb5, 0x51, 0x00, 0xde, 0xb4, 0xc5, 0x7a, 0x61}};

// Property values (the subset attributes and events carry).
enum : std::uint16_t {
  // These are the system's own tag numbers, which callers on the other side test directly, so they
  // cannot be renumbered.
  VT_EMPTY = 0, VT_R8 = 5, VT_UNKNOWN = 13, VT_UI4 = 19, VT_I8 = 20, VT_UI8 = 21, VT_LPWSTR = 31,
  // The blob tag combines the vector flag with the byte element type: 0x1000 | 17 = 0x1011. It
  // selects the caub member of PROPVARIANT.
  VT_CLSID = 72, VT_VECTOR = 0x1000, VT_UI1 = 17, VT_BLOB_BYTES = VT_VECTOR | VT_UI1,
};
struct IUnknown;
// A tagged union: vt says which member is valid, and reading another one misreads the bits. There
// is no destructor, so whoever holds a filled value must call PropVariantClear. Plain assignment
// copies only the pointers, which leaves two values naming the same memory; PropVariantCopy is the
// call for duplicating one.
struct PROPVARIANT {
  std::uint16_t vt = VT_EMPTY;
  union {
    std::uint32_t ulVal;
    std::uint64_t uhVal;
    std::int64_t hVal;
    double dblVal;
    // A GUID is too large to sit among the scalars, so VT_CLSID refers to it through a pointer.
    GUID* puuid;
    WCHAR* pwszVal;
    struct {
      // The length in bytes, since the elements are VT_UI1. GetBlob and GetAllocatedBlob do not
      // look at pElems when this is zero.
      std::uint32_t cElems;
      BYTE* pElems;
    } caub;
    IUnknown* punkVal;
  };
  // A new value is VT_EMPTY with its scalar members zero. Set both members of caub before tagging
  // a value VT_BLOB_BYTES.
  PROPVARIANT() : uhVal(0) {}
};
void PropVariantInit(PROPVARIANT* p);
HRESULT PropVariantClear(PROPVARIANT* p);
HRESULT PropVariantCopy(PROPVARIANT* dest, const PROPVARIANT* src);
// Memory that crosses the interface boundary comes from this pair, so caller and callee agree on
// the heap. GetAllocatedString and GetAllocatedBlob return blocks from here, to be released with
// CoTaskMemFree rather than free or delete.
void* CoTaskMemAlloc(std::size_t n);
void CoTaskMemFree(void* p);

// Takes slots 0 to 2 of each interface below. There is deliberately no virtual destructor in the
// table, as it would shift the methods that follow; an object's life ends through Release, never
// by deleting an interface pointer.
struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
};

struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** out) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;
};

// Selects which side's items AttributesImpl::Compare looks up in the other store. OUR and THEIR
// are judged from the object the call is made on, so swapping the two stores swaps their meaning.
enum MF_ATTRIBUTES_MATCH_TYPE { MF_ATTRIBUTES_MATCH_OUR_ITEMS = 0, MF_ATTRIBUTES_MATCH_THEIR_ITEMS = 1,
                                MF_ATTRIBUTES_MATCH_ALL_ITEMS = 2, MF_ATTRIBUTES_MATCH_INTERSECTION = 3,
                                MF_ATTRIBUTES_MATCH_SMALLER = 4 };
using MF_ATTRIBUTE_TYPE = std::uint16_t;

// Thirty methods in slots 3 to 32, from GetItem to CopyAllItems. Interfaces derived from this one
// start their own methods at slot 33, so adding, removing or moving a method here displaces theirs
// as well.
struct IMFAttributes : IUnknown {
  virtual HRESULT GetItem(REFGUID key, PROPVARIANT* value) = 0;
  virtual HRESULT GetItemType(REFGUID key, MF_ATTRIBUTE_TYPE* type) = 0;
  virtual HRESULT CompareItem(REFGUID key, const PROPVARIANT& value, BOOL* result) = 0;
  virtual HRESULT Compare(IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE type, BOOL* result) = 0;
  virtual HRESULT GetUINT32(REFGUID key, UINT32* value) = 0;
  virtual HRESULT GetUINT64(REFGUID key, UINT64* value) = 0;
  virtual HRESULT GetDouble(REFGUID key, double* value) = 0;
  virtual HRESULT GetGUID(REFGUID key, GUID* value) = 0;
  // By the Media Foundation contract the length leaves out the terminator, so a buffer for
  // GetString needs one WCHAR more than this reports.
  virtual HRESULT GetStringLength(REFGUID key, UINT32* length) = 0;
  virtual HRESULT GetString(REFGUID key, WCHAR* value, UINT32 size, UINT32* length) = 0;
  virtual HRESULT GetAllocatedString(REFGUID key, WCHAR** value, UINT32* length) = 0;
  virtual HRESULT GetBlobSize(REFGUID key, UINT32* size) = 0;
  virtual HRESULT GetBlob(REFGUID key, BYTE* buf, UINT32 size, UINT32* blob_size) = 0;
  virtual HRESULT GetAllocatedBlob(REFGUID key, BYTE** buf, UINT32* size) = 0;
  virtual HRESULT GetUnknown(REFGUID key, REFIID riid, void** out) = 0;
  virtual HRESULT SetItem(REFGUID key, const PROPVARIANT& value) = 0;
  virtual HRESULT DeleteItem(REFGUID key) = 0;
  virtual HRESULT DeleteAllItems() = 0;
  virtual HRESULT SetUINT32(REFGUID key, UINT32 value) = 0;
  virtual HRESULT SetUINT64(REFGUID key, UINT64 value) = 0;
  virtual HRESULT SetDouble(REFGUID key, double value) = 0;
  virtual HRESULT SetGUID(REFGUID key, REFGUID value) = 0;
  virtual HRESULT SetString(REFGUID key, const WCHAR* value) = 0;
  virtual HRESULT SetBlob(REFGUID key, const BYTE* buf, UINT32 size) = 0;
  virtual HRESULT SetUnknown(REFGUID key, IUnknown* value) = 0;
  // Each LockStore needs a matching UnlockStore. Holding the lock keeps a sequence of calls, such
  // as GetCount followed by GetItemByIndex, consistent while other threads use the store.
  virtual HRESULT LockStore() = 0;
  virtual HRESULT UnlockStore() = 0;
  virtual HRESULT GetCount(UINT32* count) = 0;
  // The index runs from 0 to count - 1. The value filled in belongs to the caller, who clears it
  // with PropVariantClear as Compare does.
  virtual HRESULT GetItemByIndex(UINT32 index, GUID* key, PROPVARIANT* value) = 0;
  virtual HRESULT CopyAllItems(IMFAttributes* dest) = 0;
};

struct IMFActivate : IMFAttributes {
  virtual HRESULT ActivateObject(REFIID riid, void** out) = 0;
  virtual HRESULT ShutdownObject() = 0;
  virtual HRESULT DetachObject() = 0;
};

// Independent bits that IsEqual combines to show which parts agree; all four together make 15.
inline constexpr DWORD MF_MEDIATYPE_EQUAL_MAJOR_TYPES = 1, MF_MEDIATYPE_EQUAL_FORMAT_TYPES = 2,
                       MF_MEDIATYPE_EQUAL_FORMAT_DATA = 4, MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA = 8;

struct IMFMediaType : IMFAttributes {
  virtual HRESULT GetMajorType(GUID* major) = 0;
  virtual HRESULT IsCompressedFormat(BOOL* compressed) = 0;
  // The flags carry the detail of a partial match, so look at them as well as the result: in Media
  // Foundation two types that differ return S_FALSE, which succeeded() accepts.
  virtual HRESULT IsEqual(IMFMediaType* other, DWORD* flags) = 0;
  // The GUID is passed by value here, unlike REFGUID elsewhere. Changing it to a reference would
  // keep the slot but alter how the argument is passed, which a check of slots alone cannot
  // notice.
  virtual HRESULT GetRepresentation(GUID representation, void** out) = 0;
  virtual HRESULT FreeRepresentation(GUID representation, void* rep) = 0;
};

// Derives from IUnknown and not from the attribute store, so GetMajorType sits in slot 8 here but
// in slot 33 of IMFMediaType. The two cannot stand in for each other.
struct IMFMediaTypeHandler : IUnknown {
  virtual HRESULT IsMediaTypeSupported(IMFMediaType* type, IMFMediaType** closest) = 0;
  virtual HRESULT GetMediaTypeCount(DWORD* count) = 0;
  virtual HRESULT GetMediaTypeByIndex(DWORD index, IMFMediaType** type) = 0;
  virtual HRESULT SetCurrentMediaType(IMFMediaType* type) = 0;
  virtual HRESULT GetCurrentMediaType(IMFMediaType** type) = 0;
  virtual HRESULT GetMajorType(GUID* major) = 0;
};

struct IMFStreamDescriptor : IMFAttributes {
  // The identifier is a number given when the descriptor is created. It need not equal the
  // stream's index in a presentation descriptor.
  virtual HRESULT GetStreamIdentifier(DWORD* id) = 0;
  virtual HRESULT GetMediaTypeHandler(IMFMediaTypeHandler** handler) = 0;
};

struct IMFPresentationDescriptor : IMFAttributes {
  virtual HRESULT GetStreamDescriptorCount(DWORD* count) = 0;
  // Gives both the descriptor and whether the stream is currently selected. The index is a
  // position below GetStreamDescriptorCount, and SelectStream and DeselectStream take the same
  // kind of index.
  virtual HRESULT GetStreamDescriptorByIndex(DWORD index, BOOL* selected, IMFStreamDescriptor** sd) = 0;
  virtual HRESULT SelectStream(DWORD index) = 0;
  virtual HRESULT DeselectStream(DWORD index) = 0;
  virtual HRESULT Clone(IMFPresentationDescriptor** out) = 0;
};

using MediaEventType = DWORD;
// Source and stream have separate started and stopped events: 201 and 207 speak for the source,
// 202 and 208 for one stream. MEMediaSample carries a delivered sample.
inline constexpr MediaEventType MEError = 1, MESourceStarted = 201, MEStreamStarted = 202, MENewStream = 205,
                                MEUpdatedStream = 206, MESourceStopped = 207, MEStreamStopped = 208,
                                MEMediaSample = 213;

// An event is an attribute store too: its own four methods follow the thirty of IMFAttributes.
struct IMFMediaEvent : IMFAttributes {
  virtual HRESULT GetType(MediaEventType* type) = 0;
  virtual HRESULT GetExtendedType(GUID* type) = 0;
  // Two results are in play: the return value says whether the call worked, while *status is the
  // outcome the event reports. A failed operation can therefore be read with S_OK.
  virtual HRESULT GetStatus(HRESULT* status) = 0;
  virtual HRESULT GetValue(PROPVARIANT* value) = 0;
};

// Makes GetEvent return at once, with MF_E_NO_EVENTS_AVAILABLE if the queue is empty. Without it
// the call waits for an event.
inline constexpr DWORD MF_EVENT_FLAG_NO_WAIT = 1;

// The asynchronous form of a call: the caller's callback is invoked, on a work-queue thread, with
// a result that carries the caller's state, a status and the answer's object.
struct IMFAsyncResult : IUnknown {
  virtual HRESULT GetState(IUnknown** state) = 0;
  // Returns the operation's status directly, with no out parameter, so a failure here means that
  // the operation failed and not the query. IMFMediaEvent::GetStatus keeps the two apart.
  virtual HRESULT GetStatus() = 0;
  virtual HRESULT SetStatus(HRESULT status) = 0;
  virtual HRESULT GetObject(IUnknown** object) = 0;
  // The pointer is borrowed: it is valid while the result holds the state and must not be
  // released. Wrapping it with ComPtr::attach would drop a reference the caller never had.
  virtual IUnknown* GetStateNoAddRef() = 0;
};

struct IMFAsyncCallback : IUnknown {
  virtual HRESULT GetParameters(DWORD* flags, DWORD* queue) = 0;
  virtual HRESULT Invoke(IMFAsyncResult* result) = 0;
};

// Events are pulled either with GetEvent or by the pair BeginGetEvent and EndGetEvent, where the
// callback passes its result to EndGetEvent to collect the event. One request may be outstanding
// at a time; a second Begin meets MF_E_MULTIPLE_BEGIN or, from another subscriber,
// MF_E_MULTIPLE_SUBSCRIBERS.
struct IMFMediaEventGenerator : IUnknown {
  virtual HRESULT GetEvent(DWORD flags, IMFMediaEvent** event) = 0;
  virtual HRESULT BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) = 0;
  virtual HRESULT EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) = 0;
  virtual HRESULT QueueEvent(MediaEventType type, REFGUID extended, HRESULT status, const PROPVARIANT* value) = 0;
};

// Begins with the same three methods as the generator but does not derive from it. From slot 6 on
// the signatures differ, so a pointer to one must never be cast to the other.
struct IMFMediaEventQueue : IUnknown {
  virtual HRESULT GetEvent(DWORD flags, IMFMediaEvent** event) = 0;
  virtual HRESULT BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) = 0;
  virtual HRESULT EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) = 0;
  // Takes a finished event, whereas QueueEventParamVar and QueueEventParamUnk take the parts of
  // one.
  virtual HRESULT QueueEvent(IMFMediaEvent* event) = 0;
  virtual HRESULT QueueEventParamVar(MediaEventType type, REFGUID extended, HRESULT status, const PROPVARIANT* value) = 0;
  virtual HRESULT QueueEventParamUnk(MediaEventType type, REFGUID extended, HRESULT status, IUnknown* unk) = 0;
  // Ends the queue for good: in Media Foundation, later calls on it return MF_E_SHUTDOWN.
  virtual HRESULT Shutdown() = 0;
};

struct IMFMediaBuffer : IUnknown {
  // The data pointer may be used only until the matching Unlock. max_length is the capacity and
  // current_length the part that holds valid data.
  virtual HRESULT Lock(BYTE** data, DWORD* max_length, DWORD* current_length) = 0;
  virtual HRESULT Unlock() = 0;
  virtual HRESULT GetCurrentLength(DWORD* length) = 0;
  // Writing through the locked pointer does not record how much was written, so a producer sets
  // the length itself or readers see the old one.
  virtual HRESULT SetCurrentLength(DWORD length) = 0;
  virtual HRESULT GetMaxLength(DWORD* length) = 0;
};

struct IMFSample : IMFAttributes {
  virtual HRESULT GetSampleFlags(DWORD* flags) = 0;
  virtual HRESULT SetSampleFlags(DWORD flags) = 0;
  // Times and durations are in 100 ns units: at 30 frames a second one frame lasts 10,000,000 /
  // 30, or about 333,333.
  virtual HRESULT GetSampleTime(LONGLONG* time) = 0;
  virtual HRESULT SetSampleTime(LONGLONG time) = 0;
  virtual HRESULT GetSampleDuration(LONGLONG* duration) = 0;
  virtual HRESULT SetSampleDuration(LONGLONG duration) = 0;
  virtual HRESULT GetBufferCount(DWORD* count) = 0;
  virtual HRESULT GetBufferByIndex(DWORD index, IMFMediaBuffer** buffer) = 0;
  // Offers the sample's data as a single buffer, for readers that cannot walk several through
  // GetBufferByIndex.
  virtual HRESULT ConvertToContiguousBuffer(IMFMediaBuffer** buffer) = 0;
  virtual HRESULT AddBuffer(IMFMediaBuffer* buffer) = 0;
  virtual HRESULT RemoveBufferByIndex(DWORD index) = 0;
  virtual HRESULT RemoveAllBuffers() = 0;
  virtual HRESULT GetTotalLength(DWORD* length) = 0;
  virtual HRESULT CopyToBuffer(IMFMediaBuffer* buffer) = 0;
};

inline constexpr DWORD MFMEDIASOURCE_IS_LIVE = 1;

// Its own methods fill slots 7 to 12, after the generator's four. IMFMediaSourceEx continues at
// 13.
struct IMFMediaSource : IMFMediaEventGenerator {
  virtual HRESULT GetCharacteristics(DWORD* characteristics) = 0;
  virtual HRESULT CreatePresentationDescriptor(IMFPresentationDescriptor** pd) = 0;
  // Start is asynchronous in Media Foundation: S_OK means the request was accepted, and the
  // outcome arrives as MESourceStarted. GUID_NULL as the time format means 100 ns units, with the
  // position in a VT_I8 value or VT_EMPTY to keep the current one.
  virtual HRESULT Start(IMFPresentationDescriptor* pd, const GUID* time_format, const PROPVARIANT* start) = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT Pause() = 0;
  virtual HRESULT Shutdown() = 0;
};

struct IMFMediaSourceEx : IMFMediaSource {
  virtual HRESULT GetSourceAttributes(IMFAttributes** attributes) = 0;
  virtual HRESULT GetStreamAttributes(DWORD stream_id, IMFAttributes** attributes) = 0;
  virtual HRESULT SetD3DManager(IUnknown* manager) = 0;
};

struct IMFSampleAllocatorControl : IUnknown {
  virtual HRESULT SetDefaultAllocator(DWORD output_stream_id, IUnknown* allocator) = 0;
  virtual HRESULT GetAllocatorUsage(DWORD output_stream_id, DWORD* input_stream_id, DWORD* usage) = 0;
};

// Finds an interface by service as well as by type, so the object returned need not be the one
// that was asked.
struct IMFGetService : IUnknown {
  virtual HRESULT GetService(REFGUID service, REFIID riid, void** out) = 0;
};

// Names one property, method or event: set picks the group, id the member within it, and flags the
// operation wanted. It occupies 24 bytes, 16 + 4 + 4.
struct KSIDENTIFIER {
  GUID set;
  std::uint32_t id;
  std::uint32_t flags;
};
struct IKsControl : IUnknown {
  // Both lengths are in bytes. The identifier may be the head of a longer structure, so
  // property_length can exceed sizeof(KSIDENTIFIER).
  virtual HRESULT KsProperty(KSIDENTIFIER* property, ULONG property_length, void* data, ULONG data_length, ULONG* returned) = 0;
  virtual HRESULT KsMethod(KSIDENTIFIER* method, ULONG method_length, void* data, ULONG data_length, ULONG* returned) = 0;
  virtual HRESULT KsEvent(KSIDENTIFIER* event, ULONG event_length, void* data, ULONG data_length, ULONG* returned) = 0;
};

inline constexpr DWORD MF_STREAM_STATE_STOPPED = 0, MF_STREAM_STATE_PAUSED = 1, MF_STREAM_STATE_RUNNING = 2;

struct IMFMediaStream : IMFMediaEventGenerator {
  virtual HRESULT GetMediaSource(IMFMediaSource** source) = 0;
  virtual HRESULT GetStreamDescriptor(IMFStreamDescriptor** sd) = 0;
  // Asks for one sample, which follows later as MEMediaSample. A token passed here is returned on
  // that sample under MFSampleExtension_Token, which lets the caller match answers to requests.
  virtual HRESULT RequestSample(IUnknown* token) = 0;
};

struct IMFMediaStream2 : IMFMediaStream {
  // SetStreamState and GetStreamState take slots 10 and 11 and use the MF_STREAM_STATE values
  // above.
  virtual HRESULT SetStreamState(DWORD state) = 0;
  virtual HRESULT GetStreamState(DWORD* state) = 0;
};

// Byte streams, as far as marshal data needs them.
struct STATSTG;
struct ISequentialStream : IUnknown {
  // A read can deliver fewer bytes than asked for near the end of the stream, so go by *read and
  // not by success alone.
  virtual HRESULT Read(void* buf, ULONG size, ULONG* read) = 0;
  virtual HRESULT Write(const void* buf, ULONG size, ULONG* written) = 0;
};
inline constexpr DWORD STREAM_SEEK_SET = 0, STREAM_SEEK_CUR = 1, STREAM_SEEK_END = 2;
struct IStream : ISequentialStream {
  // The move is signed and relative to origin: -4 from STREAM_SEEK_END lands four bytes before the
  // end. The new absolute position comes back in *position.
  virtual HRESULT Seek(LONGLONG move, DWORD origin, UINT64* position) = 0;
  virtual HRESULT SetSize(UINT64 size) = 0;
  virtual HRESULT CopyTo(IStream* dest, UINT64 size, UINT64* read, UINT64* written) = 0;
  virtual HRESULT Commit(DWORD flags) = 0;
  virtual HRESULT Revert() = 0;
  virtual HRESULT LockRegion(UINT64 offset, UINT64 size, DWORD type) = 0;
  virtual HRESULT UnlockRegion(UINT64 offset, UINT64 size, DWORD type) = 0;
  // STATSTG is only declared, which is enough for a pointer parameter; code that reads its fields
  // needs a full definition.
  virtual HRESULT Stat(STATSTG* stat, DWORD flags) = 0;
  virtual HRESULT Clone(IStream** out) = 0;
};

// Marshal contexts and flags.
inline constexpr DWORD MSHCTX_LOCAL = 0, MSHCTX_NOSHAREDMEM = 1, MSHCTX_DIFFERENTMACHINE = 2, MSHCTX_INPROC = 3,
                       MSHCTX_CROSSCTX = 4;
// A normal packet is unmarshaled once, while the table forms may be unmarshaled several times.
inline constexpr DWORD MSHLFLAGS_NORMAL = 0, MSHLFLAGS_TABLESTRONG = 1, MSHLFLAGS_TABLEWEAK = 2;

// Marshaling runs in order: ask for the unmarshal class and the size limit, then write the packet
// with MarshalInterface. The receiver rewinds the stream and calls UnmarshalInterface; a normal
// packet that will not be unmarshaled goes to ReleaseMarshalData, so that the reference it holds
// is given up.
struct IMarshal : IUnknown {
  virtual HRESULT GetUnmarshalClass(REFIID riid, void* pv, DWORD dest_context, void* reserved, DWORD flags,
                                    GUID* clsid) = 0;
  virtual HRESULT GetMarshalSizeMax(REFIID riid, void* pv, DWORD dest_context, void* reserved, DWORD flags,
                                    DWORD* size) = 0;
  virtual HRESULT MarshalInterface(IStream* stream, REFIID riid, void* pv, DWORD dest_context, void* reserved,
                                   DWORD flags) = 0;
  virtual HRESULT UnmarshalInterface(IStream* stream, REFIID riid, void** out) = 0;
  virtual HRESULT ReleaseMarshalData(IStream* stream) = 0;
  virtual HRESULT DisconnectObject(DWORD reserved) = 0;
};

// Creation functions, as the service offers them.
HRESULT MFCreateAttributes(IMFAttributes** out, UINT32 initial_size);
// As with the other creation functions, the caller receives the new object's reference through
// out. Pass ComPtr::put(), which takes it over without another AddRef.
HRESULT MFCreateMediaType(IMFMediaType** out);
// count is the number of entries in types, the formats the stream offers.
HRESULT MFCreateStreamDescriptor(DWORD id, DWORD count, IMFMediaType** types, IMFStreamDescriptor** out);
HRESULT MFCreatePresentationDescriptor(DWORD count, IMFStreamDescriptor** streams, IMFPresentationDescriptor** out);
HRESULT MFCreateEventQueue(IMFMediaEventQueue** out);
HRESULT MFCreateMediaEvent(MediaEventType type, REFGUID extended, HRESULT status, const PROPVARIANT* value,
                           IMFMediaEvent** out);
// Sets the capacity only; how much of it holds data is tracked apart, through SetCurrentLength.
HRESULT MFCreateMemoryBuffer(DWORD max_length, IMFMediaBuffer** out);
HRESULT MFCreateSample(IMFSample** out);
// Binds together what the callback will need. The callback does not run until the result is handed
// to MFInvokeCallback.
HRESULT MFCreateAsyncResult(IUnknown* object, IMFAsyncCallback* callback, IUnknown* state, IMFAsyncResult** out);
// Invokes the result's callback on the process's work-queue thread (never on the caller's, so a
// caller holding its own locks cannot be re-entered).
HRESULT MFInvokeCallback(IMFAsyncResult* result);
// The free-threaded marshaler, aggregated by `outer`: marshals in-process by reference, so the
// object may be used from any thread. Other contexts (another process or machine) are refused
// with E_NOTIMPL: nothing here carries objects across processes.
HRESULT CoCreateFreeThreadedMarshaler(IUnknown* outer, IUnknown** marshaler);
// A growable byte stream in memory, as marshal data is written to and read from.
HRESULT CreateStreamOnMemory(IStream** out);
// The system's presentation time in 100 ns units (monotonic).
LONGLONG MFGetSystemTime();

// Packs two 32-bit values the way MF_MT_FRAME_SIZE and MF_MT_FRAME_RATE hold them.
inline UINT64 pack_2u32(UINT32 high, UINT32 low) { return (static_cast<UINT64>(high) << 32) | low; }

// Owning pointer for interface references.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  // Adds a reference of its own, which suits a borrowed pointer. A pointer that already carries a
  // reference for the caller would leak through here; use attach for that.
  ComPtr(T* p) : p_(p) { if (p_) p_->AddRef(); }  // NOLINT: adopting needs attach()
  ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
  // Ownership moves without touching the count, and the source is left null so that its destructor
  // releases nothing.
  ComPtr(ComPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ~ComPtr() { reset(); }
  // The parameter is taken by value, so the new reference exists before the old one is given up.
  // After the swap the old pointer is released when o is destroyed, which also makes
  // self-assignment harmless.
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  // Takes over a reference the caller already owns, with no AddRef. It is the counterpart of
  // detach.
  static ComPtr attach(T* p) {
    ComPtr c;
    c.p_ = p;
    return c;
  }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  // Borrowed: the pointer is good only while this or another owner keeps the object alive.
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Meant for out parameters. The held reference is released first, because the callee overwrites
  // the slot without looking at it; the callee therefore cannot read the old value through this
  // pointer.
  T** put() {
    reset();
    return &p_;
  }
  // The cast drops the type, so the IID passed beside it must name T: IID_IMFAttributes goes with
  // a ComPtr<IMFAttributes>.
  void** put_void() { return reinterpret_cast<void**>(put()); }
  // Hands the reference to the caller, who must now release it; the ComPtr is left null.
  T* detach() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }

 private:
  // Either null or a pointer for which this object owns exactly one reference. The members above
  // keep to this, and the destructor relies on it.
  T* p_ = nullptr;
};

}  // namespace kvmf
