// KorvanelCam.dll's camera source activated in-process the way the system's Frame Server does it
// (the class factory's IMFActivate, then the media source) and read through the system's own
// Source Reader, fed by a writer of the camera ring: the writer's pictures, the slate without a
// picture and the idle slate while the writer has none. The chain is the test chain of this
// process's own session (an in-process test broker), since the machine's chain needs a LocalSystem
// broker. Each run is a child process ended at a deadline, so a hang fails the test.
#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "camera/ring/ring_test_support.h"
#include "camera/ring/slate.h"
#include "receiver/bridge/camera_writer.h"
#include "testing/self_child.h"
#include "tests/windows/com_library.h"

namespace {

using kvtest::win::hr_text;
using kvtest::win::Ref;

constexpr CLSID k_source = {0x87433ACF, 0xE2C6, 0x4FCF, {0x91, 0x21, 0x69, 0xE9, 0xED, 0x38, 0x0A, 0x37}};
constexpr GUID k_local_test = {0x53065F32, 0xEE28, 0x44C5, {0xA0, 0xF9, 0xDC, 0x07, 0xA5, 0x52, 0xC8, 0x33}};

int fail(const std::string& step, HRESULT hr) {
  kvtest::self_child_say("failed: " + step + " " + hr_text(hr));
  return 1;
}

// The writer of the ring, on a thread of its own (the lease belongs to the thread that took it):
// phase 0 writes nothing, 1 flat pictures of 640x360 (Y 112, U 90, V 166) at 30 a second, 2 idle
// beats only.
struct Writer {
  std::atomic<int> phase{0};
  std::atomic<bool> held{false};
  std::atomic<bool> stop{false};
  std::thread thread;
  void start() {
    thread = std::thread([this] {
      std::vector<std::uint8_t> picture(640 * 360 * 3 / 2);
      std::memset(picture.data(), 112, 640 * 360);
      for (std::size_t i = 640 * 360; i < picture.size(); i += 2) {
        picture[i] = 90;
        picture[i + 1] = 166;
      }
      kvvc::FrameWriterLease lease;
      while (!stop.load()) {
        const std::int64_t now = kvvc::qpc_now_ns();
        held.store(lease.acquire(true, now));
        if (phase.load() == 1) lease.write_frame(now, 640, 360, picture.data(), 30, now);
        if (phase.load() == 2) lease.beat_idle(now);
        Sleep(33);
      }
      lease.release();
    });
  }
  ~Writer() {
    stop.store(true);
    if (thread.joinable()) thread.join();
  }
};

int source_child(const std::vector<std::string>&) {
  kvvc::test::own_session("mfsource");
  kvvc::test::InProcessBroker broker;
  if (!broker.ok()) return fail("test broker", HRESULT_FROM_WIN32(broker.error));
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) return fail("CoInitializeEx", hr);
  if (FAILED(hr = MFStartup(MF_VERSION, MFSTARTUP_FULL))) return fail("MFStartup", hr);
  int rc = 0;
  Writer writer;
  {
    Ref<IClassFactory> factory;
    Ref<IMFActivate> activate;
    Ref<IMFMediaSource> source;
    Ref<IMFMediaSourceEx> source_ex;
    Ref<IMFAttributes> attributes;
    Ref<IMFSourceReader> reader;
    std::string step;
    if (FAILED(hr = kvtest::win::class_factory(KV_CAMERA_LIBRARY, k_source, factory.put(), &step))) return fail(step, hr);
    if (FAILED(hr = factory->CreateInstance(nullptr, IID_IMFActivate, activate.put_void())))
      return fail("CreateInstance(IMFActivate)", hr);
    if (FAILED(hr = activate->SetUINT32(k_local_test, 1))) return fail("SetUINT32(local_test)", hr);
    if (FAILED(hr = activate->ActivateObject(IID_IMFMediaSource, source.put_void()))) return fail("ActivateObject", hr);
    if (FAILED(hr = source->QueryInterface(IID_IMFMediaSourceEx, source_ex.put_void())))
      return fail("IMFMediaSourceEx", hr);
    if (FAILED(hr = source_ex->GetSourceAttributes(attributes.put()))) return fail("GetSourceAttributes", hr);
    wchar_t* name = nullptr;
    UINT32 length = 0;
    if (FAILED(hr = attributes->GetAllocatedString(MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME, &name, &length)))
      return fail("FRIENDLY_NAME", hr);
    const bool named = std::wstring(name, length) == L"Korvanel Game";
    CoTaskMemFree(name);
    GUID kind {};
    attributes->GetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, &kind);
    kvtest::self_child_say(std::string("source ") + (named ? "Korvanel Game" : "misnamed") +
                           (IsEqualGUID(kind, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID) ? " vidcap" : " other"));

    if (FAILED(hr = MFCreateSourceReaderFromMediaSource(source.p, nullptr, reader.put())))
      return fail("MFCreateSourceReaderFromMediaSource", hr);
    std::string modes = "modes";
    for (DWORD i = 0;; ++i) {
      Ref<IMFMediaType> type;
      hr = reader->GetNativeMediaType(0, i, type.put());
      if (hr == MF_E_NO_MORE_TYPES) break;
      if (FAILED(hr)) return fail("GetNativeMediaType", hr);
      UINT32 w = 0, h = 0, n = 0, d = 0;
      GUID subtype {};
      MFGetAttributeSize(type.p, MF_MT_FRAME_SIZE, &w, &h);
      MFGetAttributeRatio(type.p, MF_MT_FRAME_RATE, &n, &d);
      type->GetGUID(MF_MT_SUBTYPE, &subtype);
      modes += " " + std::to_string(w) + "x" + std::to_string(h) + "@" + std::to_string(n) + "/" + std::to_string(d) +
               (IsEqualGUID(subtype, MFVideoFormat_NV12) ? "/NV12" : "/other");
    }
    kvtest::self_child_say(modes);
    {
      Ref<IMFMediaType> first;
      if (FAILED(hr = reader->GetNativeMediaType(0, 0, first.put()))) return fail("GetNativeMediaType(0)", hr);
      if (FAILED(hr = reader->SetCurrentMediaType(0, nullptr, first.p))) return fail("SetCurrentMediaType", hr);
    }
    constexpr int w = 1280, h = 720;
    std::vector<std::uint8_t> slate(w * h * 3 / 2), idle(w * h * 3 / 2), game(w * h * 3 / 2);
    kvvc::fill_slate_or_black(slate.data(), w, h, 0);
    kvvc::fill_slate_or_black(idle.data(), w, h, 1);
    std::memset(game.data(), 112, w * h);  // the 16:9 picture fills the mode without bars
    for (std::size_t i = w * h; i < game.size(); i += 2) {
      game[i] = 90;
      game[i + 1] = 166;
    }
    // Reads samples until one equals `want` (within `limit` samples); what it saw otherwise.
    LONGLONG last = -1;
    auto read_until = [&](const std::vector<std::uint8_t>& want, const char* what, int limit) -> std::string {
      std::string seen;
      for (int i = 0; i < limit; ++i) {
        DWORD stream = 0, flags = 0;
        LONGLONG time = 0;
        Ref<IMFSample> sample;
        HRESULT r = reader->ReadSample(0, 0, &stream, &flags, &time, sample.put());
        if (FAILED(r)) return "ReadSample " + hr_text(r);
        if (flags & (MF_SOURCE_READERF_ERROR | MF_SOURCE_READERF_ENDOFSTREAM)) return "flags " + std::to_string(flags);
        if (!sample.p) continue;
        if (time <= last) return "a sample time that does not rise";
        last = time;
        Ref<IMFMediaBuffer> buffer;
        if (FAILED(r = sample->ConvertToContiguousBuffer(buffer.put()))) return "ConvertToContiguousBuffer " + hr_text(r);
        BYTE* bytes = nullptr;
        DWORD size = 0;
        if (FAILED(r = buffer->Lock(&bytes, nullptr, &size))) return "Lock " + hr_text(r);
        const bool same = size == want.size() && std::memcmp(bytes, want.data(), want.size()) == 0;
        seen = "size " + std::to_string(size) + " Y0 " + std::to_string(size ? bytes[0] : 0) + " centre " +
               std::to_string(size > w * h / 2 + w / 2 ? bytes[h / 2 * w + w / 2] : 0);
        buffer->Unlock();
        if (same) {
          kvtest::self_child_say(std::string("saw ") + what + " after " + std::to_string(i + 1));
          return {};
        }
      }
      return std::string("no ") + what + " in " + std::to_string(limit) + " samples, last " + seen;
    };
    std::string wrong = read_until(slate, "slate", 1);  // nothing written: the first sample is the slate
    if (wrong.empty()) {
      writer.phase.store(1);
      writer.start();
      wrong = read_until(game, "picture", 90);
    }
    if (wrong.empty()) {
      writer.phase.store(2);  // the writer lives on without pictures
      wrong = read_until(idle, "idle slate", 90);
    }
    if (!wrong.empty()) {
      kvtest::self_child_say("wrong: " + wrong);
      rc = 1;
    }
    reader.reset();
    if (FAILED(hr = activate->ShutdownObject())) rc = fail("ShutdownObject", hr);
    kvtest::self_child_say(writer.held.load() ? "writer held the lease" : "writer had no lease");
  }
  MFShutdown();
  CoUninitialize();
  return rc;
}
const bool g_child = kvtest::run_self_child_role("source", source_child);

TEST(CameraSourceInProcess, TheSystemsSourceReaderGetsTheSlateThePictureAndTheIdleSlate) {
  kvtest::SelfChild child("source", {}, true);
  const int rc = child.wait();
  if (rc == -1) child.kill();
  std::string out;
  for (char c : child.output())
    if (c != '\r') out += c;  // the child's lines end as its C runtime writes them to a file
  ASSERT_NE(rc, -1) << "the source did not end within 30 s; it came as far as:\n" << out;
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("source Korvanel Game vidcap"), std::string::npos) << out;
  EXPECT_NE(out.find("modes 1280x720@30/1/NV12 1920x1080@30/1/NV12 1280x720@60/1/NV12 1920x1080@60/1/NV12\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("saw slate after 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("saw picture"), std::string::npos) << out;
  EXPECT_NE(out.find("saw idle slate"), std::string::npos) << out;
  EXPECT_NE(out.find("writer held the lease"), std::string::npos) << out;
}

}  // namespace
