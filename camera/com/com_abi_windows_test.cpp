// The camera's object model measured against the Windows SDK's own declarations (mingw-w64's
// mfobjects.h, mfidl.h, strmif.h, ...): the interface IIDs, the failure values and the structure
// layouts at compile time, the method slots and the other GUIDs when the test runs. The system
// calls the camera source and the capture filter through these, so each must be the SDK's exactly.
#ifdef _WIN32
#include <initguid.h>
#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfobjects.h>
#include <objbase.h>
#include <objidl.h>
#include <strmif.h>
#include <amvideo.h>
#include <uuids.h>
#include <vfwmsgs.h>

#include <cstddef>
#include <cstring>
#include <string>

// The SDK's values of every constant the model declares, taken while the SDK spells them as
// macros; then the names go back to the model's own constants.
namespace sdk_value {
#ifdef S_OK
// A long long holds any 32-bit code, signed or unsigned, without loss, so no check can pass
// through truncation. The trailing underscore keeps the name out of the macro's reach: macros
// ignore namespaces, so a constant called S_OK would itself be rewritten. The steps must stay in
// this order, because after the #undef the SDK's value can no longer be read under that name.
constexpr long long S_OK_ = S_OK;
#define KV_SDK_HAS_S_OK
#undef S_OK
#endif
#ifdef S_FALSE
// S_FALSE is a success code with the value 1, so code that compares with zero and code that tests
// the sign treat it differently. The KV_SDK_HAS_ flag set after each capture records that the
// constant exists, and the matching check further down is compiled only under that flag.
constexpr long long S_FALSE_ = S_FALSE;
#define KV_SDK_HAS_S_FALSE
#undef S_FALSE
#endif
#ifdef E_NOTIMPL
// Failure codes have the top bit set, and the SDK's macro casts them to the signed HRESULT, so
// they widen to negative numbers: 0x80004001 becomes -2147467263. A model constant of an unsigned
// 32-bit type would widen to 2147500033 and fail its check although the bits agree.
constexpr long long E_NOTIMPL_ = E_NOTIMPL;
#define KV_SDK_HAS_E_NOTIMPL
#undef E_NOTIMPL
#endif
#ifdef E_NOINTERFACE
// Removing the macro matters as much as reading it. With the macro still in place, the text
// kvmf::E_NOINTERFACE would expand to kvmf:: followed by a cast expression, which does not
// compile. That is why this namespace stands after the SDK headers and before com.h and dshow.h.
constexpr long long E_NOINTERFACE_ = E_NOINTERFACE;
#define KV_SDK_HAS_E_NOINTERFACE
#undef E_NOINTERFACE
#endif
#ifdef E_POINTER
constexpr long long E_POINTER_ = E_POINTER;
#define KV_SDK_HAS_E_POINTER
#undef E_POINTER
#endif
#ifdef E_FAIL
constexpr long long E_FAIL_ = E_FAIL;
#define KV_SDK_HAS_E_FAIL
#undef E_FAIL
#endif
#ifdef E_OUTOFMEMORY
constexpr long long E_OUTOFMEMORY_ = E_OUTOFMEMORY;
#define KV_SDK_HAS_E_OUTOFMEMORY
#undef E_OUTOFMEMORY
#endif
#ifdef E_INVALIDARG
constexpr long long E_INVALIDARG_ = E_INVALIDARG;
#define KV_SDK_HAS_E_INVALIDARG
#undef E_INVALIDARG
#endif
#ifdef CLASS_E_NOAGGREGATION
constexpr long long CLASS_E_NOAGGREGATION_ = CLASS_E_NOAGGREGATION;
#define KV_SDK_HAS_CLASS_E_NOAGGREGATION
#undef CLASS_E_NOAGGREGATION
#endif
#ifdef CLASS_E_CLASSNOTAVAILABLE
constexpr long long CLASS_E_CLASSNOTAVAILABLE_ = CLASS_E_CLASSNOTAVAILABLE;
#define KV_SDK_HAS_CLASS_E_CLASSNOTAVAILABLE
#undef CLASS_E_CLASSNOTAVAILABLE
#endif
#ifdef REGDB_E_CLASSNOTREG
constexpr long long REGDB_E_CLASSNOTREG_ = REGDB_E_CLASSNOTREG;
#define KV_SDK_HAS_REGDB_E_CLASSNOTREG
#undef REGDB_E_CLASSNOTREG
#endif
#ifdef HRESULT_ERROR_SET_NOT_FOUND
constexpr long long HRESULT_ERROR_SET_NOT_FOUND_ = HRESULT_ERROR_SET_NOT_FOUND;
#define KV_SDK_HAS_HRESULT_ERROR_SET_NOT_FOUND
#undef HRESULT_ERROR_SET_NOT_FOUND
#endif
#ifdef MF_E_BUFFERTOOSMALL
// A further constant needs a capture block here, ahead of the model's headers, and a static_assert
// under the same flag below. A capture without its static_assert still compiles, but then nothing
// is compared.
constexpr long long MF_E_BUFFERTOOSMALL_ = MF_E_BUFFERTOOSMALL;
#define KV_SDK_HAS_MF_E_BUFFERTOOSMALL
#undef MF_E_BUFFERTOOSMALL
#endif
#ifdef MF_E_INVALIDREQUEST
constexpr long long MF_E_INVALIDREQUEST_ = MF_E_INVALIDREQUEST;
#define KV_SDK_HAS_MF_E_INVALIDREQUEST
#undef MF_E_INVALIDREQUEST
#endif
#ifdef MF_E_INVALIDSTREAMNUMBER
constexpr long long MF_E_INVALIDSTREAMNUMBER_ = MF_E_INVALIDSTREAMNUMBER;
#define KV_SDK_HAS_MF_E_INVALIDSTREAMNUMBER
#undef MF_E_INVALIDSTREAMNUMBER
#endif
#ifdef MF_E_INVALIDMEDIATYPE
constexpr long long MF_E_INVALIDMEDIATYPE_ = MF_E_INVALIDMEDIATYPE;
#define KV_SDK_HAS_MF_E_INVALIDMEDIATYPE
#undef MF_E_INVALIDMEDIATYPE
#endif
#ifdef MF_E_NOTACCEPTING
constexpr long long MF_E_NOTACCEPTING_ = MF_E_NOTACCEPTING;
#define KV_SDK_HAS_MF_E_NOTACCEPTING
#undef MF_E_NOTACCEPTING
#endif
#ifdef MF_E_UNSUPPORTED_SERVICE
constexpr long long MF_E_UNSUPPORTED_SERVICE_ = MF_E_UNSUPPORTED_SERVICE;
#define KV_SDK_HAS_MF_E_UNSUPPORTED_SERVICE
#undef MF_E_UNSUPPORTED_SERVICE
#endif
#ifdef MF_E_INVALIDTYPE
constexpr long long MF_E_INVALIDTYPE_ = MF_E_INVALIDTYPE;
#define KV_SDK_HAS_MF_E_INVALIDTYPE
#undef MF_E_INVALIDTYPE
#endif
#ifdef MF_E_INVALIDINDEX
constexpr long long MF_E_INVALIDINDEX_ = MF_E_INVALIDINDEX;
#define KV_SDK_HAS_MF_E_INVALIDINDEX
#undef MF_E_INVALIDINDEX
#endif
#ifdef MF_E_NO_MORE_TYPES
constexpr long long MF_E_NO_MORE_TYPES_ = MF_E_NO_MORE_TYPES;
#define KV_SDK_HAS_MF_E_NO_MORE_TYPES
#undef MF_E_NO_MORE_TYPES
#endif
#ifdef MF_E_MULTIPLE_BEGIN
constexpr long long MF_E_MULTIPLE_BEGIN_ = MF_E_MULTIPLE_BEGIN;
#define KV_SDK_HAS_MF_E_MULTIPLE_BEGIN
#undef MF_E_MULTIPLE_BEGIN
#endif
#ifdef MF_E_MULTIPLE_SUBSCRIBERS
constexpr long long MF_E_MULTIPLE_SUBSCRIBERS_ = MF_E_MULTIPLE_SUBSCRIBERS;
#define KV_SDK_HAS_MF_E_MULTIPLE_SUBSCRIBERS
#undef MF_E_MULTIPLE_SUBSCRIBERS
#endif
#ifdef MF_E_ATTRIBUTENOTFOUND
constexpr long long MF_E_ATTRIBUTENOTFOUND_ = MF_E_ATTRIBUTENOTFOUND;
#define KV_SDK_HAS_MF_E_ATTRIBUTENOTFOUND
#undef MF_E_ATTRIBUTENOTFOUND
#endif
#ifdef MF_E_NO_EVENTS_AVAILABLE
// What an event queue's GetEvent returns when it is empty and the caller passed
// MF_EVENT_FLAG_NO_WAIT. A caller that polls looks for this exact code to tell an empty queue from
// a broken one.
constexpr long long MF_E_NO_EVENTS_AVAILABLE_ = MF_E_NO_EVENTS_AVAILABLE;
#define KV_SDK_HAS_MF_E_NO_EVENTS_AVAILABLE
#undef MF_E_NO_EVENTS_AVAILABLE
#endif
#ifdef MF_E_INVALID_STATE_TRANSITION
constexpr long long MF_E_INVALID_STATE_TRANSITION_ = MF_E_INVALID_STATE_TRANSITION;
#define KV_SDK_HAS_MF_E_INVALID_STATE_TRANSITION
#undef MF_E_INVALID_STATE_TRANSITION
#endif
#ifdef MF_E_SHUTDOWN
// Media Foundation objects answer with this code once they have been shut down. Callers compare
// with it to tell an expected end from another failure, so some other negative value would not
// serve.
constexpr long long MF_E_SHUTDOWN_ = MF_E_SHUTDOWN;
#define KV_SDK_HAS_MF_E_SHUTDOWN
#undef MF_E_SHUTDOWN
#endif
#ifdef MF_E_UNSUPPORTED_TIME_FORMAT
constexpr long long MF_E_UNSUPPORTED_TIME_FORMAT_ = MF_E_UNSUPPORTED_TIME_FORMAT;
#define KV_SDK_HAS_MF_E_UNSUPPORTED_TIME_FORMAT
#undef MF_E_UNSUPPORTED_TIME_FORMAT
#endif
#ifdef MF_MEDIATYPE_EQUAL_MAJOR_TYPES
// The four MF_MEDIATYPE_EQUAL_ values are separate bits, 1, 2, 4 and 8, which
// IMFMediaType::IsEqual combines in its flags result. Types that agree on the first two counts and
// not on the others give 1 | 2 = 3, so a wrong bit would report a different kind of match.
constexpr long long MF_MEDIATYPE_EQUAL_MAJOR_TYPES_ = MF_MEDIATYPE_EQUAL_MAJOR_TYPES;
#define KV_SDK_HAS_MF_MEDIATYPE_EQUAL_MAJOR_TYPES
#undef MF_MEDIATYPE_EQUAL_MAJOR_TYPES
#endif
#ifdef MF_MEDIATYPE_EQUAL_FORMAT_TYPES
constexpr long long MF_MEDIATYPE_EQUAL_FORMAT_TYPES_ = MF_MEDIATYPE_EQUAL_FORMAT_TYPES;
#define KV_SDK_HAS_MF_MEDIATYPE_EQUAL_FORMAT_TYPES
#undef MF_MEDIATYPE_EQUAL_FORMAT_TYPES
#endif
#ifdef MF_MEDIATYPE_EQUAL_FORMAT_DATA
constexpr long long MF_MEDIATYPE_EQUAL_FORMAT_DATA_ = MF_MEDIATYPE_EQUAL_FORMAT_DATA;
#define KV_SDK_HAS_MF_MEDIATYPE_EQUAL_FORMAT_DATA
#undef MF_MEDIATYPE_EQUAL_FORMAT_DATA
#endif
#ifdef MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA
constexpr long long MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA_ = MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA;
#define KV_SDK_HAS_MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA
#undef MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA
#endif
#ifdef MEError
// Headers may spell some of these names as enumerators and not as macros. #ifdef sees macros
// alone, so an enumerator gets no capture, no flag and no #undef. It needs no #undef either, since
// an enumerator obeys namespaces and leaves kvmf::MEError as written.
constexpr long long MEError_ = MEError;
#define KV_SDK_HAS_MEError
#undef MEError
#endif
#ifdef MESourceStarted
constexpr long long MESourceStarted_ = MESourceStarted;
#define KV_SDK_HAS_MESourceStarted
#undef MESourceStarted
#endif
#ifdef MEStreamStarted
constexpr long long MEStreamStarted_ = MEStreamStarted;
#define KV_SDK_HAS_MEStreamStarted
#undef MEStreamStarted
#endif
#ifdef MENewStream
constexpr long long MENewStream_ = MENewStream;
#define KV_SDK_HAS_MENewStream
#undef MENewStream
#endif
#ifdef MEUpdatedStream
constexpr long long MEUpdatedStream_ = MEUpdatedStream;
#define KV_SDK_HAS_MEUpdatedStream
#undef MEUpdatedStream
#endif
#ifdef MESourceStopped
constexpr long long MESourceStopped_ = MESourceStopped;
#define KV_SDK_HAS_MESourceStopped
#undef MESourceStopped
#endif
#ifdef MEStreamStopped
constexpr long long MEStreamStopped_ = MEStreamStopped;
#define KV_SDK_HAS_MEStreamStopped
#undef MEStreamStopped
#endif
#ifdef MEMediaSample
constexpr long long MEMediaSample_ = MEMediaSample;
#define KV_SDK_HAS_MEMediaSample
#undef MEMediaSample
#endif
#ifdef MF_EVENT_FLAG_NO_WAIT
constexpr long long MF_EVENT_FLAG_NO_WAIT_ = MF_EVENT_FLAG_NO_WAIT;
#define KV_SDK_HAS_MF_EVENT_FLAG_NO_WAIT
#undef MF_EVENT_FLAG_NO_WAIT
#endif
#ifdef MFMEDIASOURCE_IS_LIVE
constexpr long long MFMEDIASOURCE_IS_LIVE_ = MFMEDIASOURCE_IS_LIVE;
#define KV_SDK_HAS_MFMEDIASOURCE_IS_LIVE
#undef MFMEDIASOURCE_IS_LIVE
#endif
#ifdef MF_STREAM_STATE_STOPPED
constexpr long long MF_STREAM_STATE_STOPPED_ = MF_STREAM_STATE_STOPPED;
#define KV_SDK_HAS_MF_STREAM_STATE_STOPPED
#undef MF_STREAM_STATE_STOPPED
#endif
#ifdef MF_STREAM_STATE_PAUSED
constexpr long long MF_STREAM_STATE_PAUSED_ = MF_STREAM_STATE_PAUSED;
#define KV_SDK_HAS_MF_STREAM_STATE_PAUSED
#undef MF_STREAM_STATE_PAUSED
#endif
#ifdef MF_STREAM_STATE_RUNNING
constexpr long long MF_STREAM_STATE_RUNNING_ = MF_STREAM_STATE_RUNNING;
#define KV_SDK_HAS_MF_STREAM_STATE_RUNNING
#undef MF_STREAM_STATE_RUNNING
#endif
#ifdef STREAM_SEEK_SET
constexpr long long STREAM_SEEK_SET_ = STREAM_SEEK_SET;
#define KV_SDK_HAS_STREAM_SEEK_SET
#undef STREAM_SEEK_SET
#endif
#ifdef STREAM_SEEK_CUR
constexpr long long STREAM_SEEK_CUR_ = STREAM_SEEK_CUR;
#define KV_SDK_HAS_STREAM_SEEK_CUR
#undef STREAM_SEEK_CUR
#endif
#ifdef STREAM_SEEK_END
constexpr long long STREAM_SEEK_END_ = STREAM_SEEK_END;
#define KV_SDK_HAS_STREAM_SEEK_END
#undef STREAM_SEEK_END
#endif
#ifdef MSHCTX_LOCAL
constexpr long long MSHCTX_LOCAL_ = MSHCTX_LOCAL;
#define KV_SDK_HAS_MSHCTX_LOCAL
#undef MSHCTX_LOCAL
#endif
#ifdef MSHCTX_NOSHAREDMEM
constexpr long long MSHCTX_NOSHAREDMEM_ = MSHCTX_NOSHAREDMEM;
#define KV_SDK_HAS_MSHCTX_NOSHAREDMEM
#undef MSHCTX_NOSHAREDMEM
#endif
#ifdef MSHCTX_DIFFERENTMACHINE
constexpr long long MSHCTX_DIFFERENTMACHINE_ = MSHCTX_DIFFERENTMACHINE;
#define KV_SDK_HAS_MSHCTX_DIFFERENTMACHINE
#undef MSHCTX_DIFFERENTMACHINE
#endif
#ifdef MSHCTX_INPROC
constexpr long long MSHCTX_INPROC_ = MSHCTX_INPROC;
#define KV_SDK_HAS_MSHCTX_INPROC
#undef MSHCTX_INPROC
#endif
#ifdef MSHCTX_CROSSCTX
constexpr long long MSHCTX_CROSSCTX_ = MSHCTX_CROSSCTX;
#define KV_SDK_HAS_MSHCTX_CROSSCTX
#undef MSHCTX_CROSSCTX
#endif
#ifdef MSHLFLAGS_NORMAL
constexpr long long MSHLFLAGS_NORMAL_ = MSHLFLAGS_NORMAL;
#define KV_SDK_HAS_MSHLFLAGS_NORMAL
#undef MSHLFLAGS_NORMAL
#endif
#ifdef MSHLFLAGS_TABLESTRONG
constexpr long long MSHLFLAGS_TABLESTRONG_ = MSHLFLAGS_TABLESTRONG;
#define KV_SDK_HAS_MSHLFLAGS_TABLESTRONG
#undef MSHLFLAGS_TABLESTRONG
#endif
#ifdef MSHLFLAGS_TABLEWEAK
constexpr long long MSHLFLAGS_TABLEWEAK_ = MSHLFLAGS_TABLEWEAK;
#define KV_SDK_HAS_MSHLFLAGS_TABLEWEAK
#undef MSHLFLAGS_TABLEWEAK
#endif
#ifdef VFW_S_CANT_CUE
// Unlike the VFW_E_ codes that follow, this is a success code: its top bit is clear, so it widens
// to a positive number. A filter's GetState returns it when the filter is paused but will deliver
// no data, as live sources do, and callers that test only for failure carry on.
constexpr long long VFW_S_CANT_CUE_ = VFW_S_CANT_CUE;
#define KV_SDK_HAS_VFW_S_CANT_CUE
#undef VFW_S_CANT_CUE
#endif
#ifdef VFW_E_INVALIDMEDIATYPE
constexpr long long VFW_E_INVALIDMEDIATYPE_ = VFW_E_INVALIDMEDIATYPE;
#define KV_SDK_HAS_VFW_E_INVALIDMEDIATYPE
#undef VFW_E_INVALIDMEDIATYPE
#endif
#ifdef VFW_E_ALREADY_CONNECTED
constexpr long long VFW_E_ALREADY_CONNECTED_ = VFW_E_ALREADY_CONNECTED;
#define KV_SDK_HAS_VFW_E_ALREADY_CONNECTED
#undef VFW_E_ALREADY_CONNECTED
#endif
#ifdef VFW_E_INVALID_DIRECTION
constexpr long long VFW_E_INVALID_DIRECTION_ = VFW_E_INVALID_DIRECTION;
#define KV_SDK_HAS_VFW_E_INVALID_DIRECTION
#undef VFW_E_INVALID_DIRECTION
#endif
#ifdef VFW_E_NOT_CONNECTED
constexpr long long VFW_E_NOT_CONNECTED_ = VFW_E_NOT_CONNECTED;
#define KV_SDK_HAS_VFW_E_NOT_CONNECTED
#undef VFW_E_NOT_CONNECTED
#endif
#ifdef VFW_E_BADALIGN
constexpr long long VFW_E_BADALIGN_ = VFW_E_BADALIGN;
#define KV_SDK_HAS_VFW_E_BADALIGN
#undef VFW_E_BADALIGN
#endif
#ifdef VFW_E_ALREADY_COMMITTED
constexpr long long VFW_E_ALREADY_COMMITTED_ = VFW_E_ALREADY_COMMITTED;
#define KV_SDK_HAS_VFW_E_ALREADY_COMMITTED
#undef VFW_E_ALREADY_COMMITTED
#endif
#ifdef VFW_E_BUFFERS_OUTSTANDING
constexpr long long VFW_E_BUFFERS_OUTSTANDING_ = VFW_E_BUFFERS_OUTSTANDING;
#define KV_SDK_HAS_VFW_E_BUFFERS_OUTSTANDING
#undef VFW_E_BUFFERS_OUTSTANDING
#endif
#ifdef VFW_E_NOT_COMMITTED
// The allocator codes each point the caller to a different cause. GetBuffer fails with this one
// before Commit, while SetProperties fails with VFW_E_ALREADY_COMMITTED after it and with
// VFW_E_BUFFERS_OUTSTANDING while samples are still held.
constexpr long long VFW_E_NOT_COMMITTED_ = VFW_E_NOT_COMMITTED;
#define KV_SDK_HAS_VFW_E_NOT_COMMITTED
#undef VFW_E_NOT_COMMITTED
#endif
#ifdef VFW_E_SIZENOTSET
constexpr long long VFW_E_SIZENOTSET_ = VFW_E_SIZENOTSET;
#define KV_SDK_HAS_VFW_E_SIZENOTSET
#undef VFW_E_SIZENOTSET
#endif
#ifdef VFW_E_NOT_FOUND
constexpr long long VFW_E_NOT_FOUND_ = VFW_E_NOT_FOUND;
#define KV_SDK_HAS_VFW_E_NOT_FOUND
#undef VFW_E_NOT_FOUND
#endif
#ifdef VFW_E_NOT_STOPPED
constexpr long long VFW_E_NOT_STOPPED_ = VFW_E_NOT_STOPPED;
#define KV_SDK_HAS_VFW_E_NOT_STOPPED
#undef VFW_E_NOT_STOPPED
#endif
#ifdef VFW_E_TYPE_NOT_ACCEPTED
constexpr long long VFW_E_TYPE_NOT_ACCEPTED_ = VFW_E_TYPE_NOT_ACCEPTED;
#define KV_SDK_HAS_VFW_E_TYPE_NOT_ACCEPTED
#undef VFW_E_TYPE_NOT_ACCEPTED
#endif
#ifdef VFW_E_TIMEOUT
// GetBuffer gives this code when it is called with AM_GBF_NOWAIT and no sample is free, which a
// caller can treat as a passing shortage and not as a broken allocator.
constexpr long long VFW_E_TIMEOUT_ = VFW_E_TIMEOUT;
#define KV_SDK_HAS_VFW_E_TIMEOUT
#undef VFW_E_TIMEOUT
#endif
#ifdef E_UNEXPECTED
constexpr long long E_UNEXPECTED_ = E_UNEXPECTED;
#define KV_SDK_HAS_E_UNEXPECTED
#undef E_UNEXPECTED
#endif
#ifdef HRESULT_ERROR_NOT_FOUND
constexpr long long HRESULT_ERROR_NOT_FOUND_ = HRESULT_ERROR_NOT_FOUND;
#define KV_SDK_HAS_HRESULT_ERROR_NOT_FOUND
#undef HRESULT_ERROR_NOT_FOUND
#endif
#ifdef AMPROPERTY_PIN_CATEGORY
constexpr long long AMPROPERTY_PIN_CATEGORY_ = AMPROPERTY_PIN_CATEGORY;
#define KV_SDK_HAS_AMPROPERTY_PIN_CATEGORY
#undef AMPROPERTY_PIN_CATEGORY
#endif
#ifdef KSPROPERTY_SUPPORT_GET
constexpr long long KSPROPERTY_SUPPORT_GET_ = KSPROPERTY_SUPPORT_GET;
#define KV_SDK_HAS_KSPROPERTY_SUPPORT_GET
#undef KSPROPERTY_SUPPORT_GET
#endif
#ifdef AM_FILTER_MISC_FLAGS_IS_SOURCE
constexpr long long AM_FILTER_MISC_FLAGS_IS_SOURCE_ = AM_FILTER_MISC_FLAGS_IS_SOURCE;
#define KV_SDK_HAS_AM_FILTER_MISC_FLAGS_IS_SOURCE
#undef AM_FILTER_MISC_FLAGS_IS_SOURCE
#endif
#ifdef AM_GBF_NOWAIT
constexpr long long AM_GBF_NOWAIT_ = AM_GBF_NOWAIT;
#define KV_SDK_HAS_AM_GBF_NOWAIT
#undef AM_GBF_NOWAIT
#endif
#ifdef CLSCTX_INPROC_SERVER
constexpr long long CLSCTX_INPROC_SERVER_ = CLSCTX_INPROC_SERVER;
#define KV_SDK_HAS_CLSCTX_INPROC_SERVER
#undef CLSCTX_INPROC_SERVER
#endif
#ifdef FOURCC_NV12
constexpr long long FOURCC_NV12_ = FOURCC_NV12;
#define KV_SDK_HAS_FOURCC_NV12
#undef FOURCC_NV12
#endif
#ifdef MAX_PIN_NAME
// In the SDK this is the length of the name array in PIN_INFO. The size check on that structure
// cannot stand in for this value: on a 64-bit build it holds 8 + 4 + 256 = 268 bytes, padded to
// 272, and one more 2-byte character makes 270, which is padded to 272 as well.
constexpr long long MAX_PIN_NAME_ = MAX_PIN_NAME;
#define KV_SDK_HAS_MAX_PIN_NAME
#undef MAX_PIN_NAME
#endif
#ifdef MAX_FILTER_NAME
constexpr long long MAX_FILTER_NAME_ = MAX_FILTER_NAME;
#define KV_SDK_HAS_MAX_FILTER_NAME
#undef MAX_FILTER_NAME
#endif
}  // namespace sdk_value
#undef GetObject
#undef REFGUID
#undef REFIID
#undef REFCLSID
#undef PropVariantInit

#include <gtest/gtest.h>

#include "camera/com/com.h"
#include "camera/com/com_abi_test_table.h"
#include "camera/com/dshow.h"

namespace {

// Compares two unrelated GUID types member by member. It is constexpr because it serves twice:
// static_assert evaluates it for the interface IDs below, and the GUID test calls it at run time.
// A memcmp would do only for the second use, as it cannot run in a constant expression.
constexpr bool same_guid(const kvmf::GUID& a, const ::GUID& b) {
  // This compares values and not widths, so a field of the wrong integer type could still match
  // here. The KV_SIZE(GUID) check further down ties the total size to the SDK's.
  if (a.data1 != b.Data1 || a.data2 != b.Data2 || a.data3 != b.Data3) return false;
  // The last eight bytes are an array on both sides, and == between arrays would not compare their
  // contents, so they are walked one by one. A single differing byte is enough to fail.
  for (int i = 0; i < 8; ++i)
    if (a.data4[i] != b.Data4[i]) return false;
  return true;
}

// Every interface IID of the model is the SDK's, checked by the compiler. mingw-w64's headers lack
// IMFSampleAllocatorControl, IMFMediaStream2 and IKsControl's C++ form, the stream attributes
// MF_DEVICESTREAM_* and CLSID_InProcFreeMarshaler: those are left to the slot table's N rows and
// to the system itself.
#define KV_IID(name) static_assert(same_guid(kvmf::IID_##name, __uuidof(::name)), "IID of " #name);
// The macro supplies the semicolon, so the rows carry none. KV_IID(IPin) compares kvmf::IID_IPin
// with the ID attached to ::IPin and, if they differ, stops the build with the text "IID of IPin".
// A row needs the interface on both sides, and a name absent from either is a compile error too,
// so a row cannot drop out unnoticed.
KV_IID(IUnknown)
KV_IID(IClassFactory)
KV_IID(IMarshal)
KV_IID(IStream)
KV_IID(IAgileObject)
KV_IID(IMFAttributes)
KV_IID(IMFActivate)
KV_IID(IMFMediaEventGenerator)
KV_IID(IMFMediaSource)
KV_IID(IMFMediaSourceEx)
KV_IID(IMFMediaStream)
KV_IID(IMFGetService)
KV_IID(IMFMediaEvent)
KV_IID(IMFAsyncCallback)
KV_IID(IMFAsyncResult)
KV_IID(IMFMediaType)
KV_IID(IMFStreamDescriptor)
KV_IID(IMFSample)
KV_IID(IPersist)
KV_IID(IMediaFilter)
KV_IID(IBaseFilter)
KV_IID(IPin)
KV_IID(IEnumPins)
KV_IID(IEnumMediaTypes)
KV_IID(IFilterGraph)
KV_IID(IMemInputPin)
KV_IID(IMemAllocator)
KV_IID(IMediaSample)
KV_IID(IReferenceClock)
KV_IID(IAMStreamConfig)
KV_IID(IKsPropertySet)
KV_IID(IAMFilterMiscFlags)
#undef KV_IID

// Every failure value and constant the model shares with the SDK has the SDK's value.
#ifdef KV_SDK_HAS_S_OK
static_assert(kvmf::S_OK == sdk_value::S_OK_, "S_OK");
#endif
#ifdef KV_SDK_HAS_S_FALSE
// The guard is needed because sdk_value::S_FALSE_ exists only if its capture block ran; without
// the guard the name would not compile on an SDK that lacks the macro. Where the flag is unset,
// nothing is compared for that constant.
static_assert(kvmf::S_FALSE == sdk_value::S_FALSE_, "S_FALSE");
#endif
#ifdef KV_SDK_HAS_E_NOTIMPL
// The left side can name the model's own constant only because the macro of the same name was
// undefined earlier. The message repeats the name so that a failed build says which constant
// differs.
static_assert(kvmf::E_NOTIMPL == sdk_value::E_NOTIMPL_, "E_NOTIMPL");
#endif
#ifdef KV_SDK_HAS_E_NOINTERFACE
static_assert(kvmf::E_NOINTERFACE == sdk_value::E_NOINTERFACE_, "E_NOINTERFACE");
#endif
#ifdef KV_SDK_HAS_E_POINTER
static_assert(kvmf::E_POINTER == sdk_value::E_POINTER_, "E_POINTER");
#endif
#ifdef KV_SDK_HAS_E_FAIL
static_assert(kvmf::E_FAIL == sdk_value::E_FAIL_, "E_FAIL");
#endif
#ifdef KV_SDK_HAS_E_OUTOFMEMORY
static_assert(kvmf::E_OUTOFMEMORY == sdk_value::E_OUTOFMEMORY_, "E_OUTOFMEMORY");
#endif
#ifdef KV_SDK_HAS_E_INVALIDARG
static_assert(kvmf::E_INVALIDARG == sdk_value::E_INVALIDARG_, "E_INVALIDARG");
#endif
#ifdef KV_SDK_HAS_CLASS_E_NOAGGREGATION
static_assert(kvmf::CLASS_E_NOAGGREGATION == sdk_value::CLASS_E_NOAGGREGATION_, "CLASS_E_NOAGGREGATION");
#endif
#ifdef KV_SDK_HAS_CLASS_E_CLASSNOTAVAILABLE
static_assert(kvmf::CLASS_E_CLASSNOTAVAILABLE == sdk_value::CLASS_E_CLASSNOTAVAILABLE_, "CLASS_E_CLASSNOTAVAILABLE");
#endif
#ifdef KV_SDK_HAS_REGDB_E_CLASSNOTREG
static_assert(kvmf::REGDB_E_CLASSNOTREG == sdk_value::REGDB_E_CLASSNOTREG_, "REGDB_E_CLASSNOTREG");
#endif
#ifdef KV_SDK_HAS_HRESULT_ERROR_SET_NOT_FOUND
static_assert(kvmf::HRESULT_ERROR_SET_NOT_FOUND == sdk_value::HRESULT_ERROR_SET_NOT_FOUND_, "HRESULT_ERROR_SET_NOT_FOUND");
#endif
#ifdef KV_SDK_HAS_MF_E_BUFFERTOOSMALL
static_assert(kvmf::MF_E_BUFFERTOOSMALL == sdk_value::MF_E_BUFFERTOOSMALL_, "MF_E_BUFFERTOOSMALL");
#endif
#ifdef KV_SDK_HAS_MF_E_INVALIDREQUEST
static_assert(kvmf::MF_E_INVALIDREQUEST == sdk_value::MF_E_INVALIDREQUEST_, "MF_E_INVALIDREQUEST");
#endif
#ifdef KV_SDK_HAS_MF_E_INVALIDSTREAMNUMBER
static_assert(kvmf::MF_E_INVALIDSTREAMNUMBER == sdk_value::MF_E_INVALIDSTREAMNUMBER_, "MF_E_INVALIDSTREAMNUMBER");
#endif
#ifdef KV_SDK_HAS_MF_E_INVALIDMEDIATYPE
static_assert(kvmf::MF_E_INVALIDMEDIATYPE == sdk_value::MF_E_INVALIDMEDIATYPE_, "MF_E_INVALIDMEDIATYPE");
#endif
#ifdef KV_SDK_HAS_MF_E_NOTACCEPTING
static_assert(kvmf::MF_E_NOTACCEPTING == sdk_value::MF_E_NOTACCEPTING_, "MF_E_NOTACCEPTING");
#endif
#ifdef KV_SDK_HAS_MF_E_UNSUPPORTED_SERVICE
static_assert(kvmf::MF_E_UNSUPPORTED_SERVICE == sdk_value::MF_E_UNSUPPORTED_SERVICE_, "MF_E_UNSUPPORTED_SERVICE");
#endif
#ifdef KV_SDK_HAS_MF_E_INVALIDTYPE
static_assert(kvmf::MF_E_INVALIDTYPE == sdk_value::MF_E_INVALIDTYPE_, "MF_E_INVALIDTYPE");
#endif
#ifdef KV_SDK_HAS_MF_E_INVALIDINDEX
static_assert(kvmf::MF_E_INVALIDINDEX == sdk_value::MF_E_INVALIDINDEX_, "MF_E_INVALIDINDEX");
#endif
#ifdef KV_SDK_HAS_MF_E_NO_MORE_TYPES
// A caller lists media types by raising an index until the type handler answers with this code.
// With another value the caller would take the normal end of the list for an error.
static_assert(kvmf::MF_E_NO_MORE_TYPES == sdk_value::MF_E_NO_MORE_TYPES_, "MF_E_NO_MORE_TYPES");
#endif
#ifdef KV_SDK_HAS_MF_E_MULTIPLE_BEGIN
static_assert(kvmf::MF_E_MULTIPLE_BEGIN == sdk_value::MF_E_MULTIPLE_BEGIN_, "MF_E_MULTIPLE_BEGIN");
#endif
#ifdef KV_SDK_HAS_MF_E_MULTIPLE_SUBSCRIBERS
static_assert(kvmf::MF_E_MULTIPLE_SUBSCRIBERS == sdk_value::MF_E_MULTIPLE_SUBSCRIBERS_, "MF_E_MULTIPLE_SUBSCRIBERS");
#endif
#ifdef KV_SDK_HAS_MF_E_ATTRIBUTENOTFOUND
// Readers of an optional attribute take this code to mean "not set, use the default" and treat
// other failures as real errors. A model that failed with a different code would turn each missing
// optional attribute into an error.
static_assert(kvmf::MF_E_ATTRIBUTENOTFOUND == sdk_value::MF_E_ATTRIBUTENOTFOUND_, "MF_E_ATTRIBUTENOTFOUND");
#endif
#ifdef KV_SDK_HAS_MF_E_NO_EVENTS_AVAILABLE
static_assert(kvmf::MF_E_NO_EVENTS_AVAILABLE == sdk_value::MF_E_NO_EVENTS_AVAILABLE_, "MF_E_NO_EVENTS_AVAILABLE");
#endif
#ifdef KV_SDK_HAS_MF_E_INVALID_STATE_TRANSITION
static_assert(kvmf::MF_E_INVALID_STATE_TRANSITION == sdk_value::MF_E_INVALID_STATE_TRANSITION_, "MF_E_INVALID_STATE_TRANSITION");
#endif
#ifdef KV_SDK_HAS_MF_E_SHUTDOWN
static_assert(kvmf::MF_E_SHUTDOWN == sdk_value::MF_E_SHUTDOWN_, "MF_E_SHUTDOWN");
#endif
#ifdef KV_SDK_HAS_MF_E_UNSUPPORTED_TIME_FORMAT
static_assert(kvmf::MF_E_UNSUPPORTED_TIME_FORMAT == sdk_value::MF_E_UNSUPPORTED_TIME_FORMAT_, "MF_E_UNSUPPORTED_TIME_FORMAT");
#endif
#ifdef KV_SDK_HAS_MF_MEDIATYPE_EQUAL_MAJOR_TYPES
static_assert(kvmf::MF_MEDIATYPE_EQUAL_MAJOR_TYPES == sdk_value::MF_MEDIATYPE_EQUAL_MAJOR_TYPES_, "MF_MEDIATYPE_EQUAL_MAJOR_TYPES");
#endif
#ifdef KV_SDK_HAS_MF_MEDIATYPE_EQUAL_FORMAT_TYPES
static_assert(kvmf::MF_MEDIATYPE_EQUAL_FORMAT_TYPES == sdk_value::MF_MEDIATYPE_EQUAL_FORMAT_TYPES_, "MF_MEDIATYPE_EQUAL_FORMAT_TYPES");
#endif
#ifdef KV_SDK_HAS_MF_MEDIATYPE_EQUAL_FORMAT_DATA
static_assert(kvmf::MF_MEDIATYPE_EQUAL_FORMAT_DATA == sdk_value::MF_MEDIATYPE_EQUAL_FORMAT_DATA_, "MF_MEDIATYPE_EQUAL_FORMAT_DATA");
#endif
#ifdef KV_SDK_HAS_MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA
static_assert(kvmf::MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA == sdk_value::MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA_, "MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA");
#endif
#ifdef KV_SDK_HAS_MEError
static_assert(kvmf::MEError == sdk_value::MEError_, "MEError");
#endif
#ifdef KV_SDK_HAS_MESourceStarted
static_assert(kvmf::MESourceStarted == sdk_value::MESourceStarted_, "MESourceStarted");
#endif
#ifdef KV_SDK_HAS_MEStreamStarted
static_assert(kvmf::MEStreamStarted == sdk_value::MEStreamStarted_, "MEStreamStarted");
#endif
#ifdef KV_SDK_HAS_MENewStream
static_assert(kvmf::MENewStream == sdk_value::MENewStream_, "MENewStream");
#endif
#ifdef KV_SDK_HAS_MEUpdatedStream
static_assert(kvmf::MEUpdatedStream == sdk_value::MEUpdatedStream_, "MEUpdatedStream");
#endif
#ifdef KV_SDK_HAS_MESourceStopped
static_assert(kvmf::MESourceStopped == sdk_value::MESourceStopped_, "MESourceStopped");
#endif
#ifdef KV_SDK_HAS_MEStreamStopped
static_assert(kvmf::MEStreamStopped == sdk_value::MEStreamStopped_, "MEStreamStopped");
#endif
#ifdef KV_SDK_HAS_MEMediaSample
static_assert(kvmf::MEMediaSample == sdk_value::MEMediaSample_, "MEMediaSample");
#endif
#ifdef KV_SDK_HAS_MF_EVENT_FLAG_NO_WAIT
static_assert(kvmf::MF_EVENT_FLAG_NO_WAIT == sdk_value::MF_EVENT_FLAG_NO_WAIT_, "MF_EVENT_FLAG_NO_WAIT");
#endif
#ifdef KV_SDK_HAS_MFMEDIASOURCE_IS_LIVE
static_assert(kvmf::MFMEDIASOURCE_IS_LIVE == sdk_value::MFMEDIASOURCE_IS_LIVE_, "MFMEDIASOURCE_IS_LIVE");
#endif
#ifdef KV_SDK_HAS_MF_STREAM_STATE_STOPPED
static_assert(kvmf::MF_STREAM_STATE_STOPPED == sdk_value::MF_STREAM_STATE_STOPPED_, "MF_STREAM_STATE_STOPPED");
#endif
#ifdef KV_SDK_HAS_MF_STREAM_STATE_PAUSED
static_assert(kvmf::MF_STREAM_STATE_PAUSED == sdk_value::MF_STREAM_STATE_PAUSED_, "MF_STREAM_STATE_PAUSED");
#endif
#ifdef KV_SDK_HAS_MF_STREAM_STATE_RUNNING
static_assert(kvmf::MF_STREAM_STATE_RUNNING == sdk_value::MF_STREAM_STATE_RUNNING_, "MF_STREAM_STATE_RUNNING");
#endif
#ifdef KV_SDK_HAS_STREAM_SEEK_SET
static_assert(kvmf::STREAM_SEEK_SET == sdk_value::STREAM_SEEK_SET_, "STREAM_SEEK_SET");
#endif
#ifdef KV_SDK_HAS_STREAM_SEEK_CUR
static_assert(kvmf::STREAM_SEEK_CUR == sdk_value::STREAM_SEEK_CUR_, "STREAM_SEEK_CUR");
#endif
#ifdef KV_SDK_HAS_STREAM_SEEK_END
static_assert(kvmf::STREAM_SEEK_END == sdk_value::STREAM_SEEK_END_, "STREAM_SEEK_END");
#endif
#ifdef KV_SDK_HAS_MSHCTX_LOCAL
static_assert(kvmf::MSHCTX_LOCAL == sdk_value::MSHCTX_LOCAL_, "MSHCTX_LOCAL");
#endif
#ifdef KV_SDK_HAS_MSHCTX_NOSHAREDMEM
static_assert(kvmf::MSHCTX_NOSHAREDMEM == sdk_value::MSHCTX_NOSHAREDMEM_, "MSHCTX_NOSHAREDMEM");
#endif
#ifdef KV_SDK_HAS_MSHCTX_DIFFERENTMACHINE
static_assert(kvmf::MSHCTX_DIFFERENTMACHINE == sdk_value::MSHCTX_DIFFERENTMACHINE_, "MSHCTX_DIFFERENTMACHINE");
#endif
#ifdef KV_SDK_HAS_MSHCTX_INPROC
static_assert(kvmf::MSHCTX_INPROC == sdk_value::MSHCTX_INPROC_, "MSHCTX_INPROC");
#endif
#ifdef KV_SDK_HAS_MSHCTX_CROSSCTX
static_assert(kvmf::MSHCTX_CROSSCTX == sdk_value::MSHCTX_CROSSCTX_, "MSHCTX_CROSSCTX");
#endif
#ifdef KV_SDK_HAS_MSHLFLAGS_NORMAL
static_assert(kvmf::MSHLFLAGS_NORMAL == sdk_value::MSHLFLAGS_NORMAL_, "MSHLFLAGS_NORMAL");
#endif
#ifdef KV_SDK_HAS_MSHLFLAGS_TABLESTRONG
static_assert(kvmf::MSHLFLAGS_TABLESTRONG == sdk_value::MSHLFLAGS_TABLESTRONG_, "MSHLFLAGS_TABLESTRONG");
#endif
#ifdef KV_SDK_HAS_MSHLFLAGS_TABLEWEAK
static_assert(kvmf::MSHLFLAGS_TABLEWEAK == sdk_value::MSHLFLAGS_TABLEWEAK_, "MSHLFLAGS_TABLEWEAK");
#endif
#ifdef KV_SDK_HAS_VFW_S_CANT_CUE
static_assert(kvmf::VFW_S_CANT_CUE == sdk_value::VFW_S_CANT_CUE_, "VFW_S_CANT_CUE");
#endif
#ifdef KV_SDK_HAS_VFW_E_INVALIDMEDIATYPE
static_assert(kvmf::VFW_E_INVALIDMEDIATYPE == sdk_value::VFW_E_INVALIDMEDIATYPE_, "VFW_E_INVALIDMEDIATYPE");
#endif
#ifdef KV_SDK_HAS_VFW_E_ALREADY_CONNECTED
static_assert(kvmf::VFW_E_ALREADY_CONNECTED == sdk_value::VFW_E_ALREADY_CONNECTED_, "VFW_E_ALREADY_CONNECTED");
#endif
#ifdef KV_SDK_HAS_VFW_E_INVALID_DIRECTION
static_assert(kvmf::VFW_E_INVALID_DIRECTION == sdk_value::VFW_E_INVALID_DIRECTION_, "VFW_E_INVALID_DIRECTION");
#endif
#ifdef KV_SDK_HAS_VFW_E_NOT_CONNECTED
static_assert(kvmf::VFW_E_NOT_CONNECTED == sdk_value::VFW_E_NOT_CONNECTED_, "VFW_E_NOT_CONNECTED");
#endif
#ifdef KV_SDK_HAS_VFW_E_BADALIGN
static_assert(kvmf::VFW_E_BADALIGN == sdk_value::VFW_E_BADALIGN_, "VFW_E_BADALIGN");
#endif
#ifdef KV_SDK_HAS_VFW_E_ALREADY_COMMITTED
static_assert(kvmf::VFW_E_ALREADY_COMMITTED == sdk_value::VFW_E_ALREADY_COMMITTED_, "VFW_E_ALREADY_COMMITTED");
#endif
#ifdef KV_SDK_HAS_VFW_E_BUFFERS_OUTSTANDING
static_assert(kvmf::VFW_E_BUFFERS_OUTSTANDING == sdk_value::VFW_E_BUFFERS_OUTSTANDING_, "VFW_E_BUFFERS_OUTSTANDING");
#endif
#ifdef KV_SDK_HAS_VFW_E_NOT_COMMITTED
static_assert(kvmf::VFW_E_NOT_COMMITTED == sdk_value::VFW_E_NOT_COMMITTED_, "VFW_E_NOT_COMMITTED");
#endif
#ifdef KV_SDK_HAS_VFW_E_SIZENOTSET
static_assert(kvmf::VFW_E_SIZENOTSET == sdk_value::VFW_E_SIZENOTSET_, "VFW_E_SIZENOTSET");
#endif
#ifdef KV_SDK_HAS_VFW_E_NOT_FOUND
static_assert(kvmf::VFW_E_NOT_FOUND == sdk_value::VFW_E_NOT_FOUND_, "VFW_E_NOT_FOUND");
#endif
#ifdef KV_SDK_HAS_VFW_E_NOT_STOPPED
static_assert(kvmf::VFW_E_NOT_STOPPED == sdk_value::VFW_E_NOT_STOPPED_, "VFW_E_NOT_STOPPED");
#endif
#ifdef KV_SDK_HAS_VFW_E_TYPE_NOT_ACCEPTED
static_assert(kvmf::VFW_E_TYPE_NOT_ACCEPTED == sdk_value::VFW_E_TYPE_NOT_ACCEPTED_, "VFW_E_TYPE_NOT_ACCEPTED");
#endif
#ifdef KV_SDK_HAS_VFW_E_TIMEOUT
static_assert(kvmf::VFW_E_TIMEOUT == sdk_value::VFW_E_TIMEOUT_, "VFW_E_TIMEOUT");
#endif
#ifdef KV_SDK_HAS_E_UNEXPECTED
static_assert(kvmf::E_UNEXPECTED == sdk_value::E_UNEXPECTED_, "E_UNEXPECTED");
#endif
#ifdef KV_SDK_HAS_HRESULT_ERROR_NOT_FOUND
static_assert(kvmf::HRESULT_ERROR_NOT_FOUND == sdk_value::HRESULT_ERROR_NOT_FOUND_, "HRESULT_ERROR_NOT_FOUND");
#endif
#ifdef KV_SDK_HAS_AMPROPERTY_PIN_CATEGORY
// This property ID is used together with the set AMPROPSETID_Pin, and a pin answers it with a GUID
// such as PIN_CATEGORY_CAPTURE. Both of those GUIDs are compared in the run-time test below.
static_assert(kvmf::AMPROPERTY_PIN_CATEGORY == sdk_value::AMPROPERTY_PIN_CATEGORY_, "AMPROPERTY_PIN_CATEGORY");
#endif
#ifdef KV_SDK_HAS_KSPROPERTY_SUPPORT_GET
static_assert(kvmf::KSPROPERTY_SUPPORT_GET == sdk_value::KSPROPERTY_SUPPORT_GET_, "KSPROPERTY_SUPPORT_GET");
#endif
#ifdef KV_SDK_HAS_AM_FILTER_MISC_FLAGS_IS_SOURCE
static_assert(kvmf::AM_FILTER_MISC_FLAGS_IS_SOURCE == sdk_value::AM_FILTER_MISC_FLAGS_IS_SOURCE_, "AM_FILTER_MISC_FLAGS_IS_SOURCE");
#endif
#ifdef KV_SDK_HAS_AM_GBF_NOWAIT
static_assert(kvmf::AM_GBF_NOWAIT == sdk_value::AM_GBF_NOWAIT_, "AM_GBF_NOWAIT");
#endif
#ifdef KV_SDK_HAS_CLSCTX_INPROC_SERVER
static_assert(kvmf::CLSCTX_INPROC_SERVER == sdk_value::CLSCTX_INPROC_SERVER_, "CLSCTX_INPROC_SERVER");
#endif
#ifdef KV_SDK_HAS_FOURCC_NV12
static_assert(kvmf::FOURCC_NV12 == sdk_value::FOURCC_NV12_, "FOURCC_NV12");
#endif
#ifdef KV_SDK_HAS_MAX_PIN_NAME
static_assert(kvmf::MAX_PIN_NAME == sdk_value::MAX_PIN_NAME_, "MAX_PIN_NAME");
#endif
#ifdef KV_SDK_HAS_MAX_FILTER_NAME
static_assert(kvmf::MAX_FILTER_NAME == sdk_value::MAX_FILTER_NAME_, "MAX_FILTER_NAME");
#endif

// Structures that cross the boundary have the SDK's size and field places.
#define KV_SIZE(type) static_assert(sizeof(kvmf::type) == sizeof(::type), "size of " #type);
// A size check cannot see two fields of equal size that have changed places, so the fields listed
// here have their offsets compared as well. On a 64-bit build the SDK's AM_MEDIA_TYPE has
// formattype at 44, cbFormat at 72 and pbFormat at 80, with padding in between. The two field
// names are separate parameters, which leaves room for a model field that is spelled differently.
#define KV_AT(type, ours, theirs) static_assert(offsetof(kvmf::type, ours) == offsetof(::type, theirs), #type "." #theirs);
// The sizes depend on the target's pointer width, so they are compared with the SDK's and not with
// fixed numbers. PROPVARIANT shows why: on a 64-bit build its union starts at byte 8 and must hold
// a count plus a pointer, 16 bytes, which makes 24 in all. A model whose union had room only for
// 8-byte values would come to 16 and fail here.
KV_SIZE(GUID)
KV_SIZE(PROPVARIANT)
KV_AT(PROPVARIANT, ulVal, ulVal)
KV_SIZE(RECT)
KV_SIZE(SIZE)
KV_SIZE(AM_MEDIA_TYPE)
KV_AT(AM_MEDIA_TYPE, formattype, formattype)
KV_AT(AM_MEDIA_TYPE, cbFormat, cbFormat)
KV_AT(AM_MEDIA_TYPE, pbFormat, pbFormat)
KV_SIZE(BITMAPINFOHEADER)
KV_SIZE(VIDEOINFOHEADER)
KV_AT(VIDEOINFOHEADER, AvgTimePerFrame, AvgTimePerFrame)
KV_AT(VIDEOINFOHEADER, bmiHeader, bmiHeader)
KV_SIZE(VIDEO_STREAM_CONFIG_CAPS)
KV_SIZE(ALLOCATOR_PROPERTIES)
KV_SIZE(PIN_INFO)
KV_SIZE(FILTER_INFO)
KV_AT(FILTER_INFO, pGraph, pGraph)
#undef KV_SIZE
#undef KV_AT

// The SDK's IMFAsyncResult::GetObject is declared while wingdi.h spells the name GetObjectW.
#define GetObject GetObjectW

TEST(ComSdkSlots, TheTableOfSlotsIsTheSdksOwn) {
// The leading :: selects the SDK's interface; without it the row would not be tied to the system's
// declaration. The row for IPin::QueryId becomes a comparison of slot_of(&::IPin::QueryId) with
// 10, and on a 64-bit build the pointer holds 81, so (81 - 1) / 8 = 10. For the GetObject row the
// lookup uses the expanded name GetObjectW, while the # operator keeps the unexpanded text, so a
// failure still reads IMFAsyncResult::GetObject.
#define KV_SDK_ROW(iface, method, slot) \
  EXPECT_EQ(kvmf::abi::slot_of(&::iface::method), slot) << #iface "::" #method;
// Expands to nothing, so the names in the N rows are never looked up. Passing KV_SDK_ROW for them
// would make the compiler search these headers for interfaces they do not declare.
#define KV_NOT_DECLARED(iface, method, slot)
  // The rows use EXPECT_EQ and not ASSERT_EQ, so one run reports each wrong slot instead of
  // stopping at the first.
  KV_COM_SLOTS(KV_SDK_ROW, KV_NOT_DECLARED)
  using QueryInterfaceOf = HRESULT (STDMETHODCALLTYPE ::IUnknown::*)(const ::IID&, void**);
  // QueryInterface is overloaded in the SDK, so its bare address is ambiguous, and the cast picks
  // the virtual two-argument form. The calling convention is part of that type on 32-bit builds,
  // which is why the alias spells it out. Slot 0 is stored as 1 and not as 0, so it stays distinct
  // from a null pointer: (1 - 1) / 8 = 0.
  EXPECT_EQ(kvmf::abi::slot_of(static_cast<QueryInterfaceOf>(&::IUnknown::QueryInterface)), 0);
  // No cast is needed, since AddRef has a single form. On a 64-bit build its pointer holds 9, and
  // (9 - 1) / 8 = 1.
  EXPECT_EQ(kvmf::abi::slot_of(&::IUnknown::AddRef), 1);
  // Release closes IUnknown's part of the table, which is why interfaces derived directly from
  // IUnknown begin at slot 3 in the list.
  EXPECT_EQ(kvmf::abi::slot_of(&::IUnknown::Release), 2);
#undef KV_SDK_ROW
#undef KV_NOT_DECLARED
}

// These GUIDs are compared at run time because the SDK's DEFINE_GUID produces plain const objects,
// and a const object of class type that is not constexpr cannot be read inside a static_assert.
// The objects are defined in this very translation unit, since initguid.h comes before the other
// SDK headers and switches DEFINE_GUID from declaring to defining.
TEST(ComSdkGuids, EveryOtherGuidIsTheSdksOwn) {
  // One pair to compare. The macro below builds a row from a single name, used once as text, once
  // in kvmf and once in the global namespace, so the three cannot drift apart. It also adds the
  // comma, so the rows need no separator.
  struct Row {
    const char* name;
    // Both GUIDs are held by reference, so the comparison reads the real constants and not copies.
    // They are namespace-scope objects and outlive the table.
    const kvmf::GUID& ours;
    const ::GUID& theirs;
  } rows[] = {
#define KV_GUID(name) {#name, kvmf::name, ::name},
    KV_GUID(MF_MT_MAJOR_TYPE)
    KV_GUID(MF_MT_SUBTYPE)
    KV_GUID(MF_MT_FRAME_SIZE)
    KV_GUID(MF_MT_FRAME_RATE)
    KV_GUID(MF_MT_PIXEL_ASPECT_RATIO)
    KV_GUID(MF_MT_INTERLACE_MODE)
    KV_GUID(MF_MT_ALL_SAMPLES_INDEPENDENT)
    KV_GUID(MF_MT_FIXED_SIZE_SAMPLES)
    KV_GUID(MF_MT_SAMPLE_SIZE)
    KV_GUID(MF_MT_DEFAULT_STRIDE)
    KV_GUID(MF_MT_YUV_MATRIX)
    KV_GUID(MF_MT_VIDEO_NOMINAL_RANGE)
    KV_GUID(MF_MT_VIDEO_PRIMARIES)
    KV_GUID(MF_MT_TRANSFER_FUNCTION)
    KV_GUID(MF_MT_USER_DATA)
    KV_GUID(MFMediaType_Video)
    KV_GUID(MFVideoFormat_NV12)
    KV_GUID(MFVideoFormat_YUY2)
    KV_GUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE)
    KV_GUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID)
    KV_GUID(MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME)
    KV_GUID(MFSampleExtension_Token)
    KV_GUID(CLSID_MemoryAllocator)
    KV_GUID(CLSID_SystemClock)
    KV_GUID(MEDIATYPE_Video)
    KV_GUID(MEDIASUBTYPE_NV12)
    KV_GUID(FORMAT_VideoInfo)
    KV_GUID(AMPROPSETID_Pin)
    KV_GUID(PIN_CATEGORY_CAPTURE)
    KV_GUID(MEDIATYPE_Video)
    KV_GUID(MEDIASUBTYPE_NV12)
    KV_GUID(PIN_CATEGORY_CAPTURE)
#undef KV_GUID
  };
  // EXPECT_TRUE lets the loop go on after a mismatch. The name is streamed because the failed
  // expression alone would look the same for each row.
  for (const Row& r : rows) EXPECT_TRUE(same_guid(r.ours, r.theirs)) << r.name;
}

// Memory is passed across in both directions: a block from the model's allocator is freed by the
// system, then a block from the system is freed by the model. In the first direction the system's
// allocator is also asked whether it knows the block. A free returns nothing to compare, so the
// second direction passes once the call completes.
TEST(ComSdkMemory, TaskMemoryIsTheSystemsOwn) {
  // Media types, pin names and attribute texts the camera hands out are freed by the system's
  // callers with CoTaskMemFree, and what they hand in is freed by the camera: one allocator.
  IMalloc* system = nullptr;
  // The first argument has to be 1; the system accepts no other value. The assertion is fatal
  // because the pointer is used below. S_OK is qualified since the SDK's macro of that name was
  // undefined near the top.
  ASSERT_EQ(CoGetMalloc(1, &system), kvmf::S_OK);
  // The kvmf qualifier is what is being tested here: the unqualified name would reach the system's
  // own function and compare the system with itself.
  void* ours = kvmf::CoTaskMemAlloc(88);
  // Fatal, because for a null block DidAlloc answers -1, and the next check would then blame the
  // allocator for what was a failed allocation.
  ASSERT_NE(ours, nullptr);
  // DidAlloc answers 1 for a block of its own, 0 for a foreign one and -1 when it cannot tell, so
  // comparing with 1 rejects both other answers. The check is not fatal, so the block is still
  // freed on the next line.
  EXPECT_EQ(system->DidAlloc(ours), 1);
  ::CoTaskMemFree(ours);
  void* theirs = ::CoTaskMemAlloc(88);
  // Without a real block, the free that follows would show nothing about a shared allocator.
  ASSERT_NE(theirs, nullptr);
  // The opposite direction: this stands for memory that a system caller hands in and the camera
  // has to free.
  kvmf::CoTaskMemFree(theirs);
  // CoGetMalloc handed out a counted reference, which is given back here, after its last use in
  // the DidAlloc check.
  system->Release();
}

}  // namespace
#endif
