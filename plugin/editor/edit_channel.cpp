/*
 * Passes texts between processes through slots in a shared memory block, each guarded by a
 * sequence word that is odd while a writer is inside and even when the slot is whole.
 * edit_slot_write and edit_slot_read carry that protocol, and the EditChannel methods bind it to
 * particular slots of the block. create must succeed before a slot can be used; without a block
 * the methods do nothing or give false or 0. No lock is taken, so a slot must have one writer at a
 * time.
 */
#include "plugin/editor/edit_channel.h"

#include <atomic>
#include <cstring>

#include "platform/clock.h"
#include "receiver/bridge/rx_block.h"

namespace kvedit {
namespace {

using kvbridge::rx_fence;
using kvbridge::rx_load;
using kvbridge::rx_store;

constexpr int kReadTries = 50;

}  // namespace

bool edit_slot_write(EditSlot& head, char* text_room, std::uint32_t room, std::uint32_t ticket_session,
                     std::uint32_t ticket_request, std::int64_t time_ns, std::string_view text) {
  // The strict comparison keeps a byte for the terminator: with a room of 8, 7 bytes fit and 8 do
  // not. A text that does not fit still replaces the old one, with length 0.
  const bool fits = text.size() < room;
  const std::uint32_t length = fits ? static_cast<std::uint32_t>(text.size()) : 0;
  const std::uint32_t s = rx_load(head.seq);
  // Setting the low bit instead of adding one also copes with a word left odd by a writer that
  // stopped midway: 4 goes to 5 and then 6, and a stale 5 stays 5 and also ends at 6.
  rx_store(head.seq, s | 1u);
  rx_fence();
  // An empty string_view may hold a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (length) std::memcpy(text_room, text.data(), length);
  text_room[length] = '\0';
  rx_store(head.length, length);
  rx_store(head.ticket_session, ticket_session);
  rx_store(head.ticket_request, ticket_request);
  rx_store(head.time_ns, time_ns);
  rx_fence();
  rx_store(head.seq, (s | 1u) + 1u);
  return fits;
}

bool edit_slot_read(const EditSlot& head, const char* text_room, std::uint32_t room, SlotCopy& out) {
  for (int tries = 0; tries < kReadTries; ++tries) {
    const std::uint32_t s = rx_load(head.seq);
    if (s & 1u) {
      kvos::sleep_ms(1);
      continue;
    }
    rx_fence();
    const std::uint32_t length = rx_load(head.length);
    // The length comes from shared memory, so it is bounded before it sizes the copy.
    if (static_cast<std::int32_t>(length) < 0 || length >= room) return false;
    out.text.assign(text_room, length);
    out.ticket_session = rx_load(head.ticket_session);
    out.ticket_request = rx_load(head.ticket_request);
    out.time_ns = rx_load(head.time_ns);
    rx_fence();
    // A moved word means a writer came in during the copy, so `out` may mix two texts. The next
    // try overwrites it; callers may use `out` only after true.
    if (rx_load(head.seq) != s) continue;
    if (length == 0) return false;
    // The text ends at its first zero byte, whatever the length says.
    const std::size_t nul = out.text.find('\0');
    if (nul != std::string::npos) out.text.resize(nul);
    return !out.text.empty();
  }
  return false;
}

bool EditChannel::create(const std::string& block_name, const std::string& wake_name) {
  close();
  mapping_ = kvos::SharedMapping::create(block_name, kEditBlockSize, kvos::SharedMapping::IfLive::take_over);
  if (mapping_ && mapping_.size() >= kEditBlockSize) {
    block_ = static_cast<EditBlock*>(mapping_.data());
    // Magic goes to 0 before anything is cleared and comes back last, so whoever checks it does
    // not take a half-cleared block for a ready one. Clearing a slot also sets its sequence word
    // back to 0.
    rx_store(block_->magic, 0u);
    rx_fence();
    char* base = reinterpret_cast<char*>(block_);
    std::memset(base + offsetof(EditBlock, request), 0, sizeof(EditBlock::request));
    std::memset(base + offsetof(EditBlock, answer), 0, sizeof(EditBlock::answer));
    std::memset(base + offsetof(EditBlock, state), 0, sizeof(EditBlock::state));
    std::memset(base + offsetof(EditBlock, meters), 0, sizeof(EditBlock::meters));
    std::memset(base + offsetof(EditBlock, soundcheck), 0, sizeof(EditBlock::soundcheck));
    rx_store(block_->clip_word, std::uint64_t{0});
    rx_store(block_->watch_until, std::int64_t{0});
    rx_store(block_->grant_word, std::uint64_t{0});
    rx_store(block_->version, kEditVersion);
    rx_fence();
    rx_store(block_->magic, kEditMagic);
  } else {
    mapping_.reset();
  }
  wake_ = kvos::NamedEvent::create(wake_name, false);
  return block_ != nullptr;
}

void EditChannel::close() {
  if (block_) {
    rx_store(block_->magic, 0u);
    rx_fence();
  }
  // The pointer leads into the mapping, so it is dropped before the mapping goes.
  block_ = nullptr;
  mapping_.reset();
  wake_.close();
}

std::int64_t EditChannel::watch_until() const { return block_ ? rx_load(block_->watch_until) : 0; }
std::uint64_t EditChannel::grant_word() const { return block_ ? rx_load(block_->grant_word) : 0; }
std::uint64_t EditChannel::clip_word() const { return block_ ? rx_load(block_->clip_word) : 0; }

bool EditChannel::write_answer(std::uint32_t ts, std::uint32_t tr, std::int64_t now, std::string_view text) {
  return block_ && edit_slot_write(block_->answer.head, block_->answer.text, kAnswerRoom, ts, tr, now, text);
}

bool EditChannel::write_meters(std::uint32_t ts, std::uint32_t tr, std::int64_t now, std::string_view text) {
  return block_ && edit_slot_write(block_->meters.head, block_->meters.text, kMetersRoom, ts, tr, now, text);
}

bool EditChannel::write_state(std::int64_t now, std::string_view text) {
  return block_ && edit_slot_write(block_->state.head, block_->state.text, kStateRoom, 0, 0, now, text);
}

void EditChannel::write_soundcheck(std::uint32_t ts, std::uint32_t tr, std::int64_t now, std::string_view text) {
  if (!block_) return;
  // The whole room is zeroed first: a clip part must never leave bytes of an earlier one behind.
  EditSlot& head = block_->soundcheck.head;
  const std::uint32_t s = rx_load(head.seq);
  rx_store(head.seq, s | 1u);
  rx_fence();
  // Between this pass and the next the word is even while the old length still stands over a
  // zeroed room. A reader arriving then cuts the text at byte 0 and reports false.
  std::memset(block_->soundcheck.text, 0, kSoundcheckRoom);
  rx_fence();
  rx_store(head.seq, (s | 1u) + 1u);
  edit_slot_write(head, block_->soundcheck.text, kSoundcheckRoom, ts, tr, now, text);
}

void EditChannel::meters_clear() {
  if (block_) edit_slot_write(block_->meters.head, block_->meters.text, kMetersRoom, 0, 0, 0, {});
}

bool EditChannel::read_request(SlotCopy& out) const {
  return block_ && edit_slot_read(block_->request.head, block_->request.text, kRequestRoom, out);
}

bool EditChannel::wait_wake(std::uint32_t ms) {
  if (!wake_.valid()) {
    // Sleeping for the same time keeps a caller that loops on this from spinning.
    kvos::sleep_ms(ms);
    return false;
  }
  return wake_.wait(ms);
}

}  // namespace kvedit
