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
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "camera/ring/slate.h"
#include "receiver/bridge/camera_writer.h"
#include "testing/camera_fit.h"
#include "testing/self_child.h"
#include "tests/windows/com_library.h"
#include "tests/windows/machine_broker_standin.h"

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

// Takes the grabber's samples and names each one by the known picture it equals: 0 the slate, 1
// and on the pictures the ring was given, fitted into the mode; anything else is wrong.
class Grabbed final : public ISampleGrabberCB {
 public:
  explicit Grabbed(std::vector<std::string> known) : known_(std::move(known)) {}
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
    int which = -1;
    for (std::size_t i = 0; i < known_.size() && which < 0; ++i)
      if (size == static_cast<long>(known_[i].size()) && std::memcmp(data, known_[i].data(), known_[i].size()) == 0)
        which = static_cast<int>(i);
    if (which < 0 && wrong_.empty()) {
      wrong_ = size != static_cast<long>(known_[0].size())
                   ? "a sample of " + std::to_string(size) + " bytes"
                   : "a sample that is no known picture (first Y byte " + std::to_string(data[0]) + ")";
    }
    if (which > 0) {
      ++pictures_;
      different_.insert(which);
      if (slates_after_end_ && wrong_.empty()) wrong_ = "a picture after the slate that followed the writer's end";
    }
    if (which == 0 && ended_) ++slates_after_end_;
    if (time < last_time_ && wrong_.empty()) wrong_ = "a sample time going back";
    last_time_ = time;
    return S_OK;
  }
  int count() {
    std::lock_guard<std::mutex> hold(lock_);
    return count_;
  }
  int pictures() {
    std::lock_guard<std::mutex> hold(lock_);
    return pictures_;
  }
  int different_pictures() {
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<int>(different_.size());
  }
  // From now on the slate is counted: the writer has given the ring up.
  void writer_ended() {
    std::lock_guard<std::mutex> hold(lock_);
    ended_ = true;
  }
  int slates_after_end() {
    std::lock_guard<std::mutex> hold(lock_);
    return slates_after_end_;
  }
  std::string wrong() {
    std::lock_guard<std::mutex> hold(lock_);
    return wrong_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> known_;
  int count_ = 0;
  int pictures_ = 0;
  std::set<int> different_;
  bool ended_ = false;
  int slates_after_end_ = 0;
  double last_time_ = -1;
  std::string wrong_;
};

// The pictures the ring is given: kPictures different 640x480 pictures (4:3, so every mode shows
// them between black bars), each as planar Y, U, V.
constexpr int kPictures = 6, kSourceWidth = 640, kSourceHeight = 480;
std::string source_picture(int n) {
  const int w = kSourceWidth, h = kSourceHeight;
  std::string p(static_cast<std::size_t>(w) * h * 3 / 2, '\0');
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p[static_cast<std::size_t>(y) * w + x] = static_cast<char>((x + 3 * y + 41 * n) & 0xFF);
  const std::size_t luma = static_cast<std::size_t>(w) * h, chroma = luma / 4;
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w / 2; ++x) {
      p[luma + static_cast<std::size_t>(y) * (w / 2) + x] = static_cast<char>((2 * x + 60 * n) & 0xFF);
      p[luma + chroma + static_cast<std::size_t>(y) * (w / 2) + x] = static_cast<char>((5 * y + 90 * n) & 0xFF);
    }
  return p;
}

// The writer of the machine's ring, as the receiver's camera publisher writes it, on a thread of
// its own (the lease belongs to the thread that took it): the pictures in turn at 30 a second
// until told to end, then the ring given up.
struct RingWriter {
  std::atomic<bool> end{false};
  std::atomic<bool> held{false};
  std::atomic<int> written{0};
  std::atomic<std::uint32_t> fail_stage{0}, fail_error{0};  // the last refusal of the lease
  std::thread thread;
  void start() {
    thread = std::thread([this] {
      std::vector<std::string> nv12;
      for (int n = 0; n < kPictures; ++n)
        nv12.push_back(kvtest::i420_to_nv12(source_picture(n), kSourceWidth, kSourceHeight));
      kvvc::FrameWriterLease lease;
      for (int k = 0; !end.load(); Sleep(33)) {
        const std::int64_t now = kvvc::qpc_now_ns();
        if (!lease.acquire(false, now)) {
          fail_stage.store(lease.fail_stage);
          fail_error.store(lease.fail_error);
          continue;
        }
        held.store(true);
        if (lease.write_frame(now, kSourceWidth, kSourceHeight,
                              reinterpret_cast<const std::uint8_t*>(nv12[k % kPictures].data()), 30, now)) {
          ++k;
          written.store(k);
        }
      }
      lease.release();
    });
  }
  ~RingWriter() {
    end.store(true);
    if (thread.joinable()) thread.join();
  }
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
    // "installed": the camera an installer registered, found as an application finds it and fed
    // through the machine's ring (the installer test runs this role in its own prefix).
    const std::string how = args.size() > 1 ? args[1] : "";
    const bool installed = how == "installed";
    const bool through_devices = how == "devenum" || installed;
    const bool from_ring = how == "ring" || installed;
    if (!installed && FAILED(hr = kvtest::win::class_factory(KV_FILTER_LIBRARY, k_filter, factory.put(), &step)))
      return fail(step.c_str(), hr);
    std::unique_ptr<kvtest::win::MachineBrokerStandIn> broker;
    RingWriter writer;
    if (from_ring) {
      broker = std::make_unique<kvtest::win::MachineBrokerStandIn>();
      if (!broker->ok()) {
        kvtest::self_child_say("failed: the machine's broker objects: " + broker->failure());
        return 1;
      }
    }
    HMODULE registered_library = nullptr;
    if (through_devices) {
      // As an application finds it: registered, listed in the video input category, bound there.
      if (!installed) {
        std::wstring path = L"Z:";
        for (const char* c = KV_FILTER_LIBRARY; *c; ++c) path += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
        registered_library = GetModuleHandleW(path.c_str());
        using Entry = HRESULT(STDAPICALLTYPE*)();
        const auto reg =
            reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(registered_library, "DllRegisterServer")));
        if (!reg || FAILED(hr = reg())) return fail("DllRegisterServer", hr);
      }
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
      if (installed && GetModuleHandleW(L"C:\\Program Files\\Korvanel\\KorvanelCamDS.dll"))
        kvtest::self_child_say("bound the installed filter");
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
    // Without a broker every sample is the slate of the mode; with the ring, the pictures written
    // into it fitted into the mode come too.
    std::vector<std::string> known(1, std::string(static_cast<std::size_t>(mode.width) * mode.height * 3 / 2, '\0'));
    kvvc::fill_slate_or_black(reinterpret_cast<std::uint8_t*>(known[0].data()), mode.width, mode.height, 0);
    if (from_ring)
      for (int n = 0; n < kPictures; ++n)
        known.push_back(kvtest::fit_nearest(source_picture(n), kSourceWidth, kSourceHeight, mode.width, mode.height));
    Grabbed grabbed(std::move(known));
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
    if (from_ring) {
      writer.start();
      const ULONGLONG until = GetTickCount64() + 20000;
      while (grabbed.pictures() < 10 && grabbed.wrong().empty() && GetTickCount64() < until) Sleep(10);
      kvtest::self_child_say("different pictures " + std::to_string(grabbed.different_pictures()));
      kvtest::self_child_say("pictures " + std::to_string(grabbed.pictures()) + " of " +
                             std::to_string(grabbed.count()) + " samples, " + std::to_string(writer.written.load()) +
                             " written, " + (writer.held.load() ? "the writer held the lease"
                                                : "no lease (stage " + std::to_string(writer.fail_stage.load()) +
                                                      ", error " + std::to_string(writer.fail_error.load()) + ")"));
      writer.end.store(true);
      writer.thread.join();  // the ring is given up
      grabbed.writer_ended();
      const ULONGLONG slate_until = GetTickCount64() + 10000;
      while (grabbed.slates_after_end() < 5 && grabbed.wrong().empty() && GetTickCount64() < slate_until) Sleep(10);
      kvtest::self_child_say("slates after the writer's end " + std::to_string(grabbed.slates_after_end()));
      kvtest::self_child_say("offers served " + std::to_string(broker->served()));
    }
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
    if (through_devices && !installed) {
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
std::string expect_graph(int index, const std::vector<std::string>& more = {}) {
  const Mode m = k_modes[index];
  std::vector<std::string> args = {std::to_string(index)};
  args.insert(args.end(), more.begin(), more.end());
  kvtest::SelfChild child("graph", args, true);
  int rc = child.wait();
  if (rc == -1) rc = child.wait();  // the ring's run waits for pictures and then for the slate
  if (rc == -1) child.kill();
  std::string out;
  for (char c : child.output())
    if (c != '\r') out += c;  // the child's lines end as its C runtime writes them to a file
  // A child that had to be ended says how far its graph came.
  EXPECT_NE(rc, -1) << "the graph did not end within 60 s; it came as far as:\n" << out;
  if (rc == -1) return out;
  EXPECT_EQ(rc, 0) << out;
  if (rc != 0) return out;
  EXPECT_NE(out.find("modes 1280x720@30/NV12 1920x1080@30/NV12 1280x720@60/NV12 1920x1080@60/NV12"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("connected " + std::to_string(m.width) + "x" + std::to_string(m.height) + "@" +
                     std::to_string(m.fps)),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("wrong:"), std::string::npos) << out;
  const std::size_t at = out.find("\nsamples ");
  EXPECT_NE(at, std::string::npos) << out;
  if (at == std::string::npos) return out;
  EXPECT_GE(std::atoi(out.c_str() + at + 9), 10) << out;
  if (!more.empty() && more[0] == "devenum") {
    EXPECT_NE(out.find("bound through the device enumerator"), std::string::npos) << out;
  }
  return out;
}

// A number that follows `label` in the child's report; -1 without one.
int reported(const std::string& out, const std::string& label) {
  const std::size_t at = out.find(label);
  return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + label.size());
}

class CameraGraph : public ::testing::TestWithParam<int> {};

TEST_P(CameraGraph, TheSystemsGraphBuilderRunsTheCameraAndGetsTheSlate) { expect_graph(GetParam()); }

// Registered, listed as "Korvanel Game" in the video input category and bound there, as a capture
// application finds it; the registration is taken back at the end.
TEST(CameraGraphFromTheDeviceEnumerator, AnApplicationFindsTheCameraAndRunsIt) { expect_graph(1, {"devenum"}); }

INSTANTIATE_TEST_SUITE_P(EveryMode, CameraGraph, ::testing::Values(0, 1, 2, 3));

// The machine's ring, made as the LocalSystem broker makes it and written by the receiver's writer:
// the graph's samples are exactly the pictures written, fitted into the mode, and the slate once
// the writer has given the ring up.
class CameraGraphFromTheRing : public ::testing::TestWithParam<int> {};

TEST_P(CameraGraphFromTheRing, TheGraphGetsThePicturesWrittenAndThenTheSlate) {
  const std::string out = expect_graph(GetParam(), {"ring"});
  std::printf("%s", out.c_str());  // the counts, for the run's log
  EXPECT_NE(out.find("the writer held the lease"), std::string::npos) << out;
  EXPECT_GE(reported(out, "\npictures "), 10) << out;
  EXPECT_GE(reported(out, "different pictures "), 3) << "the writer's pictures one after another\n" << out;
  EXPECT_GE(reported(out, "slates after the writer's end "), 5) << out;
  EXPECT_GE(reported(out, "offers served "), 2) << "the writer and the camera each asked the broker\n" << out;
}

INSTANTIATE_TEST_SUITE_P(EveryMode, CameraGraphFromTheRing, ::testing::Values(0, 1, 2, 3));

}  // namespace
