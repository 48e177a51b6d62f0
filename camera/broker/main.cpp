// KorvanelCameraBroker: the camera chain's broker daemon. Started by the service manager (as root)
// with one argument, the uid of the signed-in user the camera serves. It reports its state to the
// service manager as notify messages, stops on SIGTERM, and logs and ignores other signals.
#include <cstdio>
#include <string>

#include "camera/broker/broker.h"
#include "platform/install_words.h"
#include "platform/service.h"

namespace {

void report(const char* state, unsigned code = 0) {
  std::string m;
  if (std::string(state) == "RUNNING") m = "READY=1\n";
  if (std::string(state) == "STOP_PENDING") m = "STOPPING=1\n";
  m += std::string("STATUS=") + state;
  if (std::string(state) == "STOPPED") {
    m += " " + std::to_string(code);
    if (code) m += "\nERRNO=" + std::to_string(code);
  }
  kvos::notify_service_manager(m);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t uid = 0;
  if (argc != 2 || !kvvc::broker_argument_ok(argv[1], &uid)) {
    std::fprintf(stderr, "KorvanelCameraBroker: give exactly one argument, %s\n", kvos::service_user_argument_words());
    return 2;
  }
  if (!kvos::started_by_service_manager()) {
    std::fprintf(stderr, "KorvanelCameraBroker: runs as a service; to start it, %s\n",
                 kvos::camera_broker_start_hint().c_str());
    return 1;
  }
  kvos::ServiceSignals signals;  // before any thread: the stop request and held-back signals
  report("START_PENDING");
  kvvc::BrokerObjects b;
  kvos::ErrorCode e = 0;
  unsigned code = 0;
  if (signals.valid() && kvvc::create_broker_objects(&b, false, kvvc::sid_to_string(uid), &e)) {
    report("RUNNING");
    std::fprintf(stderr, "KorvanelCameraBroker: serving user %u, session %s\n", uid,
                 kvvc::guid_text(b.offer.session_guid).c_str());
    kvvc::serve_offers(&b, [&](int timeout_ms) {
      const int s = signals.wait(timeout_ms);
      if (s == 0) return false;
      if (kvos::ServiceSignals::is_stop(s)) {
        report("STOP_PENDING");
        return true;
      }
      std::fprintf(stderr, "KorvanelCameraBroker: %s ignored (stop the service to end it)\n",
                   kvos::ServiceSignals::name(s).c_str());
      return false;
    });
  } else {
    code = e ? e : kvvc::camera_error::invalid_data;
    std::fprintf(stderr, "KorvanelCameraBroker: could not create the camera objects (error %u)%s%s\n", code,
                 code == 5 ? "; it must run as " : "", code == 5 ? kvos::camera_broker_account() : "");
  }
  b.close();
  report("STOPPED", code);
  std::fprintf(stderr, "KorvanelCameraBroker: served %llu clients\n", static_cast<unsigned long long>(b.served.load()));
  return static_cast<int>(code);
}
