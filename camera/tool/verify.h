#pragma once
// The camera tool's end-to-end check of the camera chain (`--verify`): stage 1 the access of the
// chain's three objects, stage 2 a test broker of the tool's own and the ring rules a reader keeps,
// stage 3 the camera source of the loaded library with a child writer in another process.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "camera/broker/broker.h"
#include "receiver/bridge/camera_ring.h"
#include "camera/tool/tool.h"
#include "platform/dynamic_library.h"
#include "platform/process.h"

namespace kvvc::tool {

// Where the check's lines go.
struct VerifyOutput {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// Stage 1.
bool acl_self_test();
// Whether a descriptor built by build_sddl has exactly the shape the broker's objects must have:
// owner root, full access for root, the user with exactly its mask's access, the reader account
// only where a LocalService mask is given (and only when the account exists), nothing else.
bool verify_object_security(std::string_view user_sid, const ObjectDescriptor& descriptor, std::string_view text,
                            std::uint32_t user_mask, std::uint32_t local_service_mask);

// The check's own broker, in test mode in the tool's process.
struct TestBroker {
  BrokerObjects objects;
  std::atomic<bool> stop{false};  // the stop event
  std::thread offer_thread;
  // Set once the offer thread is about to answer. A mutex and condition rather than an atomic's
  // own wait: that wait has no bound, and where the C++ library builds it on a condition of its
  // own (Windows) a wake that comes between its look and its sleep is lost for good.
  std::mutex serving_lock;
  std::condition_variable serving_changed;
  bool serving = false;
  kvos::ErrorCode error = 0;
};
std::unique_ptr<TestBroker> make_test_broker();
// Creates the objects and starts the offer thread; false (and the "Broker setup" line) on failure,
// also when the thread is not serving within `start_ms`.
inline constexpr int k_broker_start_ms = 10000;
bool run_test_broker(TestBroker* broker, const VerifyOutput& o, int start_ms = k_broker_start_ms);
void stop_test_broker(std::unique_ptr<TestBroker>& broker);
void serve_offers(TestBroker* broker);

// Stage 2's ring checks on the test broker's ring.
Hresult VerifyRing(const BrokerOffer& offer);

// The state shared by stage 3 and the driver.
struct VerifyState {
  std::unique_ptr<TestBroker> broker;
  kvos::Process child;
  VerifyOutput o;
};

// Stage 3 with the loaded camera library.
Hresult verify_camera_source(const kvos::DynamicLibrary& library, VerifyState& state);

// Whether the bytes are black (0), slate variant 0 or 1 (1, 2), or neither (-1).
std::int32_t slate_kind(const std::uint8_t* bytes, std::size_t length, std::int32_t w, std::int32_t h);

// All three stages.
Hresult run_verify(const kvos::DynamicLibrary& library, const VerifyOutput& o);

}  // namespace kvvc::tool
