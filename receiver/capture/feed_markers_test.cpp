/*
 * Builds packets byte by byte and checks what the marker readers make of them, along with the
 * banner, layout, size and fade rules. nal appends a unit behind a four-byte start code, and
 * sei_payload turns raw messages into an escaped, terminated SEI payload; the video tests chain
 * the two and then call the scanner. Several rejections run through tables of bad inputs. No state
 * is shared between tests.
 */
#include "receiver/capture/feed_markers.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/peers/sei_unit.h"

namespace kvcapture {
namespace {

using kvpeer::Bytes;
using kvpeer::escape;
using kvpeer::put32;
using kvpeer::user_data_message;

// The default payload ends in a non-zero byte, so the walker's trimming of trailing zeros leaves
// it whole.
void nal(Bytes& au, std::initializer_list<std::uint8_t> header, const Bytes& payload = {0x88, 0x84}) {
  au.insert(au.end(), {0, 0, 0, 1});
  au.insert(au.end(), header);
  au.insert(au.end(), payload.begin(), payload.end());
}

// The 0x80 goes on after escaping. It also shields the message's tail: a camera message whose
// second word is 0 ends in zero bytes that the walker would otherwise trim off.
Bytes sei_payload(const Bytes& messages) {
  Bytes p = escape(messages);
  p.push_back(0x80);
  return p;
}

TEST(SyncCue, FoundInH264AndHevcBeforeThePicture) {
  const Bytes sei = sei_payload(user_data_message("Korvanel-SyncCue", 0x12345678, ~0x12345678u));
  Bytes h264;
  nal(h264, {0x09}, {0xF0});
  nal(h264, {0x06}, sei);
  nal(h264, {0x65});
  EXPECT_EQ(find_sync_cue(h264.data(), h264.size(), false), 0x12345678u);

  Bytes hevc;
  nal(hevc, {39 << 1, 1}, sei);
  // Read as H.264, this header byte 0x26 has type 6 and does count as SEI; its payload 01 88 84
  // then claims 136 bytes and is rejected. The unit before it reads as type 14 and is passed over.
  nal(hevc, {19 << 1, 1});
  EXPECT_EQ(find_sync_cue(hevc.data(), hevc.size(), true), 0x12345678u);
  // Read as H.264, the HEVC header byte is no SEI.
  EXPECT_EQ(find_sync_cue(hevc.data(), hevc.size(), false), 0u);
}

TEST(SyncCue, NotFoundAfterTheFirstSliceOrWhenMalformed) {
  const Bytes good = sei_payload(user_data_message("Korvanel-SyncCue", 7, ~7u));
  Bytes late;
  // 0x41 is type 1, a slice, so the walk stops before the valid cue behind it.
  nal(late, {0x41});
  nal(late, {0x06}, good);
  EXPECT_EQ(find_sync_cue(late.data(), late.size(), false), 0u);

  struct Case {
    const char* name;
    Bytes messages;
  } cases[] = {
      {"complement wrong", user_data_message("Korvanel-SyncCue", 7, 7)},
      {"id zero", user_data_message("Korvanel-SyncCue", 0, ~0u)},
      {"other tag", user_data_message("Korvanel-CamGen1", 7, ~7u)},
      {"size past end", Bytes{5, 200, 1, 2, 3}},
  };
  // The zero id comes with its right complement, so only the rule against zero refuses it. The
  // last case declares 200 bytes where four remain, the stop byte included.
  for (const Case& c : cases) {
    Bytes au;
    nal(au, {0x06}, sei_payload(c.messages));
    nal(au, {0x65});
    EXPECT_EQ(find_sync_cue(au.data(), au.size(), false), 0u) << c.name;
  }
  // A bad cue stops its unit, but a later SEI unit of the packet is still read.
  Bytes two;
  // Both messages carry the tag, and the parser judges only the first one it meets, so the good
  // one behind it in the same unit goes unread.
  Bytes bad_then_good = user_data_message("Korvanel-SyncCue", 9, 9);
  const Bytes g = user_data_message("Korvanel-SyncCue", 9, ~9u);
  bad_then_good.insert(bad_then_good.end(), g.begin(), g.end());
  nal(two, {0x06}, sei_payload(bad_then_good));
  EXPECT_EQ(find_sync_cue(two.data(), two.size(), false), 0u);
  // Appended to the same packet as a unit of its own, this cue is reached because a failed unit
  // does not end the walk.
  nal(two, {0x06}, good);
  EXPECT_EQ(find_sync_cue(two.data(), two.size(), false), 7u);
}

TEST(SyncCue, EmulationBytesInsideTheIdAndOverlongPayload) {
  // 0x00000301 needs an emulation byte once escaped.
  const std::uint32_t id = 0x00000301;
  // The id's bytes 00 00 03 01 are sent as 00 00 03 03 01, and the parser must drop the first 03
  // only.
  Bytes au;
  nal(au, {0x06}, sei_payload(user_data_message("Korvanel-SyncCue", id, ~id)));
  // Start code 4, header 1, type and size 2, tag 16, words 8 and stop byte 1 make 32; anything
  // longer proves that an emulation byte went in.
  ASSERT_GT(au.size(), 4 + 1 + 2 + 16 + 8 + 1u);
  EXPECT_EQ(find_sync_cue(au.data(), au.size(), false), id);

  Bytes padded = {5, 0xFF, 0xFF, 2};  // a 512-byte message: beyond what is read
  padded.resize(4 + 512, 0x41);
  std::uint32_t cue = 0;
  EXPECT_FALSE(parse_sync_cue_sei(padded.data(), padded.size(), cue));
}

TEST(SyncCue, LengthCountsWithoutEmulationBytesAndACutUnitIsSafe) {
  // The cue, then a filler message of zeros: escaped it grows past 256 bytes, unescaped it is
  // 256 bytes (read) or 257 (not read).
  for (const std::size_t zeros : {std::size_t{227}, std::size_t{228}}) {
    // The cue message takes 2 + 24 bytes, the filler header 2 and the stop byte 1, so 227 zeros
    // make 256 and 228 make 257. The cue comes first, yet the longer one fails because the whole
    // payload is copied before parsing begins.
    Bytes messages = user_data_message("Korvanel-SyncCue", 0x0badcafe, ~0x0badcafeu);
    messages.push_back(0x10);
    messages.push_back(static_cast<std::uint8_t>(zeros));
    messages.insert(messages.end(), zeros, 0);
    const Bytes payload = sei_payload(messages);
    ASSERT_GT(payload.size(), 256u);
    Bytes au;
    nal(au, {0x06}, payload);
    nal(au, {0x65});
    EXPECT_EQ(find_sync_cue(au.data(), au.size(), false), zeros == 227 ? 0x0badcafeu : 0u) << zeros;
  }
  // A packet cut inside the cue message: nothing found, nothing read past its end.
  Bytes au;
  nal(au, {0x06}, sei_payload(user_data_message("Korvanel-SyncCue", 7, ~7u)));
  // The loop ends before the cut that drops the stop byte alone: the parser does not need that
  // byte, so such a cut would still give cue 7.
  for (std::size_t cut = 0; cut < au.size() - 1; ++cut) {
    const Bytes part(au.begin(), au.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(find_sync_cue(part.data(), part.size(), false), 0u) << cut;
  }
}

TEST(CameraScan, IdrSpsPpsAndGenerationBeforeTheSlice) {
  Bytes au;
  nal(au, {0x67});
  nal(au, {0x68});
  nal(au, {0x06}, sei_payload(user_data_message("Korvanel-CamGen1", 42, 0)));
  // The next start code takes four bytes, so the slice's header byte will sit here.
  const std::size_t slice_at = au.size() + 4;
  nal(au, {0x65});
  AccessUnitScan s = scan_h264_access_unit(au.data(), au.size());
  EXPECT_TRUE(s.idr && s.sps && s.pps);
  EXPECT_TRUE(s.has_generation);
  EXPECT_EQ(s.generation, 42u);
  EXPECT_EQ(s.first_slice, static_cast<std::ptrdiff_t>(slice_at));

  Bytes p;
  nal(p, {0x41});
  nal(p, {0x06}, sei_payload(user_data_message("Korvanel-CamGen1", 42, 0)));
  s = scan_h264_access_unit(p.data(), p.size());
  EXPECT_FALSE(s.idr || s.sps || s.pps);
  EXPECT_FALSE(s.has_generation);
  EXPECT_EQ(scan_h264_access_unit(nullptr, 0).first_slice, -1);
}

TEST(SoundCue, AfterAdtsHeaderOrAtTheStart) {
  auto body = [](std::uint32_t v, std::uint32_t c) {
    Bytes b = {0x80, 0x0C, 'K', 'V', 'Q', '1'};
    put32(b, v);
    put32(b, c);
    return b;
  };
  Bytes plain = body(5, ~5u);
  EXPECT_EQ(sound_cue_of_packet(plain.data(), plain.size()), 5u);
  // 0xF1 has bit 0 set, a header without CRC. With the 14-byte body the packet is 21 bytes; one
  // byte less leaves 13 and is refused.
  Bytes adts7 = {0xFF, 0xF1, 0, 0, 0, 0, 0};
  const Bytes b = body(6, ~6u);
  adts7.insert(adts7.end(), b.begin(), b.end());
  EXPECT_EQ(sound_cue_of_packet(adts7.data(), adts7.size()), 6u);
  Bytes adts9 = {0xFF, 0xF0, 0, 0, 0, 0, 0, 0, 0};
  adts9.insert(adts9.end(), b.begin(), b.end());
  EXPECT_EQ(sound_cue_of_packet(adts9.data(), adts9.size()), 6u);
  // Short, wrong complement, zero.
  EXPECT_EQ(sound_cue_of_packet(adts7.data(), adts7.size() - 1), 0u);
  Bytes wrong = body(5, 5);
  EXPECT_EQ(sound_cue_of_packet(wrong.data(), wrong.size()), 0u);
  Bytes zero = body(0, ~0u);
  EXPECT_EQ(sound_cue_of_packet(zero.data(), zero.size()), 0u);
}

TEST(CardLayout, ValidAndInvalidTexts) {
  CardLayout l = parse_card_layout("2,0,0,48000,2,3,4,44100,1");
  EXPECT_EQ(l.version, 2);
  ASSERT_EQ(l.count, 2);
  EXPECT_EQ(l.entries[1].stream_index, 3);
  EXPECT_EQ(l.entries[1].kind, k_card_kind_music);
  EXPECT_EQ(l.entries[1].rate, 44100);
  EXPECT_EQ(l.entries[1].channels, 1);
  // The list covers a missing stream, versions 0 and 6, a repeated index, values just past their
  // limits, a trailing comma, a stray letter, a missing field, a sign and a ninth stream.
  for (const char* bad : {"", "1", "0,0,0,48000,2", "6,0,0,48000,2", "1,1,0,48000,2,1,0,48000,2",
                          "1,16,0,48000,2", "1,0,6,48000,2", "1,0,0,0,2", "1,0,0,384001,2", "1,0,0,48000,33",
                          "1,0,0,48000,2,", "1,0,0,48000,2x", "1,0,0,48000", "1,-1,0,48000,2",
                          "1,0,0,1,1,1,0,1,1,2,0,1,1,3,0,1,1,4,0,1,1,5,0,1,1,6,0,1,1,7,0,1,1,8,0,1,1"}) {
    const CardLayout e = parse_card_layout(bad);
    EXPECT_EQ(e.version, 0) << bad;
    EXPECT_EQ(e.count, 0) << bad;
  }
  EXPECT_EQ(parse_card_layout("1,0,0,1,1,1,0,1,1,2,0,1,1,3,0,1,1,4,0,1,1,5,0,1,1,6,0,1,1,7,0,1,1").count, 8);
}

TEST(CardLayout, RecordHoldsTheHeaderThenOneEntryAStream) {
  const CardLayoutRecord r = card_layout_record(parse_card_layout("2,0,0,48000,2,3,4,44100,1"));
  const auto entry = [&r](std::size_t i) {
    std::array<std::int32_t, 4> v{};
    std::memcpy(v.data(), r[i].data(), sizeof v);
    return v;
  };
  EXPECT_EQ(entry(0), (std::array<std::int32_t, 4>{2, 2, 0, 0}));
  EXPECT_EQ(entry(1), (std::array<std::int32_t, 4>{0, 48000, 2, 0}));
  EXPECT_EQ(entry(2), (std::array<std::int32_t, 4>{3, 44100, 1, 4}));
  for (std::size_t i = 3; i < r.size(); ++i) EXPECT_EQ(entry(i), (std::array<std::int32_t, 4>{})) << i;
  EXPECT_EQ(card_layout_record(CardLayout{}), CardLayoutRecord{});
}

TEST(CardLayout, AMusicLayoutNeedsItsOneDecodedMusicTrack) {
  // Kind 4 marks music: stream 1 here, both streams in the next layout, none in the last.
  const CardLayout music = parse_card_layout("1,0,0,48000,2,1,4,48000,2");
  const CardLayout two_music = parse_card_layout("1,0,4,48000,2,1,4,48000,2");
  const CardLayout plain = parse_card_layout("1,0,0,48000,2");
  const std::vector<std::string> music_name{"Music"};
  struct Case {
    const CardLayout* layout;
    std::vector<std::string> names;
    std::size_t apps;
    bool decoded;
    bool kept;
  } cases[] = {
      {&music, music_name, 1, true, true},
      {&music, music_name, 1, false, false},
      {&music, music_name, 2, true, false},
      {&music, {"Chat"}, 1, true, false},
      {&music, {"Music", "Chat"}, 1, true, false},
      {&music, {}, 0, false, false},
      {&two_music, {}, 0, false, true},
      {&plain, {}, 0, false, true},
  };
  // Two music streams are kept even with no tracks, since the track rule binds only a layout with
  // exactly one.
  for (const Case& c : cases) {
    EXPECT_EQ(card_layout_publishable(*c.layout, c.names, c.apps, c.decoded), c.kept)
        << c.names.size() << " names, " << c.apps << " app streams, decoded " << c.decoded;
  }
}

TEST(Banner, LatencyHint) {
  EXPECT_EQ(banner_latency_hint("Korvanel Sender; srt-ms=300"), 300);
  EXPECT_EQ(banner_latency_hint("Korvanel Sender; srt-ms=300; card-layout=1,0,0,48000,2"), 300);
  // 60 and 4001 lie outside 80 to 4000; 12345 has too many digits and the bare key too few.
  for (const char* none : {"Korvanel Sender", "Korvanel Sender; srt-ms=60", "Korvanel Sender; srt-ms=4001",
                           "Korvanel Sender; srt-ms=12345", "Korvanel Sender; srt-ms=", "Other; srt-ms=300",
                           "Korvanel Sender; srt-ms=300x"}) {
    EXPECT_EQ(banner_latency_hint(none), 0) << none;
  }
}

TEST(Pictures, FrameSizeRule) {
  EXPECT_TRUE(frame_size_ok(1920, 1080));
  EXPECT_TRUE(frame_size_ok(3840, 2160));
  EXPECT_FALSE(frame_size_ok(1919, 1080));
  EXPECT_FALSE(frame_size_ok(4096, 2160));
  EXPECT_FALSE(frame_size_ok(0, 2));
  EXPECT_FALSE(frame_size_ok(3840, 2162));
  // A stream header: odd sizes pass (the pictures are judged one by one), too large ones never do.
  EXPECT_TRUE(picture_stream_size_ok(1919, 1080));
  EXPECT_TRUE(picture_stream_size_ok(0, 0));
  EXPECT_FALSE(picture_stream_size_ok(8192, 8192));
  EXPECT_FALSE(picture_stream_size_ok(3842, 2160));
  EXPECT_FALSE(picture_stream_size_ok(3840, 2162));
}

TEST(RestartMute, SilentThenLinearThenFull) {
  const int rate = 1000;  // one sample per ms
  std::vector<float> l(400, 1.0f), r(400, 1.0f);
  const std::int64_t end = 100'000'000;  // 100 ms after the first sample at 0
  restart_mute_ramp(l.data(), r.data(), 400, 0, rate, end);
  EXPECT_EQ(l[99], 0.0f);
  // Sample 100 falls exactly on the end of the mute, where the fade begins at gain 0.
  EXPECT_FLOAT_EQ(l[100], 0.0f);
  // Sample 200 is 100 ms into the 200 ms fade, so half gain.
  EXPECT_NEAR(l[200], 0.5f, 1e-6);
  EXPECT_NEAR(r[200], 0.5f, 1e-6);
  // Sample 300 is the first past the fade and is left untouched.
  EXPECT_EQ(l[300], 1.0f);
  EXPECT_EQ(l[399], 1.0f);
  // A mono buffer given twice is scaled once.
  std::vector<float> m(400, 1.0f);
  restart_mute_ramp(m.data(), m.data(), 400, 0, rate, end);
  // Scaling twice would give 0.25.
  EXPECT_NEAR(m[200], 0.5f, 1e-6);
  // Nothing to do: no mute, or the block starts after the fade.
  std::vector<float> k(10, 1.0f);
  restart_mute_ramp(k.data(), k.data(), 10, 0, rate, 0);
  // 300 ms is the very end of the fade, which already counts as after it.
  restart_mute_ramp(k.data(), k.data(), 10, end + 200'000'000, rate, end);
  EXPECT_EQ(k[0], 1.0f);
}

TEST(FeedStart, AudioPickAndStartDelay) {
  EXPECT_EQ(audio_pick(0, 1), 1);
  EXPECT_EQ(audio_pick(-1, 1), 2);
  EXPECT_EQ(audio_pick(-1, -1), 0);
  EXPECT_EQ(start_delay(10.0, true), 0.0);
  EXPECT_DOUBLE_EQ(start_delay(10.0, false), 10.6);
}

}  // namespace
}  // namespace kvcapture
