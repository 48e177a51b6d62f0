#pragma once
// The receiver's opening of the scene editor's block, which the plug-in makes.
#include "platform/named_objects.h"
#include "receiver/bridge/edit_block.h"

namespace kvbridge {

inline constexpr const char* kEditBlockName = kvedit::kEditBlockName;
inline constexpr std::uint32_t kEditMagic = kvedit::kEditMagic;
inline constexpr std::uint32_t kEditVersion = kvedit::kEditVersion;
inline constexpr std::size_t kEditMinSize = kvedit::kEditBlockSize;

// 0: open, of the expected magic, version and size. 1: missing, another user's, not mappable, or
// of another magic. 2: too small, or another version. The view is handed to the caller whenever
// one was mapped, whatever the result.
int open_edit_mapping(kvos::SharedMapping& out_view, bool write);

}  // namespace kvbridge
