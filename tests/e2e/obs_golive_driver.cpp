// The receiver's side of the go-live end-to-end test, run beside a real obs-studio that loaded
// korvanel-receiver: the receiver's feed block (made and kept fresh as its start-up does), its
// request channel for the requests, and its readers of the live-state block for what OBS does.
//
//   obs_golive_driver <rtmp port>
//
// 1. Go live while nothing listens on the port: the stream cannot start, and the live-state words
//    show it (not starting, not streaming) well within the go-live window.
// 2. Start an RTMP listener (ffmpeg) on the port, go live: OBS streams; end stream: it stops.
// Prints one line per step; exit 0 when every step held, 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "platform/clock.h"
#include "platform/file.h"
#include "receiver/bridge/obs_state_block.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/app/obs_state_readers.h"
#include "receiver/app/request_channel.h"
#include "testing/child.h"
#include "tests/e2e/driver_lines.h"
#include "testing/receiver_side.h"

namespace {

constexpr std::uint64_t kGoLiveWindowNs = 20'000'000'000ull;

std::uint64_t now_ns() { return kvos::system_clock().mono_ns(); }

using kvtest::fail;
using kvtest::say;

// What the receiver reads of OBS now.
struct ObsNow {
  bool fresh = false;
  int streaming = 0;       // obs_block_state: 0 unusable, 1 idle, 2 streaming
  std::uint32_t state = 0;  // the state word (1 clear, 4 not eligible, 5 on air, 6 starting, 7 reconnecting)
};
ObsNow read_obs() {
  ObsNow o;
  kvrx::ObsBlockHolder obs = kvrx::open_obs_block();
  const kvrx::ObsBlockView v = obs.view();
  const std::uint64_t now = now_ns();
  std::string service, reason;
  o.streaming = kvrx::obs_block_state(v, now, nullptr, &service, &reason);
  o.fresh = o.streaming != 0;
  const std::uint64_t binding = kvrx::obs_binding_state(v, now);
  o.state = binding > 4 ? static_cast<std::uint32_t>(binding & 0xFFFFFFFFu) : 0;
  return o;
}

bool wait_for(const std::function<bool(const ObsNow&)>& done, std::uint64_t timeout_ms, ObsNow* last = nullptr) {
  const std::uint64_t end = now_ns() + timeout_ms * 1'000'000ull;
  while (now_ns() < end) {
    ObsNow o = read_obs();
    if (last) *last = o;
    if (done(o)) return true;
    kvos::sleep_ms(50);
  }
  return false;
}

// One request through the receiver's channel; retried while OBS's supervisor has not found this
// feed block yet (no answer).
bool request(std::uint32_t kind, kvrx::ObsAnswer* answer) {
  const std::uint64_t end = now_ns() + 30'000'000'000ull;
  while (now_ns() < end) {
    if (!kvrx::obs_request_try_begin()) return fail("request gate busy");
    kvrx::GateHold gate(true);
    kvrx::ObsRequest record;
    if (!kvrx::obs_apply_request(kind, record, nullptr, nullptr)) return fail("request not written");
    if (kvrx::obs_request_answer(record, *answer)) {
      say("kind " + std::to_string(kind) + ": code " + std::to_string(answer->code) + " \"" + answer->text + "\"");
      return true;
    }
  }
  return fail("OBS never answered request kind " + std::to_string(kind));
}

bool go_live_without_listener() {
  kvrx::ObsAnswer a;
  if (!request(2, &a)) return false;
  if (a.code != 1 || a.text != "Going live...") return fail("go live was not accepted");
  const std::uint64_t asked = now_ns();
  // The stream's failure must show before the go-live window would have ended on its own.
  ObsNow last;
  bool seen = wait_for([](const ObsNow& o) { return o.fresh && o.streaming == 1 && o.state == 1; },
                       (kGoLiveWindowNs - 5'000'000'000ull) / 1'000'000ull, &last);
  if (!seen)
    return fail("no failed start in the live state (streaming " + std::to_string(last.streaming) + ", state " +
                std::to_string(last.state) + ")");
  say("go live without a listener: visible as not streaming, state clear, after " +
      std::to_string((now_ns() - asked) / 1'000'000ull) + " ms");
  return true;
}

// Whether something listens on the loopback TCP port (the kernel's socket table; a test connection
// would be taken by the one-client listener as its client).
bool listening(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const std::size_t colon = local.find(':');
    if (colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port && state == "0A")
      return true;
  }
  return false;
}

bool go_live_and_end(int port, const std::string& work) {
  const std::string flv = work + "/received.flv";
  kvtest::Child listener({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-listen", "1", "-i",
                          "rtmp://127.0.0.1:" + std::to_string(port) + "/live/x", "-c", "copy", "-f", "flv", flv});
  if (!listener.started()) return fail("ffmpeg did not start");
  const std::uint64_t end = now_ns() + 20'000'000'000ull;
  while (!listening(port) && now_ns() < end) kvos::sleep_ms(50);
  if (!listening(port)) return fail("ffmpeg does not listen on the port");
  kvrx::ObsAnswer a;
  if (!request(2, &a)) return false;
  if (a.code != 1 || a.text != "Going live...") return fail("go live was not accepted");
  ObsNow last;
  if (!wait_for([](const ObsNow& o) { return o.streaming == 2 && o.state == 5; }, 30000, &last))
    return fail("OBS did not go live (streaming " + std::to_string(last.streaming) + ", state " +
                std::to_string(last.state) + ")");
  say("live: the receiver reads OBS streaming, on air");
  kvos::sleep_ms(2000);
  if (!request(3, &a)) return false;
  if (a.code != 1 || a.text != "Stream ended") return fail("end stream was not done");
  if (!wait_for([](const ObsNow& o) { return o.streaming == 1 && o.state == 1; }, 20000, &last))
    return fail("OBS did not stop streaming (streaming " + std::to_string(last.streaming) + ", state " +
                std::to_string(last.state) + ")");
  say("ended: the receiver reads OBS idle again");
  const int code = listener.wait(15000);
  kvos::FileInfo info;
  if (!kvos::path_info(flv, true, &info) || info.size == 0)
    return fail("the RTMP listener received nothing (ffmpeg exit " + std::to_string(code) + ")");
  say("the RTMP listener received " + std::to_string(info.size) + " bytes");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <rtmp port> <work folder>\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  kvtest::ReceiverSide receiver;
  if (!receiver.start()) return fail("no feed block"), 1;

  bool ok = wait_for([](const ObsNow& o) { return o.fresh && o.state == 1; }, 60000);
  if (!ok) fail("OBS never published an idle live state");
  if (ok) say("OBS publishes its live state");
  ok = ok && go_live_without_listener() && go_live_and_end(port, argv[2]);

  receiver.end();
  say(ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
