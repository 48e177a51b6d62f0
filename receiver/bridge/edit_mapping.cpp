#include "receiver/bridge/edit_mapping.h"

#include <cstring>

#include "receiver/bridge/rx_block.h"

namespace kvbridge {

int open_edit_mapping(kvos::SharedMapping& out_view, bool write) {
  // The named-object layer refuses a block of another user before mapping it; one whose creator
  // died (OBS killed) counts as missing, so a request is answered obs_closed at once.
  out_view = kvos::SharedMapping::open(kEditBlockName, write, true);
  if (!out_view) return 1;
  if (out_view.size() < kEditMinSize) return 2;
  const auto* words = static_cast<const std::uint32_t*>(out_view.data());
  if (rx_load(words[0]) != kEditMagic) return 1;
  return rx_load(words[1]) == kEditVersion ? 0 : 2;
}

}  // namespace kvbridge
