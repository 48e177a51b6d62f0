#pragma once
// Dongle pictures for the decoding tests on either host: MJPEG pictures that the Linux ffmpeg
// makes (started through Wine's loader when the test is a Windows program), and the same picture
// with another width in its frame header.
#include <cstdint>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#ifdef _WIN32
#include "testing/windows/wine_unix.h"
#else
#include "testing/child.h"
#endif

namespace kvdongle::testjpeg {

// One picture of ffmpeg's lavfi `source` ("testsrc2" when empty; a source with options of its own,
// such as "color=c=0x808080", gets the size after them) at width x height in the JPEG chroma
// layout of pix_fmt; empty when ffmpeg could not make it.
inline std::vector<std::uint8_t> make(int width, int height, const std::string& pix_fmt, const std::string& source = "") {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const std::string input = source.empty() ? "testsrc2=s=" + size
                                           : source + (source.find('=') == std::string::npos ? "=s=" : ":s=") + size;
  kvtest::TempDir dir;
  const std::string out = dir.file("picture.jpg");
#ifdef _WIN32
  if (!kvtest::wine::available()) return {};
  const std::string unix_out = kvtest::wine::unix_path(out);
  const int rc = kvtest::wine::spawn({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f",
                                      "lavfi", "-i", input, "-frames:v", "1", "-pix_fmt", pix_fmt, "-c:v", "mjpeg",
                                      "-q:v", "5", "-f", "mjpeg", unix_out},
                                     true);
#else
  const int rc = kvtest::run_program({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f",
                                      "lavfi", "-i", input, "-frames:v", "1", "-pix_fmt", pix_fmt, "-c:v", "mjpeg",
                                      "-q:v", "5", "-f", "mjpeg", out});
#endif
  if (rc != 0) return {};
  const std::string bytes = kvtest::read_file(out);
  return {bytes.begin(), bytes.end()};
}

// The picture with the width its frame header gives changed (within the same count of blocks, so the
// picture data still fits): the way to an odd width, which ffmpeg's test sources never make.
inline std::vector<std::uint8_t> with_width(std::vector<std::uint8_t> j, int width) {
  for (std::size_t i = 0; i + 8 < j.size(); ++i) {
    if (j[i] == 0xFF && j[i + 1] == 0xC0) {
      j[i + 7] = static_cast<std::uint8_t>(width >> 8);
      j[i + 8] = static_cast<std::uint8_t>(width & 0xFF);
      break;
    }
  }
  return j;
}

}  // namespace kvdongle::testjpeg
