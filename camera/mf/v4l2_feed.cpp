/*
 * Pumps NV12 pictures from the registered camera source into a V4L2 device on a background thread.
 * start() launches run(), which opens the source, then the reader, then an output sized from the
 * reader, and copies samples until stop_ is set or a write fails. Setup errors reach only stderr,
 * so a true from start() means just that the thread began.
 */
#include "receiver/bridge/camera_v4l2_feed.h"

#include <cstdio>
#include <cstdlib>

#include "camera/mf/host.h"
#include "camera/mf/source.h"
#include "platform/v4l2_output.h"

namespace kvvc::mf {

using namespace kvmf;

std::uint32_t v4l2_mode_index() {
  const char* v = std::getenv("KORVANEL_V4L2_MODE");
  // Exactly one digit counts: "2" gives 2, while "", "7" and "12" fall through to 1.
  if (v && v[0] >= '0' && v[0] <= '3' && v[1] == 0) return static_cast<std::uint32_t>(v[0] - '0');
  return 1;
}

bool V4l2Feed::start(const std::string& device, std::uint32_t mode_index) {
  // A run that ended by itself still leaves the thread joinable, so stop() must come before
  // another start().
  if (thread_.joinable()) return false;
  // Cleared before the thread exists; a leftover true would end the new loop at once.
  stop_ = false;
  try {
    thread_ = std::thread([this, device, mode_index] { run(device, mode_index); });
  } catch (...) {
    return false;
  }
  return true;
}

void V4l2Feed::stop() {
  // The flag is tested only between reads, so the join can wait out a read in progress.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void V4l2Feed::run(std::string device, std::uint32_t mode_index) {
  try {
    // The braced GUID text takes 38 characters plus the terminator.
    char clsid[40];
    const GUID& g = k_source_clsid;
    std::snprintf(clsid, sizeof clsid, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2, g.data3,
                  g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
    HostedCamera cam;
    std::string why;
    HRESULT hr = activate_registered_camera(clsid, &cam, &why);
    ComPtr<IMFMediaSource> source;
    if (succeeded(hr)) hr = cam.activate->ActivateObject(IID_IMFMediaSource, source.put_void());
    if (failed(hr)) {
      std::fprintf(stderr, "Korvanel Game camera: V4L2 output off (%s)\n", why.empty() ? "activation failed" : why.c_str());
      return;
    }
    {
      // This scope destroys the reader and output before ShutdownObject() below.
      SyncSourceReader reader;
      if (succeeded(hr = reader.open(source.get(), mode_index, &why))) {
        kvos::V4l2Output out = kvos::V4l2Output::open(device, reader.width, reader.height, reader.fps, &why);
        if (!out.valid()) {
          std::fprintf(stderr, "Korvanel Game camera: V4L2 output off (%s)\n", why.c_str());
        } else {
          std::fprintf(stderr, "Korvanel Game camera: V4L2 output on %s, %ux%u at %u\n", device.c_str(), reader.width,
                       reader.height, reader.fps);
          while (!stop_) {
            ReadSample s;
            if (failed(reader.read(&s, 2000))) continue;  // the source always comes back with a slate
            if (!out.write_frame(s.nv12.data(), s.nv12.size())) {
              std::fprintf(stderr, "Korvanel Game camera: V4L2 output stopped (the device refused a picture)\n");
              break;
            }
          }
        }
      } else {
        std::fprintf(stderr, "Korvanel Game camera: V4L2 output off (%s)\n", why.c_str());
      }
    }
    cam.activate->ShutdownObject();
  } catch (...) {
    std::fprintf(stderr, "Korvanel Game camera: V4L2 output stopped (out of memory)\n");
  }
}

}  // namespace kvvc::mf
