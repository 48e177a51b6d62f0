#pragma once
// The Be Right Back slate's two drawn backgrounds, the night sky and the picture (fitted over a
// blurred, darkened copy of itself, or filling the slate), with the picture scaling they need.
// Everything works on 8-bit BGRA canvases, rows top-down at width x 4 bytes, in software; the
// night sky depends on nothing but the canvas size.
#include <cstdint>
#include <vector>

namespace kvoutput {

// A decoded Be Right Back picture: BGRA rows at width x 4 bytes.
struct BrbPicture {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> bgra;
  bool valid() const {
    return width > 0 && height > 0 &&
           bgra.size() == static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  }
  void clear() {
    width = height = 0;
    bgra.clear();
  }
};

// One star of the night sky, where the generator puts it.
struct NightStar {
  int x = 0, y = 0;
  int k = 0;              // 0..99: its brightness class
  double brightness = 0;  // after dimming in the text area
  bool second_pass = false;
};

// The stars of a W x H sky: 8 + W*H/9000 of them, from a fixed seed.
std::vector<NightStar> night_sky_stars(int width, int height);
void paint_night_sky(std::uint8_t* bgra, int width, int height);
// False (the canvas unchanged) on a canvas under 16 x 16 or an invalid picture.
bool paint_picture_background(std::uint8_t* bgra, int width, int height, const BrbPicture& picture, bool fill);
// The picture scaled to cover width x height, centred and cut to it.
bool cover_scale(const BrbPicture& picture, int width, int height, std::vector<std::uint8_t>& out);
void box_blur(std::uint8_t* bgra, int width, int height, int radius);
// Separable tent-filter resampling of all four channels; the target must hold tw x th x 4 bytes.
bool resample_triangle(const std::uint8_t* src, int sw, int sh, std::uint8_t* dst, int tw, int th);
// The horizontal pass: `rows` rows of sw pixels into rows of tw pixels.
void resample_rows(const std::uint8_t* src, int sw, std::uint8_t* dst, int tw, int rows);

}  // namespace kvoutput
