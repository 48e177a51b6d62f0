/*
 * Judges a name by its text alone, without opening any file.
 */
#include "receiver/core/edit_media_name.h"

namespace kvcore {

PictureKind is_edit_media_name(std::string_view name) {
  // 64 digits, a dot and three or four letters make 68 or 69; checking the length first ensures
  // that name[64] exists.
  if ((name.size() != 68 && name.size() != 69) || name[64] != '.') return PictureKind::none;
  for (std::size_t i = 0; i < 64; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return PictureKind::none;
  }
  const std::string_view ext = name.substr(65);
  if (ext == "png") return PictureKind::png;
  if (ext == "jpg") return PictureKind::jpg;
  if (ext == "gif") return PictureKind::gif;
  if (ext == "webp") return PictureKind::webp;
  return PictureKind::none;
}

}  // namespace kvcore
