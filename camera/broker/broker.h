#pragma once
// The camera broker: creates the three objects of the camera chain (the ring, its writer lease
// object and the offer socket) for one user, and answers every client of the socket with the
// 24-byte offer that carries the session GUID. The KorvanelCameraBroker daemon runs this as root
// for the signed-in user; the camera tool runs the same creation and loop in its own process in
// test mode.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "receiver/bridge/camera_ring.h"
#include "platform/errors.h"
#include "platform/named_objects.h"
#ifdef _WIN32
#include "platform/windows/offer_pipe.h"
#else
#include "platform/local_socket.h"
#endif

namespace kvvc {

struct BrokerObjects {
  BrokerOffer offer;
  std::atomic<std::uint64_t> served{0};
  kvos::LeaseMutex writer_mutex;  // the "-Writer" mutex; writers lease it
  kvos::SharedMapping ring_mapping;  // the "-Frames" ring, also the broker's view for the header
#ifdef _WIN32
  kvos::win::OfferPipe pipe;  // one instance: its access list says who may take an offer
#else
  kvos::MessageSocket pipe;
  std::vector<std::uint32_t> admitted;  // who may take an offer: the socket itself has no access list
#endif
  kvos::SharedMapping running;  // its creator's mark says "a broker of this mode runs"
  bool test_mode = false;

  // Removes the objects' names and closes them.
  void close();
};

// Creates the objects for the user `user_sid` (a uid text). False with `error`: access_denied when
// not root in service mode, invalid_data for a user text that does not parse, already_exists when a
// name is taken (another broker runs), else the system's error.
bool create_broker_objects(BrokerObjects* b, bool test_mode, std::string_view user_sid, kvos::ErrorCode* error);

// Serves offers until `wait_stop` answers true: it waits up to the given milliseconds for the stop
// request and tells whether one came. One client at a time; a client that comes meanwhile sees a
// busy broker; a served client is cut off 150 ms after its offer, at once when it writes. On
// Windows the loop polls the pipe between waits of 5 ms, so a stop is seen within one of them;
// elsewhere the waits sit in the socket calls and the stop is asked for without waiting.
void serve_offers(BrokerObjects* b, const std::function<bool(int timeout_ms)>& wait_stop);

// Creates the offer pipe after the ring, in the platform's form: to the owner and `pipe_d`'s grants.
bool create_offer_pipe(BrokerObjects* b, const ObjectDescriptor& ring_d, const ObjectDescriptor& pipe_d,
                       kvos::ErrorCode* error);

// The broker's argument: an ordinary sign-in account as this system names a user (a SID on Windows,
// the decimal uid elsewhere); its account number. The chain's own text for it is sid_to_string(uid).
bool broker_argument_ok(std::string_view arg, std::uint32_t* uid);

}  // namespace kvvc
