#pragma once
// The plug-in's side of the text-slot blocks (the card block and the projector block): creating
// them owner-only, the slot writer, and closing them at unload.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/named_objects.h"
#include "receiver/bridge/text_slot_blocks.h"

namespace kvplugin {

class TextSlotBlockOwner {
 public:
  TextSlotBlockOwner() = default;
  ~TextSlotBlockOwner() { close(); }
  TextSlotBlockOwner(const TextSlotBlockOwner&) = delete;
  TextSlotBlockOwner& operator=(const TextSlotBlockOwner&) = delete;

  // Creates (or takes over our own left-over) block and prepares it; the magic goes in last so a
  // reader never takes a half-prepared block for a ready one. False leaves no block.
  bool create(std::string_view name, std::uint32_t magic);
  // Magic 0 first, so readers stop trusting the block, then unmapped and closed.
  void close();

  kvbridge::TextSlotBlock* block() const { return block_; }
  explicit operator bool() const { return block_ != nullptr; }

 private:
  kvos::SharedMapping mapping_;
  kvbridge::TextSlotBlock* block_ = nullptr;
};

}  // namespace kvplugin
