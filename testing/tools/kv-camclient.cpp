// A test camera application: lists the session cameras and opens "Korvanel Game" the way an
// application would (the listed camera's class, its registered library, the activation, a
// synchronous reader in a chosen mode), reads samples and prints one line for each:
//   sample 1280x720 time=<100ns> duration=<100ns> mono_ms=<ms> centre=Y,U,V edge=Y,U,V slate=none|0|1
// and can append the raw NV12 pictures to a file for ffmpeg (-f rawvideo -pix_fmt nv12).
//   kv-camclient --list
//   kv-camclient [--mode 0..3] [--count N] [--dump FILE] [--library PATH] [--test] [--timeout MS]
//   kv-camclient --directshow [--mode 0..3] [--count N] [--dump FILE] [--library PATH] [--timeout MS]
// Without --mode the client chooses no mode and takes the camera's current one, as many
// applications do. With --directshow it captures through the capture filter instead: the filter's
// library found through its registration (the class's library and its entry in the video input
// device category), the pin "Capture" connected to the client's own renderer pin, the graph run
// on the system reference clock; time and duration are then the samples' own stamps.
// Exit 0 after the samples asked for, 1 when the camera cannot be found, opened or read, 2 on bad use.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "camera/ds/filter.h"
#include "camera/mf/host.h"
#include "camera/mf/source.h"
#include "camera/ring/slate.h"
#include "platform/session_cameras.h"
#include "receiver/output/camera_session.h"
#include "testing/ds_graph.h"

namespace {

using namespace kvmf;

int usage() {
  std::fprintf(stderr,
               "usage: kv-camclient --list\n"
               "       kv-camclient [--mode 0..3] [--count N] [--dump FILE] [--library PATH] [--test] [--timeout MS]\n"
               "       kv-camclient --directshow [--mode 0..3] [--count N] [--dump FILE] [--library PATH] [--timeout MS]\n");
  return 2;
}

std::string hex(HRESULT hr) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(hr));
  return b;
}

std::string yuv_at(const std::vector<std::uint8_t>& p, std::uint32_t w, std::uint32_t h, std::uint32_t x, std::uint32_t y) {
  const std::size_t luma = static_cast<std::size_t>(w) * h;
  const std::size_t uv = luma + static_cast<std::size_t>(y / 2) * w + (x & ~1u);
  return std::to_string(p[static_cast<std::size_t>(y) * w + x]) + "," + std::to_string(p[uv]) + "," + std::to_string(p[uv + 1]);
}

const char* slate_kind(const std::vector<std::uint8_t>& p, std::uint32_t w, std::uint32_t h) {
  for (int v = 0; v < 2; ++v) {
    const auto s = kvvc::slate_cache_get(v, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h));
    if (s->size() == p.size() && std::memcmp(s->data(), p.data(), p.size()) == 0) return v == 0 ? "0" : "1";
  }
  return "none";
}

// One "sample ..." line; false when the sample is not a whole picture of the mode.
bool report_sample(long n, const std::vector<std::uint8_t>& nv12, std::uint32_t w, std::uint32_t h, long long time,
                   long long duration, std::FILE* out) {
  if (nv12.size() != static_cast<std::size_t>(w) * h * 3 / 2) {
    std::fprintf(stderr, "kv-camclient: sample %ld has %zu bytes\n", n, nv12.size());
    return false;
  }
  const auto mono =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::printf("sample %ux%u time=%lld duration=%lld mono_ms=%lld centre=%s edge=%s slate=%s\n", w, h, time, duration,
              static_cast<long long>(mono), yuv_at(nv12, w, h, w / 2, h / 2).c_str(), yuv_at(nv12, w, h, 4, h / 2).c_str(),
              slate_kind(nv12, w, h));
  std::fflush(stdout);
  return !out || std::fwrite(nv12.data(), 1, nv12.size(), out) == nv12.size();
}

std::FILE* open_dump(const std::string& dump, bool* ok) {
  *ok = true;
  if (dump.empty()) return nullptr;
  std::FILE* out = std::fopen(dump.c_str(), "wb");
  if (!out) {
    std::fprintf(stderr, "kv-camclient: cannot write %s\n", dump.c_str());
    *ok = false;
  }
  return out;
}

// Captures through the capture filter as a capture application builds its graph.
int capture_directshow(long mode, long count, long timeout_ms, const std::string& dump, const std::string& library) {
  using kvtest::ds::RendererPin;
  kvos::DynamicLibrary lib;  // stays loaded until the filter is gone
  ComPtr<IBaseFilter> filter;
  std::string why;
  HRESULT hr = library.empty()
                   ? kvvc::mf::create_registered_object(kvvc::session::k_filter_clsid, kvvc::session::k_video_input_category,
                                                        IID_IBaseFilter, &lib, filter.put_void(), &why)
                   : kvvc::mf::create_library_object(library, kvvc::ds::k_filter_clsid, IID_IBaseFilter, &lib,
                                                     filter.put_void(), &why);
  if (failed(hr)) {
    std::fprintf(stderr, "kv-camclient: cannot create the capture filter (%s, %s)\n", why.c_str(), hex(hr).c_str());
    return 1;
  }
  int rc = 0;
  {
    filter->JoinFilterGraph(nullptr, u"Korvanel Game");
    ComPtr<IPin> pin;
    if (failed(hr = filter->FindPin(u"Capture", pin.put()))) {
      std::fprintf(stderr, "kv-camclient: the filter has no pin \"Capture\" (%s)\n", hex(hr).c_str());
      return 1;
    }
    if (mode >= 0) {
      ComPtr<IAMStreamConfig> config;
      AM_MEDIA_TYPE* type = nullptr;
      BYTE caps[sizeof(VIDEO_STREAM_CONFIG_CAPS)];
      if (failed(hr = pin->QueryInterface(IID_IAMStreamConfig, config.put_void())) ||
          failed(hr = config->GetStreamCaps(static_cast<int>(mode), &type, caps)) || hr != S_OK ||
          failed(hr = config->SetFormat(type))) {
        std::fprintf(stderr, "kv-camclient: cannot choose mode %ld (%s)\n", mode, hex(hr).c_str());
        DeleteMediaType(type);
        return 1;
      }
      DeleteMediaType(type);
    }
    RendererPin::Options options;
    options.queue = true;
    options.keep_pixels = true;
    auto sink = ComPtr<RendererPin>::attach(RendererPin::create(options));
    if (failed(hr = pin->Connect(sink.get(), nullptr))) {
      std::fprintf(stderr, "kv-camclient: cannot connect the pin \"Capture\" (%s)\n", hex(hr).c_str());
      return 1;
    }
    AM_MEDIA_TYPE connected{};
    LONG w = 0, h = 0;
    REFERENCE_TIME avg = 0;
    if (succeeded(pin->ConnectionMediaType(&connected))) kvtest::ds::video_format(connected, &w, &h, &avg);
    FreeMediaType(connected);
    if (w <= 0 || h <= 0 || avg <= 0) {
      std::fprintf(stderr, "kv-camclient: the connection has no video format\n");
      rc = 1;
    }
    ComPtr<IReferenceClock> clock;
    REFERENCE_TIME t0 = 0;
    if (rc == 0 && (failed(hr = CoCreateInstance(CLSID_SystemClock, nullptr, CLSCTX_INPROC_SERVER, IID_IReferenceClock,
                                                 clock.put_void())) ||
                    failed(hr = filter->SetSyncSource(clock.get())) || failed(hr = clock->GetTime(&t0)) ||
                    failed(hr = filter->Run(t0)))) {
      std::fprintf(stderr, "kv-camclient: cannot run the graph (%s)\n", hex(hr).c_str());
      rc = 1;
    }
    if (rc == 0) {
      std::printf("opened %ldx%ld at %lld\n", static_cast<long>(w), static_cast<long>(h),
                  static_cast<long long>((10'000'000 + avg / 2) / avg));
      std::fflush(stdout);
    }
    bool dump_ok = true;
    std::FILE* out = rc == 0 ? open_dump(dump, &dump_ok) : nullptr;
    if (!dump_ok) rc = 1;
    for (long n = 0; rc == 0 && (count == 0 || n < count); ++n) {
      kvtest::ds::Received r;
      if (!sink->take(&r, static_cast<int>(timeout_ms))) {
        std::fprintf(stderr, "kv-camclient: no sample %ld within %ld ms\n", n, timeout_ms);
        rc = 1;
        break;
      }
      if (failed(r.time_hr) || r.end <= r.start) {
        std::fprintf(stderr, "kv-camclient: sample %ld has no times (%s)\n", n, hex(r.time_hr).c_str());
        rc = 1;
        break;
      }
      if (!report_sample(n, r.pixels, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), r.start,
                         r.end - r.start, out))
        rc = 1;
    }
    if (out) std::fclose(out);
    filter->Stop();
    pin->Disconnect();
    sink->Disconnect();
  }
  filter.reset();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  bool list = false, test_mode = false, directshow = false;
  long mode = -1, count = 1, timeout_ms = 5000;  // mode -1: none chosen
  std::string dump, library;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--list") list = true;
    else if (a == "--test") test_mode = true;
    else if (a == "--directshow") directshow = true;
    else if (a == "--mode" && (v = value())) mode = std::strtol(v, nullptr, 10);
    else if (a == "--count" && (v = value())) count = std::strtol(v, nullptr, 10);
    else if (a == "--timeout" && (v = value())) timeout_ms = std::strtol(v, nullptr, 10);
    else if (a == "--dump" && (v = value())) dump = v;
    else if (a == "--library" && (v = value())) library = v;
    else return usage();
  }
  if (mode < -1 || mode > 3 || count < 0 || timeout_ms <= 0 || (directshow && (list || test_mode))) return usage();
  if (directshow) return capture_directshow(mode, count, timeout_ms, dump, library);

  std::string source_id;
  for (const kvos::SessionCameraRecord& r : kvos::list_session_cameras()) {
    if (list) std::printf("camera \"%s\" %s\n", r.friendly_name.c_str(), r.source_id.c_str());
    if (r.friendly_name == "Korvanel Game") source_id = r.source_id;
  }
  std::fflush(stdout);
  if (list) return 0;

  kvvc::mf::HostedCamera cam;
  std::string why;
  HRESULT hr;
  if (!library.empty()) {
    hr = kvvc::mf::activate_camera_library(library, kvvc::mf::k_source_clsid, &cam, &why);
  } else if (source_id.empty()) {
    std::fprintf(stderr, "kv-camclient: \"Korvanel Game\" is not in the session camera list; start Korvanel with its camera on\n");
    return 1;
  } else {
    hr = kvvc::mf::activate_registered_camera(source_id, &cam, &why);
  }
  if (failed(hr)) {
    std::fprintf(stderr, "kv-camclient: cannot activate the camera (%s, %s)\n", why.c_str(), hex(hr).c_str());
    return 1;
  }
  if (test_mode) cam.activate->SetUINT32(kvvc::mf::k_local_test, 1);
  ComPtr<IMFMediaSource> source;
  if (failed(hr = cam.activate->ActivateObject(IID_IMFMediaSource, source.put_void()))) {
    std::fprintf(stderr, "kv-camclient: ActivateObject failed (%s)\n", hex(hr).c_str());
    return 1;
  }
  int rc = 0;
  {
    kvvc::mf::SyncSourceReader reader;
    const std::uint32_t type = mode < 0 ? kvvc::mf::SyncSourceReader::k_current_type : static_cast<std::uint32_t>(mode);
    if (failed(hr = reader.open(source.get(), type, &why))) {
      std::fprintf(stderr, "kv-camclient: cannot open mode %ld (%s, %s)\n", mode, why.c_str(), hex(hr).c_str());
      cam.activate->ShutdownObject();
      return 1;
    }
    std::printf("opened %ux%u at %u\n", reader.width, reader.height, reader.fps);
    std::fflush(stdout);
    bool dump_ok = true;
    std::FILE* out = open_dump(dump, &dump_ok);
    if (!dump_ok) rc = 1;
    for (long n = 0; rc == 0 && (count == 0 || n < count); ++n) {
      kvvc::mf::ReadSample s;
      if (failed(hr = reader.read(&s, static_cast<int>(timeout_ms)))) {
        std::fprintf(stderr, "kv-camclient: reading sample %ld failed (%s)\n", n, hex(hr).c_str());
        rc = 1;
        break;
      }
      if (!report_sample(n, s.nv12, reader.width, reader.height, s.time, s.duration, out)) rc = 1;
    }
    if (out) std::fclose(out);
  }
  cam.activate->ShutdownObject();
  return rc;
}
