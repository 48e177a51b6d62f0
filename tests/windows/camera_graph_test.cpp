// KorvanelCamDS.dll's capture filter in a capture graph that the system's own graph builder makes
// (ICaptureGraphBuilder2 from the camera's capture pin through the sample grabber to the null
// renderer), as a DirectShow application builds it. Each graph runs in a child process that is
// ended at a deadline: a graph that hangs fails its test instead of holding the run.
#include <initguid.h>  // the SDK's GUIDs defined here, with no import library for them
#include <windows.h>
#include <dshow.h>
#include <qedit.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <cstdio>
#include <vector>

#include "camera/ring/slate.h"
#include "testing/self_child.h"
#include "tests/windows/com_library.h"

namespace {

using kvtest::win::hr_text;
using kvtest::win::Ref;

constexpr CLSID k_filter = {0xCC4271B0, 0x1BB8, 0x4914, {0xAC, 0x11, 0xA4, 0x17, 0xD1, 0x93, 0x4F, 0xD3}};
// The sample grabber and the null renderer of the system's DirectShow editing services.
constexpr CLSID k_sample_grabber = {0xC1F400A0, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
constexpr CLSID k_null_renderer = {0xC1F400A4, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};

struct Mode {
  int width, height, fps;
};
constexpr Mode k_modes[4] = {{1280, 720, 30}, {1920, 1080, 30}, {1280, 720, 60}, {1920, 1080, 60}};

// Takes the grabber's samples: how many came, and whether each was the picture expected.
class Grabbed final : public ISampleGrabberCB {
 public:
  explicit Grabbed(std::vector<std::uint8_t> expected) : expected_(std::move(expected)) {}
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ISampleGrabberCB)) {
      *out = static_cast<ISampleGrabberCB*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }  // lives on the child's stack for the whole graph
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP SampleCB(double, IMediaSample*) override { return S_OK; }
  STDMETHODIMP BufferCB(double time, BYTE* data, long size) override {
    std::lock_guard<std::mutex> hold(lock_);
    ++count_;
    if (size != static_cast<long>(expected_.size())) {
      if (wrong_.empty()) wrong_ = "a sample of " + std::to_string(size) + " bytes";
    } else if (std::memcmp(data, expected_.data(), expected_.size()) != 0) {
      if (wrong_.empty()) wrong_ = "a sample that is not the slate (first Y byte " + std::to_string(data[0]) + ")";
    }
    if (time < last_time_ && wrong_.empty()) wrong_ = "a sample time going back";
    last_time_ = time;
    return S_OK;
  }
  int count() {
    std::lock_guard<std::mutex> hold(lock_);
    return count_;
  }
  std::string wrong() {
    std::lock_guard<std::mutex> hold(lock_);
    return wrong_;
  }

 private:
  std::mutex lock_;
  std::vector<std::uint8_t> expected_;
  int count_ = 0;
  double last_time_ = -1;
  std::string wrong_;
};

// The graph of one mode, in the child: lines "modes ...", "connected WxH", "samples N" or "failed:
// <step> <hr>" / "wrong: ..." go to the parent.
int graph_child(const std::vector<std::string>& args) {
  const int index = args.empty() ? 1 : std::atoi(args[0].c_str());
  const Mode mode = k_modes[index];
  auto fail = [](const char* step, HRESULT hr) {
    kvtest::self_child_say(std::string("failed: ") + step + " " + hr_text(hr));
    return 1;
  };
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) return fail("CoInitializeEx", hr);
  int rc = 0;
  {
    Ref<IClassFactory> factory;
    Ref<IBaseFilter> camera, grabber_filter, renderer;
    Ref<ISampleGrabber> grabber;
    Ref<IGraphBuilder> graph;
    Ref<ICaptureGraphBuilder2> builder;
    Ref<IAMStreamConfig> config;
    Ref<IMediaControl> control;
    std::string step;
    if (FAILED(hr = kvtest::win::class_factory(KV_FILTER_LIBRARY, k_filter, factory.put(), &step)))
      return fail(step.c_str(), hr);
    const bool through_devices = args.size() > 1 && args[1] == "devenum";
    HMODULE registered_library = nullptr;
    if (through_devices) {
      // As an application finds it: registered, listed in the video input category, bound there.
      std::wstring path = L"Z:";
      for (const char* c = KV_FILTER_LIBRARY; *c; ++c) path += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
      registered_library = GetModuleHandleW(path.c_str());
      using Entry = HRESULT(STDAPICALLTYPE*)();
      const auto reg =
          reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(registered_library, "DllRegisterServer")));
      if (!reg || FAILED(hr = reg())) return fail("DllRegisterServer", hr);
      Ref<ICreateDevEnum> devices;
      Ref<IEnumMoniker> monikers;
      if (FAILED(hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                       devices.put_void())))
        return fail("CLSID_SystemDeviceEnum", hr);
      if (devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.put(), 0) != S_OK)
        return fail("CreateClassEnumerator", E_FAIL);
      for (;;) {
        Ref<IMoniker> m;
        if (monikers->Next(1, m.put(), nullptr) != S_OK) break;
        Ref<IPropertyBag> bag;
        if (FAILED(m->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.put_void()))) continue;
        VARIANT name;
        VariantInit(&name);
        const bool ours = SUCCEEDED(bag->Read(L"FriendlyName", &name, nullptr)) && name.vt == VT_BSTR &&
                          std::wstring(name.bstrVal) == L"Korvanel Game";
        VariantClear(&name);
        if (ours && FAILED(hr = m->BindToObject(nullptr, nullptr, IID_IBaseFilter, camera.put_void())))
          return fail("BindToObject", hr);
        if (ours) break;
      }
      if (!camera.p) return fail("Korvanel Game not listed", E_FAIL);
      kvtest::self_child_say("bound through the device enumerator");
    } else if (FAILED(hr = factory->CreateInstance(nullptr, IID_IBaseFilter, camera.put_void()))) {
      return fail("CreateInstance", hr);
    }
    if (FAILED(hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph.put_void())))
      return fail("CLSID_FilterGraph", hr);
    if (FAILED(hr = CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_ICaptureGraphBuilder2, builder.put_void())))
      return fail("CLSID_CaptureGraphBuilder2", hr);
    if (FAILED(hr = builder->SetFiltergraph(graph.p))) return fail("SetFiltergraph", hr);
    if (FAILED(hr = graph->AddFilter(camera.p, L"Korvanel Game"))) return fail("AddFilter(camera)", hr);
    if (FAILED(hr = builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, camera.p, IID_IAMStreamConfig,
                                           config.put_void())))
      return fail("FindInterface(IAMStreamConfig)", hr);
    // The modes offered, as an application lists them before it chooses.
    int count = 0, size = 0;
    if (FAILED(hr = config->GetNumberOfCapabilities(&count, &size))) return fail("GetNumberOfCapabilities", hr);
    std::string offered = "modes";
    AM_MEDIA_TYPE* chosen = nullptr;
    for (int i = 0; i < count; ++i) {
      AM_MEDIA_TYPE* type = nullptr;
      VIDEO_STREAM_CONFIG_CAPS caps {};
      if (FAILED(hr = config->GetStreamCaps(i, &type, reinterpret_cast<BYTE*>(&caps)))) return fail("GetStreamCaps", hr);
      const auto* info = reinterpret_cast<const VIDEOINFOHEADER*>(type->pbFormat);
      offered += " " + std::to_string(info->bmiHeader.biWidth) + "x" + std::to_string(info->bmiHeader.biHeight) + "@" +
                 std::to_string(10000000 / info->AvgTimePerFrame) +
                 (IsEqualGUID(type->subtype, MEDIASUBTYPE_NV12) ? "/NV12" : "/other");
      if (i == index) {
        chosen = type;
      } else {
        CoTaskMemFree(type->pbFormat);
        CoTaskMemFree(type);
      }
    }
    kvtest::self_child_say(offered);
    if (!chosen) return fail("GetStreamCaps(mode)", E_FAIL);
    hr = config->SetFormat(chosen);
    CoTaskMemFree(chosen->pbFormat);
    CoTaskMemFree(chosen);
    if (FAILED(hr)) return fail("SetFormat", hr);

    if (FAILED(hr = CoCreateInstance(k_sample_grabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                     grabber_filter.put_void())))
      return fail("CLSID_SampleGrabber", hr);
    if (FAILED(hr = grabber_filter->QueryInterface(IID_ISampleGrabber, grabber.put_void()))) return fail("ISampleGrabber", hr);
    AM_MEDIA_TYPE want {};
    want.majortype = MEDIATYPE_Video;
    want.subtype = MEDIASUBTYPE_NV12;
    if (FAILED(hr = grabber->SetMediaType(&want))) return fail("SetMediaType", hr);
    std::vector<std::uint8_t> slate(static_cast<std::size_t>(mode.width) * mode.height * 3 / 2);
    // No broker serves the machine's camera ring here: every picture is the slate of the mode.
    kvvc::fill_slate_or_black(slate.data(), mode.width, mode.height, 0);
    Grabbed grabbed(std::move(slate));
    if (FAILED(hr = grabber->SetCallback(&grabbed, 1))) return fail("SetCallback", hr);
    if (FAILED(hr = graph->AddFilter(grabber_filter.p, L"Grabber"))) return fail("AddFilter(grabber)", hr);
    if (FAILED(hr = CoCreateInstance(k_null_renderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, renderer.put_void())))
      return fail("CLSID_NullRenderer", hr);
    if (FAILED(hr = graph->AddFilter(renderer.p, L"Null"))) return fail("AddFilter(null)", hr);
    if (FAILED(hr = builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, camera.p, grabber_filter.p,
                                          renderer.p)))
      return fail("RenderStream", hr);
    AM_MEDIA_TYPE connected {};
    if (FAILED(hr = grabber->GetConnectedMediaType(&connected))) return fail("GetConnectedMediaType", hr);
    if (connected.formattype == FORMAT_VideoInfo && connected.pbFormat) {
      const auto* info = reinterpret_cast<const VIDEOINFOHEADER*>(connected.pbFormat);
      kvtest::self_child_say("connected " + std::to_string(info->bmiHeader.biWidth) + "x" +
                             std::to_string(info->bmiHeader.biHeight) + "@" +
                             std::to_string(10000000 / info->AvgTimePerFrame));
    }
    CoTaskMemFree(connected.pbFormat);
    if (FAILED(hr = graph->QueryInterface(IID_IMediaControl, control.put_void()))) return fail("IMediaControl", hr);
    kvtest::self_child_say("running");
    if (FAILED(hr = control->Run())) return fail("Run", hr);
    const ULONGLONG until = GetTickCount64() + 15000;
    while (grabbed.count() < 10 && grabbed.wrong().empty() && GetTickCount64() < until) Sleep(10);
    kvtest::self_child_say("stopping");
    if (FAILED(hr = control->Stop())) rc = fail("Stop", hr);
    kvtest::self_child_say("samples " + std::to_string(grabbed.count()));
    if (!grabbed.wrong().empty()) {
      kvtest::self_child_say("wrong: " + grabbed.wrong());
      rc = 1;
    }
    grabber->SetCallback(nullptr, 1);
    if (through_devices) {
      using Entry = HRESULT(STDAPICALLTYPE*)();
      const auto unreg = reinterpret_cast<Entry>(
          reinterpret_cast<void*>(GetProcAddress(registered_library, "DllUnregisterServer")));
      if (!unreg || FAILED(hr = unreg())) rc = fail("DllUnregisterServer", hr);
    }
  }
  CoUninitialize();
  return rc;
}
const bool g_child = kvtest::run_self_child_role("graph", graph_child);

// Runs the graph of mode `index` in a child and checks what it reports.
void expect_graph(int index, const std::vector<std::string>& more = {}) {
  const Mode m = k_modes[index];
  std::vector<std::string> args = {std::to_string(index)};
  args.insert(args.end(), more.begin(), more.end());
  kvtest::SelfChild child("graph", args, true);
  const int rc = child.wait();
  if (rc == -1) child.kill();
  const std::string out = child.output();
  // A child that had to be ended says how far its graph came.
  ASSERT_NE(rc, -1) << "the graph did not end within 30 s; it came as far as:\n" << out;
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("modes 1280x720@30/NV12 1920x1080@30/NV12 1280x720@60/NV12 1920x1080@60/NV12"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("connected " + std::to_string(m.width) + "x" + std::to_string(m.height) + "@" +
                     std::to_string(m.fps)),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("wrong:"), std::string::npos) << out;
  const std::size_t at = out.find("samples ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_GE(std::atoi(out.c_str() + at + 8), 10) << out;
  if (!more.empty()) {
    EXPECT_NE(out.find("bound through the device enumerator"), std::string::npos) << out;
  }
}

class CameraGraph : public ::testing::TestWithParam<int> {};

TEST_P(CameraGraph, TheSystemsGraphBuilderRunsTheCameraAndGetsTheSlate) { expect_graph(GetParam()); }

// Registered, listed as "Korvanel Game" in the video input category and bound there, as a capture
// application finds it; the registration is taken back at the end.
TEST(CameraGraphFromTheDeviceEnumerator, AnApplicationFindsTheCameraAndRunsIt) { expect_graph(1, {"devenum"}); }

INSTANTIATE_TEST_SUITE_P(EveryMode, CameraGraph, ::testing::Values(0, 1, 2, 3));

}  // namespace
