#pragma once
// The product mark and the pictures made from it, drawn without a window system (so that the GDI
// dialogs, the tray icons and the SRT source's slates on Windows share one drawing): BGRA rows,
// straight alpha, top down.
#include <cstdint>
#include <string>
#include <vector>

namespace kvui {

inline constexpr std::uint32_t kDotGrey = 0x7F8A99;
inline constexpr std::uint32_t kDotAmber = 0xFFD166;
inline constexpr std::uint32_t kDotGreen = 0x77E083;
inline constexpr int kTrayIcons = 5;

// The mark, `size` pixels square: a dark rounded square with an outline, a cyan rounded frame
// inside it and a cyan square with a dark play triangle over its middle (thicker below 40 px).
std::vector<std::uint8_t> mark_picture(int size);
// Tray icon `index` (0 the bare mark, 1 a grey dot, 2 and 3 amber, 4 green), 16 or 32 pixels; every
// pixel with any colour is fully opaque.
std::vector<std::uint8_t> tray_picture(int index, int size);
// The notice picture the SRT source shows while it waits: the mark of 96 centred above the middle,
// the title and the subtitle centred under it, in picture pixels. Every alpha byte is 255.
std::vector<std::uint8_t> notice_picture_bgra(int width, int height, const std::string& title,
                                              const std::string& subtitle);

}  // namespace kvui
