/*
 * Gives the engine its shared low-level routines: logging, lax field lookup, ids, and byte-level
 * checks and conversions of pictures and sound. Apart from the log sink, which sits in one atomic,
 * nothing is kept between calls. The number reader builds on the field finder, and both return a
 * plain failure value instead of throwing on text that doesn't fit. The picture and sound routines
 * work on the caller's buffers in place and check sizes before they index.
 */
#include "plugin/dongle/dongle_util.h"

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kvdongle {
namespace {
// The sink is a function-local static, so it is ready on first use even during the start of the
// program, and atomic because it can be set while other threads log.
std::atomic<DongleLogSink>& log_sink() {
  static std::atomic<DongleLogSink> sink{nullptr};
  return sink;
}
bool white(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
}  // namespace

void set_dongle_log_sink(DongleLogSink sink) { log_sink().store(sink); }

void dongle_log(const char* format, ...) {
  DongleLogSink sink = log_sink().load();
  if (!sink) return;
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // The line lives on this stack, so a sink that wants to keep it must copy it.
  sink(line);
}

std::size_t kvd_json_find(std::string_view text, std::string_view name) {
  std::string quoted;
  quoted.reserve(name.size() + 2);
  quoted.append(1, '"').append(name).append(1, '"');
  std::size_t at = text.find(quoted);
  if (at == std::string_view::npos) return std::string_view::npos;
  at += quoted.size();
  while (at < text.size() && white(text[at])) ++at;
  // The name must be followed by a colon, with white space allowed on both sides. The position
  // returned can equal text.size() when nothing follows the colon, so callers check before they
  // index.
  if (at >= text.size() || text[at] != ':') return std::string_view::npos;
  ++at;
  while (at < text.size() && white(text[at])) ++at;
  return at;
}

bool kvd_json_number(std::string_view text, std::string_view name, double& out) {
  const std::size_t at = kvd_json_find(text, name);
  if (at == std::string_view::npos) return false;
  const std::string_view rest = text.substr(at);
  if (rest.substr(0, 4) == "true") {
    out = 1;
    return true;
  }
  if (rest.substr(0, 5) == "false" || rest.substr(0, 4) == "null") {
    out = 0;
    return true;
  }
  // strtod needs a terminated text; a number is short, so a small copy does.
  char buf[64];
  const std::size_t n = std::min(rest.size(), sizeof buf - 1);
  std::memcpy(buf, rest.data(), n);
  buf[n] = 0;
  char* end = nullptr;
  const double v = std::strtod(buf, &end);
  // strtod leaves end at the start when it read no number, as with a quoted string, and out then
  // stays as it was.
  if (end == buf) return false;
  out = v;
  return true;
}

std::string kvd_fixed(double value, int decimals) {
  if (!std::isfinite(value)) value = 0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

std::string kvd_device_id(std::string_view link) {
  char buf[24];
  // Three characters, 16 digits and the terminator make 20 bytes, which fit the 24.
  std::snprintf(buf, sizeof buf, "mf-%016llx", static_cast<unsigned long long>(kvd_hash(link.data(), link.size())));
  return buf;
}

std::string_view kvd_base_name(std::string_view name) {
  const std::size_t at = name.find(" #");
  return at == std::string_view::npos ? name : name.substr(0, at);
}

bool kvd_jpeg_complete(const std::uint8_t* b, std::size_t n) {
  if (n < 4 || b[0] != 0xFF || b[1] != 0xD8) return false;
  std::size_t i = n;
  // With n = 100 the search stops at 84, so a long run of zero padding is not walked to its start.
  const std::size_t stop = n > 16 ? n - 16 : 0;
  while (i > stop && b[i - 1] == 0) --i;
  return i > stop && i >= 2 && b[i - 1] == 0xD9 && b[i - 2] == 0xFF;
}

const char* kvd_jpeg_chroma(const std::uint8_t* b, std::size_t n) {
  if (n < 15) return "?";
  for (std::size_t i = 2; i + 1 < n; ++i) {
    // Only these three frame headers are looked for, and the first one found decides the result.
    if (b[i] != 0xFF || (b[i + 1] != 0xC0 && b[i + 1] != 0xC1 && b[i + 1] != 0xC2)) continue;
    // FF Cx, length (2), precision (1), height (2), width (2), components (1), then per component
    // id, sampling (h << 4 | v), table.
    if (i + 9 >= n) return "?";
    const int components = b[i + 9];
    if (components < 3) return "gray";
    if (i + 14 >= n) return "?";
    // The luma's sampling against the first chroma component's: encoders that give chroma more
    // than 1x1 (ffmpeg writes 4:2:2 as luma 2x2 over chroma 1x2) are read by the ratio.
    const int hy = b[i + 11] >> 4, vy = b[i + 11] & 15, hc = b[i + 14] >> 4, vc = b[i + 14] & 15;
    // Ratios need whole numbers: luma 2x2 over chroma 1x2 gives h = 2 and v = 1, so "4:2:2".
    // Testing hc and vc for zero first keeps the remainders from dividing by zero.
    if (hc == 0 || vc == 0 || hy % hc != 0 || vy % vc != 0) return "?";
    const int h = hy / hc, v = vy / vc;
    if (h == 2 && v == 1) return "4:2:2";
    if (h == 2 && v == 2) return "4:2:0";
    if (h == 1 && v == 1) return "4:4:4";
    return "?";
  }
  return "?";
}

int kvd_sound_to_stereo(const std::uint8_t* bytes, std::size_t size, bool is_float, int bits, int channels,
                        std::int16_t* out, int max_frames) {
  if (channels < 1 || channels > 8) return 0;
  if (is_float ? bits != 32 : (bits != 16 && bits != 24 && bits != 32)) return 0;
  const int bps = bits / 8;
  // Bytes of an incomplete last frame are dropped: 24-bit stereo takes 6 bytes a frame, so 20
  // bytes give 3 frames.
  std::size_t frames = size / static_cast<std::size_t>(channels * bps);
  if (frames > static_cast<std::size_t>(max_frames)) frames = static_cast<std::size_t>(std::max(max_frames, 0));
  auto sample = [&](std::size_t frame, int ch) -> std::int16_t {
    const std::uint8_t* p = bytes + (frame * channels + ch) * bps;
    if (is_float) {
      float f;
      std::memcpy(&f, p, 4);
      if (std::isnan(f)) return 0;  // not a sound value: silence rather than an undefined cast
      // The limits come before the scaling, so the cast below only sees values that fit 16 bits.
      if (f >= 1.0f) return 32767;
      if (f <= -1.0f) return -32768;
      return static_cast<std::int16_t>(f * 32767.0f);
    }
    // The upper two bytes of the little-endian sample.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[bps - 2] | (p[bps - 1] << 8)));
  };
  for (std::size_t f = 0; f < frames; ++f) {
    out[2 * f] = sample(f, 0);
    out[2 * f + 1] = sample(f, channels > 1 ? 1 : 0);
  }
  return static_cast<int>(frames);
}

}  // namespace kvdongle
