#pragma once
// The camera ring: the one channel of the camera chain. The broker creates the ring, its writer
// lease object and the offer socket; the receiver's camera publisher writes NV12 pictures into the
// ring under the lease; the camera devices and the camera tool read it. This header holds what all
// sides share: the byte layout, the 24-byte offer, the object names, the access each object grants,
// the owner check, the client side of the offer socket, the ring open and the clock of every time
// written into the ring.
//
// Every operation takes `test_mode`. Service mode (false) is the installed chain: machine-wide
// objects made by the broker running as root for one user. Test mode (true) is the camera tool's
// private chain: objects of the current user only.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/named_objects.h"

namespace kvvc {

inline constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24;
}

inline constexpr std::uint32_t kRingMagic = fourcc('K', 'V', 'M', '1');
inline constexpr std::uint32_t kRingVersion = 1;
inline constexpr std::uint32_t kFourccNv12 = fourcc('N', 'V', '1', '2');
inline constexpr std::size_t kRingHeaderBytes = 48;
inline constexpr std::size_t kSlotHeaderBytes = 48;
inline constexpr std::size_t kSlotDataBytes = 1920 * 1080 * 3 / 2;  // 3,110,400
inline constexpr std::size_t kSlotBytes = kSlotHeaderBytes + kSlotDataBytes;  // 3,110,448
inline constexpr std::size_t kSlotCount = 3;
inline constexpr std::size_t kRingBytes = kRingHeaderBytes + kSlotCount * kSlotBytes;  // 9,331,392
inline constexpr std::int32_t kMaxWidth = 1920;
inline constexpr std::int32_t kMaxHeight = 1080;
inline constexpr std::int64_t kMaxFreshnessNs = 500'000'000;

static_assert(kSlotBytes == 3'110'448);
static_assert(kRingBytes == 9'331'392);

// Error numbers the camera chain reports (the system's numbers, as its callers log them).
namespace camera_error {
inline constexpr std::uint32_t file_not_found = 2;
inline constexpr std::uint32_t access_denied = 5;
inline constexpr std::uint32_t invalid_data = 13;
inline constexpr std::uint32_t pipe_busy = 231;
inline constexpr std::uint32_t wait_timeout = 258;
inline constexpr std::uint32_t invalid_owner = 1307;
}  // namespace camera_error

// The 24 bytes every offer client receives; also the first 24 bytes of the ring header.
struct BrokerOffer {
  std::uint32_t magic = 0;
  std::uint32_t version = 0;
  std::uint8_t session_guid[16] = {};
};
static_assert(sizeof(BrokerOffer) == 24);

struct RingHeader {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint8_t session_guid[16];
  std::uint32_t ring_bytes;
  std::int32_t rate_class;  // 30 / 60 publishing, -1 writer idle, 0 no writer
  std::int64_t epoch;
  std::int64_t heartbeat_ns;
};
static_assert(sizeof(RingHeader) == kRingHeaderBytes);
static_assert(offsetof(RingHeader, session_guid) == 8 && offsetof(RingHeader, ring_bytes) == 24);
static_assert(offsetof(RingHeader, rate_class) == 28 && offsetof(RingHeader, epoch) == 32);
static_assert(offsetof(RingHeader, heartbeat_ns) == 40);

// The fixed part of a slot; the picture follows it.
struct FrameSlot {
  std::int64_t sequence;  // 0 empty, odd while being written, even and above 0 when complete
  std::int64_t epoch;
  std::int64_t frame_time_ns;
  std::uint32_t fourcc;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t y_stride;
  std::uint32_t uv_stride;
  std::uint32_t bytes;
};
static_assert(sizeof(FrameSlot) == kSlotHeaderBytes);
static_assert(offsetof(FrameSlot, fourcc) == 24 && offsetof(FrameSlot, width) == 28 && offsetof(FrameSlot, bytes) == 44);

// Views of a mapped ring (`base` points at its first byte).
inline RingHeader* ring_header(void* base) { return static_cast<RingHeader*>(base); }
inline FrameSlot* ring_slot(void* base, std::size_t i) {
  return reinterpret_cast<FrameSlot*>(static_cast<std::uint8_t*>(base) + kRingHeaderBytes + i * kSlotBytes);
}
inline std::uint8_t* slot_data(FrameSlot* s) { return reinterpret_cast<std::uint8_t*>(s) + kSlotHeaderBytes; }

// Ring words shared across processes are read and written with full ordering.
template <class T>
T ring_load(const T& word) {
  return std::atomic_ref<T>(const_cast<T&>(word)).load(std::memory_order_seq_cst);
}
template <class T>
void ring_store(T& word, T value) {
  std::atomic_ref<T>(word).exchange(value, std::memory_order_seq_cst);
}

// Nanoseconds on the machine's monotonic counter; every time in the ring is on this clock.
std::int64_t qpc_now_ns();

// The current user as the chain names users: the decimal uid.
std::string token_user_sid();
// The chain's text for a user: its decimal uid.
std::string sid_to_string(std::uint32_t uid);
// A user text back to its uid: decimal digits only, no sign or leading zero, below 2^32 - 1.
bool sid_from_string(std::string_view text, std::uint32_t* uid);
// The account the platform's camera service reads the ring as (LocalService on Windows,
// "korvanel-cam" elsewhere), when it exists.
bool local_service_uid(std::uint32_t* uid);
// The user a mode's objects must belong to: root in service mode, the current user in test mode.
std::uint32_t expected_owner(bool test_mode);
// Whether an object's owner is the one the mode expects.
bool check_object_owner(std::uint32_t owner_uid, bool test_mode);

// The session GUID as text: braces, upper-case hexadecimal, 38 characters.
std::string guid_text(const std::uint8_t guid[16]);
// "Global\" (service) or "Local\" (test) + "KorvanelCamera-v1-" + GUID + suffix ("-Frames", "-Writer").
std::string camera_object_name(bool test_mode, const std::uint8_t guid[16], std::string_view suffix);
// The offer socket's name: "KorvanelCameraBroker-v1", or in test mode "KorvanelCameraBroker-Test-"
// followed by the current user's text.
std::string broker_pipe_name(bool test_mode);
// The fixed name of the object whose creator's mark tells that a broker of that mode runs.
std::string broker_running_name(bool test_mode);

// An object's access, as a descriptor text gives it: the owner and who else may use it how.
struct ObjectDescriptor {
  std::uint32_t owner_uid = 0;
  std::vector<kvos::ObjectGrant> grants;
};
// Builds "O:" + owner + "D:P(A;;GA;;;" + owner + ")(A;;" + user mask + ";;;" + user + ")" and, with a
// LocalService mask, "(A;;" + mask + ";;;LS)" from the canonical re-print of `user_sid`, and turns
// it into the access applied to the object. Owner "SY" is root. A user text that is not a plain uid
// (descriptor syntax included) fails, and so does a mask that is not "0x" and hexadecimal. A mask
// with either of its two lowest bits allows writing, else reading. LS names the account of
// `local_service_uid`; without one the entry is left out.
bool build_sddl(std::string_view owner, std::string_view user_sid, std::string_view user_mask,
                std::string_view local_service_mask, ObjectDescriptor* out, std::string* text = nullptr);

// Whether an offer has the magic, version 1 and a GUID that is not all zero.
bool offer_valid(const BrokerOffer& offer);

// The client side of the offer socket. On failure `stage` is 1 (no broker, or busy twice),
// 2 (the socket's owner is not the expected one) or 3 (no valid 24-byte offer within 35 ms) and
// `error` the matching number.
bool broker_offer_read(bool test_mode, BrokerOffer* offer, std::uint32_t* stage = nullptr,
                       std::uint32_t* error = nullptr);

// Opens the ring an offer names, checks its owner (and that its creator lives), maps all of it
// (writable when `write`) and tests its header; the view held before is replaced only on success.
bool frame_ring_open(kvos::SharedMapping* view, bool test_mode, const BrokerOffer& offer, bool write,
                     kvos::ErrorCode* error = nullptr);

// The Windows form of the broker's argument rule: a SID beginning "S-1-5-21-" or "S-1-12-1-",
// case-sensitive. Kept for the Windows chain; this host's broker takes a uid (see the broker).
bool windows_user_sid_argument_ok(std::string_view arg);

}  // namespace kvvc

namespace kvvc {

// Whether the broker service is installed and runs, as the receiver asks before it offers the
// camera: 1 "missing" (no unit file of the service), 2 present but not running, 3 running (the
// running broker's mark is held by a live root process, with or without a unit). 0 is never answered
// here: nothing of the question can fail on this host without giving "missing".
std::int32_t broker_service_state();

}  // namespace kvvc
