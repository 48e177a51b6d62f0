#pragma once
// One line of text drawn onto a picture with the system's own fonts and text renderer: on Linux
// FreeType with the DejaVu Sans faces, on Windows GDI with Segoe UI. The line is centred across its
// rectangle, set on the rectangle's bottom or top, clipped to it (and to the picture), blended in
// its colour over what is there by the renderer's grey coverage.
#include <cstdint>
#include <string>

namespace kvos {

enum class TextFace { bold, book };

struct TextLine {
  TextFace face = TextFace::book;
  int pixel_height = 0;  // the em height in pixels
  std::u16string text;
  int left = 0, top = 0, right = 0, bottom = 0;  // the rectangle, right and bottom excluded
  bool at_bottom = false;  // set on the rectangle's bottom (its descent above it), else its top
  bool ellipsis = false;   // a line too wide ends in "..." instead of being cut at the edge
  std::uint8_t r = 255, g = 255, b = 255;
};

// Whether both faces can be drawn with; the reason when not (what to install), empty when they can.
std::string text_faces_missing();

// Draws the line onto BGRA pixels (rows of width x 4 bytes; alpha left as it is). Nothing is drawn
// for an empty rectangle or text, a height below 1 or a face that is missing.
void draw_text_line(std::uint8_t* bgra, int width, int height, const TextLine& line);

}  // namespace kvos
