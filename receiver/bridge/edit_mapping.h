#pragma once
// The receiver's opening of the scene editor's block, which the plug-in makes.
#include "platform/named_objects.h"

namespace kvbridge {

inline constexpr char kEditBlockName[] = "Local\\KorvanelEdit";
inline constexpr std::uint32_t kEditMagic = 0x54494445;  // "EDIT" as little-endian bytes
inline constexpr std::uint32_t kEditVersion = 4;
inline constexpr std::size_t kEditMinSize = 124384;

// 0: open, of the expected magic, version and size. 1: missing, another user's, not mappable, or
// of another magic. 2: too small, or another version. The view is handed to the caller whenever
// one was mapped, whatever the result.
int open_edit_mapping(kvos::SharedMapping& out_view, bool write);

}  // namespace kvbridge
