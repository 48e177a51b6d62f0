/*
 * Checks the format judgement and the sample conversion as pure functions, with no sound server.
 * Mix formats go through a table of accepted and refused cases at the edges of the allowed ranges.
 * Conversions run one stereo frame at a time through one(), and sample_at() reads the resulting
 * bytes back as signed integers, so the checks cover scaling, byte order and channel placement
 * together.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/playback_device.h"

namespace kvvc::playback {
namespace {

TEST(PlaybackFormat, OutputsAreJudgedByTheirMixFormat) {
  struct Row {
    const char* what;
    MixFormat mix;
    HResult hr;
    DeviceFormat want;
  } rows[] = {
      {"stereo float", {SampleKind::float32, 48000, 2, 0, 1}, k_ok, {48000, 2, 32, 32, 1, 0, 1, 0}},
      {"24 in 32 at 44.1 kHz", {SampleKind::s24_in_32, 44100, 2, 0, 1}, k_ok, {44100, 2, 24, 32, 0, 0, 1, 0}},
      {"packed 24", {SampleKind::s24, 48000, 2, 0, 1}, k_ok, {48000, 2, 24, 24, 0, 0, 1, 0}},
      {"16-bit six channels", {SampleKind::s16, 44100, 6, 0, 1}, k_ok, {44100, 6, 16, 16, 0, 0, 1, 0}},
      {"32-bit integer", {SampleKind::s32, 96000, 2, 0, 1}, k_ok, {96000, 2, 32, 32, 0, 0, 1, 0}},
      {"mono", {SampleKind::float32, 48000, 1, -1, -1}, k_ok, {48000, 1, 32, 32, 1, 0, 0, 1}},
      {"front speakers elsewhere", {SampleKind::float32, 48000, 4, 2, 3}, k_ok, {48000, 4, 32, 32, 1, 2, 3, 0}},
      {"no front speakers", {SampleKind::float32, 48000, 4, -1, 3}, k_ok, {48000, 4, 32, 32, 1, 0, 1, 0}},
      {"16 channels", {SampleKind::s16, 48000, 16, 0, 1}, k_ok, {48000, 16, 16, 16, 0, 0, 1, 0}},
      {"8 bits", {SampleKind::other, 48000, 2, 0, 1}, k_unsupported_format, {}},
      {"17 channels", {SampleKind::float32, 48000, 17, 0, 1}, k_unsupported_format, {}},
      {"no channels", {SampleKind::float32, 48000, 0, 0, 1}, k_unsupported_format, {}},
      {"7999 Hz", {SampleKind::float32, 7999, 2, 0, 1}, k_unsupported_format, {}},
      {"384001 Hz", {SampleKind::float32, 384001, 2, 0, 1}, k_unsupported_format, {}},
  };
  for (const Row& r : rows) {
    DeviceFormat got;
    EXPECT_EQ(judge_mix_format(r.mix, got), r.hr) << r.what;
    // A refused format has no result to compare, which is why those rows leave `want` empty.
    if (r.hr != k_ok) continue;
    // Comparing raw bytes works because DeviceFormat is eight 32-bit integers with no padding
    // between them. A member of another size could break this.
    EXPECT_EQ(std::memcmp(&got, &r.want, sizeof got), 0) << r.what;
  }
}

// One frame converted: its bytes.
std::vector<std::uint8_t> one(const DeviceFormat& f, float l, float r) {
  // The non-zero fill exposes bytes that the conversion fails to write; in a zeroed buffer, a
  // silent channel would pass without being cleared.
  std::vector<std::uint8_t> out(frame_bytes(f), 0xAA);
  const float in[2] = {l, r};
  convert_frames(f, in, 1, out.data());
  return out;
}

// Assembles `bytes` little-endian bytes starting at byte offset `at`, which is not a channel
// number.
std::int64_t sample_at(const std::vector<std::uint8_t>& b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int k = 0; k < bytes; ++k) v |= static_cast<std::uint64_t>(b[at + k]) << (8 * k);
  const int bits = 8 * bytes;
  // Extends the sign when the top bit is set: the 16-bit pattern 0x8001 becomes -32767. The shift
  // by `bits` needs fewer than 8 bytes; the tests use 2 to 4.
  if (v >> (bits - 1)) v |= ~((std::uint64_t{1} << bits) - 1);
  return static_cast<std::int64_t>(v);
}

TEST(PlaybackFormat, FramesTakeTheOutputsSampleLayout) {
  const DeviceFormat s24_32{44100, 2, 24, 32, 0, 0, 1, 0};
  // The 24-bit full scale sits in the upper three bytes of the container, hence the shift by 8.
  EXPECT_EQ(sample_at(one(s24_32, 1.0f, 0), 0, 4), 8388607LL << 8);
  EXPECT_EQ(sample_at(one(s24_32, 1.0f, 0), 4, 4), 0);
  const DeviceFormat s16{48000, 2, 16, 16, 0, 0, 1, 0};
  for (float v : {-1.0f, -1.5f, -100.0f}) EXPECT_EQ(sample_at(one(s16, v, v), 0, 2), -32767) << v;
  EXPECT_EQ(sample_at(one(s16, 0.5f, 0.25f), 2, 2), 8192);  // 0.25 x 32767, nearest
  const DeviceFormat s32{48000, 2, 32, 32, 0, 0, 1, 0};
  EXPECT_EQ(sample_at(one(s32, 1.0f, -1.0f), 0, 4), 2147483647LL) << "full scale stays in range";
  EXPECT_EQ(sample_at(one(s32, 1.0f, -1.0f), 4, 4), -2147483647LL);
  const DeviceFormat s24{48000, 2, 24, 24, 0, 0, 1, 0};
  // Offset 3 is the right channel, as packed 24-bit samples are three bytes apart.
  EXPECT_EQ(sample_at(one(s24, -1.0f, 1.0f), 3, 3), 8388607);
  const DeviceFormat six{44100, 6, 16, 16, 0, 0, 1, 0};
  const std::vector<std::uint8_t> b = one(six, 0.5f, -0.5f);
  // 0.5 x 32767 is 16383.5, a tie that the default rounding mode takes to the even 16384.
  EXPECT_EQ(sample_at(b, 0, 2), 16384);
  EXPECT_EQ(sample_at(b, 2, 2), -16384);
  for (std::size_t c = 2; c < 6; ++c) EXPECT_EQ(sample_at(b, 2 * c, 2), 0) << "channel " << c;
  const DeviceFormat mono{48000, 1, 32, 32, 1, 0, 0, 1};
  float m = 0;
  std::memcpy(&m, one(mono, 0.5f, 0.25f).data(), 4);
  EXPECT_FLOAT_EQ(m, 0.375f);
  // Left and right go to channels 2 and 3 here, so a conversion that ignored the indices would
  // fail.
  const DeviceFormat quad{48000, 4, 32, 32, 1, 2, 3, 0};
  const std::vector<std::uint8_t> q = one(quad, 2.0f, -0.5f);
  float at[4];
  std::memcpy(at, q.data(), 16);
  EXPECT_EQ(at[0], 0.0f);
  EXPECT_EQ(at[1], 0.0f);
  EXPECT_EQ(at[2], 1.0f) << "clamped";
  EXPECT_EQ(at[3], -0.5f);
}

}  // namespace
}  // namespace kvvc::playback
