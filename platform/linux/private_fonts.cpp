#include "platform/private_fonts.h"

#include <fontconfig/fontconfig.h>

#include <filesystem>

namespace kvos {
namespace {

FcConfig* config() {
  FcInit();
  return FcConfigGetCurrent();
}

}  // namespace

bool private_font_add(const std::string& path) {
  // Fontconfig takes a folder too (and answers yes even for one without fonts): only a file is a font.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  return FcConfigAppFontAddFile(config(), reinterpret_cast<const FcChar8*>(path.c_str())) == FcTrue;
}

void private_fonts_clear() { FcConfigAppFontClear(config()); }

bool private_font_listed(const std::string& path) {
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FILE, reinterpret_cast<const FcChar8*>(path.c_str()));
  FcObjectSet* objects = FcObjectSetBuild(FC_FILE, nullptr);
  FcFontSet* fonts = FcFontList(config(), pattern, objects);
  const bool found = fonts && fonts->nfont > 0;
  if (fonts) FcFontSetDestroy(fonts);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  return found;
}

}  // namespace kvos
