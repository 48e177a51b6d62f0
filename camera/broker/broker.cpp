#include "camera/broker/broker.h"

#include <cstring>
#include <optional>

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

  if (!create_offer_pipe(b, ring_d, pipe_d, &e)) return fail(error, e);

  std::vector<kvos::ObjectGrant> readers;
  for (const kvos::ObjectGrant& g : pipe_d.grants) readers.push_back({g.uid, false});
  b->running = kvos::SharedMapping::create_granted(broker_running_name(test_mode), 64, readers, &e);
  if (!b->running) return fail(error, e == kvos::err::file_exists ? kvos::err::already_exists : e);
  if (error) *error = 0;
  return true;
}

}  // namespace kvvc
