#pragma once
// The names of uploaded pictures in the edit media folder: the SHA-256 of the bytes in lower-case
// hex, ".", and the picture type's extension. The receiver's relay names what it writes by this
// rule and the plug-in's tidy judges what it finds by it, so both use this one test.
#include <string_view>

namespace kvcore {

enum class PictureKind : int { none = 0, png = 1, jpg = 2, gif = 3, webp = 4 };

// The kind of a media picture name (none for any other text; upper-case hex or extensions too).
PictureKind is_edit_media_name(std::string_view name);

}  // namespace kvcore
