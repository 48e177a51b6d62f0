// Text lines through FreeType with the DejaVu Sans faces.
#include "platform/text_lines.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <mutex>
#include <vector>

namespace kvos {
namespace {

const char* const k_font_bold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
const char* const k_font_book = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The two faces, loaded once; FreeType objects are used under this lock only.
struct Fonts {
  std::mutex lock;
  FT_Library library = nullptr;
  FT_Face bold = nullptr;
  FT_Face book = nullptr;
  bool tried = false;
};

Fonts& fonts() {
  static Fonts f;
  return f;
}

// With the lock held.
void load_fonts(Fonts& f) {
  if (f.tried) return;
  f.tried = true;
  if (FT_Init_FreeType(&f.library) != 0) {
    f.library = nullptr;
    return;
  }
  if (FT_New_Face(f.library, k_font_bold, 0, &f.bold) != 0) f.bold = nullptr;
  if (FT_New_Face(f.library, k_font_book, 0, &f.book) != 0) f.book = nullptr;
}

// UTF-16 to code points; a lone surrogate becomes U+FFFD.
std::vector<std::uint32_t> code_points(const std::u16string& text) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      out.push_back(0x10000u + ((static_cast<std::uint32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out.push_back(0xFFFD);
    } else {
      out.push_back(u);
    }
  }
  return out;
}

// Advance width in pixels of the code points (hinted advances, as the text is drawn).
int advance_of(FT_Face face, const std::vector<std::uint32_t>& cps) {
  long sum = 0;
  for (std::uint32_t cp : cps) {
    if (FT_Load_Char(face, cp, FT_LOAD_DEFAULT) != 0) continue;
    sum += face->glyph->advance.x;
  }
  return static_cast<int>((sum + 32) >> 6);
}

}  // namespace

std::string text_faces_missing() {
  Fonts& f = fonts();
  std::lock_guard<std::mutex> l(f.lock);
  load_fonts(f);
  return f.bold && f.book ? std::string() : std::string("the DejaVu Sans fonts are missing (install fonts-dejavu-core)");
}

void draw_text_line(std::uint8_t* bgra, int width, int height, const TextLine& line) {
  const TextLine& t = line;
  if (!bgra || width < 1 || height < 1 || t.pixel_height < 1 || t.right <= t.left || t.bottom <= t.top) return;
  Fonts& f = fonts();
  std::lock_guard<std::mutex> l(f.lock);
  load_fonts(f);
  const FT_Face face = t.face == TextFace::bold ? f.bold : f.book;
  if (!face || FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(t.pixel_height)) != 0) return;
  std::vector<std::uint32_t> cps = code_points(t.text);
  const int room = t.right - t.left;
  if (t.ellipsis && advance_of(face, cps) > room) {
    const std::vector<std::uint32_t> dots{'.', '.', '.'};
    const int dots_w = advance_of(face, dots);
    while (!cps.empty() && advance_of(face, cps) + dots_w > room) cps.pop_back();
    cps.insert(cps.end(), dots.begin(), dots.end());
  }
  const int ascent = static_cast<int>((face->size->metrics.ascender + 32) >> 6);
  const int descent = static_cast<int>((-face->size->metrics.descender + 32) >> 6);
  const int baseline = t.at_bottom ? t.bottom - descent : t.top + ascent;
  const int text_w = advance_of(face, cps);
  long pen_x = static_cast<long>(t.left + (room - text_w) / 2) << 6;
  const int clip_l = std::max(0, t.left), clip_r = std::min(width, t.right);
  const int clip_t = std::max(0, t.top), clip_b = std::min(height, t.bottom);
  for (std::uint32_t cp : cps) {
    if (FT_Load_Char(face, cp, FT_LOAD_RENDER) != 0) continue;
    const FT_GlyphSlot slot = face->glyph;
    const FT_Bitmap& bm = slot->bitmap;
    const int x0 = static_cast<int>(pen_x >> 6) + slot->bitmap_left;
    const int y0 = baseline - slot->bitmap_top;
    if (bm.pixel_mode == FT_PIXEL_MODE_GRAY) {
      for (unsigned row = 0; row < bm.rows; ++row) {
        const int y = y0 + static_cast<int>(row);
        if (y < clip_t || y >= clip_b) continue;
        const unsigned char* cov = bm.buffer + static_cast<std::ptrdiff_t>(row) * bm.pitch;
        for (unsigned col = 0; col < bm.width; ++col) {
          const int x = x0 + static_cast<int>(col);
          const int a = cov[col];
          if (x < clip_l || x >= clip_r || a == 0) continue;
          std::uint8_t* p = bgra + (static_cast<std::size_t>(y) * width + x) * 4;
          p[0] = static_cast<std::uint8_t>((p[0] * (255 - a) + t.b * a + 127) / 255);
          p[1] = static_cast<std::uint8_t>((p[1] * (255 - a) + t.g * a + 127) / 255);
          p[2] = static_cast<std::uint8_t>((p[2] * (255 - a) + t.r * a + 127) / 255);
        }
      }
    }
    pen_x += slot->advance.x;
  }
}

}  // namespace kvos
