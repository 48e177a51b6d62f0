// The camera source as a host meets it: the KorvanelCam library loaded, its class object asked
// for, the activation made and the source driven through its interfaces. Samples are read from a
// test-mode ring of this process's own session.
#include "camera/mf/source.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "camera/ring/ring_test_support.h"
#include "camera/ring/slate.h"
#include "receiver/bridge/camera_writer.h"
#include "platform/dynamic_library.h"

namespace kvvc::mf {
namespace {

using namespace kvmf;
using GetClassObjectFn = HRESULT (*)(const GUID&, const GUID&, void**);
using CanUnloadFn = HRESULT (*)();

// Opens the library named by KV_CAMERA_LIBRARY and finds its two exports by name, as a host does,
// so the tests use no symbol of the source directly. Failures here are only recorded; the
// CameraLibrary test is the one that asserts both pointers are there.
struct Library {
  Library() {
    std::string error;
    lib = kvos::DynamicLibrary::open(KV_CAMERA_LIBRARY, &error);
    EXPECT_TRUE(lib.valid()) << error;
    get = reinterpret_cast<GetClassObjectFn>(lib.symbol("DllGetClassObject"));
    can_unload = reinterpret_cast<CanUnloadFn>(lib.symbol("DllCanUnloadNow"));
  }
  kvos::DynamicLibrary lib;
  GetClassObjectFn get = nullptr;
  CanUnloadFn can_unload = nullptr;
};

// A function-local static: opened at the first call and kept until the process exits, so the code
// behind objects still alive at the end of a test stays loaded for the next one.
Library& library() {
  static Library l;
  return l;
}

// Goes the host's way: class object, then CreateInstance, then the attribute. Returns null when
// either of the first two steps fails, so callers assert on the result. The test flag is set
// before the caller can activate anything, so the source is created with it already in place.
ComPtr<IMFActivate> activation(bool test_mode = true) {
  ComPtr<IClassFactory> f;
  EXPECT_EQ(library().get(k_source_clsid, IID_IClassFactory, f.put_void()), S_OK);
  ComPtr<IMFActivate> a;
  // EXPECT_EQ records a failure and goes on, so a missing factory must be caught here before it is
  // dereferenced.
  if (f) {
    EXPECT_EQ(f->CreateInstance(nullptr, IID_IMFActivate, a.put_void()), S_OK);
  }
  if (a && test_mode) a->SetUINT32(k_local_test, 1);
  return a;
}

// A variant with no value names no position, which means "start now" for a live source.
PROPVARIANT empty_start() { return PROPVARIANT(); }
// A start position given as a 64-bit time. StartRefusals uses it with 5, which is refused, and
// with 0, which is taken like an empty one.
PROPVARIANT i8_start(std::int64_t v) {
  PROPVARIANT p;
  p.vt = VT_I8;
  p.hVal = v;
  return p;
}

// Waits for the next event of a generator, up to a generous deadline; null on none.
ComPtr<IMFMediaEvent> next_event(IMFMediaEventGenerator* g, int deadline_ms = 20000) {
  // Polls instead of blocking in GetEvent, so an event that never comes fails the test rather than
  // hanging it. The steady clock keeps the deadline unaffected by changes to the system time.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
  for (;;) {
    ComPtr<IMFMediaEvent> e;
    const HRESULT hr = g->GetEvent(MF_EVENT_FLAG_NO_WAIT, e.put());
    if (hr == S_OK) return e;
    // The deadline counts only after an empty poll, so an event already queued is still returned
    // late. Any other answer, such as MF_E_SHUTDOWN, ends the wait at once, because waiting longer
    // would not change it.
    if (hr != MF_E_NO_EVENTS_AVAILABLE || std::chrono::steady_clock::now() > end) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// A null event gives 0, so a timed-out next_event shows up as a plain type mismatch in the
// caller's EXPECT_EQ instead of a crash.
MediaEventType type_of(const ComPtr<IMFMediaEvent>& e) {
  MediaEventType t = 0;
  if (e) e->GetType(&t);
  return t;
}

// The stream an MENewStream or MEUpdatedStream event carries; null when it carries none.
ComPtr<IMFMediaStream2> stream_of(const ComPtr<IMFMediaEvent>& e) {
  ComPtr<IMFMediaStream2> s;
  PROPVARIANT v;
  if (!e || failed(e->GetValue(&v))) return s;
  // QueryInterface takes a reference for the returned pointer. It has to come before
  // PropVariantClear, which gives up the reference held by the variant.
  if (v.vt == VT_UNKNOWN && v.punkVal) v.punkVal->QueryInterface(IID_IMFMediaStream2, s.put_void());
  PropVariantClear(&v);
  return s;
}

// An application's callback for BeginGetEvent: keeps every result it is invoked with.
class Callback final : public IMFAsyncCallback {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    // Follows the COM rules: a null target is refused, the target is cleared before the interface
    // is looked up so that a refusal leaves null, and a success hands out one counted reference.
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown || riid == IID_IMFAsyncCallback) {
      AddRef();
      *out = static_cast<IMFAsyncCallback*>(this);
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  // The count is atomic because the callback is released and invoked on the library's threads as
  // well as on the test's.
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The new count is kept in a local: after `delete this` the member no longer exists, and
    // before that another thread could have changed it.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  // In Media Foundation E_NOTIMPL here means the callback has no special needs, so the caller uses
  // its defaults.
  HRESULT GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT Invoke(IMFAsyncResult* r) override {
    // Runs on a thread of the library. Result and thread id are added under one lock, so index n
    // means the same call in both vectors.
    std::lock_guard<std::mutex> l(mu_);
    results_.emplace_back(r);
    threads_.push_back(std::this_thread::get_id());
    cv_.notify_all();
    return S_OK;
  }
  // The n-th result (from 0), waiting up to a generous deadline.
  ComPtr<IMFAsyncResult> result(std::size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    // The predicate looks at the number of results, not at a single wake-up: result(3) returns at
    // once if four are already there, and keeps waiting through wake-ups for earlier ones.
    cv_.wait_for(l, std::chrono::seconds(20), [&] { return results_.size() > n; });
    // After a timeout the answer is null, which end_get turns into E_FAIL.
    return results_.size() > n ? results_[n] : ComPtr<IMFAsyncResult>();
  }
  // Does not wait: call result(n) first. For an index not reached yet, at() throws.
  std::thread::id thread(std::size_t n) {
    std::lock_guard<std::mutex> l(mu_);
    return threads_.at(n);
  }
  std::size_t count() {
    std::lock_guard<std::mutex> l(mu_);
    return results_.size();
  }
  // Each result holds its callback: the kept ones are let go when the test is done with them.
  void clear() {
    // Breaks the ownership cycle between this object and its results, without which the count
    // would never reach 0. The caller must hold its own reference, or the object could be deleted
    // while mu_ is locked. The thread ids stay, so after this the indexes of the two vectors no
    // longer match.
    std::lock_guard<std::mutex> l(mu_);
    results_.clear();
  }

 private:
  // Private, so only Release can destroy the object; one on the stack or a plain delete does not
  // compile.
  ~Callback() = default;
  // Starts at 1 for the creator, a reference that ComPtr::attach takes over without adding
  // another.
  std::atomic<ULONG> refs_{1};
  // Guards results_ and threads_; cv_ is signalled when both have grown.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ComPtr<IMFAsyncResult>> results_;
  std::vector<std::thread::id> threads_;
};

// The event an asynchronous wait delivered (its type, 0 for none) and EndGetEvent's answer.
std::pair<MediaEventType, HRESULT> end_get(IMFMediaEventGenerator* g, const ComPtr<IMFAsyncResult>& r) {
  ComPtr<IMFMediaEvent> e;
  // A null result, from a wait that timed out, is not passed on to the generator. When EndGetEvent
  // fails, `e` stays null and the type is 0, so a wait ended by a shutdown reads as {0,
  // MF_E_SHUTDOWN}.
  const HRESULT hr = r ? g->EndGetEvent(r.get(), e.put()) : E_FAIL;
  return {type_of(e), hr};
}

// The reference count an object has now (AddRef then Release tells it).
ULONG refs_of(IUnknown* p) {
  // With 3 references, AddRef makes 4 and Release answers 3. The number holds for that moment
  // only, so the tests compare it with an earlier reading rather than with a fixed value.
  p->AddRef();
  return p->Release();
}

// Each test gets its own activation and source. handler_ belongs to the stream descriptor inside
// pd_, so a type set through handler_ is the one that Start(pd_) finds.
class CameraSource : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first, so that the source made below looks for a ring in this process's own session
    // and not in one used by another run.
    test::own_session("mfsrc");
    act_ = activation();
    // A failed ASSERT here makes gtest skip the test body, but TearDown still runs, which is why
    // TearDown checks act_.
    ASSERT_TRUE(act_);
    ASSERT_EQ(act_->ActivateObject(IID_IMFMediaSourceEx, source_.put_void()), S_OK);
    ASSERT_EQ(source_->CreatePresentationDescriptor(pd_.put()), S_OK);
    BOOL selected = 0;
    ASSERT_EQ(pd_->GetStreamDescriptorByIndex(0, &selected, sd_.put()), S_OK);
    ASSERT_EQ(sd_->GetMediaTypeHandler(handler_.put()), S_OK);
  }
  void TearDown() override {
    if (act_) act_->ShutdownObject();
  }
  // Sets the current type in the descriptor only; the source learns of it at the next Start. A
  // failing ASSERT leaves this helper, not the test that called it.
  void choose(int mode) {
    ComPtr<IMFMediaType> t;
    ASSERT_EQ(handler_->GetMediaTypeByIndex(static_cast<DWORD>(mode), t.put()), S_OK);
    ASSERT_EQ(handler_->SetCurrentMediaType(t.get()), S_OK);
  }
  // Hands back Start's answer unchecked and drains no events, so it serves tests of refusals and
  // of event order alike.
  HRESULT start(int mode) {
    choose(mode);
    PROPVARIANT p = empty_start();
    return source_->Start(pd_.get(), &GUID_NULL, &p);
  }
  // Starts in `mode`, drains the start events and gives the stream.
  ComPtr<IMFMediaStream2> running(int mode) {
    EXPECT_EQ(start(mode), S_OK);
    auto e = next_event(source_.get());
    // The first start of a source announces its stream with MENewStream, a later one with
    // MEUpdatedStream. Both carry the stream, so this helper works for either.
    EXPECT_TRUE(type_of(e) == MENewStream || type_of(e) == MEUpdatedStream);
    ComPtr<IMFMediaStream2> s = stream_of(e);
    EXPECT_TRUE(s);
    // The two queues are separate, and both start events must be taken off them here so that the
    // first event a test sees afterwards is one it caused.
    EXPECT_EQ(type_of(next_event(s.get())), MEStreamStarted);
    EXPECT_EQ(type_of(next_event(source_.get())), MESourceStarted);
    return s;
  }
  struct Got {
    // A copy of the picture, valid after the buffer is unlocked and the sample released. The times
    // below are in units of 100 ns.
    std::vector<std::uint8_t> bytes;
    LONGLONG time = 0, duration = 0;
    ComPtr<IUnknown> token;
  };
  // Asks for one sample and waits for it.
  Got sample(IMFMediaStream2* s, IUnknown* token = nullptr) {
    Got g;
    EXPECT_EQ(s->RequestSample(token), S_OK);
    ComPtr<IMFMediaEvent> e;
    // Skips events left over from earlier steps. Stopping at MEError as well makes a failed
    // request show at once instead of after the full deadline.
    do e = next_event(s); while (e && type_of(e) != MEMediaSample && type_of(e) != MEError);
    EXPECT_EQ(type_of(e), MEMediaSample);
    if (!e) return g;
    PROPVARIANT v;
    e->GetValue(&v);
    ComPtr<IMFSample> smp;
    // The sample's own reference is taken before the variant that carried it is cleared.
    v.punkVal->QueryInterface(IID_IMFSample, smp.put_void());
    PropVariantClear(&v);
    smp->GetSampleTime(&g.time);
    smp->GetSampleDuration(&g.duration);
    // The answer is not checked: a sample requested without a token has no such attribute, and
    // g.token stays null.
    smp->GetUnknown(MFSampleExtension_Token, IID_IUnknown, g.token.put_void());
    ComPtr<IMFMediaBuffer> b;
    smp->GetBufferByIndex(0, b.put());
    BYTE* data = nullptr;
    DWORD len = 0;
    // The third argument gives the current length, the bytes really filled, and that is what the
    // size checks in the tests compare. The copy must be made before Unlock, after which `data`
    // may no longer be used.
    b->Lock(&data, nullptr, &len);
    g.bytes.assign(data, data + len);
    b->Unlock();
    return g;
  }

  ComPtr<IMFActivate> act_;
  ComPtr<IMFMediaSourceEx> source_;
  ComPtr<IMFPresentationDescriptor> pd_;
  ComPtr<IMFStreamDescriptor> sd_;
  ComPtr<IMFMediaTypeHandler> handler_;
};

// Checks each refusal on the way to an activation: no target, an unknown class, a wrong interface
// and aggregation.
TEST(CameraLibrary, ClassObjectAndFactoryAnswers) {
  Library& l = library();
  ASSERT_TRUE(l.get && l.can_unload);
  // S_FALSE tells the host to keep the library loaded.
  EXPECT_EQ(l.can_unload(), S_FALSE);
  // Starts as a non-null pointer, so that finding null after a refused call proves the call
  // cleared it.
  void* out = &out;
  EXPECT_EQ(l.get(k_source_clsid, IID_IClassFactory, nullptr), E_POINTER);
  // k_local_test is an attribute key, used here simply as a GUID that names no class.
  EXPECT_EQ(l.get(k_local_test, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(l.get(k_source_clsid, IID_IMFActivate, &out), E_NOINTERFACE);
  ComPtr<IUnknown> unk;
  EXPECT_EQ(l.get(k_source_clsid, IID_IUnknown, unk.put_void()), S_OK);
  ComPtr<IClassFactory> f;
  ASSERT_EQ(unk->QueryInterface(IID_IClassFactory, f.put_void()), S_OK);
  EXPECT_EQ(f->QueryInterface(IID_IAgileObject, &out), E_NOINTERFACE);  // a plain object
  EXPECT_EQ(f->LockServer(1), S_OK);
  EXPECT_EQ(f->CreateInstance(nullptr, IID_IMFActivate, nullptr), E_POINTER);
  // A non-null outer object asks for aggregation, which the factory does not support.
  EXPECT_EQ(f->CreateInstance(unk.get(), IID_IMFActivate, &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(f->CreateInstance(nullptr, IID_IMFMediaSource, &out), E_NOINTERFACE);
}

// Follows one activation through its life: one source while active, a new one after
// ShutdownObject, and calm answers when there is nothing left to shut down.
TEST(CameraActivation, CachesTheSourceAndMakesAFreshOneAfterShutdown) {
  test::own_session("mfact");
  auto a = activation();
  ASSERT_TRUE(a);
  a->SetUINT32(MF_MT_SAMPLE_SIZE, 77);  // any item the host sets reaches the source's store
  ComPtr<IMFMediaSource> s1, s2, s3;
  ASSERT_EQ(a->ActivateObject(IID_IMFMediaSource, s1.put_void()), S_OK);
  ASSERT_EQ(a->ActivateObject(IID_IMFMediaSource, s2.put_void()), S_OK);
  EXPECT_EQ(s1.get(), s2.get());
  ComPtr<IMFMediaSourceEx> ex;
  ASSERT_EQ(s1->QueryInterface(IID_IMFMediaSourceEx, ex.put_void()), S_OK);
  ComPtr<IMFAttributes> attrs;
  ASSERT_EQ(ex->GetSourceAttributes(attrs.put()), S_OK);
  UINT32 v = 0;
  EXPECT_EQ(attrs->GetUINT32(MF_MT_SAMPLE_SIZE, &v), S_OK);
  EXPECT_EQ(v, 77u);
  GUID type;
  EXPECT_EQ(attrs->GetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, &type), S_OK);
  EXPECT_EQ(type, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
  char16_t name[64];
  UINT32 len = 0;
  ASSERT_EQ(attrs->GetString(MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME, name, 64, &len), S_OK);
  // The length excludes the terminating zero, so the string is built from exactly the characters
  // of the name.
  EXPECT_EQ(std::u16string(name, len), u"Korvanel Game");
  EXPECT_EQ(a->ShutdownObject(), S_OK);
  DWORD c = 0;
  // s1 still holds the old source, so the object exists and can answer, but it stays shut down for
  // good.
  EXPECT_EQ(s1->GetCharacteristics(&c), MF_E_SHUTDOWN);
  ASSERT_EQ(a->ActivateObject(IID_IMFMediaSource, s3.put_void()), S_OK);
  // The comparison means something only because s1 keeps the old object alive: its address cannot
  // be reused for the new one.
  EXPECT_NE(s3.get(), s1.get());
  EXPECT_EQ(s3->GetCharacteristics(&c), S_OK);
  // Compared for equality, not as a bit test: live is the only characteristic, so the source
  // claims neither pause nor seeking.
  EXPECT_EQ(c, MFMEDIASOURCE_IS_LIVE);
  // Shut down from outside first: ShutdownObject still succeeds.
  EXPECT_EQ(s3->Shutdown(), S_OK);
  EXPECT_EQ(a->ShutdownObject(), S_OK);
  EXPECT_EQ(a->ShutdownObject(), S_OK);
  // A failed query shuts the new source down and leaves nothing cached.
  void* out = nullptr;
  // The activation can create a source, but no source offers IClassFactory, so the query on the
  // new object is what fails.
  EXPECT_EQ(a->ActivateObject(IID_IClassFactory, &out), E_NOINTERFACE);
  EXPECT_EQ(a->ActivateObject(IID_IMFMediaSource, nullptr), E_POINTER);
  EXPECT_EQ(a->DetachObject(), S_OK);
}

TEST_F(CameraSource, StreamOffersTheFourModesAsNV12) {
  DWORD count = 0;
  ASSERT_EQ(handler_->GetMediaTypeCount(&count), S_OK);
  ASSERT_EQ(count, 4u);
  {
    // Past the last one: the end of the list as a Source Reader looks for it, nothing handed out.
    ComPtr<IMFMediaType> t;
    EXPECT_EQ(handler_->GetMediaTypeByIndex(4, t.put()), MF_E_NO_MORE_TYPES);
    EXPECT_FALSE(t);
  }
  for (DWORD i = 0; i < 4; ++i) {
    ComPtr<IMFMediaType> t;
    ASSERT_EQ(handler_->GetMediaTypeByIndex(i, t.put()), S_OK);
    UINT64 size = 0, rate = 0;
    GUID sub;
    t->GetUINT64(MF_MT_FRAME_SIZE, &size);
    t->GetUINT64(MF_MT_FRAME_RATE, &rate);
    t->GetGUID(MF_MT_SUBTYPE, &sub);
    // Media Foundation packs two 32-bit values in one 64-bit attribute, the first in the high
    // half: 1280x720 is 1280 * 2^32 + 720, and 30 fps is the ratio 30 / 1.
    EXPECT_EQ(size, pack_2u32(modes[i].width, modes[i].height));
    EXPECT_EQ(rate, pack_2u32(modes[i].fps, 1));
    EXPECT_EQ(sub, MFVideoFormat_NV12);
    UINT32 sample = 0, stride = 0;
    t->GetUINT32(MF_MT_SAMPLE_SIZE, &sample);
    t->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride);
    // NV12 has a full-size luma plane and a chroma plane half as big: 1280 * 720 * 3 / 2 =
    // 1,382,400 bytes. The stride equals the width, so rows have no padding and the product is the
    // exact sample size.
    EXPECT_EQ(sample, modes[i].width * modes[i].height * 3 / 2);
    EXPECT_EQ(stride, modes[i].width);
  }
  ComPtr<IMFMediaType> current, first;
  ASSERT_EQ(handler_->GetCurrentMediaType(current.put()), S_OK);
  handler_->GetMediaTypeByIndex(0, first.put());
  DWORD flags = 0;
  // S_OK means the types are equal in full; S_FALSE would mean that they differ somewhere. The
  // first mode is thus current before anyone chooses.
  EXPECT_EQ(current->IsEqual(first.get(), &flags), S_OK);
  // Starts at 9 so that the 0 below must have been written by the call.
  DWORD id = 9;
  sd_->GetStreamIdentifier(&id);
  EXPECT_EQ(id, 0u);
  UINT32 shared = 0;
  EXPECT_EQ(sd_->GetUINT32(MF_DEVICESTREAM_FRAMESERVER_SHARED, &shared), S_OK);
  EXPECT_EQ(shared, 1u);
}

// Asks the less used interfaces twice, once live and once after Shutdown, to pin down which error
// wins in each state.
TEST_F(CameraSource, MethodAnswersBeforeAndAfterShutdown) {
  DWORD c = 0, in = 9, usage = 0;
  ULONG returned = 5;
  void* out = &out;
  ComPtr<IMFAttributes> attrs;
  EXPECT_EQ(source_->GetCharacteristics(nullptr), E_POINTER);
  // A live camera cannot pause, so this is refused in any state; after Shutdown the same call
  // answers MF_E_SHUTDOWN, which shows that the shutdown check comes first.
  EXPECT_EQ(source_->Pause(), MF_E_INVALID_STATE_TRANSITION);
  EXPECT_EQ(source_->SetD3DManager(nullptr), S_OK);
  EXPECT_EQ(source_->GetStreamAttributes(1, attrs.put()), MF_E_INVALIDSTREAMNUMBER);
  EXPECT_EQ(source_->GetStreamAttributes(0, attrs.put()), S_OK);
  ComPtr<IMFSampleAllocatorControl> alloc;
  ASSERT_EQ(source_->QueryInterface(IID_IMFSampleAllocatorControl, alloc.put_void()), S_OK);
  EXPECT_EQ(alloc->SetDefaultAllocator(0, nullptr), S_OK);
  EXPECT_EQ(alloc->SetDefaultAllocator(1, nullptr), MF_E_INVALIDSTREAMNUMBER);
  // Each of the two output pointers is checked, so a caller never gets one of them filled and the
  // other silently dropped.
  EXPECT_EQ(alloc->GetAllocatorUsage(0, nullptr, &usage), E_POINTER);
  EXPECT_EQ(alloc->GetAllocatorUsage(0, &in, nullptr), E_POINTER);
  EXPECT_EQ(alloc->GetAllocatorUsage(1, &in, &usage), MF_E_INVALIDSTREAMNUMBER);
  EXPECT_EQ(alloc->GetAllocatorUsage(0, &in, &usage), S_OK);
  EXPECT_EQ(in, 0u);
  EXPECT_EQ(usage, 1u);
  ComPtr<IMFGetService> svc;
  ASSERT_EQ(source_->QueryInterface(IID_IMFGetService, svc.put_void()), S_OK);
  EXPECT_EQ(svc->GetService(GUID_NULL, IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(svc->GetService(GUID_NULL, IID_IUnknown, &out), MF_E_UNSUPPORTED_SERVICE);
  EXPECT_EQ(out, nullptr);
  ComPtr<IKsControl> ks;
  ASSERT_EQ(source_->QueryInterface(IID_IKsControl, ks.put_void()), S_OK);
  // No property, method or event set is supported. `returned` began at 5, so the 0 checked next
  // shows the count is written even on this refusal.
  EXPECT_EQ(ks->KsProperty(nullptr, 0, nullptr, 0, &returned), HRESULT_ERROR_SET_NOT_FOUND);
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(ks->KsMethod(nullptr, 0, nullptr, 0, &returned), HRESULT_ERROR_SET_NOT_FOUND);
  EXPECT_EQ(ks->KsEvent(nullptr, 0, nullptr, 0, &returned), HRESULT_ERROR_SET_NOT_FOUND);
  ComPtr<IUnknown> agile;
  EXPECT_EQ(source_->QueryInterface(IID_IAgileObject, agile.put_void()), S_OK);

  EXPECT_EQ(source_->Shutdown(), S_OK);
  // Unlike the activation's ShutdownObject, which may be repeated, a second Shutdown on the source
  // itself is an error.
  EXPECT_EQ(source_->Shutdown(), MF_E_SHUTDOWN);
  PROPVARIANT p = empty_start();
  ComPtr<IMFPresentationDescriptor> pd;
  ComPtr<IMFMediaEvent> e;
  EXPECT_EQ(source_->GetCharacteristics(&c), MF_E_SHUTDOWN);
  EXPECT_EQ(source_->CreatePresentationDescriptor(pd.put()), MF_E_SHUTDOWN);
  // pd_ was made before the shutdown and is still a valid object; the refusal comes from the state
  // of the source.
  EXPECT_EQ(source_->Start(pd_.get(), &GUID_NULL, &p), MF_E_SHUTDOWN);
  EXPECT_EQ(source_->Stop(), MF_E_SHUTDOWN);
  EXPECT_EQ(source_->Pause(), MF_E_SHUTDOWN);
  EXPECT_EQ(source_->GetSourceAttributes(attrs.put()), MF_E_SHUTDOWN);
  EXPECT_EQ(source_->GetStreamAttributes(0, attrs.put()), MF_E_SHUTDOWN);
  EXPECT_EQ(source_->SetD3DManager(nullptr), MF_E_SHUTDOWN);
  EXPECT_EQ(svc->GetService(GUID_NULL, IID_IUnknown, &out), MF_E_SHUTDOWN);
  EXPECT_EQ(ks->KsProperty(nullptr, 0, nullptr, 0, &returned), MF_E_SHUTDOWN);
  EXPECT_EQ(source_->GetEvent(MF_EVENT_FLAG_NO_WAIT, e.put()), MF_E_SHUTDOWN);
}

// Activation, source and stream carry the free-threaded marshaler: marshal data in this process is
// the object itself, the marshaler's face answers for the object, references stay balanced, and
// other processes are refused (nothing here carries objects across processes).
TEST_F(CameraSource, ActivationSourceAndStreamMarshalFreeThreaded) {
  auto stream = running(0);
  ASSERT_TRUE(stream);
  struct Case {
    const char* name;
    IUnknown* object;
  } cases[] = {{"activation", act_.get()}, {"source", source_.get()}, {"stream", stream.get()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // COM promises one fixed pointer per object only for IUnknown. Pointers to other interfaces of
    // the same object may differ, so every comparison below uses this one.
    ComPtr<IUnknown> identity;
    ASSERT_EQ(c.object->QueryInterface(IID_IUnknown, identity.put_void()), S_OK);
    ComPtr<IMarshal> m;
    ASSERT_EQ(c.object->QueryInterface(IID_IMarshal, m.put_void()), S_OK);
    ComPtr<IUnknown> back;
    ASSERT_EQ(m->QueryInterface(IID_IUnknown, back.put_void()), S_OK);
    EXPECT_EQ(back.get(), identity.get()) << "the marshaler answers for its object";
    // The helper pointers are dropped before the baseline is read, so they do not count in it.
    back.reset();
    ComPtr<IUnknown> agile;
    EXPECT_EQ(c.object->QueryInterface(IID_IAgileObject, agile.put_void()), S_OK);
    agile.reset();

    GUID clsid = GUID_NULL;
    DWORD size = 0;
    EXPECT_EQ(m->GetUnmarshalClass(IID_IUnknown, c.object, MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL, &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_InProcFreeMarshaler);
    EXPECT_EQ(m->GetMarshalSizeMax(IID_IUnknown, c.object, MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL, &size), S_OK);
    // In-process marshal data has to hold at least the object's pointer.
    EXPECT_GE(size, sizeof(void*));
    EXPECT_EQ(m->GetUnmarshalClass(IID_IUnknown, c.object, MSHCTX_INPROC, nullptr, 0, nullptr), E_POINTER);
    for (DWORD context : {MSHCTX_LOCAL, MSHCTX_NOSHAREDMEM, MSHCTX_DIFFERENTMACHINE}) {
      EXPECT_EQ(m->GetUnmarshalClass(IID_IUnknown, c.object, context, nullptr, 0, &clsid), E_NOTIMPL);
      EXPECT_EQ(m->GetMarshalSizeMax(IID_IUnknown, c.object, context, nullptr, 0, &size), E_NOTIMPL);
    }
    // The baseline is read while `m` and `identity` are held. Both live through the two blocks
    // below, so any difference comes from the marshal data or from `got`.
    const ULONG before = refs_of(identity.get());
    // Normal marshal data: one unmarshal takes the reference it held.
    {
      ComPtr<IStream> data;
      ASSERT_EQ(CreateStreamOnMemory(data.put()), S_OK);
      ASSERT_EQ(m->MarshalInterface(data.get(), IID_IUnknown, c.object, MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL), S_OK);
      EXPECT_EQ(refs_of(identity.get()), before + 1);
      // Unmarshalling reads from the stream's current position, which is at the end after writing,
      // so it must be rewound first.
      ASSERT_EQ(data->Seek(0, STREAM_SEEK_SET, nullptr), S_OK);
      ComPtr<IUnknown> got;
      ASSERT_EQ(m->UnmarshalInterface(data.get(), IID_IUnknown, got.put_void()), S_OK);
      EXPECT_EQ(got.get(), identity.get());
      got.reset();
      // The reference in the data passed to `got` and went with it: the count ran from before to
      // before + 1 and back, with nothing for ReleaseMarshalData to do.
      EXPECT_EQ(refs_of(identity.get()), before);
      // Data that ends early is refused, never read as an object.
      ASSERT_EQ(data->Seek(-1, STREAM_SEEK_END, nullptr), S_OK);
      // The position is one byte before the end, far too little for a whole record.
      EXPECT_EQ(m->UnmarshalInterface(data.get(), IID_IUnknown, got.put_void()), E_INVALIDARG);
      EXPECT_EQ(m->MarshalInterface(data.get(), IID_IUnknown, c.object, MSHCTX_LOCAL, nullptr, 0), E_NOTIMPL);
      // The object is asked for the interface when it is marshalled, so an unsupported one fails
      // here and not at the later unmarshal.
      EXPECT_EQ(m->MarshalInterface(data.get(), IID_IClassFactory, c.object, MSHCTX_INPROC, nullptr, 0), E_NOINTERFACE);
    }
    // Table-strong data serves any number of unmarshals until it is released.
    {
      ComPtr<IStream> data;
      ASSERT_EQ(CreateStreamOnMemory(data.put()), S_OK);
      ASSERT_EQ(m->MarshalInterface(data.get(), IID_IUnknown, c.object, MSHCTX_INPROC, nullptr, MSHLFLAGS_TABLESTRONG),
                S_OK);
      for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(data->Seek(0, STREAM_SEEK_SET, nullptr), S_OK);
        ComPtr<IUnknown> got;
        ASSERT_EQ(m->UnmarshalInterface(data.get(), IID_IUnknown, got.put_void()), S_OK);
        EXPECT_EQ(got.get(), identity.get());
      }
      // Both unmarshalled pointers are gone by now, each having had a reference of its own. The
      // one left over belongs to the table data and stays until ReleaseMarshalData reads the data
      // again from its start.
      EXPECT_EQ(refs_of(identity.get()), before + 1);
      ASSERT_EQ(data->Seek(0, STREAM_SEEK_SET, nullptr), S_OK);
      EXPECT_EQ(m->ReleaseMarshalData(data.get()), S_OK);
      EXPECT_EQ(refs_of(identity.get()), before);
    }
    EXPECT_EQ(m->DisconnectObject(0), S_OK);
  }
  // The class factory is a plain object.
  ComPtr<IClassFactory> f;
  ASSERT_EQ(library().get(k_source_clsid, IID_IClassFactory, f.put_void()), S_OK);
  void* out = &out;
  EXPECT_EQ(f->QueryInterface(IID_IMarshal, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
}

// The asynchronous event form of source and stream: each BeginGetEvent's callback runs once, on
// another thread, with the next event; one wait at a time; a shutdown ends a pending wait.
TEST_F(CameraSource, EventsReachAnAsynchronousCallerInOrder) {
  // `cb` is a plain pointer to the same object for the test's own helpers; it stays valid as long
  // as `callback` holds the reference taken over by attach.
  auto* cb = new Callback();
  ComPtr<IMFAsyncCallback> callback = ComPtr<IMFAsyncCallback>::attach(cb);
  struct Done {
    Callback* cb;
    // Runs on every way out, a failed ASSERT included. `done` is declared after `callback` and so
    // destroyed before it, which means the object is still held while clear() empties it.
    ~Done() { cb->clear(); }
  } done{cb};
  EXPECT_EQ(source_->BeginGetEvent(nullptr, nullptr), E_POINTER);
  // Waiting before anything happened: the callback comes with the first event.
  ASSERT_EQ(source_->BeginGetEvent(callback.get(), nullptr), S_OK);
  EXPECT_EQ(source_->BeginGetEvent(callback.get(), nullptr), MF_E_MULTIPLE_BEGIN);
  ComPtr<IMFMediaEvent> e;
  // While an asynchronous wait is pending, a direct GetEvent is refused, since both would compete
  // for the same next event.
  EXPECT_EQ(source_->GetEvent(MF_EVENT_FLAG_NO_WAIT, e.put()), MF_E_MULTIPLE_SUBSCRIBERS);
  EXPECT_EQ(cb->count(), 0u);
  ASSERT_EQ(start(2), S_OK);
  auto first = cb->result(0);
  ASSERT_TRUE(first);
  // The callback must not run inside the call that queued the event: a caller holding a lock
  // around Start would otherwise meet its own callback there.
  EXPECT_NE(cb->thread(0), std::this_thread::get_id());
  EXPECT_EQ(end_get(source_.get(), first), std::make_pair(MENewStream, S_OK));
  // Events already queued: the callback comes at once, one event per wait, in order.
  ASSERT_EQ(source_->BeginGetEvent(callback.get(), nullptr), S_OK);
  EXPECT_EQ(end_get(source_.get(), cb->result(1)), std::make_pair(MESourceStarted, S_OK));
  ComPtr<IMFMediaEvent> none;
  EXPECT_EQ(source_->EndGetEvent(nullptr, none.put()), E_POINTER);
  EXPECT_EQ(source_->EndGetEvent(first.get(), nullptr), E_POINTER);
  // The stream too, with the caller's state handed back; samples arrive this way.
  ComPtr<IUnknown> object;
  ComPtr<IMFMediaEvent> announced;  // MENewStream carried the stream
  // The result's object is the event itself, still readable after EndGetEvent because `cb` keeps
  // the result.
  ASSERT_EQ(first->GetObject(object.put()), S_OK);
  ASSERT_EQ(object->QueryInterface(IID_IMFMediaEvent, announced.put_void()), S_OK);
  ComPtr<IMFMediaStream2> stream = stream_of(announced);
  ASSERT_TRUE(stream);
  ComPtr<IMFAttributes> state;
  MFCreateAttributes(state.put(), 1);
  ASSERT_EQ(stream->BeginGetEvent(callback.get(), state.get()), S_OK);
  auto started = cb->result(2);
  EXPECT_EQ(end_get(stream.get(), started), std::make_pair(MEStreamStarted, S_OK));
  // This getter adds no reference, so the pointer is only compared and not put in a ComPtr, which
  // would release it.
  EXPECT_EQ(started->GetStateNoAddRef(), static_cast<IUnknown*>(state.get()));
  ASSERT_EQ(stream->BeginGetEvent(callback.get(), nullptr), S_OK);
  ASSERT_EQ(stream->RequestSample(nullptr), S_OK);
  EXPECT_EQ(end_get(stream.get(), cb->result(3)), std::make_pair(MEMediaSample, S_OK));
  // A wait pending when the source shuts down ends with MF_E_SHUTDOWN.
  ASSERT_EQ(source_->BeginGetEvent(callback.get(), nullptr), S_OK);
  ASSERT_EQ(stream->BeginGetEvent(callback.get(), nullptr), S_OK);
  EXPECT_EQ(source_->Shutdown(), S_OK);
  // No event came, hence type 0: the callback still runs once, so a waiting caller always learns
  // that the source has ended.
  EXPECT_EQ(end_get(source_.get(), cb->result(4)), std::make_pair(MediaEventType{0}, MF_E_SHUTDOWN));
  EXPECT_EQ(end_get(stream.get(), cb->result(5)), std::make_pair(MediaEventType{0}, MF_E_SHUTDOWN));
  EXPECT_EQ(source_->BeginGetEvent(callback.get(), nullptr), MF_E_SHUTDOWN);
  EXPECT_EQ(stream->BeginGetEvent(callback.get(), nullptr), MF_E_SHUTDOWN);
  // Six waits were accepted, results 0 to 5. The refused ones, a second wait, a null callback and
  // those after Shutdown, must never reach the callback.
  EXPECT_EQ(cb->count(), 6u);
}

// An application that chooses no mode gets the stream's current type, the first mode: 1280x720
// at 30, samples of that size and pace.
TEST_F(CameraSource, WithNoModeChosenTheStreamRunsInTheFirstMode) {
  PROPVARIANT p = empty_start();
  ASSERT_EQ(source_->Start(pd_.get(), &GUID_NULL, &p), S_OK);
  auto e = next_event(source_.get());
  ASSERT_EQ(type_of(e), MENewStream);
  ComPtr<IMFMediaStream2> s = stream_of(e);
  ASSERT_TRUE(s);
  Got g = sample(s.get());
  ASSERT_EQ(g.bytes.size(), 1280u * 720 * 3 / 2);
  // One second is 10,000,000 units of 100 ns; divided by 30 and cut to a whole number that is
  // 333,333.
  EXPECT_EQ(g.duration, 333'333);
  const auto slate = slate_cache_get(0, 1280, 720);
  EXPECT_EQ(0, std::memcmp(g.bytes.data(), slate->data(), g.bytes.size()));
  // A later start in another mode while it runs is refused; after Stop it is taken.
  EXPECT_EQ(start(1), MF_E_INVALIDREQUEST);
  EXPECT_EQ(source_->Stop(), S_OK);
  EXPECT_EQ(start(1), S_OK);
}

TEST_F(CameraSource, StartRefusals) {
  PROPVARIANT empty = empty_start(), five = i8_start(5), zero = i8_start(0);
  const GUID other = k_local_test;
  EXPECT_EQ(source_->Start(nullptr, &GUID_NULL, &empty), E_POINTER);
  EXPECT_EQ(source_->Start(pd_.get(), &GUID_NULL, nullptr), E_POINTER);
  // Any GUID other than GUID_NULL will do: the source knows only the default time format.
  EXPECT_EQ(source_->Start(pd_.get(), &other, &empty), MF_E_UNSUPPORTED_TIME_FORMAT);
  EXPECT_EQ(source_->Start(pd_.get(), &GUID_NULL, &five), MF_E_INVALIDREQUEST);

  // Descriptors with two streams, with stream 1, with none selected.
  ComPtr<IMFMediaType> t0;
  handler_->GetMediaTypeByIndex(0, t0.put());
  IMFMediaType* types[] = {t0.get()};
  ComPtr<IMFStreamDescriptor> one;
  ASSERT_EQ(MFCreateStreamDescriptor(1, 1, types, one.put()), S_OK);
  IMFStreamDescriptor* two[] = {sd_.get(), one.get()};
  ComPtr<IMFPresentationDescriptor> pd_two, pd_one, pd_none;
  ASSERT_EQ(MFCreatePresentationDescriptor(2, two, pd_two.put()), S_OK);
  // The streams are selected by hand so that the refusal is due to the number of streams or the
  // identifier and not to an empty selection.
  pd_two->SelectStream(0);
  pd_two->SelectStream(1);
  ASSERT_EQ(MFCreatePresentationDescriptor(1, &two[1], pd_one.put()), S_OK);
  pd_one->SelectStream(0);
  // A clone, so that deselecting the stream leaves pd_ usable for the starts further down.
  ASSERT_EQ(pd_->Clone(pd_none.put()), S_OK);
  pd_none->DeselectStream(0);
  for (IMFPresentationDescriptor* pd : {pd_two.get(), pd_one.get(), pd_none.get()})
    EXPECT_EQ(source_->Start(pd, &GUID_NULL, &empty), MF_E_INVALIDREQUEST);

  // A copy of mode 0 as YUY2, and an 800x600 mode: not the camera's.
  ComPtr<IMFMediaType> yuy2, odd;
  MFCreateMediaType(yuy2.put());
  // Works on a copy with a single item changed, so the subtype alone is the reason for the refusal
  // and t0 stays as it was.
  t0->CopyAllItems(yuy2.get());
  yuy2->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_YUY2);
  handler_->SetCurrentMediaType(yuy2.get());
  EXPECT_EQ(source_->Start(pd_.get(), &GUID_NULL, &empty), MF_E_INVALIDMEDIATYPE);
  MFCreateMediaType(odd.put());
  t0->CopyAllItems(odd.get());
  odd->SetUINT64(MF_MT_FRAME_SIZE, pack_2u32(800, 600));
  handler_->SetCurrentMediaType(odd.get());
  EXPECT_EQ(source_->Start(pd_.get(), &GUID_NULL, &empty), MF_E_INVALIDMEDIATYPE);

  // VT_I8 0 is accepted; a copy of 720p30 at 60 / 1 is the 720p60 mode.
  ComPtr<IMFMediaType> sixty;
  MFCreateMediaType(sixty.put());
  // The source compares the contents of a type and not its pointer: this object never came from
  // the handler's list, yet it is matched to a mode.
  t0->CopyAllItems(sixty.get());
  sixty->SetUINT64(MF_MT_FRAME_RATE, pack_2u32(60, 1));
  handler_->SetCurrentMediaType(sixty.get());
  EXPECT_EQ(source_->Start(pd_.get(), &GUID_NULL, &zero), S_OK);
  EXPECT_EQ(source_->Stop(), S_OK);
  // Running in 720p30: 720p60 and 1080p30 are refused until Stop.
  EXPECT_EQ(start(0), S_OK);
  handler_->SetCurrentMediaType(sixty.get());
  // Only the rate differs from the running mode, and that is enough to count as a change of mode.
  EXPECT_EQ(source_->Start(pd_.get(), &GUID_NULL, &empty), MF_E_INVALIDREQUEST);
  EXPECT_EQ(start(1), MF_E_INVALIDREQUEST);
  EXPECT_EQ(start(0), S_OK);  // the same mode again is a restart
  EXPECT_EQ(source_->Stop(), S_OK);
  EXPECT_EQ(start(1), S_OK);
}

TEST_F(CameraSource, EventOrderOfStartsAndStop) {
  auto stream = running(0);
  ASSERT_TRUE(stream);
  EXPECT_EQ(start(0), S_OK);
  EXPECT_EQ(type_of(next_event(source_.get())), MEUpdatedStream);
  auto started = next_event(stream.get());
  EXPECT_EQ(type_of(started), MEStreamStarted);
  PROPVARIANT at;
  started->GetValue(&at);
  EXPECT_EQ(at.vt, VT_I8);
  // The start event carries an actual time even though the start asked for no position.
  EXPECT_GT(at.hVal, 0);
  EXPECT_EQ(type_of(next_event(source_.get())), MESourceStarted);
  EXPECT_EQ(source_->Stop(), S_OK);
  // The stream reports its stop before the source does, and the empty queue checked last shows
  // that each is told once.
  EXPECT_EQ(type_of(next_event(stream.get())), MEStreamStopped);
  EXPECT_EQ(type_of(next_event(source_.get())), MESourceStopped);
  ComPtr<IMFMediaEvent> none;
  EXPECT_EQ(source_->GetEvent(MF_EVENT_FLAG_NO_WAIT, none.put()), MF_E_NO_EVENTS_AVAILABLE);
}

TEST_F(CameraSource, StreamStatesAndRequestLimits) {
  ComPtr<IMFStreamDescriptor> unused;
  auto stream = running(0);
  ASSERT_TRUE(stream);
  DWORD state = 9;
  EXPECT_EQ(stream->GetStreamState(nullptr), E_POINTER);
  EXPECT_EQ(stream->GetStreamState(&state), S_OK);
  EXPECT_EQ(state, MF_STREAM_STATE_RUNNING);
  EXPECT_EQ(stream->SetStreamState(MF_STREAM_STATE_PAUSED), MF_E_INVALID_STATE_TRANSITION);
  EXPECT_EQ(stream->SetStreamState(5), E_INVALIDARG);
  EXPECT_EQ(stream->SetStreamState(MF_STREAM_STATE_STOPPED), S_OK);
  // A stopped stream refuses requests instead of keeping them for later.
  EXPECT_EQ(stream->RequestSample(nullptr), MF_E_INVALIDREQUEST);
  EXPECT_EQ(stream->SetStreamState(MF_STREAM_STATE_RUNNING), S_OK);  // the mode is known now
  // The worker paces at 30 per second, so the ring of 16 fills long before it drains.
  int accepted = 0;
  HRESULT hr = S_OK;
  // The loop is bounded, so a stream that never refuses fails the check below rather than running
  // on. The worker may take requests out meanwhile, so the number accepted can be above 16 and is
  // checked only from below.
  for (int i = 0; i < 1000 && hr == S_OK; ++i)
    if ((hr = stream->RequestSample(nullptr)) == S_OK) ++accepted;
  EXPECT_EQ(hr, MF_E_NOTACCEPTING);
  EXPECT_GE(accepted, 16);
  ComPtr<IMFMediaSource> back;
  EXPECT_EQ(stream->GetMediaSource(back.put()), S_OK);
  EXPECT_EQ(back.get(), static_cast<IMFMediaSource*>(source_.get()));
  EXPECT_EQ(source_->Shutdown(), S_OK);
  EXPECT_EQ(stream->RequestSample(nullptr), MF_E_SHUTDOWN);
  EXPECT_EQ(stream->GetStreamState(&state), MF_E_SHUTDOWN);
  EXPECT_EQ(stream->GetMediaSource(back.put()), MF_E_SHUTDOWN);
  EXPECT_EQ(stream->GetStreamDescriptor(unused.put()), MF_E_SHUTDOWN);
}

// A Start the source refuses announces nothing: no stream is ever handed out without a mode.
TEST_F(CameraSource, AFailedStartAnnouncesNothing) {
  ComPtr<IMFMediaType> yuy2;
  MFCreateMediaType(yuy2.put());
  yuy2->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  yuy2->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_YUY2);
  handler_->SetCurrentMediaType(yuy2.get());
  PROPVARIANT p;
  // The null time format is treated like GUID_NULL: the call gets as far as the media type and
  // fails there.
  EXPECT_EQ(source_->Start(pd_.get(), nullptr, &p), MF_E_INVALIDMEDIATYPE);
  ComPtr<IMFMediaEvent> none;
  EXPECT_EQ(source_->GetEvent(MF_EVENT_FLAG_NO_WAIT, none.put()), MF_E_NO_EVENTS_AVAILABLE);
}

TEST_F(CameraSource, WithNoBrokerEverySampleIsTheVariant0SlateWithRisingTimes) {
  auto stream = running(0);
  ASSERT_TRUE(stream);
  const auto expected = slate_cache_get(0, 1280, 720);
  ComPtr<IMFAttributes> token;
  MFCreateAttributes(token.put(), 1);
  LONGLONG last = 0;
  for (int i = 0; i < 3; ++i) {
    Got g = sample(stream.get(), token.get());
    ASSERT_EQ(g.bytes.size(), 1280u * 720u * 3 / 2);
    EXPECT_EQ(0, std::memcmp(g.bytes.data(), expected->data(), g.bytes.size()));
    EXPECT_EQ(g.duration, 333'333);
    // `last` starts at 0, so the first sample must already have a positive time; after that equal
    // times fail as well as falling ones.
    EXPECT_GT(g.time, last);
    last = g.time;
    // Both sides are IUnknown pointers, the only ones that COM lets a test compare for identity.
    ComPtr<IUnknown> mine;
    token->QueryInterface(IID_IUnknown, mine.put_void());
    EXPECT_EQ(g.token.get(), mine.get());  // the token comes back
  }
}

TEST_F(CameraSource, PicturesFromALiveWriterAndTheVariant1SlateWhenItIsIdle) {
  test::InProcessBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error;
  FrameWriterLease writer;
  ASSERT_TRUE(writer.acquire(true, qpc_now_ns()));
  auto stream = running(3);  // 1920x1080 at 60
  ASSERT_TRUE(stream);
  // A 60 fps writer in a 60 fps mode: a picture, duration 166,666.
  std::vector<std::uint8_t> pic(1920u * 1080u * 3 / 2, 128);
  // Luma 200 over neutral chroma 128: the first byte alone then tells this picture from what came
  // before it.
  std::memset(pic.data(), 200, 1920u * 1080u);
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    // A new picture for each request keeps both the picture and the writer's heartbeat fresh. The
    // reader may need some rounds to find the ring, so early samples can still be slates.
    const std::int64_t now = qpc_now_ns();
    ASSERT_TRUE(writer.write_frame(now, 1920, 1080, pic.data(), 60, now));
    Got g = sample(stream.get());
    // Picture and duration must be right in the same sample. 10,000,000 / 60 cut to a whole number
    // is 166,666, and it needs both the writer and the mode at 60.
    seen = !g.bytes.empty() && g.bytes[0] == 200 && g.duration == 166'666;
  }
  EXPECT_TRUE(seen);
  // Idle with a fresh heartbeat: the second slate.
  const auto idle = slate_cache_get(1, 1920, 1080);
  bool slate1 = false;
  for (int i = 0; i < 200 && !slate1; ++i) {
    // The heartbeat is renewed before each request, because an idle writer counts as alive only
    // while its heartbeat is recent.
    writer.beat_idle(qpc_now_ns());
    Got g = sample(stream.get());
    // An idle writer has no rate of 60, so the pace falls back to 30 although the mode still runs
    // at 60, and the duration is 333,333 again.
    slate1 = g.bytes.size() == idle->size() && std::memcmp(g.bytes.data(), idle->data(), g.bytes.size()) == 0 &&
             g.duration == 333'333;
  }
  EXPECT_TRUE(slate1);
  writer.release();
}

TEST(CameraPace, RateOfSamplesAndTheNextDueTime) {
  // Only two rows give 60: a view, a rate of at least 60 and a 60 fps mode together. The last row
  // has both rates at 60 but no view, and so stays at 30.
  struct Case {
    bool view;
    std::int32_t rate;
    std::uint32_t mode_fps;
    std::int32_t pace;
  } cases[] = {{false, 0, 60, 30}, {true, 30, 60, 30}, {true, -1, 60, 30}, {true, 0, 60, 30},
               {true, 60, 60, 60}, {true, 120, 60, 60}, {true, 60, 30, 30}, {false, 60, 60, 30}};
  for (const Case& c : cases) EXPECT_EQ(pace_fps(c.view, c.rate, c.mode_fps), c.pace) << c.rate << " " << c.mode_fps;
  const std::int64_t p = 33'333'333;
  EXPECT_EQ(advance_due(1000, 1000, p), 1000 + p);        // on time
  // The worker is late by almost a period, yet 1000 + p is still 1 ns ahead of now, so the
  // schedule keeps its grid and does not drift.
  EXPECT_EQ(advance_due(1000, 1000 + p - 1, p), 1000 + p);  // one period on is still ahead
  EXPECT_EQ(advance_due(1000, 1000 + p, p), 1000 + 2 * p);  // not after now: now + period
  // Ten periods late, the next time is one period after now, 1000 + 11p; the missed samples are
  // dropped instead of being made in a rush.
  EXPECT_EQ(advance_due(1000, 1000 + 10 * p, p), 1000 + 11 * p);  // a late worker: no burst
  EXPECT_EQ(next_sample_time(500, 400), 500);
  // A clock that has not moved, or has gone back as in the next line, still gives a time one unit
  // above the last.
  EXPECT_EQ(next_sample_time(400, 400), 401);
  EXPECT_EQ(next_sample_time(300, 400), 401);
}

TEST(CameraPace, SlateVariantFollowsTheWritersLiveness) {
  // The rows mark the edges of a fresh heartbeat: one exactly 500 ms old is already stale, one 500
  // ms ahead of now still counts, and 501 ms ahead does not. Without a view, or with a rate other
  // than -1, even a heartbeat of this moment gives variant 0.
  const std::int64_t now = 10'000'000'000, ms = 1'000'000;
  struct Case {
    bool view;
    std::int32_t rate;
    std::int64_t hb;
    int variant;
  } cases[] = {{true, -1, now - 10 * ms, 1},  {true, -1, now - 500 * ms, 0}, {true, -1, now + 500 * ms, 1},
               {true, -1, now + 501 * ms, 0}, {true, -1, 0, 0},              {true, 30, now, 0},
               {false, -1, now, 0},           {true, 0, now, 0}};
  // A failure prints the heartbeat's distance from now in nanoseconds, which identifies the row
  // more easily than the absolute time.
  for (const Case& c : cases) EXPECT_EQ(slate_variant(c.view, c.rate, c.hb, now), c.variant) << c.hb - now;
}

}  // namespace
}  // namespace kvvc::mf
