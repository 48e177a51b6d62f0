#pragma once
// Helpers of the dongle engine: its log, the small JSON readers of its settings and commands, the
// picture hash, JPEG checks and the sound conversion.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kvdongle {

// Formats into 512 bytes (longer lines cut to 511) and hands the line to the log sink; nothing
// while no sink is set.
void dongle_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
using DongleLogSink = void (*)(const char* line);
void set_dongle_log_sink(DongleLogSink sink);
// OBS's log at info level as "[Korvanel Dongle] %s".
void dongle_obs_log_sink(const char* line);

// The position of the value of "name" in `text` (first occurrence, no nesting), or npos.
std::size_t kvd_json_find(std::string_view text, std::string_view name);
// true gives 1, false and null 0, else a decimal number; false (out unchanged) when missing.
bool kvd_json_number(std::string_view text, std::string_view name, double& out);
// "%.*f"; NaN and infinities give "0".
std::string kvd_fixed(double value, int decimals);

// FNV-1a 64 with this engine's start value: device ids and picture change marks.
inline constexpr std::uint64_t kKvdFnvStart = 0x14650FB0739D0383ull;
inline constexpr std::uint64_t kKvdFnvPrime = 0x100000001B3ull;
inline std::uint64_t kvd_hash(const void* bytes, std::size_t n) {
  std::uint64_t h = kKvdFnvStart;
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * kKvdFnvPrime;
  return h;
}
// "mf-%016llx" of the link's hash.
std::string kvd_device_id(std::string_view link);
// The text before the first " #", or all of it.
std::string_view kvd_base_name(std::string_view name);

// Starts with FFD8 and, looking back over at most 16 bytes past trailing zeros, ends with FFD9.
bool kvd_jpeg_complete(const std::uint8_t* bytes, std::size_t n);
// "gray", "4:2:2", "4:2:0", "4:4:4", or "?" from the first start-of-frame marker.
const char* kvd_jpeg_chroma(const std::uint8_t* bytes, std::size_t n);

// One sound buffer to interleaved stereo int16 (first two channels; mono doubled). Refuses (0)
// anything but 1 to 8 channels of float 32 or integer 16, 24 or 32 bits. Gives the frame count.
int kvd_sound_to_stereo(const std::uint8_t* bytes, std::size_t size, bool is_float, int bits, int channels,
                        std::int16_t* out, int max_frames);

}  // namespace kvdongle
