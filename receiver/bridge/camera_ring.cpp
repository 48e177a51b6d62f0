#include "receiver/bridge/camera_ring.h"

#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/install_words.h"
#include "platform/local_socket.h"
#include "platform/service.h"

namespace kvvc {

std::int64_t qpc_now_ns() {
  // Read once per process (static initialisation is thread-safe).
  static const double frequency = static_cast<double>(kvos::perf_frequency());
  return static_cast<std::int64_t>(static_cast<double>(kvos::perf_counter()) * 1'000'000'000.0 / frequency);
}

std::string sid_to_string(std::uint32_t uid) { return std::to_string(uid); }

std::string token_user_sid() { return sid_to_string(kvos::current_uid()); }

bool sid_from_string(std::string_view text, std::uint32_t* uid) {
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v >= 0xFFFFFFFFull) return false;  // (uid_t)-1 is "no user"
  *uid = static_cast<std::uint32_t>(v);
  return true;
}

bool local_service_uid(std::uint32_t* uid) {
  const auto found = kvos::camera_frame_server_account();
  if (!found) return false;
  *uid = *found;
  return true;
}

std::uint32_t expected_owner(bool test_mode) { return test_mode ? kvos::current_uid() : 0u; }

bool check_object_owner(std::uint32_t owner_uid, bool test_mode) { return owner_uid == expected_owner(test_mode); }

std::string guid_text(const std::uint8_t g[16]) {
  // The GUID's first three fields are little-endian numbers; the last eight bytes print in order.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g[3], g[2],
                g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return buf;
}

std::string camera_object_name(bool test_mode, const std::uint8_t guid[16], std::string_view suffix) {
  return std::string(test_mode ? "Local\\" : "Global\\") + "KorvanelCamera-v1-" + guid_text(guid) + std::string(suffix);
}

std::string broker_pipe_name(bool test_mode) {
  if (!test_mode) return "KorvanelCameraBroker-v1";
  // A test chain of its own per session, as its objects are.
  const std::string session = kvos::local_session();
  return "KorvanelCameraBroker-Test-" + token_user_sid() + (session.empty() ? "" : "." + session);
}

std::string broker_running_name(bool test_mode) {
  return test_mode ? "Local\\KorvanelCameraBroker-Running" : "Global\\KorvanelCameraBroker-Running";
}

namespace {

bool parse_mask(std::string_view text, std::uint32_t* mask) {
  if (text.size() < 3 || text.size() > 10 || text.substr(0, 2) != "0x") return false;
  std::uint32_t v = 0;
  for (char c : text.substr(2)) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  *mask = v;
  return true;
}

void add_grant(ObjectDescriptor* d, std::uint32_t uid, std::uint32_t mask) {
  if (uid == d->owner_uid) return;  // the owner has full access already
  d->grants.push_back({uid, (mask & 0x3u) != 0});
}

}  // namespace

bool build_sddl(std::string_view owner, std::string_view user_sid, std::string_view user_mask,
                std::string_view local_service_mask, ObjectDescriptor* out, std::string* text) {
  std::uint32_t user = 0, owner_uid = 0, umask = 0, lsmask = 0;
  if (!sid_from_string(user_sid, &user)) return false;
  // Only the canonical re-print goes into the text: descriptor syntax in the input never reaches it.
  const std::string canonical = sid_to_string(user);
  if (canonical.empty()) return false;
  if (owner == "SY") {
    owner_uid = 0;
  } else if (!sid_from_string(owner, &owner_uid)) {
    return false;
  }
  if (!parse_mask(user_mask, &umask)) return false;
  if (!local_service_mask.empty() && !parse_mask(local_service_mask, &lsmask)) return false;
  const std::string o(owner);
  std::string sddl = "O:" + o + "D:P(A;;GA;;;" + o + ")(A;;" + std::string(user_mask) + ";;;" + canonical + ")";
  if (!local_service_mask.empty()) sddl += "(A;;" + std::string(local_service_mask) + ";;;LS)";
  ObjectDescriptor d;
  d.owner_uid = owner_uid;
  add_grant(&d, user, umask);
  std::uint32_t ls = 0;
  if (!local_service_mask.empty() && local_service_uid(&ls)) add_grant(&d, ls, lsmask);
  *out = std::move(d);
  if (text) *text = std::move(sddl);
  return true;
}

bool offer_valid(const BrokerOffer& offer) {
  if (offer.magic != kRingMagic || offer.version != kRingVersion) return false;
  for (std::uint8_t b : offer.session_guid)
    if (b) return true;
  return false;
}

namespace {

enum class Attempt { done, busy };

// One connection to the broker: the offer, a failure, or "busy" (no free turn, or the broker shut
// the connection without a word, as it does to a client that comes while it serves another).
Attempt offer_attempt(bool test_mode, BrokerOffer* offer, std::uint32_t* stage, std::uint32_t* error, bool* ok) {
  *ok = false;
  kvos::MessageSocket::Connect how;
  kvos::ErrorCode e = 0;
  // No more rights than the broker grants its clients: read the offer, and the pipe's owner.
  kvos::MessageSocket s = kvos::MessageSocket::connect_for_reply(broker_pipe_name(test_mode), &how, &e);
  if (how == kvos::MessageSocket::Connect::busy) return Attempt::busy;
  if (!s) {
    *stage = 1;
    *error = e ? e : camera_error::file_not_found;
    return Attempt::done;
  }
  kvos::PeerIdentity who;
  if (!s.peer(&who) || !check_object_owner(who.uid, test_mode)) {
    *stage = 2;
    *error = camera_error::invalid_owner;
    return Attempt::done;
  }
  std::uint8_t buf[sizeof(BrokerOffer) + 1];
  std::size_t got = 0;
  switch (s.receive(buf, sizeof buf, 35, &got)) {
    case kvos::MessageSocket::Receive::closed:
      return Attempt::busy;
    case kvos::MessageSocket::Receive::nothing:
      *stage = 3;
      *error = camera_error::wait_timeout;
      return Attempt::done;
    case kvos::MessageSocket::Receive::failed:
      *stage = 3;
      *error = camera_error::invalid_data;
      return Attempt::done;
    case kvos::MessageSocket::Receive::message:
      break;
  }
  BrokerOffer got_offer;
  if (got != sizeof(BrokerOffer)) {
    *stage = 3;
    *error = camera_error::invalid_data;
    return Attempt::done;
  }
  std::memcpy(&got_offer, buf, sizeof got_offer);
  if (!offer_valid(got_offer)) {
    *stage = 3;
    *error = camera_error::invalid_data;
    return Attempt::done;
  }
  *offer = got_offer;
  *ok = true;
  return Attempt::done;  // closing the socket tells the broker this client is done
}

}  // namespace

bool broker_offer_read(bool test_mode, BrokerOffer* offer, std::uint32_t* stage, std::uint32_t* error) {
  std::uint32_t st = 0, er = 0;
  bool ok = false;
  if (offer_attempt(test_mode, offer, &st, &er, &ok) == Attempt::busy) {
    // One more try after the broker's turn for another client had time to pass on.
    kvos::sleep_ms(20);
    if (offer_attempt(test_mode, offer, &st, &er, &ok) == Attempt::busy) {
      st = 1;
      er = camera_error::pipe_busy;
    }
  }
  if (stage) *stage = ok ? 0 : st;
  if (error) *error = ok ? 0 : er;
  return ok;
}

bool frame_ring_open(kvos::SharedMapping* view, bool test_mode, const BrokerOffer& offer, bool write,
                     kvos::ErrorCode* error) {
  kvos::ErrorCode e = 0;
  // A ring whose broker died counts as gone, though its name may still be there.
  kvos::SharedMapping m = kvos::SharedMapping::open_owned(camera_object_name(test_mode, offer.session_guid, "-Frames"),
                                                          write, expected_owner(test_mode), true, &e);
  if (!m) {
    if (error) *error = e;
    return false;
  }
  // Where the ring's descriptor gives no right to query the section (Windows), the view's size is
  // known only to the page: a view short of the ring is refused, the exact size is the header's.
  if (m.size() < kRingBytes) {
    if (error) *error = camera_error::invalid_data;
    return false;
  }
  const RingHeader* h = ring_header(m.data());
  if (h->magic != kRingMagic || h->version != kRingVersion ||
      std::memcmp(h->session_guid, offer.session_guid, 16) != 0 || h->ring_bytes != kRingBytes) {
    if (error) *error = camera_error::invalid_data;
    return false;
  }
  *view = std::move(m);
  if (error) *error = 0;
  return true;
}

bool windows_user_sid_argument_ok(std::string_view arg) {
  return arg.size() >= 9 && (arg.substr(0, 9) == "S-1-5-21-" || arg.substr(0, 9) == "S-1-12-1-");
}

}  // namespace kvvc

namespace kvvc {

std::int32_t broker_service_state() {
  // A broker that runs counts whether the service manager started it or an administrator did by hand.
  kvos::SharedMapping mark = kvos::SharedMapping::open_owned(broker_running_name(false), false, 0, true);
  if (mark) return 3;
  return kvos::camera_broker_installed() ? 2 : 1;
}

}  // namespace kvvc
