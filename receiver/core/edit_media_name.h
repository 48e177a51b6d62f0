#pragma once
// The names of uploaded pictures in the edit media folder: the SHA-256 of the bytes in lower-case
// hex, ".", and the picture type's extension. The test sits here, below both the receiver's edit
// relay and the plug-in, so that one function judges these names wherever they meet. Today only
// the plug-in's tidy meets them: the relay refuses every edit.media.* message and writes no
// pictures.
#include <string_view>

namespace kvcore {

enum class PictureKind : int { none = 0, png = 1, jpg = 2, gif = 3, webp = 4 };

// The kind of a media picture name (none for any other text; upper-case hex or extensions too).
PictureKind is_edit_media_name(std::string_view name);

}  // namespace kvcore
