// Text lines through GDI with Segoe UI: the line is drawn white on black into a grey-scale
// antialiased memory picture of the rectangle, whose grey is then the coverage the colour is
// blended with.
#include "platform/text_lines.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

namespace kvos {

std::string text_faces_missing() { return {}; }  // GDI always has a face, Segoe UI or its stand-in

// Blends the line into the caller's picture, whose rows are width * 4 bytes without padding. The
// text rectangle may reach past the picture; only the shared part is written, and the fourth byte
// of a pixel is left alone.
void draw_text_line(std::uint8_t* bgra, int width, int height, const TextLine& t) {
  if (!bgra || width < 1 || height < 1 || t.pixel_height < 1 || t.right <= t.left || t.bottom <= t.top ||
      t.text.empty())
    return;
  const int clip_l = std::max(0, t.left), clip_r = std::min(width, t.right);
  const int clip_t = std::max(0, t.top), clip_b = std::min(height, t.bottom);
  if (clip_r <= clip_l || clip_b <= clip_t) return;
  // The memory picture has the full, unclipped size, so centring and the ellipsis do not change
  // when the rectangle crosses an edge. With left at -10, picture column 0 reads text column 10.
  const int w = t.right - t.left, h = t.bottom - t.top;
  HDC dc = CreateCompatibleDC(nullptr);
  if (!dc) return;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = -h;  // rows top to bottom
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  // A negative height asks for the character height without internal leading.
  HFONT font = CreateFontW(-t.pixel_height, 0, 0, 0, t.face == TextFace::bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE,
                           FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY,
                           DEFAULT_PITCH | FF_SWISS, L"Segoe UI");
  if (bitmap && bits && font) {
    // The old objects are kept because a bitmap or font must not be deleted while it is selected
    // in a device context.
    const HGDIOBJ old_bitmap = SelectObject(dc, bitmap);
    const HGDIOBJ old_font = SelectObject(dc, font);
    std::memset(bits, 0, static_cast<std::size_t>(w) * h * 4);
    SetTextColor(dc, RGB(255, 255, 255));
    SetBkMode(dc, TRANSPARENT);
    RECT rect{0, 0, w, h};
    const UINT flags = DT_CENTER | DT_SINGLELINE | DT_NOPREFIX | (t.at_bottom ? DT_BOTTOM : DT_TOP) |
                       (t.ellipsis ? DT_END_ELLIPSIS : 0u);
    // The length is passed, so the text is not read up to a terminator.
    DrawTextW(dc, reinterpret_cast<const wchar_t*>(t.text.c_str()), static_cast<int>(t.text.size()), &rect, flags);
    // GDI may batch its drawing; the flush finishes it before the bits are read directly.
    GdiFlush();
    const auto* cov = static_cast<const std::uint8_t*>(bits);
    for (int y = clip_t; y < clip_b; ++y) {
      const std::uint8_t* row = cov + (static_cast<std::size_t>(y - t.top) * w) * 4;
      for (int x = clip_l; x < clip_r; ++x) {
        const std::uint8_t* c = row + static_cast<std::size_t>(x - t.left) * 4;
        const int a = std::max({c[0], c[1], c[2]});
        if (a == 0) continue;
        std::uint8_t* p = bgra + (static_cast<std::size_t>(y) * width + x) * 4;
        // Adding 127 rounds the division to the nearest value. 100 under colour 200 at coverage
        // 128 gives (12700 + 25600 + 127) / 255 = 150; coverage 255 gives exactly the text colour.
        p[0] = static_cast<std::uint8_t>((p[0] * (255 - a) + t.b * a + 127) / 255);
        p[1] = static_cast<std::uint8_t>((p[1] * (255 - a) + t.g * a + 127) / 255);
        p[2] = static_cast<std::uint8_t>((p[2] * (255 - a) + t.r * a + 127) / 255);
      }
    }
    SelectObject(dc, old_font);
    SelectObject(dc, old_bitmap);
  }
  if (font) DeleteObject(font);
  if (bitmap) DeleteObject(bitmap);
  DeleteDC(dc);
}

}  // namespace kvos
