#pragma once
// Fonts this process adds for its own use only (other programs never see them).
#include <string>

namespace kvos {

// Adds the font file for this process; false when it is no font the system can load.
bool private_font_add(const std::string& path);
// Removes every font this process added.
void private_fonts_clear();
// Whether a font file is known to this process's font lookup (its own fonts included).
bool private_font_listed(const std::string& path);

}  // namespace kvos
