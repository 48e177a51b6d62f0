#pragma once
// The Be Right Back block "Local\KorvanelBrb1": the presenter (a program of its own) creates it,
// publishes its heartbeat and state there and answers one request at a time that the receiver posts
// into it. The receiver never creates it. Little-endian, no magic or version word; the layout is
// fixed here once for the receiver and for any presenter built with this tree.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kvbridge {

inline constexpr char kBrbBlockName[] = "Local\\KorvanelBrb1";
inline constexpr std::size_t kBrbBlockSize = 10000096;
inline constexpr std::uint32_t kBrbDataMax = 10000000;

// request_state
inline constexpr std::uint32_t kBrbSlotFree = 0;
inline constexpr std::uint32_t kBrbSlotWriting = 1;
inline constexpr std::uint32_t kBrbSlotPosted = 2;
inline constexpr std::uint32_t kBrbSlotAnswered = 4;

// op
inline constexpr std::uint32_t kBrbOpOff = 0;
inline constexpr std::uint32_t kBrbOpOn = 1;
inline constexpr std::uint32_t kBrbOpPicture = 2;
inline constexpr std::uint32_t kBrbOpDelete = 3;

struct BrbBlock {
  std::uint64_t instance;       // presenter: changes whenever it starts anew
  std::uint64_t heartbeat;      // presenter: its tick count (ms) at the latest beat; 0 never
  std::uint64_t reserved16;     // receiver: 0 when the active gaming PC changes
  std::uint64_t epoch;          // receiver: its current epoch; 0 after the active gaming PC changed
  std::uint64_t epoch_seen;     // presenter: the epoch it took over
  std::uint64_t applied_id;     // presenter: highest request id applied in epoch_seen
  std::uint32_t state;          // presenter: bits 0-1 shown, bit 2 countdown, bit 3 picture, 4-31 seconds
  std::uint32_t request_state;  // both: 0 free, 1 writing, 2 posted, 4 answered
  std::uint64_t request_id;     // receiver
  std::uint64_t request_epoch;  // receiver
  std::uint64_t reserved72;     // receiver: written 0
  std::uint32_t op;             // receiver: 0 off, 1 on, 2 picture in data, 3 delete picture
  std::uint32_t size;           // receiver: bytes in data (0 for ops other than 2)
  std::uint32_t result;         // presenter: the answer code
  std::uint8_t data[kBrbDataMax];
  std::uint8_t spare[4];
};

static_assert(offsetof(BrbBlock, instance) == 0);
static_assert(offsetof(BrbBlock, heartbeat) == 8);
static_assert(offsetof(BrbBlock, reserved16) == 16);
static_assert(offsetof(BrbBlock, epoch) == 24);
static_assert(offsetof(BrbBlock, epoch_seen) == 32);
static_assert(offsetof(BrbBlock, applied_id) == 40);
static_assert(offsetof(BrbBlock, state) == 48);
static_assert(offsetof(BrbBlock, request_state) == 52);
static_assert(offsetof(BrbBlock, request_id) == 56);
static_assert(offsetof(BrbBlock, request_epoch) == 64);
static_assert(offsetof(BrbBlock, reserved72) == 72);
static_assert(offsetof(BrbBlock, op) == 80);
static_assert(offsetof(BrbBlock, size) == 84);
static_assert(offsetof(BrbBlock, result) == 88);
static_assert(offsetof(BrbBlock, data) == 92);
static_assert(offsetof(BrbBlock, spare) == 10000092);
static_assert(sizeof(BrbBlock) == kBrbBlockSize);

// The words both processes use, always through these (the other side is another process).
template <class T>
T brb_load(const T& word) {
  return std::atomic_ref<T>(const_cast<T&>(word)).load(std::memory_order_seq_cst);
}
template <class T>
void brb_store(T& word, T value) {
  std::atomic_ref<T>(word).store(value, std::memory_order_seq_cst);
}
template <class T>
T brb_exchange(T& word, T value) {
  return std::atomic_ref<T>(word).exchange(value, std::memory_order_seq_cst);
}
template <class T>
bool brb_compare_exchange(T& word, T expected, T desired) {
  return std::atomic_ref<T>(word).compare_exchange_strong(expected, desired, std::memory_order_seq_cst);
}

}  // namespace kvbridge
