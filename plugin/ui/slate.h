#pragma once
// The SRT source's waiting slates, drawn by the plug-in's own painter (Qt on Linux, the mark and the
// system's text lines on Windows).
#include <cstdint>
#include <vector>

namespace kvui {

// The notice picture of 1280x720 as BGRA bytes with every alpha byte 255, rows top down; false
// (and nothing written) when it cannot be drawn here.
bool slate_picture(const char* title, const char* line, std::vector<std::uint8_t>* bgra);

}  // namespace kvui
