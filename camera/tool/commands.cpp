// The tool's commands on this machine's camera chain: the session camera list in place of the
// system's virtual camera service, the registered camera library through the camera host, the
// installed broker's ring, the sound server's outputs.
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

extern "C" {
#include <libavutil/frame.h>
}

#include "camera/com/com.h"
#include "camera/mf/host.h"
#include "camera/mf/source.h"
#include "receiver/bridge/camera_ring.h"
#include "receiver/bridge/camera_writer.h"
#include "camera/tool/tool.h"
#include "camera/tool/verify.h"
#include "platform/dynamic_library.h"
#include "platform/file.h"
#include "platform/playback_device.h"
#include "platform/program.h"
#include "platform/session_cameras.h"
#include "receiver/core/text.h"
#include "receiver/output/camera_publisher.h"
#include "receiver/output/playback_engine.h"

namespace kvvc::tool {

namespace {

using namespace kvmf;

constexpr Hresult k_gen_failure = static_cast<Hresult>(0x8007001Fu);

Hresult from_error(kvos::ErrorCode e) { return hresult_from_win32(e ? e : kvos::err::gen_failure); }

// The folder of the running program.
std::string own_folder() {
  // The system's own separator: a Windows path has no '/' to cut at.
  const std::string self = kvos::current_program_path();
  const std::size_t slash = self.find_last_of(std::string("/") + kvos::path_separator);
  return slash == std::string::npos ? std::string() : self.substr(0, slash);
}

class RealCommands final : public Commands {
 public:
  // Nothing of COM or the media platform has to start on this host.
  Hresult start_com() override { return k_ok; }
  Hresult start_media() override { return k_ok; }
  void shut_down() override {}

  Hresult camera_command(std::uint32_t seconds, bool remove_only) override {
    kvos::ErrorCode e = 0;
    kvos::SessionCamera camera = kvos::SessionCamera::create({k_camera_name, k_source_clsid_text, "session", "current_user"}, &e);
    if (!camera.valid()) {
      const Hresult hr = e ? hresult_from_win32(e) : k_gen_failure;
      print_failed(err,
                   "MFCreateVirtualCamera(MFVirtualCameraType_SoftwareCameraSource, MFVirtualCameraLifetime_Session, "
                   "MFVirtualCameraAccess_CurrentUser, camera_name, clsid_text, nullptr, 0, &camera)",
                   hr);
      return hr;
    }
    Hresult started = k_ok;
    if (!remove_only) {
      const auto start = std::chrono::steady_clock::now();
      e = 0;
      if (camera.start(&e)) {
        std::fprintf(out, "Started %s for %u seconds. Use --list in another console to check enumeration.\n", k_camera_name,
                     seconds);
        std::fflush(out);
        std::this_thread::sleep_until(start + std::chrono::seconds(seconds));
      } else {
        started = from_error(e);
      }
    }
    e = 0;
    const Hresult removed = camera.remove(&e) ? k_ok : from_error(e);
    camera.shutdown();
    const Hresult shut = k_ok;
    if (started < 0) {
      print_failed(err, "started", started);
      return started;
    }
    if (removed < 0) {
      print_failed(err, "removed", removed);
      return removed;
    }
    return shut;
  }

  Hresult list_cameras(std::int32_t probe_height) override {
    // The device sources of the video capture kind: the session cameras whose creators run.
    std::string source_id;
    int matches = 0;
    for (const kvos::SessionCameraRecord& r : kvos::list_session_cameras()) {
      if (r.friendly_name.empty()) continue;
      if (probe_height == 0) {
        std::fprintf(out, "%s\n", r.friendly_name.c_str());
      } else if (r.friendly_name.compare(0, 13, k_camera_name) == 0) {
        ++matches;
        source_id = r.source_id;
      }
    }
    if (probe_height == 0) return k_ok;
    if (matches != 1) return k_not_found;

    kvvc::mf::HostedCamera camera;
    std::string why;
    HRESULT hr = kvvc::mf::activate_registered_camera(source_id, &camera, &why);
    ComPtr<IMFMediaSource> source;
    if (succeeded(hr)) hr = camera.activate->ActivateObject(IID_IMFMediaSource, source.put_void());
    if (failed(hr)) {
      print_failed(err, "camera->ActivateObject(IID_PPV_ARGS(&source))", hr);
      if (camera.activate) camera.activate->ShutdownObject();
      return hr;
    }
    hr = probe_native(source.get(), probe_height);
    source.reset();
    camera.activate->ShutdownObject();
    return hr;
  }

  int list_endpoints() override {
    std::vector<kvvc::playback::AudioEndpoint> list;
    if (kvvc::playback::list_audio_endpoints(list) < 0) return 1;
    for (const auto& ep : list)
      std::fprintf(out, "%s%s\n    %s\n", ep.is_default ? "* " : "  ", kvcore::utf8_from_wide(ep.name).c_str(),
                   kvcore::utf8_from_wide(ep.id).c_str());
    std::fflush(out);
    return 0;
  }

  int beeps_test(std::uint32_t seconds, const std::string& endpoint_id) override {
    BeepRing ring;
    kvoutput::PlaybackEngine engine(kvvc::playback::sound_server_factory(), [] { return kvvc::qpc_now_ns(); });
    engine.set_endpoint(kvcore::wide_from_utf8(endpoint_id));
    engine.mixer().set_slot(0, {ring.frames, BeepRing::k_frames, &ring.written, &ring.anchor_time, &ring.anchor_index});
    if (!engine.start()) return 1;
    // The beeps begin once the output is open (a beep due while it still opens would be dropped as
    // late), with room for the first one to be written ahead: one a second, `seconds` of them.
    const auto settled = [&engine](std::int64_t until) {
      kvoutput::PlaybackStatus s = engine.snapshot();
      while ((s.state == kvoutput::k_playback_off || s.state == kvoutput::k_playback_opening) &&
             kvvc::qpc_now_ns() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        s = engine.snapshot();
      }
      return s;
    };
    settled(kvvc::qpc_now_ns() + 10'000'000'000);
    const std::int64_t base = kvvc::qpc_now_ns() + 300'000'000;
    // Half a second before the next beep is due: the 200 ms the ring is written ahead never reach it.
    const std::int64_t end = base + static_cast<std::int64_t>(seconds) * 1'000'000'000 - 500'000'000;
    while (kvvc::qpc_now_ns() < end) {
      fill_beeps(ring, base, kvvc::qpc_now_ns());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The status as the engine last had it with its device: its own stop lets the device go and
    // reports the engine off, with neither rate nor channels. An open the engine is retrying right
    // now is let finish, so the line says how it ended.
    const kvoutput::PlaybackStatus s = settled(kvvc::qpc_now_ns() + 10'000'000'000);
    engine.stop();
    std::fprintf(out,
                 "Beeps done: state %s, rate %d, channels %d, underruns %lld, reconnects %lld, resyncs %lld, skew %.2f ms, "
                 "trim %.0f ppm, hr 0x%08X\n",
                 kvoutput::playback_state_name(s.state), static_cast<int>(s.rate), static_cast<int>(s.channels),
                 static_cast<long long>(s.underruns), static_cast<long long>(s.reconnects),
                 static_cast<long long>(s.resyncs), s.skew_ms, s.adjust_ppm, static_cast<unsigned>(s.hr));
    std::fflush(out);
    return s.hr < 0 ? 1 : 0;
  }

  Hresult publish_pattern(std::uint32_t seconds, bool test_mode, std::uint8_t brightness) override {
    kvoutput::CameraPublisher publisher;  // no message sink: its refusals are not printed
    if (!publisher.start(test_mode, false)) return k_fail;
    PatternPicture picture;
    make_pattern_picture(picture, brightness != 80);
    std::memset(picture.planes[0], brightness, 672u * 480u);
    const auto start = std::chrono::steady_clock::now();
    Hresult hr = k_ok;
    const std::uint64_t count = static_cast<std::uint64_t>(seconds) * 30;
    std::int64_t last_due = kvvc::qpc_now_ns();
    for (std::uint64_t i = 0; i < count; ++i) {
      if (!test_mode) draw_pattern_bar(picture, static_cast<std::uint32_t>(i), brightness);
      const std::int64_t due = kvvc::qpc_now_ns() + 180'000'000;
      last_due = due;
      // FFmpeg's NV12, which these planes are not: the publisher must refuse it.
      picture.frame->format = 23;
      if (publisher.submit(picture.frame, due, 30)) {
        hr = k_fail;
        break;
      }
      picture.frame->format = 0;
      publisher.submit(picture.frame, due, 30);
      std::this_thread::sleep_until(start + std::chrono::nanoseconds(static_cast<std::int64_t>(i + 1) * 33'333'333));
    }
    if (hr == k_ok) {
      // The worker holds each picture until it is due, 180 ms after its submit: the last ones are
      // still queued here. They are waited for (bounded), so the count says what reached the ring.
      const std::int64_t until = last_due + 500'000'000;
      while (publisher.published.load() < count && kvvc::qpc_now_ns() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const std::uint64_t published = publisher.published.load();
      if (published == 0) {
        hr = k_not_ready;
      } else {
        std::fprintf(out, "Camera frames published: %llu\n", static_cast<unsigned long long>(published));
        std::fflush(out);
      }
    }
    publisher.stop();
    return hr;
  }

  Hresult probe_writer() override {
    kvvc::FrameWriterLease lease;
    if (!lease.acquire(false, kvvc::qpc_now_ns())) return k_access_denied;
    std::fprintf(out, "Writer lease acquired.\n");
    std::fflush(out);
    lease.release();
    return k_ok;
  }

  Hresult verify() override {
    // The camera library is taken from the tool's own folder only: a library of that name found
    // anywhere else (the loader's search path, the working folder) is never loaded.
    const std::string folder = own_folder();
    if (folder.empty()) return k_module_not_found;
    const std::string path = folder + kvos::path_separator + k_camera_library_file;
    kvos::FileInfo info;
    if (!kvos::path_info(path, true, &info) || info.type != kvos::FileType::regular) return k_module_not_found;
    std::string why;
    kvos::DynamicLibrary library = kvos::DynamicLibrary::open(path, &why);
    if (!library.valid()) return k_bad_exe_format;
    return run_verify(library, {out, err});
  }

 private:
  Hresult probe_native(IMFMediaSource* source, std::int32_t height) {
    const std::uint32_t want_w = height == 720 ? 1280 : 1920, want_h = height == 720 ? 720 : 1080;
    ComPtr<IMFPresentationDescriptor> pd;
    ComPtr<IMFStreamDescriptor> sd;
    ComPtr<IMFMediaTypeHandler> handler;
    BOOL selected = 0;
    HRESULT hr = source->CreatePresentationDescriptor(pd.put());
    if (succeeded(hr)) hr = pd->GetStreamDescriptorByIndex(0, &selected, sd.put());
    if (succeeded(hr)) hr = sd->GetMediaTypeHandler(handler.put());
    if (failed(hr)) {
      print_failed(err, "MFCreateSourceReaderFromMediaSource(source.Get(), nullptr, &reader)", hr);
      return hr;
    }
    DWORD index = 0;
    for (;; ++index) {
      ComPtr<IMFMediaType> type;
      hr = handler->GetMediaTypeByIndex(index, type.put());
      if (failed(hr)) {
        print_failed(err, "reader->GetNativeMediaType(video_stream, i, &type)", hr);
        return hr;
      }
      GUID subtype{};
      UINT64 size = 0, rate = 0;
      if (failed(type->GetGUID(MF_MT_SUBTYPE, &subtype)) || failed(type->GetUINT64(MF_MT_FRAME_SIZE, &size)) ||
          failed(type->GetUINT64(MF_MT_FRAME_RATE, &rate)))
        continue;
      if (subtype == MFVideoFormat_NV12 && size == pack_2u32(want_w, want_h) && rate == pack_2u32(30, 1)) break;
    }
    kvvc::mf::SyncSourceReader reader;
    std::string why;
    hr = reader.open(source, index, &why);
    if (failed(hr)) {
      print_failed(err, "reader->SetCurrentMediaType(video_stream, nullptr, type.Get())", hr);
      return hr;
    }
    std::fprintf(out, "Native NV12 %ux%u %u/%u fps\n", want_w, want_h, 30u, 1u);
    for (int i = 0; i < 4; ++i) {
      kvvc::mf::ReadSample s;
      if (failed(reader.read(&s, 3000))) return k_fail;
      std::fprintf(out, "Sample bytes=%lu timestamp100ns=%lld\n", static_cast<unsigned long>(s.nv12.size()),
                   static_cast<long long>(s.time));
    }
    std::fflush(out);
    return k_ok;
  }
};

}  // namespace

std::unique_ptr<Commands> real_commands() { return std::make_unique<RealCommands>(); }

}  // namespace kvvc::tool
