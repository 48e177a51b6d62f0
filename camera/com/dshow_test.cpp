#include "camera/com/dshow.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>

#include <gtest/gtest.h>

namespace kvmf {
namespace {

ComPtr<IMemAllocator> new_allocator() {
  ComPtr<IMemAllocator> a;
  EXPECT_EQ(CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator, a.put_void()), S_OK);
  return a;
}

TEST(MemoryAllocator, PropertiesAreCheckedAndKeepTheAlignment) {
  struct Case {
    const char* what;
    ALLOCATOR_PROPERTIES request;
    HRESULT hr;
    LONG buffer;  // the granted buffer size when accepted
  } cases[] = {
      {"as asked", {2, 1000, 1, 0}, S_OK, 1000},
      {"rounded up to the alignment", {2, 1000, 16, 0}, S_OK, 1008},
      {"the prefix counts into the alignment", {2, 1000, 16, 8}, S_OK, 1000},
      {"alignment 0", {2, 1000, 0, 0}, VFW_E_BADALIGN, 0},
      {"alignment not a power of two", {2, 1000, 12, 0}, VFW_E_BADALIGN, 0},
      {"a negative size", {2, -1, 1, 0}, E_INVALIDARG, 0},
      {"a size that cannot be held", {2, 0x7FFFFFF0, 64, 64}, E_OUTOFMEMORY, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ComPtr<IMemAllocator> a = new_allocator();
    ALLOCATOR_PROPERTIES request = c.request, actual{};
    EXPECT_EQ(a->SetProperties(&request, &actual), c.hr);
    if (c.hr == S_OK) {
      EXPECT_EQ(actual.cbBuffer, c.buffer);
      EXPECT_EQ(actual.cBuffers, c.request.cBuffers);
    }
  }
  ComPtr<IMemAllocator> a = new_allocator();
  ALLOCATOR_PROPERTIES request{2, 1000, 1, 0};
  EXPECT_EQ(a->SetProperties(&request, nullptr), E_POINTER);
  EXPECT_EQ(a->Commit(), VFW_E_SIZENOTSET) << "nothing set yet";
}

TEST(MemoryAllocator, BuffersComeBackAndDecommitReleasesAWaitingGetBuffer) {
  ComPtr<IMemAllocator> a = new_allocator();
  ALLOCATOR_PROPERTIES request{2, 4096, 64, 0}, actual{};
  ASSERT_EQ(a->SetProperties(&request, &actual), S_OK);
  ComPtr<IMediaSample> s1, s2, s3;
  EXPECT_EQ(a->GetBuffer(s1.put(), nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
  ASSERT_EQ(a->Commit(), S_OK);
  ASSERT_EQ(a->GetBuffer(s1.put(), nullptr, nullptr, 0), S_OK);
  ASSERT_EQ(a->GetBuffer(s2.put(), nullptr, nullptr, 0), S_OK);
  BYTE* data = nullptr;
  ASSERT_EQ(s1->GetPointer(&data), S_OK);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % 64, 0u) << "aligned";
  EXPECT_EQ(s1->GetSize(), 4096);
  EXPECT_NE(s1->SetActualDataLength(4097), S_OK) << "past the buffer";
  EXPECT_EQ(s1->SetActualDataLength(4096), S_OK);
  REFERENCE_TIME start = 0, end = 0;
  EXPECT_NE(s1->GetTime(&start, &end), S_OK) << "no times yet";
  REFERENCE_TIME t0 = 10, t1 = 20;
  EXPECT_EQ(s1->SetTime(&t0, &t1), S_OK);
  EXPECT_EQ(s1->GetTime(&start, &end), S_OK);
  EXPECT_EQ(start, 10);
  EXPECT_EQ(end, 20);
  EXPECT_EQ(a->GetBuffer(s3.put(), nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT) << "both out";
  // A given-back buffer is handed out again, its times and flags reset.
  s1.reset();
  ASSERT_EQ(a->GetBuffer(s3.put(), nullptr, nullptr, AM_GBF_NOWAIT), S_OK);
  EXPECT_NE(s3->GetTime(&start, &end), S_OK);
  EXPECT_EQ(s3->IsDiscontinuity(), S_FALSE);
  // Both out again: a GetBuffer waits until Decommit ends it.
  auto waiting = std::async(std::launch::async, [&] {
    ComPtr<IMediaSample> s;
    return a->GetBuffer(s.put(), nullptr, nullptr, 0);
  });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(a->Decommit(), S_OK);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "Decommit must end the wait";
  EXPECT_EQ(waiting.get(), VFW_E_NOT_COMMITTED);
  // The buffers out stay usable until they come back; the allocator outlives them.
  ASSERT_EQ(s2->GetPointer(&data), S_OK);
  std::memset(data, 7, 4096);
  a.reset();
  s2.reset();
  s3.reset();
}

TEST(SystemClock, RunsForwardIn100nsUnits) {
  ComPtr<IReferenceClock> clock;
  ASSERT_EQ(CoCreateInstance(CLSID_SystemClock, nullptr, CLSCTX_INPROC_SERVER, IID_IReferenceClock, clock.put_void()), S_OK);
  REFERENCE_TIME a = 0, b = 0;
  ASSERT_EQ(clock->GetTime(&a), S_OK);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    ASSERT_EQ(clock->GetTime(&b), S_OK);
  } while (b == a && std::chrono::steady_clock::now() < until);
  EXPECT_GT(b, a);
  EXPECT_EQ(clock->GetTime(nullptr), E_POINTER);
  ComPtr<IUnknown> other;
  EXPECT_EQ(CoCreateInstance(IID_IPin, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, other.put_void()), REGDB_E_CLASSNOTREG);
}

TEST(MediaTypes, ACopyOwnsItsFormatBlock) {
  AM_MEDIA_TYPE src{};
  src.majortype = MEDIATYPE_Video;
  src.cbFormat = sizeof(VIDEOINFOHEADER);
  src.pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(src.cbFormat));
  ASSERT_NE(src.pbFormat, nullptr);
  std::memset(src.pbFormat, 5, src.cbFormat);
  AM_MEDIA_TYPE copy{};
  ASSERT_EQ(CopyMediaType(&copy, &src), S_OK);
  EXPECT_NE(copy.pbFormat, src.pbFormat);
  EXPECT_EQ(copy.cbFormat, src.cbFormat);
  EXPECT_EQ(std::memcmp(copy.pbFormat, src.pbFormat, src.cbFormat), 0);
  FreeMediaType(src);
  EXPECT_EQ(src.pbFormat, nullptr);
  EXPECT_EQ(copy.pbFormat[0], 5) << "the copy outlives the original's block";
  FreeMediaType(copy);
  EXPECT_EQ(CopyMediaType(nullptr, &copy), E_POINTER);
}

}  // namespace
}  // namespace kvmf
