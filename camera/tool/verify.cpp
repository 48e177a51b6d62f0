#include "camera/tool/verify.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "camera/ring/reader.h"
#include "receiver/bridge/camera_writer.h"
#include "platform/clock.h"
#include "platform/thread_name.h"

namespace kvvc::tool {

namespace {

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string mask_text(std::uint32_t mask) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%X", mask);
  return b;
}

// The made-up user of stage 1, and a text that is no user and carries descriptor syntax.
constexpr const char* k_stage1_user = "1001";
constexpr const char* k_hostile_user = "S-1-FAKE)(A;;GA;;;WD";

}  // namespace

bool verify_object_security(std::string_view user_sid, const ObjectDescriptor& d, std::string_view text,
                            std::uint32_t user_mask, std::uint32_t local_service_mask) {
  // The text: owner root, protected, root's full access first, then the user, then the reader
  // account; access entries only, none inheritable, nothing more.
  std::string expected = "O:SYD:P(A;;GA;;;SY)(A;;" + mask_text(user_mask) + ";;;" + std::string(user_sid) + ")";
  if (local_service_mask) expected += "(A;;" + mask_text(local_service_mask) + ";;;LS)";
  if (text != expected) return false;
  // The records applied to the object: owner root; root's access is the owner's own, so the
  // grants are the user and, where the account exists, the reader account.
  std::uint32_t user = 0;
  if (!sid_from_string(user_sid, &user) || sid_to_string(user) != user_sid) return false;
  if (d.owner_uid != 0) return false;
  std::vector<kvos::ObjectGrant> want = {{user, (user_mask & 0x3u) != 0}};
  std::uint32_t ls = 0;
  if (local_service_mask && local_service_uid(&ls) && ls != 0) want.push_back({ls, (local_service_mask & 0x3u) != 0});
  if (d.grants.size() != want.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i)
    if (d.grants[i].uid != want[i].uid || d.grants[i].write != want[i].write) return false;
  return true;
}

bool acl_self_test() {
  struct Row {
    const char* user_mask;
    const char* ls_mask;
    std::uint32_t user_value, ls_value;
  };
  const Row rows[] = {{"0x20006", "0x20004", 0x20006, 0x20004},    // ring mapping
                      {"0x120083", "0x120083", 0x120083, 0x120083},  // broker pipe
                      {"0x120001", "", 0x120001, 0}};                // writer mutex
  ObjectDescriptor built[3];
  std::string texts[3];
  bool ok = true;
  for (int i = 0; i < 3; ++i)
    ok = build_sddl("SY", k_stage1_user, rows[i].user_mask, rows[i].ls_mask, &built[i], &texts[i]) && ok;
  ObjectDescriptor hostile;
  if (build_sddl("SY", k_hostile_user, "0x20006", "", &hostile)) ok = false;
  for (int i = 0; ok && i < 3; ++i)
    ok = verify_object_security(k_stage1_user, built[i], texts[i], rows[i].user_value, rows[i].ls_value);
  return ok;
}

std::unique_ptr<TestBroker> make_test_broker() {
  auto b = std::make_unique<TestBroker>();
  b->objects.offer.magic = kRingMagic;
  b->objects.offer.version = kRingVersion;
  return b;
}

void serve_offers(TestBroker* b) {
  // A client waits 35 ms for its offer: this thread must not queue behind other work.
  kvos::hurry_this_thread();
  {
    std::lock_guard<std::mutex> l(b->serving_lock);
    b->serving = true;
  }
  b->serving_changed.notify_all();
  kvvc::serve_offers(&b->objects, [b](int) {
    if (b->stop.load()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return b->stop.load();
  });
}

bool run_test_broker(TestBroker* b, const VerifyOutput& o, int start_ms) {
  kvos::ErrorCode e = 0;
  if (!b || !create_broker_objects(&b->objects, true, token_user_sid(), &e)) {
    std::fprintf(o.err, "Broker setup Win32 error %lu\n", static_cast<unsigned long>(e ? e : kvos::err::gen_failure));
    if (b) b->objects.close();
    return false;
  }
  b->serving = false;
  try {
    b->offer_thread = std::thread(serve_offers, b);
  } catch (...) {
    std::fprintf(o.err, "Broker setup Win32 error %lu\n", static_cast<unsigned long>(kvos::err::not_enough_memory));
    b->objects.close();
    return false;
  }
  // The check asks for its offer at once and gives the broker 35 ms: on a busy machine starting a
  // thread alone can take longer, so the broker is serving before anyone asks it. A thread that
  // does not come within the bound fails the check with the broker's own line, never a silent hang.
  bool serving = false;
  {
    std::unique_lock<std::mutex> l(b->serving_lock);
    serving = b->serving_changed.wait_for(l, std::chrono::milliseconds(start_ms), [b] { return b->serving; });
  }
  if (!serving) {
    std::fprintf(o.err, "Broker setup Win32 error %lu\n", static_cast<unsigned long>(camera_error::wait_timeout));
    b->stop.store(true);
    b->offer_thread.join();  // it stops at its first look at the stop flag
    b->objects.close();
    return false;
  }
  return true;
}

void stop_test_broker(std::unique_ptr<TestBroker>& b) {
  if (!b) return;
  b->stop.store(true);
  if (b->offer_thread.joinable()) b->offer_thread.join();
  b->objects.close();
  b.reset();
}

Hresult VerifyRing(const BrokerOffer& offer) {
  kvos::SharedMapping own;
  if (!frame_ring_open(&own, true, offer, true)) return k_fail;
  FrameWriterLease lease;
  if (!lease.acquire(true, qpc_now_ns())) return k_fail;
  const Mode mode{1280, 720, 30};
  const std::size_t bytes = 1280u * 720u * 3u / 2u;
  std::vector<std::uint8_t> p(bytes, 80), o(bytes, 0);
  Hresult hr = k_fail;
  {
    FrameReader reader;
    constexpr std::int64_t limit = 500'000'000;
    FrameSlot* slot0 = ring_slot(own.data(), 0);
    RingHeader* header = ring_header(own.data());
    const auto read = [&](std::int64_t now) { return reader.read_frame(true, o.data(), mode, now, limit); };
    const auto write = [&](std::int64_t frame_time, std::int64_t now) {
      return lease.write_frame(frame_time, 1280, 720, p.data(), 30, now);
    };
    [&] {
      // A picture is not shown before its time.
      const std::int64_t t0 = qpc_now_ns();
      if (!write(t0 + 180'000'000, t0) || read(t0 + 1)) return;
      // It is shown once due, unaltered.
      sleep_ms(190);
      if (!read(qpc_now_ns()) || o != p) return;
      // Nothing is shown from a retired ring.
      ring_store(header->heartbeat_ns, std::int64_t{0});
      lease.retire_ring();
      if (read(qpc_now_ns())) return;
      // Nor from a slot being written.
      const std::int64_t t1 = qpc_now_ns();
      if (!write(t1, t1)) return;
      ring_store(slot0->sequence, std::int64_t{3});
      if (read(qpc_now_ns())) return;
      // Nor a slot whose size is not the picture's.
      ring_store(slot0->bytes, 0xFFFFFFFFu);
      ring_store(slot0->sequence, std::int64_t{4});
      if (read(qpc_now_ns())) return;
      // Nor a slot that is not NV12.
      ring_store(slot0->bytes, static_cast<std::uint32_t>(bytes));
      ring_store(slot0->fourcc, 0u);
      ring_store(slot0->sequence, std::int64_t{6});
      if (read(qpc_now_ns())) return;
      hr = k_ok;
    }();
  }
  lease.release();
  return hr;
}

Hresult run_verify(const kvos::DynamicLibrary& library, const VerifyOutput& o) {
  if (!acl_self_test()) return k_fail;
  std::fprintf(o.out, "PASS: restricted mapping, mutex and discovery ACL construction\n");
  std::fflush(o.out);
  VerifyState state;
  state.o = o;
  Hresult hr = k_fail;
  state.broker = make_test_broker();
  if (run_test_broker(state.broker.get(), o)) {
    BrokerOffer offer;
    std::uint32_t stage = 0, error = 0;
    if (!broker_offer_read(true, &offer, &stage, &error)) {
      std::fprintf(o.err, "Discover error: %lu\n", static_cast<unsigned long>(error));
    } else {
      sleep_ms(60);
      hr = VerifyRing(offer);
      if (hr < 0) {
        print_failed(o.err, "VerifyRing(offer)", hr);
      } else {
        std::fprintf(o.out, "PASS: frame deadlines, epoch reset, odd slot, malformed extent and format\n");
        std::fflush(o.out);
        hr = verify_camera_source(library, state);
      }
    }
  }
  stop_test_broker(state.broker);
  return hr;
}

}  // namespace kvvc::tool
