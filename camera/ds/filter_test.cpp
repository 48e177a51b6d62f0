/*
 * Tests the filter through its COM interfaces, as a host would use it, against a renderer pin and
 * a clock that the test controls. The first helpers create a filter through the factory and find
 * its pin; Graph adds a connection for the tests that run the pump. Early tests check identity,
 * counts, registration, types and connecting, and later ones the samples that a running pump
 * delivers. The count behind can_unload_now covers the whole process, so a test that leaks an
 * object also fails the tests that expect it to be zero.
 */
#include "camera/ds/filter.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "camera/mf/host.h"
#include "camera/mf/source.h"
#include "platform/class_registration.h"
#include "platform/registry.h"
#include "testing/ds_graph.h"
#include "testing/temp_dir.h"

namespace kvvc::ds {
namespace {

using namespace kvmf;
using kvtest::ds::ManualClock;
using kvtest::ds::Received;
using kvtest::ds::RendererPin;

// One frame at 30 fps in units of 100 ns, cut off as make_media_type does: 10,000,000 / 30 =
// 333,333.
constexpr REFERENCE_TIME kD30 = 333'333;

// The factory is released on return, leaving the caller the only reference to the filter. EXPECT
// is used because ASSERT cannot leave a function that returns a value.
ComPtr<IBaseFilter> new_filter() {
  ComPtr<IClassFactory> factory;
  EXPECT_EQ(get_class_object(k_filter_clsid, IID_IClassFactory, factory.put_void()), S_OK);
  ComPtr<IBaseFilter> f;
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IBaseFilter, f.put_void()), S_OK);
  return f;
}

// T must be the interface that riid names; the pointer passes through void** and the compiler
// cannot check the pair.
template <class T>
ComPtr<T> query(IUnknown* u, REFIID riid) {
  ComPtr<T> out;
  EXPECT_EQ(u->QueryInterface(riid, out.put_void()), S_OK);
  return out;
}

// The returned pin holds a reference to the filter as well, so it stays usable even when the
// caller drops the filter first.
ComPtr<IPin> capture_pin(IBaseFilter* f) {
  ComPtr<IPin> pin;
  EXPECT_EQ(f->FindPin(u"Capture", pin.put()), S_OK);
  return pin;
}

// Owns a complete type of one mode and frees its format block at the end. Tests change single
// fields through vih() to get a type that is wrong in just one way.
struct TypeHolder {
  AM_MEDIA_TYPE t{};
  explicit TypeHolder(int mode) { EXPECT_EQ(make_media_type(mode, &t), S_OK); }
  ~TypeHolder() { FreeMediaType(t); }
  VIDEOINFOHEADER* vih() { return reinterpret_cast<VIDEOINFOHEADER*>(t.pbFormat); }
};

void expect_mode(const AM_MEDIA_TYPE* t, LONG w, LONG h, REFERENCE_TIME avg) {
  ASSERT_NE(t, nullptr);
  // Read from the type's format block; the caller still owns and frees the type.
  LONG tw, th;
  REFERENCE_TIME ta;
  kvtest::ds::video_format(*t, &tw, &th, &ta);
  EXPECT_EQ(tw, w);
  EXPECT_EQ(th, h);
  EXPECT_EQ(ta, avg);
}

// Limits the renderer to the listed sizes and rates; an empty list makes it refuse each type
// offered.
RendererPin::Options only(std::vector<RendererPin::Options::Size> sizes) {
  RendererPin::Options o;
  o.accepted = std::move(sizes);
  return o;
}

// Asks five kinds of object for each of 14 interfaces and expects success exactly where the row
// lists the interface, so one answered by mistake fails as surely as a missing one.
TEST(DsFilter, EachObjectAnswersItsOwnInterfacesOnly) {
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(get_class_object(k_filter_clsid, IID_IUnknown, factory.put_void()), S_OK);
  ComPtr<IBaseFilter> filter = new_filter();
  ComPtr<IPin> pin = capture_pin(filter.get());
  ComPtr<IEnumPins> pins;
  ASSERT_EQ(filter->EnumPins(pins.put()), S_OK);
  ComPtr<IEnumMediaTypes> types;
  ASSERT_EQ(pin->EnumMediaTypes(types.put()), S_OK);
  const GUID all[] = {IID_IUnknown,     IID_IPersist,       IID_IMediaFilter,    IID_IBaseFilter,
                      IID_IAMFilterMiscFlags, IID_IPin,     IID_IAMStreamConfig, IID_IKsPropertySet,
                      IID_IEnumPins,    IID_IEnumMediaTypes, IID_IClassFactory,  IID_IMemInputPin,
                      IID_IMediaSample, IID_IMFMediaSource};
  struct Row {
    const char* name;
    IUnknown* object;
    std::vector<GUID> answers;
  } rows[] = {
      {"filter", filter.get(), {IID_IUnknown, IID_IPersist, IID_IMediaFilter, IID_IBaseFilter, IID_IAMFilterMiscFlags}},
      {"pin", pin.get(), {IID_IUnknown, IID_IPin, IID_IAMStreamConfig, IID_IKsPropertySet}},
      {"pin enumerator", pins.get(), {IID_IUnknown, IID_IEnumPins}},
      {"type enumerator", types.get(), {IID_IUnknown, IID_IEnumMediaTypes}},
      {"factory", factory.get(), {IID_IUnknown, IID_IClassFactory}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    for (const GUID& iid : all) {
      bool expected = false;
      for (const GUID& a : r.answers) expected = expected || a == iid;
      // A value that is not null, so the check below can tell a cleared pointer from one left
      // untouched.
      void* out = reinterpret_cast<void*>(1);
      const HRESULT hr = r.object->QueryInterface(iid, &out);
      EXPECT_EQ(hr, expected ? S_OK : E_NOINTERFACE) << std::hex << iid.data1;
      // A successful QueryInterface added a reference; without this release the objects would
      // outlive the test and spoil the module count.
      if (expected) static_cast<IUnknown*>(out)->Release();
      else EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(r.object->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  }
  // The pin's interfaces lead back to the filter's identity.
  ComPtr<IUnknown> a = query<IUnknown>(pin.get(), IID_IUnknown), b = query<IUnknown>(query<IKsPropertySet>(pin.get(), IID_IKsPropertySet).get(), IID_IUnknown);
  // One IUnknown comes from IPin and the other by way of IKsPropertySet. COM decides whether two
  // pointers mean the same object by comparing these.
  EXPECT_EQ(a.get(), b.get());
}

// Takes the count through a factory, a server lock and an enumerator, each being the only thing
// left alive when it is checked, so that each is shown to hold the library by itself.
TEST(DsFilter, TheModuleCountsLiveObjectsAndLocks) {
  // The whole test rests on starting from zero live objects and no locks.
  EXPECT_EQ(can_unload_now(), S_OK);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(get_class_object(mf::k_source_clsid, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(get_class_object(k_filter_clsid, IID_IClassFactory, factory.put_void()), S_OK);
  EXPECT_EQ(can_unload_now(), S_FALSE) << "a factory lives";
  // Any non-null outer object will do, since aggregation is refused before a filter is created. It
  // also holds a factory reference, hence its own reset below.
  ComPtr<IUnknown> outer(factory.get());
  EXPECT_EQ(factory->CreateInstance(outer.get(), IID_IUnknown, &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(factory->LockServer(1), S_OK);
  factory.reset();
  outer.reset();
  EXPECT_EQ(can_unload_now(), S_FALSE) << "a server lock";
  // The lock was taken through a factory that is gone by now; a new one can undo it because the
  // count belongs to the module.
  ASSERT_EQ(get_class_object(k_filter_clsid, IID_IClassFactory, factory.put_void()), S_OK);
  EXPECT_EQ(factory->LockServer(0), S_OK);
  ComPtr<IBaseFilter> filter;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IBaseFilter, filter.put_void()), S_OK);
  factory.reset();
  ComPtr<IEnumMediaTypes> types;
  // The pin is a temporary, so after the filter's reset below the enumerator is the only object
  // left. It keeps no reference to the filter.
  ASSERT_EQ(capture_pin(filter.get())->EnumMediaTypes(types.put()), S_OK);
  filter.reset();
  EXPECT_EQ(can_unload_now(), S_FALSE) << "an enumerator outlives the filter";
  types.reset();
  EXPECT_EQ(can_unload_now(), S_OK);
}

// Loads the built library and works only through its exports, which shows that the entry points
// are visible under their plain names.
TEST(DsFilter, TheLibraryExportsBothEntryPoints) {
  // Declared before the filter and so unloaded after it: releasing the filter runs code inside the
  // library.
  kvos::DynamicLibrary lib;
  ComPtr<IBaseFilter> filter;
  std::string why;
  ASSERT_EQ(mf::create_library_object(KV_FILTER_LIBRARY, k_filter_clsid, IID_IBaseFilter, &lib, filter.put_void(), &why), S_OK)
      << why;
  auto unload = reinterpret_cast<HRESULT (*)()>(lib.symbol("DllCanUnloadNow"));
  ASSERT_NE(unload, nullptr);
  // This asks the counter inside the loaded library, which is separate from the one linked into
  // the test.
  EXPECT_EQ(unload(), S_FALSE);
  GUID clsid{};
  EXPECT_EQ(filter->GetClassID(&clsid), S_OK);
  EXPECT_TRUE(clsid == k_filter_clsid);
  filter.reset();
  EXPECT_EQ(unload(), S_OK);
}

// A capture application finds the filter only with both values an installation leaves: the
// class's library and the class's entry among the video input devices.
TEST(DsFilter, TheLibraryIsFoundThroughBothRegistrationValues) {
  // Gives the test a configuration directory of its own, removed with the rest at the end.
  kvtest::TempDir home;
  kvtest::ScopedEnv config("XDG_CONFIG_HOME", home.path());
  // Turns ASCII text into the bytes of a UTF-16 little-endian string with its terminator: "AB"
  // becomes 41 00 42 00 00 00.
  const auto text = [](const std::string& s) {
    std::string out;
    for (char c : s) out += {c, '\0'};
    return out + std::string(2, '\0');
  };
  const std::string clsid = "{CC4271B0-1BB8-4914-AC11-A417D1934FD3}", category = "{860BB310-5D01-11d0-BD3B-00A0C911CE86}";
  // Below the classes' key, where the installer and the library's own registration write them.
  const std::string inproc = clsid + "\\InprocServer32";
  const std::string instance = category + "\\Instance\\" + clsid;
  // Both the library and the object are dropped on return, the object first, so each case starts
  // without anything loaded by the one before.
  const auto create = [&](std::string* why) {
    kvos::DynamicLibrary lib;
    ComPtr<IBaseFilter> filter;
    return mf::create_registered_object(clsid, category, IID_IBaseFilter, &lib, filter.put_void(), why);
  };
  // An empty string leaves that value unwritten. Missing or mismatched values mean not registered,
  // while a registered library that cannot be loaded gives an error of its own.
  struct Case {
    const char* what;
    std::string library, entry;
    HRESULT hr;
  } cases[] = {
      {"nothing registered", "", "", REGDB_E_CLASSNOTREG},
      {"the library only", KV_FILTER_LIBRARY, "", REGDB_E_CLASSNOTREG},
      {"the entry only", "", clsid, REGDB_E_CLASSNOTREG},
      {"an entry naming another class", KV_FILTER_LIBRARY, "{CC4271B0-1BB8-4914-AC11-A417D1934FD4}", REGDB_E_CLASSNOTREG},
      {"both, the entry in small letters", KV_FILTER_LIBRARY, "{cc4271b0-1bb8-4914-ac11-a417d1934fd3}", S_OK},
      {"both, a library that is not there", "/nonexistent/libKorvanelCamDS.so", clsid,
       hr_of(0x8007007Eu)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case wrote; otherwise "the entry only" would still find the library
    // registered by the case above it.
    kvos::unregister_inproc_class(clsid);
    kvos::unregister_category_instance(category, clsid);
    if (!c.library.empty()) {
      ASSERT_TRUE(kvos::write_class_value(inproc, "", kvos::reg::sz, text(c.library)));
    }
    if (!c.entry.empty()) {
      ASSERT_TRUE(kvos::write_class_value(instance, "CLSID", kvos::reg::sz, text(c.entry)));
    }
    std::string why;
    EXPECT_EQ(create(&why), c.hr) << why;
    if (c.hr == REGDB_E_CLASSNOTREG) {
      EXPECT_EQ(why, "not_installed");
    }
  }
  // The machine's classes (Windows) are every program's: nothing of this test stays there.
  kvos::unregister_inproc_class(clsid);
  kvos::unregister_category_instance(category, clsid);
}

// The order is 1, 0, 2, 3 by mode number. Hosts often take the first type, so the order decides
// what they get by default.
TEST(DsFilter, TypesComeInTheOrderOneZeroTwoThree) {
  ComPtr<IBaseFilter> filter = new_filter();
  ComPtr<IEnumMediaTypes> e;
  ASSERT_EQ(capture_pin(filter.get())->EnumMediaTypes(e.put()), S_OK);
  const struct {
    LONG w, h;
    REFERENCE_TIME avg;
  } order[] = {{1920, 1080, 333'333}, {1280, 720, 333'333}, {1280, 720, 166'666}, {1920, 1080, 166'666}};
  for (const auto& o : order) {
    AM_MEDIA_TYPE* t = nullptr;
    ULONG n = 0;
    ASSERT_EQ(e->Next(1, &t, &n), S_OK);
    EXPECT_EQ(n, 1u);
    expect_mode(t, o.w, o.h, o.avg);
    DeleteMediaType(t);
  }
  // Both start with odd values to show what Next does at the end: it sets the count to 0, and the
  // pointer is not used afterwards.
  AM_MEDIA_TYPE* t = reinterpret_cast<AM_MEDIA_TYPE*>(1);
  ULONG n = 9;
  EXPECT_EQ(e->Next(1, &t, &n), S_FALSE) << "the fifth";
  EXPECT_EQ(n, 0u);
  AM_MEDIA_TYPE* two[2];
  // Asking for two without a place for the count is refused before anything is written, so the
  // array can stay uninitialised.
  EXPECT_EQ(e->Next(2, two, nullptr), E_POINTER);
  EXPECT_EQ(e->Reset(), S_OK);
  EXPECT_EQ(e->Skip(4), S_OK);
  EXPECT_EQ(e->Next(1, &t, nullptr), S_FALSE) << "Skip(4) leaves it at the end";
  EXPECT_EQ(e->Reset(), S_OK);
  // Five is one more than the list holds: the position stops at the end and the answer is S_FALSE.
  EXPECT_EQ(e->Skip(5), S_FALSE);
  EXPECT_EQ(e->Reset(), S_OK);
  EXPECT_EQ(e->Skip(1), S_OK);
  ComPtr<IEnumMediaTypes> clone;
  ASSERT_EQ(e->Clone(clone.put()), S_OK);
  AM_MEDIA_TYPE* four[4] = {};
  // One entry was skipped, so of four asked for three remain, modes 0, 2 and 3, and the answer is
  // S_FALSE with a count of 3.
  EXPECT_EQ(clone->Next(4, four, &n), S_FALSE) << "a clone goes on from the same place";
  EXPECT_EQ(n, 3u);
  expect_mode(four[0], 1280, 720, 333'333);
  for (ULONG i = 0; i < n; ++i) DeleteMediaType(four[i]);

  ComPtr<IEnumPins> pins;
  ASSERT_EQ(filter->EnumPins(pins.put()), S_OK);
  IPin* p[2] = {};
  EXPECT_EQ(pins->Next(2, p, &n), S_FALSE);
  EXPECT_EQ(n, 1u);
  // Takes over the reference that Next added, without adding another.
  ComPtr<IPin> first = ComPtr<IPin>::attach(p[0]);
  EXPECT_EQ(first.get(), capture_pin(filter.get()).get());
  EXPECT_EQ(pins->Next(1, p, nullptr), S_FALSE);
  EXPECT_EQ(pins->Reset(), S_OK);
  EXPECT_EQ(pins->Skip(2), S_FALSE);
  EXPECT_EQ(pins->Reset(), S_OK);
  EXPECT_EQ(pins->Skip(1), S_OK);
}

// A new filter reports mode 1, 1920 x 1080 at 30 fps. Its numbers are checked against worked-out
// values: 1920 * 1080 * 3 / 2 = 3,110,400 bytes per picture.
TEST(DsFilter, FormatAndCapabilities) {
  ComPtr<IBaseFilter> filter = new_filter();
  ComPtr<IAMStreamConfig> config = query<IAMStreamConfig>(capture_pin(filter.get()).get(), IID_IAMStreamConfig);
  AM_MEDIA_TYPE* t = nullptr;
  ASSERT_EQ(config->GetFormat(&t), S_OK);
  expect_mode(t, 1920, 1080, 333'333);
  EXPECT_TRUE(t->majortype == MEDIATYPE_Video && t->subtype == MEDIASUBTYPE_NV12 && t->formattype == FORMAT_VideoInfo);
  EXPECT_EQ(t->bFixedSizeSamples, 1);
  EXPECT_EQ(t->bTemporalCompression, 0);
  EXPECT_EQ(t->lSampleSize, 3'110'400u);
  // The size of a VIDEOINFOHEADER, 88 bytes, and below it the 40 of its BITMAPINFOHEADER. Hosts
  // compare these, so the structures must match the Windows layout.
  EXPECT_EQ(t->cbFormat, 88u);
  const VIDEOINFOHEADER* v = reinterpret_cast<const VIDEOINFOHEADER*>(t->pbFormat);
  EXPECT_EQ(v->dwBitRate, 30u * 3'110'400 * 8);
  EXPECT_EQ(v->bmiHeader.biSize, 40u);
  EXPECT_EQ(v->bmiHeader.biPlanes, 1);
  EXPECT_EQ(v->bmiHeader.biBitCount, 12);
  EXPECT_EQ(v->bmiHeader.biCompression, FOURCC_NV12);
  EXPECT_EQ(v->bmiHeader.biSizeImage, 3'110'400u);
  DeleteMediaType(t);
  int count = 0, size = 0;
  ASSERT_EQ(config->GetNumberOfCapabilities(&count, &size), S_OK);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(size, 128);
  // Listed by mode number, 0 to 3, since GetStreamCaps does not follow the enumerator's order.
  const struct {
    LONG w, h;
    LONGLONG interval;
  } caps[] = {{1280, 720, 333'333}, {1920, 1080, 333'333}, {1280, 720, 166'666}, {1920, 1080, 166'666}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    VIDEO_STREAM_CONFIG_CAPS c;
    ASSERT_EQ(config->GetStreamCaps(i, &t, reinterpret_cast<BYTE*>(&c)), S_OK);
    expect_mode(t, caps[i].w, caps[i].h, caps[i].interval);
    DeleteMediaType(t);
    EXPECT_TRUE(c.guid == FORMAT_VideoInfo);
    for (const SIZE& s : {c.InputSize, c.MinCroppingSize, c.MaxCroppingSize, c.MinOutputSize, c.MaxOutputSize}) {
      EXPECT_EQ(s.cx, caps[i].w);
      EXPECT_EQ(s.cy, caps[i].h);
    }
    EXPECT_EQ(c.MinFrameInterval, caps[i].interval);
    EXPECT_EQ(c.MaxFrameInterval, caps[i].interval);
    // The rate is found back from the interval: 10,000,000 / 333,333 is 30 and 10,000,000 /
    // 166,666 is 60 in whole numbers. For index 0 this gives 30 * 1,382,400 * 8 = 331,776,000.
    const LONG bits = static_cast<LONG>((10'000'000 / caps[i].interval) * caps[i].w * caps[i].h * 3 / 2 * 8);
    EXPECT_EQ(c.MinBitsPerSecond, bits);
    EXPECT_EQ(c.MaxBitsPerSecond, bits);
    EXPECT_EQ(c.CropGranularityX, 0);
    EXPECT_EQ(c.VideoStandard, 0u);
  }
  VIDEO_STREAM_CONFIG_CAPS c;
  // The first index past the end reports S_FALSE, so a host that loops until the answer changes
  // stops there.
  EXPECT_EQ(config->GetStreamCaps(4, &t, reinterpret_cast<BYTE*>(&c)), S_FALSE);
  EXPECT_EQ(config->GetStreamCaps(0, nullptr, reinterpret_cast<BYTE*>(&c)), E_POINTER);
  EXPECT_EQ(config->GetFormat(nullptr), E_POINTER);
}

// Each row takes a valid type, changes one field and states the mode expected, or -1. The rate
// rows sit on both sides of the one percent limit: 336,666 passes and 336,667 fails, 165,000
// passes and 168,333 fails.
TEST(DsFilter, TheModeTestTakesOnlyTheFourModes) {
  struct Row {
    const char* what;
    int base;
    // The lambdas capture nothing and so convert to a plain function pointer.
    void (*change)(TypeHolder&);
    int mode;
  };
  const Row rows[] = {
      {"720p at 333,333", 0, [](TypeHolder& h) { h.vih()->AvgTimePerFrame = 333'333; }, 0},
      {"720p at 166,667", 0, [](TypeHolder& h) { h.vih()->AvgTimePerFrame = 166'667; }, 2},
      {"720p at 300,000", 0, [](TypeHolder& h) { h.vih()->AvgTimePerFrame = 300'000; }, -1},
      {"720p at 0: its 30 fps mode", 2, [](TypeHolder& h) { h.vih()->AvgTimePerFrame = 0; }, 0},
      {"1080p at 0", 3, [](TypeHolder& h) { h.vih()->AvgTimePerFrame = 0; }, 1},
      {"336,666 is within 1 %", 0, [](TypeHolder& h) { h.vih()->AvgTimePerFrame = 336'666; }, 0},
      {"336,667 is not", 0, [](TypeHolder& h) { h.vih()->AvgTimePerFrame = 336'667; }, -1},
      {"165,000", 3, [](TypeHolder& h) { h.vih()->AvgTimePerFrame = 165'000; }, 3},
      {"168,333", 3, [](TypeHolder& h) { h.vih()->AvgTimePerFrame = 168'333; }, -1},
      {"negative", 0, [](TypeHolder& h) { h.vih()->AvgTimePerFrame = -1; }, -1},
      {"biBitCount 16", 0, [](TypeHolder& h) { h.vih()->bmiHeader.biBitCount = 16; }, -1},
      {"biPlanes 2", 0, [](TypeHolder& h) { h.vih()->bmiHeader.biPlanes = 2; }, -1},
      {"biPlanes 0", 0, [](TypeHolder& h) { h.vih()->bmiHeader.biPlanes = 0; }, 0},
      {"another compression", 0, [](TypeHolder& h) { h.vih()->bmiHeader.biCompression = 0x32595559; }, -1},
      {"rcTarget 640x360", 0, [](TypeHolder& h) { h.vih()->rcTarget = {0, 0, 640, 360}; }, -1},
      {"rcTarget the whole picture", 0, [](TypeHolder& h) { h.vih()->rcTarget = {0, 0, 1280, 720}; }, 0},
      {"rcSource is not looked at", 0, [](TypeHolder& h) { h.vih()->rcSource = {1, 2, 3, 4}; }, 0},
      {"biSizeImage 1", 0, [](TypeHolder& h) { h.vih()->bmiHeader.biSizeImage = 1; }, -1},
      {"biSizeImage one short", 0, [](TypeHolder& h) { h.vih()->bmiHeader.biSizeImage = 1'382'399; }, -1},
      {"biSizeImage 0", 0, [](TypeHolder& h) { h.vih()->bmiHeader.biSizeImage = 0; }, 0},
      {"another size", 0, [](TypeHolder& h) { h.vih()->bmiHeader.biWidth = 1024; }, -1},
      {"cbFormat 87", 0, [](TypeHolder& h) { h.t.cbFormat = 87; }, -1},
      {"a larger block", 1, [](TypeHolder& h) { h.t.cbFormat = 100; }, 1},
      {"another formattype", 0, [](TypeHolder& h) { h.t.formattype = MF_MT_FRAME_SIZE; }, -1},
      {"another subtype", 0, [](TypeHolder& h) { h.t.subtype = MFVideoFormat_YUY2; }, -1},
      {"another majortype", 0, [](TypeHolder& h) { h.t.majortype = GUID_NULL; }, -1},
  };
  for (const Row& r : rows) {
    // Made anew for each row, so that no change carries over. The rows with cbFormat 87 and 100
    // alter the stated length only; the block stays 88 bytes, and match_mode reads no more than
    // that.
    TypeHolder h(r.base);
    r.change(h);
    EXPECT_EQ(match_mode(h.t), r.mode) << r.what;
  }
  TypeHolder no_block(0);
  // Kept aside and put back below, so that the holder's destructor still frees it.
  BYTE* block = no_block.t.pbFormat;
  no_block.t.pbFormat = nullptr;
  EXPECT_EQ(match_mode(no_block.t), -1) << "no pbFormat";
  no_block.t.pbFormat = block;
}

// An answer of 0 stands for an open choice as well as for mode 0. That is why the complete type at
// the end uses mode 2, which cannot be mistaken for an open one.
TEST(DsFilter, PartialTypesLeaveTheChoiceOpen) {
  AM_MEDIA_TYPE open{};
  EXPECT_EQ(type_acceptable(nullptr), 0);
  EXPECT_EQ(type_acceptable(&open), 0) << "all GUID_NULL";
  AM_MEDIA_TYPE t = open;
  t.majortype = MEDIATYPE_Video;
  t.subtype = MEDIASUBTYPE_NV12;
  t.formattype = FORMAT_VideoInfo;
  EXPECT_EQ(type_acceptable(&t), 0) << "VideoInfo without a block";
  t.formattype = MF_MT_FRAME_SIZE;
  EXPECT_EQ(type_acceptable(&t), -1) << "another formattype";
  t = open;
  t.majortype = MF_MT_FRAME_SIZE;
  EXPECT_EQ(type_acceptable(&t), -1) << "another majortype";
  t = open;
  t.subtype = MFVideoFormat_YUY2;
  EXPECT_EQ(type_acceptable(&t), -1) << "another subtype";
  TypeHolder full(2);
  EXPECT_EQ(type_acceptable(&full.t), 2);
  // The same type with a rate between 30 and 60 fps: a complete type that matches no mode is
  // refused, not treated as open.
  full.vih()->AvgTimePerFrame = 300'000;
  EXPECT_EQ(type_acceptable(&full.t), -1);
}

// The renderer takes only 1280 x 720 at 60, mode 2. Starting from the selected mode 1, Connect
// offers 1, then 0, then 2, and stops there, so mode 3 is never offered.
TEST(DsFilter, ConnectTriesTheSelectedModeThenTheOthersWhileTheReceiverCallsBack) {
  ComPtr<IBaseFilter> filter = new_filter();
  ComPtr<IPin> pin = capture_pin(filter.get());
  auto sink = ComPtr<RendererPin>::attach(RendererPin::create(only({{1280, 720, 60}})));
  ASSERT_EQ(pin->Connect(sink.get(), nullptr), S_OK);
  const auto offers = sink->offers();
  ASSERT_EQ(offers.size(), 3u);
  const REFERENCE_TIME tried[3][3] = {{1920, 1080, 333'333}, {1280, 720, 333'333}, {1280, 720, 166'666}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(offers[i].width, tried[i][0]);
    EXPECT_EQ(offers[i].height, tried[i][1]);
    EXPECT_EQ(offers[i].avg_time, tried[i][2]);
  }
  // The calls back during ReceiveConnection were answered (no lock held across them).
  const kvtest::ds::CallBacks c = sink->call_backs();
  EXPECT_EQ(c.count, 3);
  EXPECT_EQ(c.direction_hr, S_OK);
  EXPECT_EQ(c.direction, PINDIR_OUTPUT);
  EXPECT_EQ(c.info_hr, S_OK);
  EXPECT_EQ(c.info_direction, PINDIR_OUTPUT);
  EXPECT_EQ(c.info_name, u"Capture");
  EXPECT_EQ(c.media_type_hr, VFW_E_NOT_CONNECTED) << "the connection is kept only once the allocator is agreed";
  EXPECT_NE(sink->notified_allocator(), nullptr) << "without one offered, the standard allocator";
  ALLOCATOR_PROPERTIES props{};
  ASSERT_EQ(sink->notified_allocator()->GetProperties(&props), S_OK);
  // The renderer states no requirements, so the pin's own minimum of two buffers applies.
  EXPECT_EQ(props.cBuffers, 2);
  // At least one picture of the connected mode: 1280 * 720 * 3 / 2.
  EXPECT_GE(props.cbBuffer, 1'382'400);

  AM_MEDIA_TYPE mt{};
  ASSERT_EQ(pin->ConnectionMediaType(&mt), S_OK);
  expect_mode(&mt, 1280, 720, 166'666);
  FreeMediaType(mt);
  ComPtr<IAMStreamConfig> config = query<IAMStreamConfig>(pin.get(), IID_IAMStreamConfig);
  AM_MEDIA_TYPE* t = nullptr;
  // The format now follows the connection, although mode 1 is still the selected one.
  ASSERT_EQ(config->GetFormat(&t), S_OK);
  expect_mode(t, 1280, 720, 166'666);
  DeleteMediaType(t);
  ComPtr<IPin> to;
  ASSERT_EQ(pin->ConnectedTo(to.put()), S_OK);
  EXPECT_EQ(static_cast<void*>(to.get()), static_cast<IPin*>(sink.get()));

  // SetFormat while connected: the connected mode only.
  TypeHolder same(2), other(0);
  EXPECT_EQ(config->SetFormat(&same.t), S_OK);
  EXPECT_EQ(config->SetFormat(&other.t), VFW_E_ALREADY_CONNECTED);
  auto second = ComPtr<RendererPin>::attach(RendererPin::create({}));
  EXPECT_EQ(pin->Connect(second.get(), nullptr), VFW_E_ALREADY_CONNECTED) << "Connect twice";
  EXPECT_EQ(pin->Disconnect(), S_OK);
  // A second Disconnect has nothing to undo and says so with S_FALSE, which is still a success
  // code.
  EXPECT_EQ(pin->Disconnect(), S_FALSE);
  EXPECT_EQ(pin->ConnectedTo(to.put()), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(to.get(), nullptr);
  // The pin's Disconnect does not call the renderer; each side is disconnected by itself, as a
  // filter graph does it.
  EXPECT_EQ(sink->Disconnect(), S_OK);
}

TEST(DsFilter, ConnectFailures) {
  struct Row {
    const char* what;
    RendererPin::Options options;
    HRESULT expected;
    std::size_t offers;
  };
  RendererPin::Options short_buffers;
  short_buffers.offer_allocator = true;
  // Less than the smallest picture of 1,382,400 bytes, so all four modes fail at the buffer size
  // even though the renderer accepts their types.
  short_buffers.grant_bytes = 1'000'000;
  RendererPin::Options refuses = only({});
  const Row rows[] = {
      {"an allocator granting short buffers", short_buffers, VFW_E_SIZENOTSET, 4},
      {"a pin that refuses every type", refuses, VFW_E_TYPE_NOT_ACCEPTED, 4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ComPtr<IBaseFilter> filter = new_filter();
    ComPtr<IPin> pin = capture_pin(filter.get());
    auto sink = ComPtr<RendererPin>::attach(RendererPin::create(r.options));
    EXPECT_EQ(pin->Connect(sink.get(), nullptr), r.expected);
    // Four offers show that a failed allocator agreement moves on to the next mode just as a
    // refused type does.
    EXPECT_EQ(sink->offers().size(), r.offers) << "every candidate tried";
    EXPECT_FALSE(sink->connected()) << "each accepted candidate disconnected again";
    ComPtr<IPin> to;
    EXPECT_EQ(pin->ConnectedTo(to.put()), VFW_E_NOT_CONNECTED);
  }
  ComPtr<IBaseFilter> filter = new_filter(), other = new_filter();
  ComPtr<IPin> pin = capture_pin(filter.get());
  EXPECT_EQ(pin->Connect(capture_pin(other.get()).get(), nullptr), VFW_E_INVALID_DIRECTION) << "an output pin";
  EXPECT_EQ(pin->Connect(nullptr, nullptr), E_POINTER);
  auto sink = ComPtr<RendererPin>::attach(RendererPin::create({}));
  // The major type is simply a GUID that is not video; which one does not matter.
  AM_MEDIA_TYPE audio{};
  audio.majortype = MF_MT_FRAME_SIZE;
  EXPECT_EQ(pin->Connect(sink.get(), &audio), VFW_E_TYPE_NOT_ACCEPTED);
  TypeHolder bad(0);
  // Just beyond one percent of 333,333, so the complete type names no mode.
  bad.vih()->AvgTimePerFrame = 336'667;
  EXPECT_EQ(pin->Connect(sink.get(), &bad.t), VFW_E_TYPE_NOT_ACCEPTED);
  // A type that cannot be met is turned down before the receiver is offered anything.
  EXPECT_TRUE(sink->offers().empty());
  // A complete type: that mode only.
  TypeHolder hd60(3);
  EXPECT_EQ(pin->Connect(sink.get(), &hd60.t), S_OK);
  ASSERT_EQ(sink->offers().size(), 1u);
  EXPECT_EQ(sink->offers()[0].avg_time, 166'666);
  EXPECT_EQ(pin->Disconnect(), S_OK);
}

TEST(DsFilter, TheSelectedModeGoesFirstAndTheReceiversAllocatorIsUsed) {
  ComPtr<IBaseFilter> filter = new_filter();
  ComPtr<IPin> pin = capture_pin(filter.get());
  ComPtr<IAMStreamConfig> config = query<IAMStreamConfig>(pin.get(), IID_IAMStreamConfig);
  TypeHolder m0(0);
  EXPECT_EQ(config->SetFormat(&m0.t), S_OK);
  // The type is spoiled after it was accepted once. The refused call must leave the earlier choice
  // in place, as GetFormat shows next.
  m0.vih()->bmiHeader.biBitCount = 16;
  EXPECT_EQ(config->SetFormat(&m0.t), VFW_E_INVALIDMEDIATYPE);
  EXPECT_EQ(config->SetFormat(nullptr), E_POINTER);
  AM_MEDIA_TYPE* t = nullptr;
  ASSERT_EQ(config->GetFormat(&t), S_OK);
  expect_mode(t, 1280, 720, 333'333);
  DeleteMediaType(t);
  RendererPin::Options o;
  o.offer_allocator = true;
  o.has_requirements = true;
  // In order: buffers, bytes, alignment, prefix. The 5 and the 16 are above the pin's minimums and
  // are kept, while the 0 bytes are raised to a whole picture.
  o.requirements = {5, 0, 16, 0};
  auto sink = ComPtr<RendererPin>::attach(RendererPin::create(o));
  // Names the major type only and has no format block, so the selected mode 0 still goes first and
  // is accepted at once.
  AM_MEDIA_TYPE partial{};
  partial.majortype = MEDIATYPE_Video;
  ASSERT_EQ(pin->Connect(sink.get(), &partial), S_OK);
  ASSERT_EQ(sink->offers().size(), 1u);
  EXPECT_EQ(sink->offers()[0].width, 1280);
  ALLOCATOR_PROPERTIES props{};
  ASSERT_NE(sink->notified_allocator(), nullptr);
  ASSERT_EQ(sink->notified_allocator()->GetProperties(&props), S_OK);
  EXPECT_EQ(props.cBuffers, 5) << "the receiver's requirements";
  EXPECT_EQ(props.cbAlign, 16);
  EXPECT_GE(props.cbBuffer, 1'382'400);
  ComPtr<IMemAllocator> own;
  ASSERT_EQ(sink->GetAllocator(own.put()), S_OK);
  EXPECT_EQ(own.get(), sink->notified_allocator()) << "the receiver's own allocator";
  EXPECT_EQ(pin->Disconnect(), S_OK);
}

TEST(DsFilter, PinCategoryAndConstantAnswers) {
  ComPtr<IBaseFilter> filter = new_filter();
  ComPtr<IPin> pin = capture_pin(filter.get());
  ComPtr<IKsPropertySet> ks = query<IKsPropertySet>(pin.get(), IID_IKsPropertySet);
  // The two flags choose whether a data buffer and a size pointer are passed. Property 0 is the
  // pin category, a GUID of 16 bytes.
  struct Row {
    const char* what;
    GUID set;
    DWORD id;
    DWORD length;
    bool data, returned;
    HRESULT expected;
  } rows[] = {
      {"16 bytes", AMPROPSETID_Pin, 0, 16, true, true, S_OK},
      {"8 bytes", AMPROPSETID_Pin, 0, 8, true, true, E_UNEXPECTED},
      {"another set", MF_MT_FRAME_SIZE, 0, 16, true, true, HRESULT_ERROR_SET_NOT_FOUND},
      {"another property", AMPROPSETID_Pin, 1, 16, true, true, HRESULT_ERROR_NOT_FOUND},
      {"the size only", AMPROPSETID_Pin, 0, 0, false, true, S_OK},
      {"nothing to write to", AMPROPSETID_Pin, 0, 0, false, false, E_POINTER},
  };
  for (const Row& r : rows) {
    GUID g = GUID_NULL;
    DWORD returned = 0;
    EXPECT_EQ(ks->Get(r.set, r.id, nullptr, 0, r.data ? &g : nullptr, r.length, r.returned ? &returned : nullptr),
              r.expected)
        << r.what;
    if (r.expected == S_OK) {
      // Also holds for the row without a buffer, where the size is all the caller asks for.
      EXPECT_EQ(returned, 16u) << r.what;
    }
    if (r.expected == S_OK && r.data) {
      EXPECT_TRUE(g == PIN_CATEGORY_CAPTURE) << r.what;
    }
  }
  DWORD support = 0;
  EXPECT_EQ(ks->QuerySupported(AMPROPSETID_Pin, 0, &support), S_OK);
  EXPECT_EQ(support, KSPROPERTY_SUPPORT_GET);
  EXPECT_EQ(ks->QuerySupported(MF_MT_FRAME_SIZE, 0, &support), HRESULT_ERROR_SET_NOT_FOUND);
  EXPECT_EQ(ks->QuerySupported(AMPROPSETID_Pin, 3, &support), HRESULT_ERROR_NOT_FOUND);
  EXPECT_EQ(ks->Set(AMPROPSETID_Pin, 0, nullptr, 0, nullptr, 0), E_NOTIMPL);

  PIN_DIRECTION dir = PINDIR_INPUT;
  EXPECT_EQ(pin->QueryDirection(&dir), S_OK);
  EXPECT_EQ(dir, PINDIR_OUTPUT);
  WCHAR* id = nullptr;
  ASSERT_EQ(pin->QueryId(&id), S_OK);
  EXPECT_EQ(std::u16string(id), u"Capture");
  CoTaskMemFree(id);
  PIN_INFO info{};
  ASSERT_EQ(pin->QueryPinInfo(&info), S_OK);
  EXPECT_EQ(info.pFilter, filter.get());
  // QueryPinInfo returns the filter with a reference added, which the caller has to give back.
  info.pFilter->Release();
  EXPECT_EQ(std::u16string(info.achName), u"Capture");
  TypeHolder good(2);
  EXPECT_EQ(pin->QueryAccept(&good.t), S_OK);
  good.vih()->AvgTimePerFrame = 1;
  // An interval of 1 is far from both rates. The answer is S_FALSE, not an error, because the
  // question itself was valid.
  EXPECT_EQ(pin->QueryAccept(&good.t), S_FALSE);
  EXPECT_EQ(pin->ReceiveConnection(pin.get(), &good.t), E_UNEXPECTED);
  EXPECT_EQ(pin->EndOfStream(), E_UNEXPECTED);
  EXPECT_EQ(pin->BeginFlush(), E_UNEXPECTED);
  EXPECT_EQ(pin->EndFlush(), E_UNEXPECTED);
  EXPECT_EQ(pin->NewSegment(0, 1, 1.0), S_OK);
  EXPECT_EQ(pin->QueryInternalConnections(nullptr, nullptr), E_NOTIMPL);
  AM_MEDIA_TYPE mt;
  EXPECT_EQ(pin->ConnectionMediaType(&mt), VFW_E_NOT_CONNECTED);
  // Each call that returns something through a pointer must refuse a null one rather than write to
  // it.
  for (HRESULT hr : {pin->ConnectionMediaType(nullptr), pin->QueryDirection(nullptr), pin->QueryId(nullptr),
                     pin->QueryPinInfo(nullptr), pin->EnumMediaTypes(nullptr), pin->ConnectedTo(nullptr),
                     filter->EnumPins(nullptr), filter->GetState(0, nullptr), filter->GetSyncSource(nullptr),
                     filter->QueryFilterInfo(nullptr), filter->GetClassID(nullptr), filter->FindPin(u"Capture", nullptr)})
    EXPECT_EQ(hr, E_POINTER);

  ComPtr<IPin> found;
  // Wrong case, another name, a trailing space and no name at all: the pin is found by its exact
  // name only, and the result pointer is cleared in each case.
  for (const char16_t* name : {u"capture", u"Out", u"Capture ", static_cast<const char16_t*>(nullptr)}) {
    IPin* p = reinterpret_cast<IPin*>(1);
    EXPECT_EQ(filter->FindPin(name, &p), VFW_E_NOT_FOUND);
    EXPECT_EQ(p, nullptr);
  }
  EXPECT_EQ(query<IAMFilterMiscFlags>(filter.get(), IID_IAMFilterMiscFlags)->GetMiscFlags(), 2u);
  WCHAR* vendor = nullptr;
  EXPECT_EQ(filter->QueryVendorInfo(&vendor), E_NOTIMPL);
}

// A name of 200 characters is cut to 127, which with its terminator fills the filter's 128.
TEST(DsFilter, JoinFilterGraphKeepsANameOfAtMost127Characters) {
  ComPtr<IBaseFilter> filter = new_filter();
  auto graph = ComPtr<kvtest::ds::BareGraph>::attach(kvtest::ds::BareGraph::create());
  const std::u16string long_name(200, u'n');
  ASSERT_EQ(filter->JoinFilterGraph(graph.get(), long_name.c_str()), S_OK);
  // Only the test's own reference exists. A counted one from the filter would form a circle with a
  // graph that owns the filter.
  EXPECT_EQ(graph->refs(), 1u) << "the graph is kept without a reference";
  FILTER_INFO info{};
  ASSERT_EQ(filter->QueryFilterInfo(&info), S_OK);
  EXPECT_EQ(std::u16string(info.achName), long_name.substr(0, 127));
  EXPECT_EQ(info.pGraph, graph.get());
  // Gives back the reference that QueryFilterInfo added.
  info.pGraph->Release();
  // Null for both is how a filter is told that it leaves the graph; the name becomes empty and the
  // graph pointer null.
  ASSERT_EQ(filter->JoinFilterGraph(nullptr, nullptr), S_OK);
  ASSERT_EQ(filter->QueryFilterInfo(&info), S_OK);
  EXPECT_EQ(info.achName[0], 0);
  EXPECT_EQ(info.pGraph, nullptr);
}

TEST(DsFilter, StatesAndRunWithoutAConnection) {
  ComPtr<IBaseFilter> filter = new_filter();
  FILTER_STATE s = State_Running;
  EXPECT_EQ(filter->GetState(0, &s), S_OK);
  EXPECT_EQ(s, State_Stopped);
  EXPECT_EQ(filter->Pause(), S_OK);
  // A success code of its own: the state is paused, but a live camera has no sample to show in it.
  EXPECT_EQ(filter->GetState(0, &s), VFW_S_CANT_CUE);
  EXPECT_EQ(s, State_Paused);
  // Run succeeds with nothing connected, and the filter reports running although no pump thread
  // was started.
  EXPECT_EQ(filter->Run(0), S_OK);
  EXPECT_EQ(filter->GetState(0, &s), S_OK);
  EXPECT_EQ(s, State_Running);
  // Nothing pumps without a connection: the format may still change.
  ComPtr<IAMStreamConfig> config = query<IAMStreamConfig>(capture_pin(filter.get()).get(), IID_IAMStreamConfig);
  TypeHolder m2(2);
  EXPECT_EQ(config->SetFormat(&m2.t), S_OK);
  EXPECT_EQ(filter->Stop(), S_OK);
  EXPECT_EQ(filter->GetState(0, &s), S_OK);
  EXPECT_EQ(s, State_Stopped);
  auto clock = ComPtr<ManualClock>::attach(ManualClock::create());
  EXPECT_EQ(filter->SetSyncSource(clock.get()), S_OK);
  ComPtr<IReferenceClock> got;
  EXPECT_EQ(filter->GetSyncSource(got.put()), S_OK);
  EXPECT_EQ(static_cast<void*>(got.get()), static_cast<IReferenceClock*>(clock.get()));
  EXPECT_EQ(filter->SetSyncSource(nullptr), S_OK);
  EXPECT_EQ(filter->GetSyncSource(got.put()), S_OK);
  EXPECT_EQ(got.get(), nullptr);
}

// A connected filter and its renderer.
struct Graph {
  explicit Graph(RendererPin::Options o = {}) {
    filter = new_filter();
    pin = capture_pin(filter.get());
    sink = ComPtr<RendererPin>::attach(RendererPin::create(std::move(o)));
    EXPECT_EQ(pin->Connect(sink.get(), nullptr), S_OK);
  }
  ComPtr<IBaseFilter> filter;
  ComPtr<IPin> pin;
  ComPtr<RendererPin> sink;
};

// Without a clock sample i starts at i * 333,333 and ends where the next one starts, whatever the
// real time between them.
TEST(DsFilter, WithoutAClockSamplesAreStampedByTheirIndex) {
  Graph g;
  ASSERT_EQ(g.filter->Run(0), S_OK);
  ASSERT_TRUE(g.sink->wait_received(4, 20000));
  ComPtr<IAMStreamConfig> config = query<IAMStreamConfig>(g.pin.get(), IID_IAMStreamConfig);
  TypeHolder m1(1);
  // Even the connected mode itself is refused, because the running pump is checked before the
  // mode.
  EXPECT_EQ(config->SetFormat(&m1.t), VFW_E_NOT_STOPPED) << "while running";
  EXPECT_EQ(g.pin->Disconnect(), VFW_E_NOT_STOPPED) << "while running";
  EXPECT_EQ(g.filter->Stop(), S_OK);
  // Read after Stop, which has joined the pump, so the list cannot grow any more.
  const std::vector<Received> r = g.sink->received();
  for (std::size_t i = 0; i < r.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r[i].time_hr, S_OK);
    EXPECT_EQ(r[i].start, static_cast<REFERENCE_TIME>(i) * kD30);
    EXPECT_EQ(r[i].end, r[i].start + kD30);
    EXPECT_TRUE(r[i].sync);
    EXPECT_FALSE(r[i].preroll);
    EXPECT_EQ(r[i].discontinuity, i == 0) << "the first sample only";
    EXPECT_EQ(r[i].length, 3'110'400);
  }
  // A new run: a new pump, counting from 0 again.
  const std::size_t before = r.size();
  ASSERT_EQ(g.filter->Run(0), S_OK);
  ASSERT_TRUE(g.sink->wait_received(before + 2, 20000));
  EXPECT_EQ(g.filter->Stop(), S_OK);
  const std::vector<Received> again = g.sink->received();
  EXPECT_EQ(again[before].start, 0);
  EXPECT_TRUE(again[before].discontinuity);
  EXPECT_FALSE(again[before + 1].discontinuity);
  // Drops the pin's references to the renderer, which the next Run would otherwise use again.
  EXPECT_EQ(g.pin->Disconnect(), S_OK);
}

TEST(DsFilter, WithAClockSamplesAreStampedByItSinceTheStartAndNeverOverlap) {
  Graph g;
  auto clock = ComPtr<ManualClock>::attach(ManualClock::create());
  // With a start time of 1,000 the first stamp is 5,000,000 - 1,000 = 4,999,000. While the clock
  // stands still, the next one is raised to the first one's end, 5,332,333.
  clock->now = 5'000'000;
  ASSERT_EQ(g.filter->SetSyncSource(clock.get()), S_OK);
  ASSERT_EQ(g.filter->Run(1'000), S_OK);
  ASSERT_TRUE(g.sink->wait_received(3, 20000));
  clock->now = 90'000'000;
  const std::size_t moved = g.sink->received().size();
  ASSERT_TRUE(g.sink->wait_received(moved + 2, 20000));
  clock->fail = true;
  const std::size_t failing = g.sink->received().size();
  ASSERT_TRUE(g.sink->wait_received(failing + 1, 20000));
  EXPECT_EQ(g.filter->Stop(), S_OK);
  const std::vector<Received> r = g.sink->received();
  EXPECT_EQ(r[0].start, 4'999'000) << "the clock's time since the start time";
  for (std::size_t i = 1; i < moved; ++i) EXPECT_EQ(r[i].start, r[i - 1].end) << "a standing clock: raised to the last end";
  bool seen_moved = false;
  // 90,000,000 - 1,000. The sample is looked for in a range because one already under way may
  // still carry a stamp from before the jump.
  for (std::size_t i = moved; i < failing; ++i) seen_moved = seen_moved || r[i].start == 89'999'000;
  EXPECT_TRUE(seen_moved);
  // Holds through the standing clock, the jump and the failure: no sample starts before the one
  // before it has ended.
  for (std::size_t i = 1; i < r.size(); ++i) EXPECT_GE(r[i].start, r[i - 1].end) << i;
  // A clock that fails: the index times, still after the last sample.
  EXPECT_EQ(r[failing].start, std::max<REFERENCE_TIME>(static_cast<REFERENCE_TIME>(failing) * kD30, r[failing - 1].end));
  EXPECT_EQ(g.pin->Disconnect(), S_OK);
}

// Works through the rule with numbers: index 3 gives 999,999, but a last end of 1,666,665 wins
// over it; a clock at 1,000 with start 400 gives 600, or 700 when the last sample ended there; a
// clock at 100 gives -300 and is raised to 0.
TEST(DsFilter, StartTimesTable) {
  struct Row {
    bool answered;
    REFERENCE_TIME clock, start_time;
    std::int64_t index;
    REFERENCE_TIME last_end, expected;
  } rows[] = {
      {false, 0, 0, 0, 0, 0},
      {false, 0, 0, 3, 0, 3 * kD30},
      {false, 0, 0, 3, 5 * kD30, 5 * kD30},
      {true, 1'000, 400, 7, 0, 600},
      {true, 1'000, 400, 7, 700, 700},
      {true, 100, 400, 0, 0, 0},  // before the start: never negative
  };
  for (const Row& r : rows)
    EXPECT_EQ(sample_start(r.answered, r.clock, r.start_time, r.index, kD30, r.last_end), r.expected);
}

TEST(DsFilter, StopReleasesAPumpWaitingOnAnEmptyAllocator) {
  RendererPin::Options o;
  o.offer_allocator = true;
  // The renderer keeps the samples it receives, so their buffers do not return to the allocator.
  o.hold_samples = true;
  Graph g(o);
  ASSERT_EQ(g.filter->Run(0), S_OK);
  ASSERT_TRUE(g.sink->wait_received(2, 20000));
  // Both buffers held: the pump's next GetBuffer waits.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (g.sink->get_buffer_calls.load() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_GE(g.sink->get_buffer_calls.load(), 3);
  // Stop runs on another thread so that the test can put a limit on it. It returns only if
  // Decommit ends the blocked GetBuffer, because it joins the pump.
  auto stopped = std::async(std::launch::async, [&] { return g.filter->Stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "Stop must not hang";
  EXPECT_EQ(stopped.get(), S_OK);
  // The third request ended without a buffer and so delivered nothing.
  EXPECT_EQ(g.sink->received().size(), 2u);
  g.sink->release_held();
  EXPECT_EQ(g.pin->Disconnect(), S_OK);
}

// Lets go of a running filter without calling Stop first, so the destructor itself has to end the
// pump and drop the connection.
TEST(DsFilter, TheLastReleaseStopsThePumpAndTearsTheConnectionDown) {
  // Must be zero at the start, or the same check at the end would say nothing about this filter.
  ASSERT_EQ(can_unload_now(), S_OK);
  RendererPin::Options o;
  o.offer_allocator = true;
  // Declared outside the block so that the renderer and its allocator outlive the filter and can
  // be examined afterwards.
  auto sink = ComPtr<RendererPin>::attach(RendererPin::create(o));
  {
    ComPtr<IBaseFilter> filter = new_filter();
    // The pin is a temporary, so `filter` holds the reference that ends the filter at the close of
    // the block.
    ASSERT_EQ(capture_pin(filter.get())->Connect(sink.get(), nullptr), S_OK);
    ASSERT_EQ(filter->Run(0), S_OK);
    ASSERT_TRUE(sink->wait_received(2, 20000));
    EXPECT_EQ(sink->Disconnect(), S_OK);  // the graph lets go of the renderer's side
  }
  EXPECT_EQ(can_unload_now(), S_OK) << "the filter is gone";
  ComPtr<IMemAllocator> allocator;
  ASSERT_EQ(sink->GetAllocator(allocator.put()), S_OK);
  ComPtr<IMediaSample> sample;
  // A committed allocator would hand out a buffer here; this error shows that the filter
  // decommitted it on its way out.
  EXPECT_EQ(allocator->GetBuffer(sample.put(), nullptr, nullptr, 0), VFW_E_NOT_COMMITTED) << "decommitted";
}

}  // namespace
}  // namespace kvvc::ds
