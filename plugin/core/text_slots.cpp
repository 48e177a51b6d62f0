/*
 * Hands readers a shared text-slot block through its magic number, which is written last when the
 * block is made and set to 0 first when it goes.
 */
#include "plugin/core/text_slots.h"

#include <atomic>

namespace kvplugin {

bool TextSlotBlockOwner::create(std::string_view name, std::uint32_t magic) {
  close();
  kvos::SharedMapping mapping =
      kvos::SharedMapping::create(name, kvbridge::kTextBlockSize, kvos::SharedMapping::IfLive::take_over);
  // The members are still empty here, so after this return the owner stays closed.
  if (!mapping || mapping.size() < kvbridge::kTextBlockSize) return false;
  auto* b = static_cast<kvbridge::TextSlotBlock*>(mapping.data());
  // Memory taken over may still carry the old magic.
  kvbridge::obs_store32(b->magic, 0);
  kvbridge::obs_store32(b->version, kvbridge::kTextBlockVersion);
  kvbridge::obs_store64(b->watch_until_ns, 0);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  kvbridge::obs_store32(b->magic, magic);
  mapping_ = std::move(mapping);
  block_ = b;
  return true;
}

void TextSlotBlockOwner::close() {
  if (block_) {
    kvbridge::obs_store32(block_->magic, 0);
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
  block_ = nullptr;
  mapping_.reset();
}

}  // namespace kvplugin
