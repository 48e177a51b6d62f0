// A test camera application: lists the session cameras and opens "Korvanel Game" the way an
// application would (the listed camera's class, its registered library, the activation, a
// synchronous reader in a chosen mode), reads samples and prints one line for each:
//   sample 1280x720 time=<100ns> duration=<100ns> mono_ms=<ms> centre=Y,U,V edge=Y,U,V slate=none|0|1
// and can append the raw NV12 pictures to a file for ffmpeg (-f rawvideo -pix_fmt nv12).
//   kv-camclient --list
//   kv-camclient [--mode 0..3] [--count N] [--dump FILE] [--library PATH] [--test] [--timeout MS]
// Without --mode the client chooses no mode and takes the camera's current one, as many
// applications do.
// Exit 0 after the samples asked for, 1 when the camera cannot be found, opened or read, 2 on bad use.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "camera/mf/host.h"
#include "camera/mf/source.h"
#include "camera/ring/slate.h"
#include "platform/session_cameras.h"

namespace {

using namespace kvmf;

int usage() {
  std::fprintf(stderr,
               "usage: kv-camclient --list\n"
               "       kv-camclient [--mode 0..3] [--count N] [--dump FILE] [--library PATH] [--test] [--timeout MS]\n");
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

}  // namespace

int main(int argc, char** argv) {
  bool list = false, test_mode = false;
  long mode = -1, count = 1, timeout_ms = 5000;  // mode -1: none chosen
  std::string dump, library;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--list") list = true;
    else if (a == "--test") test_mode = true;
    else if (a == "--mode" && (v = value())) mode = std::strtol(v, nullptr, 10);
    else if (a == "--count" && (v = value())) count = std::strtol(v, nullptr, 10);
    else if (a == "--timeout" && (v = value())) timeout_ms = std::strtol(v, nullptr, 10);
    else if (a == "--dump" && (v = value())) dump = v;
    else if (a == "--library" && (v = value())) library = v;
    else return usage();
  }
  if (mode < -1 || mode > 3 || count < 0 || timeout_ms <= 0) return usage();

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
    std::FILE* out = dump.empty() ? nullptr : std::fopen(dump.c_str(), "wb");
    if (!dump.empty() && !out) {
      std::fprintf(stderr, "kv-camclient: cannot write %s\n", dump.c_str());
      rc = 1;
    }
    for (long n = 0; rc == 0 && (count == 0 || n < count); ++n) {
      kvvc::mf::ReadSample s;
      if (failed(hr = reader.read(&s, static_cast<int>(timeout_ms)))) {
        std::fprintf(stderr, "kv-camclient: reading sample %ld failed (%s)\n", n, hex(hr).c_str());
        rc = 1;
        break;
      }
      if (s.nv12.size() != static_cast<std::size_t>(reader.width) * reader.height * 3 / 2) {
        std::fprintf(stderr, "kv-camclient: sample %ld has %zu bytes\n", n, s.nv12.size());
        rc = 1;
        break;
      }
      const auto mono = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch()).count();
      std::printf("sample %ux%u time=%lld duration=%lld mono_ms=%lld centre=%s edge=%s slate=%s\n", reader.width,
                  reader.height, static_cast<long long>(s.time), static_cast<long long>(s.duration),
                  static_cast<long long>(mono), yuv_at(s.nv12, reader.width, reader.height, reader.width / 2, reader.height / 2).c_str(),
                  yuv_at(s.nv12, reader.width, reader.height, 4, reader.height / 2).c_str(),
                  slate_kind(s.nv12, reader.width, reader.height));
      std::fflush(stdout);
      if (out && std::fwrite(s.nv12.data(), 1, s.nv12.size(), out) != s.nv12.size()) rc = 1;
    }
    if (out) std::fclose(out);
  }
  cam.activate->ShutdownObject();
  return rc;
}
