// Fonts of the process's own: a copy of a machine font under a name no font lookup knows yet.
#include "platform/private_fonts.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace kvos {
namespace {

#ifdef _WIN32
// Under Wine the machine's own files are on drive Z:.
constexpr const char* kFont = "Z:/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
#else
constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
#endif

TEST(PrivateFonts, AnAddedFontIsListedUntilTheFontsAreCleared) {
  if (!std::filesystem::exists(kFont)) GTEST_SKIP() << kFont << " is missing (Debian package fonts-dejavu-core)";
  kvtest::TempDir dir;
  const std::string font = dir.file("Korvanel Test Sans.ttf");
  std::filesystem::copy_file(kFont, font);
  const std::string other = dir.file("second.ttf");
  std::filesystem::copy_file(kFont, other);
  EXPECT_FALSE(private_font_listed(font)) << "not known before it is added";
  ASSERT_TRUE(private_font_add(font));
  EXPECT_TRUE(private_font_listed(font));
  EXPECT_FALSE(private_font_listed(other));
  ASSERT_TRUE(private_font_add(other));
  EXPECT_TRUE(private_font_listed(other));
  private_fonts_clear();
  EXPECT_FALSE(private_font_listed(font));
  EXPECT_FALSE(private_font_listed(other));
  ASSERT_TRUE(private_font_add(font)) << "added again after a clear";
  EXPECT_TRUE(private_font_listed(font));
  private_fonts_clear();
}

TEST(PrivateFonts, WhatIsNoFontIsRefused) {
  kvtest::TempDir dir;
  const std::string text = dir.file("notes.ttf");
  kvtest::write_file(text, "this is no font, whatever its name says\n");
  struct Row {
    const char* what;
    std::string path;
  } rows[] = {{"a text file", text}, {"a missing file", dir.file("missing.ttf")}, {"a folder", dir.path()}, {"no path", ""}};
  for (const Row& r : rows) {
    EXPECT_FALSE(private_font_add(r.path)) << r.what;
    EXPECT_FALSE(private_font_listed(r.path)) << r.what;
  }
  private_fonts_clear();
}

}  // namespace
}  // namespace kvos

#ifndef _WIN32
// Fontconfig keeps a few hundred bytes of its start-up that nothing points to afterwards; the leak
// check of the sanitizer build is about this program's own memory.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif
