#include "camera/broker/broker.h"

#include <cstring>
#include <optional>

#include "platform/clock.h"
#include "platform/service.h"
#include "receiver/core/secrets.h"

namespace kvvc {

void BrokerObjects::close() {
  // Names go now: unlike the system objects this chain was shaped after, a name here would outlive
  // the process (a killed broker's names are swept at the next start).
  const std::string frames = camera_object_name(test_mode, offer.session_guid, "-Frames");
  if (ring_mapping.valid() && ring_mapping.still_named(frames)) kvos::remove_shared_object(frames);
  pipe.close();
  ring_mapping.reset();
  writer_mutex.reset();
  running.reset();
}

bool broker_argument_ok(std::string_view arg, std::uint32_t* uid) {
  const std::optional<std::uint32_t> v = kvos::service_user_argument(arg);
  if (!v) return false;
  *uid = *v;
  return true;
}

namespace {

bool fail(kvos::ErrorCode* error, kvos::ErrorCode code) {
  if (error) *error = code;
  return false;
}

std::vector<kvos::ObjectGrant> grants_of(const ObjectDescriptor& d) { return d.grants; }

}  // namespace

bool create_broker_objects(BrokerObjects* b, bool test_mode, std::string_view user_sid, kvos::ErrorCode* error) {
  b->test_mode = test_mode;
  const std::string owner = test_mode ? token_user_sid() : std::string("SY");
  if (owner.empty() || (!test_mode && kvos::current_uid() != 0)) return fail(error, kvos::err::access_denied);

  ObjectDescriptor ring_d, writer_d, pipe_d;
  if (!build_sddl(owner, user_sid, "0x20006", "0x20004", &ring_d) ||
      !build_sddl(owner, user_sid, "0x120001", "", &writer_d) ||
      !build_sddl(owner, user_sid, "0x120083", "0x120083", &pipe_d))
    return fail(error, camera_error::invalid_data);

  // What a broker that was killed left behind goes first: its creator no longer holds it.
  kvos::remove_dead_shared_objects(test_mode ? "Local\\KorvanelCamera-v1-" : "Global\\KorvanelCamera-v1-");

  BrokerOffer offer;
  offer.magic = kRingMagic;
  offer.version = kRingVersion;
  if (!kvcore::random_bytes(offer.session_guid, sizeof offer.session_guid)) return fail(error, kvos::err::gen_failure);
  offer.session_guid[7] = static_cast<std::uint8_t>((offer.session_guid[7] & 0x0F) | 0x40);  // a version 4 GUID
  offer.session_guid[8] = static_cast<std::uint8_t>((offer.session_guid[8] & 0x3F) | 0x80);
  b->offer = offer;

  kvos::ErrorCode e = 0;
  b->writer_mutex =
      kvos::LeaseMutex::create_granted(camera_object_name(test_mode, offer.session_guid, "-Writer"), grants_of(writer_d), &e);
  if (!b->writer_mutex) return fail(error, e);
  b->ring_mapping = kvos::SharedMapping::create_granted(camera_object_name(test_mode, offer.session_guid, "-Frames"),
                                                        kRingBytes, grants_of(ring_d), &e);
  if (!b->ring_mapping) return fail(error, e == kvos::err::file_exists ? kvos::err::already_exists : e);
  std::memcpy(b->ring_mapping.data(), &offer, sizeof offer);
  RingHeader* h = ring_header(b->ring_mapping.data());
  h->ring_bytes = static_cast<std::uint32_t>(kRingBytes);
  std::atomic_thread_fence(std::memory_order_seq_cst);  // a client that got the offer sees the whole header

  // Only the owner, the user and the frame server's account reach the pipe, each to take its offer.
  b->pipe = kvos::MessageSocket::listen_granted(broker_pipe_name(test_mode), 8, pipe_d.grants, &e);
  if (!b->pipe) return fail(error, e);

  b->admitted.clear();
  b->admitted.push_back(ring_d.owner_uid);
  for (const kvos::ObjectGrant& g : pipe_d.grants) b->admitted.push_back(g.uid);
  std::vector<kvos::ObjectGrant> readers;
  for (const kvos::ObjectGrant& g : pipe_d.grants) readers.push_back({g.uid, false});
  b->running = kvos::SharedMapping::create_granted(broker_running_name(test_mode), 64, readers, &e);
  if (!b->running) return fail(error, e == kvos::err::file_exists ? kvos::err::already_exists : e);
  if (error) *error = 0;
  return true;
}

namespace {

void shut_out_waiting(BrokerObjects* b) {
  while (kvos::MessageSocket other = b->pipe.accept()) other.close();
}

}  // namespace

void serve_offers(BrokerObjects* b, const std::function<bool(int)>& wait_stop) {
  kvos::MessageSocket client;
  std::uint64_t deadline = 0;
  auto admitted = [b](const kvos::MessageSocket& s) {
    kvos::PeerIdentity who;
    if (!s.peer(&who)) return false;
    for (std::uint32_t uid : b->admitted)
      if (uid == who.uid) return true;
    return false;
  };
  // The waits sit in the socket calls, so a client is answered the moment it comes; the stop is
  // looked at between them.
  while (!wait_stop(0)) {
    if (!client) {
      kvos::MessageSocket next = b->pipe.accept(5);
      if (!next) continue;
      if (!admitted(next)) continue;  // closed at once: nobody else gets an offer
      // Counted before the send: a client that has its offer may already ask how many were served.
      b->served.fetch_add(1);
      deadline = kvos::tick_ms() + 150;
      if (next.send(&b->offer, sizeof b->offer)) {
        client = std::move(next);
      } else {
        b->served.fetch_sub(1);
      }
      continue;
    }
    // Serving: whoever else comes now is shut out at once and sees a busy broker.
    shut_out_waiting(b);
    std::uint8_t byte = 0;
    std::size_t got = 0;
    const auto r = client.receive(&byte, 1, 5, &got);
    if (r == kvos::MessageSocket::Receive::nothing && kvos::tick_ms() < deadline) continue;
    // It wrote, closed, failed, or its 150 ms are over. Whoever came during the turn is shut out
    // before the turn ends, however late this loop got to look (a busy machine can hold it off for
    // longer than a turn): the queue must not hand the next turn to a client that came while this
    // one held it, just as Windows' one-instance pipe answers such a client "busy".
    shut_out_waiting(b);
    client.close();
  }
}

}  // namespace kvvc
