/*
 * Pairs the expected layout of the interfaces' virtual tables with a way to measure the real one,
 * so that a test can compare the two. The layout is kept as macro lists: a caller passes the name
 * of its own row macro, the list applies it to each row, and that macro can hand the method to
 * slot_of and compare the answer with the third column. The lists are plain text until expanded,
 * so including this header needs no interface declarations. The interfaces must be declared before
 * a list is expanded with a macro that names their methods.
 */
#pragma once
// Every method of the camera's object model with the slot the system's own interface gives it
// (from the Windows SDK's interface declarations). The camera source and the capture filter are
// called through these tables by the system's camera service and graph builder, so a method in
// another slot is a call into the wrong function.
//
// X(interface, method, slot): interfaces the mingw-w64 headers declare too, so the Windows build
// checks the slots against them as well. N(...): interfaces those headers lack (newer SDK parts).
#include <cstddef>
#include <cstdint>
#include <cstring>

// IUnknown's own three, apart because the SDK adds a template overload of QueryInterface.
#define KV_COM_UNKNOWN_SLOTS(X) \
  X(IUnknown, QueryInterface, 0) \
  X(IUnknown, AddRef, 1) \
  X(IUnknown, Release, 2)

// Slots are written out, not counted, so the order of rows carries no meaning, but each number
// continues from the base interface. IMFAttributes runs from 3 to 32, so IMFActivate, IMFMediaType
// and IMFSample, which extend it, start at 33; IMFMediaEventGenerator ends at 6, so IMFMediaSource
// starts at 7 and IMFMediaSourceEx goes on at 13. The closing block comment is the line without a
// backslash that ends the macro. A note between rows has to be a block comment too, because a line
// comment would swallow the rows joined on after it.
#define KV_COM_SLOTS(X, N) \
  X(IClassFactory, CreateInstance, 3) \
  X(IClassFactory, LockServer, 4) \
  X(IMFAttributes, GetItem, 3) \
  X(IMFAttributes, GetItemType, 4) \
  X(IMFAttributes, CompareItem, 5) \
  X(IMFAttributes, Compare, 6) \
  X(IMFAttributes, GetUINT32, 7) \
  X(IMFAttributes, GetUINT64, 8) \
  X(IMFAttributes, GetDouble, 9) \
  X(IMFAttributes, GetGUID, 10) \
  X(IMFAttributes, GetStringLength, 11) \
  X(IMFAttributes, GetString, 12) \
  X(IMFAttributes, GetAllocatedString, 13) \
  X(IMFAttributes, GetBlobSize, 14) \
  X(IMFAttributes, GetBlob, 15) \
  X(IMFAttributes, GetAllocatedBlob, 16) \
  X(IMFAttributes, GetUnknown, 17) \
  X(IMFAttributes, SetItem, 18) \
  X(IMFAttributes, DeleteItem, 19) \
  X(IMFAttributes, DeleteAllItems, 20) \
  X(IMFAttributes, SetUINT32, 21) \
  X(IMFAttributes, SetUINT64, 22) \
  X(IMFAttributes, SetDouble, 23) \
  X(IMFAttributes, SetGUID, 24) \
  X(IMFAttributes, SetString, 25) \
  X(IMFAttributes, SetBlob, 26) \
  X(IMFAttributes, SetUnknown, 27) \
  X(IMFAttributes, LockStore, 28) \
  X(IMFAttributes, UnlockStore, 29) \
  X(IMFAttributes, GetCount, 30) \
  X(IMFAttributes, GetItemByIndex, 31) \
  X(IMFAttributes, CopyAllItems, 32) \
  X(IMFActivate, ActivateObject, 33) \
  X(IMFActivate, ShutdownObject, 34) \
  X(IMFActivate, DetachObject, 35) \
  X(IMFMediaType, GetMajorType, 33) \
  X(IMFMediaType, IsCompressedFormat, 34) \
  X(IMFMediaType, IsEqual, 35) \
  X(IMFMediaType, GetRepresentation, 36) \
  X(IMFMediaType, FreeRepresentation, 37) \
  X(IMFMediaTypeHandler, IsMediaTypeSupported, 3) \
  X(IMFMediaTypeHandler, GetMediaTypeCount, 4) \
  X(IMFMediaTypeHandler, GetMediaTypeByIndex, 5) \
  X(IMFMediaTypeHandler, SetCurrentMediaType, 6) \
  X(IMFMediaTypeHandler, GetCurrentMediaType, 7) \
  X(IMFMediaTypeHandler, GetMajorType, 8) \
  X(IMFStreamDescriptor, GetStreamIdentifier, 33) \
  X(IMFStreamDescriptor, GetMediaTypeHandler, 34) \
  X(IMFPresentationDescriptor, GetStreamDescriptorCount, 33) \
  X(IMFPresentationDescriptor, GetStreamDescriptorByIndex, 34) \
  X(IMFPresentationDescriptor, SelectStream, 35) \
  X(IMFPresentationDescriptor, DeselectStream, 36) \
  X(IMFPresentationDescriptor, Clone, 37) \
  X(IMFMediaEvent, GetType, 33) \
  X(IMFMediaEvent, GetExtendedType, 34) \
  X(IMFMediaEvent, GetStatus, 35) \
  X(IMFMediaEvent, GetValue, 36) \
  X(IMFAsyncResult, GetState, 3) \
  X(IMFAsyncResult, GetStatus, 4) \
  X(IMFAsyncResult, SetStatus, 5) \
  X(IMFAsyncResult, GetObject, 6) \
  X(IMFAsyncResult, GetStateNoAddRef, 7) \
  X(IMFAsyncCallback, GetParameters, 3) \
  X(IMFAsyncCallback, Invoke, 4) \
  X(IMFMediaEventGenerator, GetEvent, 3) \
  X(IMFMediaEventGenerator, BeginGetEvent, 4) \
  X(IMFMediaEventGenerator, EndGetEvent, 5) \
  X(IMFMediaEventGenerator, QueueEvent, 6) \
  X(IMFMediaEventQueue, GetEvent, 3) \
  X(IMFMediaEventQueue, BeginGetEvent, 4) \
  X(IMFMediaEventQueue, EndGetEvent, 5) \
  X(IMFMediaEventQueue, QueueEvent, 6) \
  X(IMFMediaEventQueue, QueueEventParamVar, 7) \
  X(IMFMediaEventQueue, QueueEventParamUnk, 8) \
  X(IMFMediaEventQueue, Shutdown, 9) \
  X(IMFMediaBuffer, Lock, 3) \
  X(IMFMediaBuffer, Unlock, 4) \
  X(IMFMediaBuffer, GetCurrentLength, 5) \
  X(IMFMediaBuffer, SetCurrentLength, 6) \
  X(IMFMediaBuffer, GetMaxLength, 7) \
  X(IMFSample, GetSampleFlags, 33) \
  X(IMFSample, SetSampleFlags, 34) \
  X(IMFSample, GetSampleTime, 35) \
  X(IMFSample, SetSampleTime, 36) \
  X(IMFSample, GetSampleDuration, 37) \
  X(IMFSample, SetSampleDuration, 38) \
  X(IMFSample, GetBufferCount, 39) \
  X(IMFSample, GetBufferByIndex, 40) \
  X(IMFSample, ConvertToContiguousBuffer, 41) \
  X(IMFSample, AddBuffer, 42) \
  X(IMFSample, RemoveBufferByIndex, 43) \
  X(IMFSample, RemoveAllBuffers, 44) \
  X(IMFSample, GetTotalLength, 45) \
  X(IMFSample, CopyToBuffer, 46) \
  X(IMFMediaSource, GetCharacteristics, 7) \
  X(IMFMediaSource, CreatePresentationDescriptor, 8) \
  X(IMFMediaSource, Start, 9) \
  X(IMFMediaSource, Stop, 10) \
  X(IMFMediaSource, Pause, 11) \
  X(IMFMediaSource, Shutdown, 12) \
  X(IMFMediaSourceEx, GetSourceAttributes, 13) \
  X(IMFMediaSourceEx, GetStreamAttributes, 14) \
  X(IMFMediaSourceEx, SetD3DManager, 15) \
  X(IMFGetService, GetService, 3) \
  X(IMFMediaStream, GetMediaSource, 7) \
  X(IMFMediaStream, GetStreamDescriptor, 8) \
  X(IMFMediaStream, RequestSample, 9) \
  X(ISequentialStream, Read, 3) \
  X(ISequentialStream, Write, 4) \
  X(IStream, Seek, 5) \
  X(IStream, SetSize, 6) \
  X(IStream, CopyTo, 7) \
  X(IStream, Commit, 8) \
  X(IStream, Revert, 9) \
  X(IStream, LockRegion, 10) \
  X(IStream, UnlockRegion, 11) \
  X(IStream, Stat, 12) \
  X(IStream, Clone, 13) \
  X(IMarshal, GetUnmarshalClass, 3) \
  X(IMarshal, GetMarshalSizeMax, 4) \
  X(IMarshal, MarshalInterface, 5) \
  X(IMarshal, UnmarshalInterface, 6) \
  X(IMarshal, ReleaseMarshalData, 7) \
  X(IMarshal, DisconnectObject, 8) \
  X(IPersist, GetClassID, 3) \
  X(IReferenceClock, GetTime, 3) \
  X(IReferenceClock, AdviseTime, 4) \
  X(IReferenceClock, AdvisePeriodic, 5) \
  X(IReferenceClock, Unadvise, 6) \
  X(IMediaFilter, Stop, 4) \
  X(IMediaFilter, Pause, 5) \
  X(IMediaFilter, Run, 6) \
  X(IMediaFilter, GetState, 7) \
  X(IMediaFilter, SetSyncSource, 8) \
  X(IMediaFilter, GetSyncSource, 9) \
  X(IBaseFilter, EnumPins, 10) \
  X(IBaseFilter, FindPin, 11) \
  X(IBaseFilter, QueryFilterInfo, 12) \
  X(IBaseFilter, JoinFilterGraph, 13) \
  X(IBaseFilter, QueryVendorInfo, 14) \
  X(IFilterGraph, AddFilter, 3) \
  X(IFilterGraph, RemoveFilter, 4) \
  X(IFilterGraph, EnumFilters, 5) \
  X(IFilterGraph, FindFilterByName, 6) \
  X(IFilterGraph, ConnectDirect, 7) \
  X(IFilterGraph, Reconnect, 8) \
  X(IFilterGraph, Disconnect, 9) \
  X(IFilterGraph, SetDefaultSyncSource, 10) \
  X(IPin, Connect, 3) \
  X(IPin, ReceiveConnection, 4) \
  X(IPin, Disconnect, 5) \
  X(IPin, ConnectedTo, 6) \
  X(IPin, ConnectionMediaType, 7) \
  X(IPin, QueryPinInfo, 8) \
  X(IPin, QueryDirection, 9) \
  X(IPin, QueryId, 10) \
  X(IPin, QueryAccept, 11) \
  X(IPin, EnumMediaTypes, 12) \
  X(IPin, QueryInternalConnections, 13) \
  X(IPin, EndOfStream, 14) \
  X(IPin, BeginFlush, 15) \
  X(IPin, EndFlush, 16) \
  X(IPin, NewSegment, 17) \
  X(IEnumPins, Next, 3) \
  X(IEnumPins, Skip, 4) \
  X(IEnumPins, Reset, 5) \
  X(IEnumPins, Clone, 6) \
  X(IEnumMediaTypes, Next, 3) \
  X(IEnumMediaTypes, Skip, 4) \
  X(IEnumMediaTypes, Reset, 5) \
  X(IEnumMediaTypes, Clone, 6) \
  X(IAMStreamConfig, SetFormat, 3) \
  X(IAMStreamConfig, GetFormat, 4) \
  X(IAMStreamConfig, GetNumberOfCapabilities, 5) \
  X(IAMStreamConfig, GetStreamCaps, 6) \
  X(IKsPropertySet, Set, 3) \
  X(IKsPropertySet, Get, 4) \
  X(IKsPropertySet, QuerySupported, 5) \
  X(IAMFilterMiscFlags, GetMiscFlags, 3) \
  X(IMediaSample, GetPointer, 3) \
  X(IMediaSample, GetSize, 4) \
  X(IMediaSample, GetTime, 5) \
  X(IMediaSample, SetTime, 6) \
  X(IMediaSample, IsSyncPoint, 7) \
  X(IMediaSample, SetSyncPoint, 8) \
  X(IMediaSample, IsPreroll, 9) \
  X(IMediaSample, SetPreroll, 10) \
  X(IMediaSample, GetActualDataLength, 11) \
  X(IMediaSample, SetActualDataLength, 12) \
  X(IMediaSample, GetMediaType, 13) \
  X(IMediaSample, SetMediaType, 14) \
  X(IMediaSample, IsDiscontinuity, 15) \
  X(IMediaSample, SetDiscontinuity, 16) \
  X(IMediaSample, GetMediaTime, 17) \
  X(IMediaSample, SetMediaTime, 18) \
  X(IMemAllocator, SetProperties, 3) \
  X(IMemAllocator, GetProperties, 4) \
  X(IMemAllocator, Commit, 5) \
  X(IMemAllocator, Decommit, 6) \
  X(IMemAllocator, GetBuffer, 7) \
  X(IMemAllocator, ReleaseBuffer, 8) \
  X(IMemInputPin, GetAllocator, 3) \
  X(IMemInputPin, NotifyAllocator, 4) \
  X(IMemInputPin, GetAllocatorRequirements, 5) \
  X(IMemInputPin, Receive, 6) \
  X(IMemInputPin, ReceiveMultiple, 7) \
  X(IMemInputPin, ReceiveCanBlock, 8) \
  N(IMFSampleAllocatorControl, SetDefaultAllocator, 3) \
  N(IMFSampleAllocatorControl, GetAllocatorUsage, 4) \
  N(IKsControl, KsProperty, 3) \
  N(IKsControl, KsMethod, 4) \
  N(IKsControl, KsEvent, 5) \
  N(IMFMediaStream2, SetStreamState, 10) \
  N(IMFMediaStream2, GetStreamState, 11) \
  /* end */

namespace kvmf::abi {

// The slot of a virtual method from its member pointer (the Itanium C++ ABI, which gcc and clang
// use for member pointers on Linux and on mingw-w64: a virtual method's pointer holds 1 plus its
// byte offset in the table); -1 for a method that is not virtual.
template <typename Pmf>
std::ptrdiff_t slot_of(Pmf pmf) {
  // Names the two machine words of a member function pointer. For IMFActivate::ActivateObject,
  // slot 33, on a 64-bit build the byte offset is 33 * 8 = 264, so ptr holds 265.
  struct Rep {
    // Either the code address of an ordinary method or 1 plus a table offset; the low bit tells
    // which.
    std::uintptr_t ptr;
    // The correction made to the object pointer before the call. It is not read, so the answer is
    // a slot in the table of the class that the pointer's type names. The field still has to be
    // here, since it makes the struct as large as the pointer.
    std::ptrdiff_t adj;
  };
  // Stops the build under an ABI whose member pointers have another size, such as Microsoft's,
  // where one into a class with single inheritance is a single word. Without this the copy below
  // would read past the end of pmf.
  static_assert(sizeof(Pmf) == sizeof(Rep));
  Rep r;
  // The language has no cast from a member pointer to an integer, so the bytes are copied out.
  // Reading pmf through a Rep pointer instead would break the aliasing rules. The sizes are equal,
  // so both fields of r get filled.
  std::memcpy(&r, &pmf, sizeof r);
  // An ordinary method's address is even here, so a clear low bit means there is no table offset
  // to read. A null member pointer holds 0 and gives -1 as well. The slots in the lists start at
  // 0, so -1 matches no row, and a method that stops being virtual fails its check.
  if ((r.ptr & 1) == 0) return -1;
  // The 1 comes off before the division by the size of a table entry: 265 becomes 264, and 264 / 8
  // = 33. On a 32-bit build the same slot is stored as 133, and 132 / 4 = 33. The result is signed
  // to share a type with -1.
  return static_cast<std::ptrdiff_t>((r.ptr - 1) / sizeof(void*));
}

}  // namespace kvmf::abi
