#pragma once
// The text-slot blocks: the card block "Local\KorvanelCard" (capture card state in slot A, the
// answer to the receiver's last text command in slot B) and the projector block
// "Local\KorvanelProj" (projector status in slot A). The plug-in writes the slots; the receiver
// reads them and writes only the watch-until time. Both sides include this header.
//
// A slot is guarded by its sequence word: the writer sets bit 0, fences, writes, fences and adds
// one. Readers copy between two reads of the word and retry while it is odd or changed.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "receiver/bridge/obs_state_block.h"  // the shared-word access helpers

namespace kvbridge {

inline constexpr char kCardBlockName[] = "Local\\KorvanelCard";
inline constexpr char kProjBlockName[] = "Local\\KorvanelProj";
inline constexpr std::uint32_t kCardMagic = 0x44524143;  // "CARD"
inline constexpr std::uint32_t kProjMagic = 0x4A4F5250;  // "PROJ"
inline constexpr std::uint32_t kTextBlockVersion = 1;
inline constexpr std::size_t kTextSlotTextSize = 12288;
inline constexpr std::size_t kTextBlockSize = 24640;

struct TextSlot {
  std::uint32_t seq;
  std::int32_t session_id;
  std::int32_t request_id;
  std::uint32_t length;  // below kTextSlotTextSize
  std::uint64_t time_ns;
  char text[kTextSlotTextSize];
};
static_assert(sizeof(TextSlot) == 12312);
static_assert(offsetof(TextSlot, seq) == 0);
static_assert(offsetof(TextSlot, session_id) == 4);
static_assert(offsetof(TextSlot, request_id) == 8);
static_assert(offsetof(TextSlot, length) == 12);
static_assert(offsetof(TextSlot, time_ns) == 16);
static_assert(offsetof(TextSlot, text) == 24);

// The card and projector blocks share this frame.
struct TextSlotBlock {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint64_t watch_until_ns;
  TextSlot slot_a;
  TextSlot slot_b;
};
using CardBlock = TextSlotBlock;
using ProjBlock = TextSlotBlock;
static_assert(sizeof(TextSlotBlock) == kTextBlockSize);
static_assert(offsetof(TextSlotBlock, magic) == 0);
static_assert(offsetof(TextSlotBlock, version) == 4);
static_assert(offsetof(TextSlotBlock, watch_until_ns) == 8);
static_assert(offsetof(TextSlotBlock, slot_a) == 16);
static_assert(offsetof(TextSlotBlock, slot_b) == 12328);

// The plug-in's slot writer. A text of 12,288 bytes or more is written as an empty one.
inline void text_slot_write(TextSlot& slot, std::int32_t session_id, std::int32_t request_id,
                            std::uint64_t time_ns, std::string_view text) {
  std::size_t n = text.size();
  if (n >= kTextSlotTextSize) n = 0;
  const std::uint32_t open = obs_load32(slot.seq) | 1u;
  obs_store32(slot.seq, open);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (n) std::memcpy(slot.text, text.data(), n);
  slot.text[n] = '\0';
  slot.length = static_cast<std::uint32_t>(n);
  slot.session_id = session_id;
  slot.request_id = request_id;
  slot.time_ns = time_ns;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  obs_store32(slot.seq, open + 1);
}

}  // namespace kvbridge
