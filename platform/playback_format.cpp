// The pure half of the playback device: format judgement and conversion.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/playback_device.h"

namespace kvvc::playback {

// `out` is assigned only after the checks pass, so a refused format leaves the caller's value as
// it was.
HResult judge_mix_format(const MixFormat& mix, DeviceFormat& out) {
  if (mix.channels < 1 || mix.channels > 16 || mix.rate < 8000 || mix.rate > 384000) return k_unsupported_format;
  DeviceFormat f;
  switch (mix.kind) {
    case SampleKind::float32: f.valid_bits = 32, f.container_bits = 32, f.is_float = 1; break;
    case SampleKind::s16: f.valid_bits = 16, f.container_bits = 16, f.is_float = 0; break;
    case SampleKind::s24: f.valid_bits = 24, f.container_bits = 24, f.is_float = 0; break;
    // The container size sets the bytes a sample occupies, the valid bits its numeric scale: s24
    // takes 3 bytes and s24_in_32 takes 4, both with 24 bits of value.
    case SampleKind::s24_in_32: f.valid_bits = 24, f.container_bits = 32, f.is_float = 0; break;
    case SampleKind::s32: f.valid_bits = 32, f.container_bits = 32, f.is_float = 0; break;
    default: return k_unsupported_format;
  }
  f.rate = mix.rate;
  f.channels = mix.channels;
  // With more than one channel and no usable front pair, the default indices 0 and 1 stay. Both
  // positions must be valid: -1 and 3 on four channels gives 0 and 1, not 0 and 3.
  if (mix.channels == 1) {
    f.mono = 1;
    f.left_index = f.right_index = 0;
  } else if (mix.front_left >= 0 && mix.front_right >= 0 && static_cast<std::uint32_t>(mix.front_left) < mix.channels &&
             static_cast<std::uint32_t>(mix.front_right) < mix.channels) {
    f.left_index = static_cast<std::uint32_t>(mix.front_left);
    f.right_index = static_cast<std::uint32_t>(mix.front_right);
  }
  out = f;
  return k_ok;
}

namespace {

// One sample in the device's integer format. In double and clamped: 2^31 - 1 taken to single
// precision would round to 2^31 and overflow a full-scale 32-bit sample.
std::uint32_t integer_sample(const DeviceFormat& f, float v) {
  // The scale is symmetric: at 16 bits `full` is 32767, so -1.0 becomes -32767 and -32768 is never
  // produced. A value of -0.25 gives -8191.75, which rounds to -8192.
  const double full = std::ldexp(1.0, static_cast<int>(f.valid_bits) - 1) - 1.0;
  const double x = std::clamp(std::nearbyint(static_cast<double>(v) * full), -full, full);
  const auto n = static_cast<std::int64_t>(x);
  // Moves the value to the top of its container, by 8 bits for 24 in 32 and by none when the sizes
  // match. The shift is done unsigned because n may be negative.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(n) << (f.container_bits - f.valid_bits));
}

void put(const DeviceFormat& f, std::uint8_t* at, float v) {
  v = std::clamp(v, -1.0f, 1.0f);
  if (f.is_float) {
    std::memcpy(at, &v, 4);
    return;
  }
  const std::uint32_t s = integer_sample(f, v);
  const int bytes = f.container_bits == 16 ? 2 : f.container_bits == 24 ? 3 : 4;
  for (int b = 0; b < bytes; ++b) at[b] = static_cast<std::uint8_t>(s >> (8 * b));
}

}  // namespace

void convert_frames(const DeviceFormat& f, const float* stereo, std::uint32_t frames, std::uint8_t* out) {
  const std::size_t step = frame_bytes(f), sample = f.container_bits / 8;
  // Clearing the block first is what silences the channels the loop never writes; all-zero bytes
  // are also 0.0f.
  std::memset(out, 0, step * frames);
  for (std::uint32_t j = 0; j < frames; ++j) {
    std::uint8_t* frame = out + j * step;
    const float l = stereo[2 * j], r = stereo[2 * j + 1];
    if (f.mono) {
      // The average is taken before put() clamps, so 1.5 and -0.5 give 0.5.
      put(f, frame, (l + r) * 0.5f);
    } else {
      put(f, frame + f.left_index * sample, l);
      put(f, frame + f.right_index * sample, r);
    }
  }
}

}  // namespace kvvc::playback
