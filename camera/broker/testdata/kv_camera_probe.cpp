// Test helper: one side of the camera chain in a process of its own, run by tests as other users.
//
//   kv_camera_probe writer N   takes the lease in service mode and keeps it (5 ms passes), writes N
//                              pictures (luma k for the k-th), then idle beats. Prints
//                              "lease {GUID}", "wrote SEQ", "fail STAGE ERROR MS", "released MS".
//   kv_camera_probe reader     reads 64x32 in service mode; prints "guid {GUID}" and "frame SEQ LUMA".
//   kv_camera_probe access     reads the offer, then tries the ring for reading and writing and the
//                              lease: "offer {GUID}" or "offer-fail S E", "read R", "write W", "lease L".
//   kv_camera_probe squat      listens under the broker's service-mode socket name: "listening" or
//                              "failed E"; holds it until killed.
//   kv_camera_probe squat UID  the same under the test-mode socket name of the user UID (in this
//                              program's session), answering with a fake offer.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "camera/broker/testdata/offer_wait.h"
#include "camera/ring/reader.h"
#include "receiver/bridge/camera_writer.h"
#include "platform/clock.h"
#include "platform/local_socket.h"
#include "platform/named_objects.h"

using namespace kvvc;

namespace {

long long ms(std::int64_t ns) { return static_cast<long long>(ns / 1'000'000); }

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int writer(int n) {
  FrameWriterLease w;
  std::string guid;
  bool held = false;
  int written = 0;
  std::vector<std::uint8_t> pic(64 * 32 * 3 / 2, 128);
  for (;;) {
    const std::int64_t now = qpc_now_ns();
    const std::uint64_t before = w.attempts;
    const bool has = w.acquire(false, now);
    if (w.attempts != before && w.fail_stage != 0)
      say("fail " + std::to_string(w.fail_stage) + " " + std::to_string(w.fail_error) + " " + std::to_string(ms(now)));
    if (has && (!held || guid != guid_text(w.session_guid))) {
      guid = guid_text(w.session_guid);
      say("lease " + guid);
      written = 0;
    }
    if (!has && held) say("released " + std::to_string(ms(now)));
    held = has;
    if (has) {
      if (written < n) {
        std::memset(pic.data(), written + 1, 64 * 32);
        if (w.write_frame(now, 64, 32, pic.data(), 30, now)) {
          ++written;
          say("wrote " + std::to_string(w.counter));
        }
      } else {
        w.beat_idle(now);
      }
    }
    kvos::sleep_ms(5);
  }
}

int reader() {
  FrameReader r;
  std::vector<std::uint8_t> d(64 * 32 * 3 / 2);
  std::string guid;
  std::int64_t last = 0;
  for (;;) {
    const bool got = r.read_frame(false, d.data(), Mode{64, 32, 30}, qpc_now_ns(), 0);
    if (r.view.valid() && guid != guid_text(r.session_guid)) {
      guid = guid_text(r.session_guid);
      say("guid " + guid);
    }
    if (got && r.last_sequence != last) {
      last = r.last_sequence;
      say("frame " + std::to_string(last) + " " + std::to_string(d[0]));
    }
    kvos::sleep_ms(5);
  }
}

int access() {
  BrokerOffer offer;
  std::uint32_t stage = 0, error = 0;
  if (!offer_read_waiting(false, &offer, &stage, &error)) {
    say("offer-fail " + std::to_string(stage) + " " + std::to_string(error));
    return 1;
  }
  say("offer " + guid_text(offer.session_guid));
  kvos::SharedMapping view;
  kvos::ErrorCode e = 0;
  say(std::string("read ") + (frame_ring_open(&view, false, offer, false, &e) ? "ok" : std::to_string(e)));
  say(std::string("write ") + (frame_ring_open(&view, false, offer, true, &e) ? "ok" : std::to_string(e)));
  kvos::NamedLock lease = kvos::NamedLock::lease_object(camera_object_name(false, offer.session_guid, "-Writer"), 0, &e);
  say(std::string("lease ") + (lease ? "ok" : std::to_string(e)));
  return 0;
}

int squat(const std::string& name) {
  kvos::ErrorCode e = 0;
  kvos::MessageSocket s = kvos::MessageSocket::listen(name, 4, &e);
  if (!s) {
    say("failed " + std::to_string(e));
    return 1;
  }
  say("listening");
  for (;;) {
    kvos::MessageSocket c = s.accept();
    if (c) {
      BrokerOffer fake;
      fake.magic = kRingMagic;
      fake.version = 1;
      fake.session_guid[0] = 1;
      c.send(&fake, sizeof fake);
    }
    kvos::sleep_ms(5);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "writer" && argc == 3) return writer(std::atoi(argv[2]));
  if (cmd == "reader") return reader();
  if (cmd == "access") return access();
  if (cmd == "squat" && argc == 2) return squat(broker_pipe_name(false));
  if (cmd == "squat" && argc == 3) {
    const std::string session = kvos::local_session();
    return squat("KorvanelCameraBroker-Test-" + std::string(argv[2]) + (session.empty() ? "" : "." + session));
  }
  std::fprintf(stderr, "usage: kv_camera_probe writer N | reader | access | squat [UID]\n");
  return 2;
}
