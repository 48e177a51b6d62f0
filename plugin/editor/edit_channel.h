#pragma once
// The plug-in's side of the edit block and its wake event: made once per plug-in life (a live
// block of ours is taken over and initialised anew, magic written last), slots written and read
// under their sequence words, and torn down at unload.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/named_objects.h"
#include "receiver/bridge/edit_block.h"

namespace kvedit {

// One slot as a reader copied it.
struct SlotCopy {
  std::string text;
  std::uint32_t ticket_session = 0, ticket_request = 0;
  std::int64_t time_ns = 0;
};

// Writes one slot; a text of `room` bytes or more is stored empty and false returned.
bool edit_slot_write(EditSlot& head, char* text_room, std::uint32_t room, std::uint32_t ticket_session,
                     std::uint32_t ticket_request, std::int64_t time_ns, std::string_view text);
// Reads one slot: up to 50 tries, 1 ms apart while the writer is inside. False for a slot that
// stays busy or changing, a length out of range, or an empty text.
bool edit_slot_read(const EditSlot& head, const char* text_room, std::uint32_t room, SlotCopy& out);

class EditChannel {
 public:
  EditChannel() = default;
  EditChannel(const EditChannel&) = delete;
  EditChannel& operator=(const EditChannel&) = delete;

  // Makes (or takes over) the block and makes the event; the event is made even when the block
  // could not be. False without a block.
  bool create(const std::string& block_name, const std::string& wake_name);
  void close();

  bool mapped() const { return block_ != nullptr; }
  bool has_event() const { return wake_.valid(); }
  EditBlock* block() const { return block_; }

  std::int64_t watch_until() const;
  std::uint64_t grant_word() const;
  std::uint64_t clip_word() const;

  bool write_answer(std::uint32_t ts, std::uint32_t tr, std::int64_t now, std::string_view text);
  bool write_meters(std::uint32_t ts, std::uint32_t tr, std::int64_t now, std::string_view text);
  bool write_state(std::int64_t now, std::string_view text);
  void write_soundcheck(std::uint32_t ts, std::uint32_t tr, std::int64_t now, std::string_view text);
  void meters_clear();
  bool read_request(SlotCopy& out) const;

  // Waits for the wake event; sleeps instead (false) without one.
  bool wait_wake(std::uint32_t ms);

 private:
  kvos::SharedMapping mapping_;
  kvos::NamedEvent wake_;
  EditBlock* block_ = nullptr;
};

}  // namespace kvedit
