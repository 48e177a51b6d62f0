// The capture API's handler over arbitrary panel bodies: every answer is one of its status codes
// with a JSON object, and nothing it is given reaches the disk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "receiver/capture/capture_api.h"
#include "receiver/capture/disk_space.h"
#include "receiver/link/rx_process.h"
#include "receiver/link/rx_state.h"

namespace {

// Gives the same answer for every path, so a run does not depend on how full the machine's disk
// is.
std::uint64_t plenty(const std::string&) { return kvcapture::k_free_unknown; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once and kept for the whole process, like the state below, so what one input changes can
  // carry over into the next.
  static kvcapture::Capture* capture = [] {
    auto* c = new kvcapture::Capture;
    c->set_free_space_function(&plenty);
    kvrx::no_save = true;
    return c;
  }();
  static kvrx::State state;
  kvcapture::capture_services() = kvcapture::CaptureServices{capture, &state, nullptr};
  static const char* const paths[] = {"/api/capture/record/stop", "/api/capture/follow",   "/api/capture/replay",
                                      "/api/capture/record/start", "/api/capture/clip", "/api/capture/clip/mp4",
                                      "/api/capture/other"};
  if (size < 1) return 0;
  // One byte picks both route and mode: 0x85 is 133, and 133 % 7 is 0, so it stops a recording
  // with sound_only set.
  const std::string path = paths[data[0] % 7];
  {
    // The inner block releases the mutex before the handler is called.
    std::lock_guard<std::mutex> l(state.mutex);
    state.sound_only = (data[0] & 0x80) != 0;
    state.feed_state = 1;
  }
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  int status = 0;
  const std::string reply = kvcapture::api_capture_action(path, body, status);
  const bool known = status == 200 || status == 400 || status == 404 || status == 409 || status == 500;
  // The size test comes first because front() and back() are undefined on an empty string.
  if (!known || reply.size() < 2 || reply.front() != '{' || reply.back() != '}') std::abort();
  if (status == 200 && reply != "{\"ok\":1}") std::abort();
  return 0;
}
