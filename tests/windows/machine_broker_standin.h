#pragma once
// The machine's camera broker as the LocalSystem service makes it, for the tests that feed the
// installed chain pictures: the ring, its writer mutex and the broker pipe in the "Global\"
// namespace, owned by LocalSystem, with the service's access lists for the signed-in user, and the
// offer loop. The service itself never gets that far under Wine, which runs services as the
// signed-in user (it rightly refuses there); Wine lets a process name LocalSystem as the owner of
// what it creates, which Windows allows only to a process that may restore files, so the objects
// the camera's writer and readers meet here are the ones they meet on Windows, and their owner
// checks run unchanged.
#include <windows.h>
#include <objbase.h>
#include <sddl.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "camera/broker/broker.h"
#include "platform/windows/offer_pipe.h"
#include "platform/windows/security.h"
#include "receiver/bridge/camera_ring.h"

namespace kvtest::win {

class MachineBrokerStandIn {
 public:
  MachineBrokerStandIn() {
    const std::wstring user = kvos::win::process_user_sid();
    if (user.empty() || FAILED(CoCreateGuid(reinterpret_cast<GUID*>(offer_.session_guid)))) {
      fail("user or GUID");
      return;
    }
    offer_.magic = kvvc::kRingMagic;
    offer_.version = kvvc::kRingVersion;
    // The service's descriptors: all to LocalSystem, the user's own rights, LocalService's where it has any.
    const std::wstring head = L"O:SYD:P(A;;GA;;;SY)";
    const std::wstring ring_sddl = head + L"(A;;0x20006;;;" + user + L")(A;;0x20004;;;LS)";
    const std::wstring mutex_sddl = head + L"(A;;0x120001;;;" + user + L")";
    const std::wstring pipe_sddl = head + L"(A;;0x120083;;;" + user + L")(A;;0x120083;;;LS)";
    const std::wstring frames = name("-Frames"), writer = name("-Writer");
    {
      kvos::win::Attributes sa(mutex_sddl);
      mutex_ = CreateMutexW(sa.get(), FALSE, writer.c_str());
      if (!mutex_ || GetLastError() == ERROR_ALREADY_EXISTS) {
        fail("writer mutex");
        return;
      }
    }
    {
      kvos::win::Attributes sa(ring_sddl);
      // The mark beside a mapping by which the platform tells a live creator, as its creators make it.
      live_ = CreateEventW(sa.get(), TRUE, FALSE, (frames + L"#live").c_str());
      if (!live_ || GetLastError() == ERROR_ALREADY_EXISTS) {
        fail("live mark");
        return;
      }
      mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, sa.get(), PAGE_READWRITE, 0,
                                    static_cast<DWORD>(kvvc::kRingBytes), frames.c_str());
      if (!mapping_ || GetLastError() == ERROR_ALREADY_EXISTS) {
        fail("ring");
        return;
      }
      view_ = MapViewOfFile(mapping_, FILE_MAP_WRITE, 0, 0, kvvc::kRingBytes);
      if (!view_) {
        fail("ring view");
        return;
      }
      std::memcpy(view_, &offer_, sizeof offer_);
      kvvc::ring_header(view_)->ring_bytes = static_cast<std::uint32_t>(kvvc::kRingBytes);
      std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    // The service's own pipe and offer loop, with the pipe's descriptor the service gives it.
    objects_.offer = offer_;
    kvos::ErrorCode e = 0;
    objects_.pipe = kvos::win::OfferPipe::create_described(kvvc::broker_pipe_name(false), sizeof offer_, pipe_sddl, &e);
    if (!objects_.pipe) {
      SetLastError(e);
      fail("broker pipe");
      return;
    }
    stop_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stop_event_) {
      fail("stop event");
      return;
    }
    thread_ = std::thread([this] {
      kvvc::serve_offers(&objects_, [this](int ms) { return WaitForSingleObject(stop_event_, ms) != WAIT_TIMEOUT; });
    });
    ok_ = true;
  }
  ~MachineBrokerStandIn() {
    if (stop_event_) SetEvent(stop_event_);
    if (thread_.joinable()) thread_.join();
    if (view_) UnmapViewOfFile(view_);
    objects_.pipe.close();
    for (HANDLE h : {mutex_, live_, mapping_, stop_event_})
      if (h) CloseHandle(h);
  }
  MachineBrokerStandIn(const MachineBrokerStandIn&) = delete;
  MachineBrokerStandIn& operator=(const MachineBrokerStandIn&) = delete;

  bool ok() const { return ok_; }
  // The step that failed and its system error.
  const std::string& failure() const { return failure_; }
  const kvvc::BrokerOffer& offer() const { return offer_; }
  std::uint64_t served() const { return objects_.served.load(); }

 private:
  std::wstring name(const char* suffix) const {
    const std::string n = kvvc::camera_object_name(false, offer_.session_guid, suffix);
    return std::wstring(n.begin(), n.end());
  }

  void fail(const char* what) {
    failure_ = std::string(what) + " (error " + std::to_string(GetLastError()) + ")";
  }

  bool ok_ = false;
  std::string failure_;
  kvvc::BrokerOffer offer_;
  kvvc::BrokerObjects objects_;  // only its offer, pipe and count: the rest is made above as the service makes it
  HANDLE mutex_ = nullptr, live_ = nullptr, mapping_ = nullptr, stop_event_ = nullptr;
  void* view_ = nullptr;
  std::thread thread_;
};

}  // namespace kvtest::win
