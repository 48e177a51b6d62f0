// The gaming PC's camera state: the field reader, every answer of "cam.state", what the gate and
// the camera words of the camera and mic block hold after each, and the generation marker's limits.
#include "receiver/capture/camera_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "receiver/bridge/rx_feed.h"
#include "receiver/capture/feed_markers.h"
#include "receiver/capture/picture_path.h"
#include "tests/peers/sei_unit.h"

namespace kvcapture {
namespace {

using kvpeer::Bytes;

// The tests pass times by hand, so limits are met to the nanosecond without waiting.
constexpr std::int64_t kNow = 500'000'000'000;

// The bounds are tried from both sides: 19 digits pass and 20 do not, a name of 20 letters passes
// and one of 21 does not. The nested case shows that the first match wins, whatever its depth.
TEST(JsonUintField, DigitsRightAfterTheColon) {
  struct Case {
    const char* text;
    const char* name;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {R"({"seq":5,"x":1})", "seq", 5},
      {R"({"x":1,"seq":5})", "seq", 5},
      {R"({"seq": 5})", "seq", std::nullopt},
      {R"({"seq":-5})", "seq", std::nullopt},
      {R"({"seq":"5"})", "seq", std::nullopt},
      {R"({"seq":5.0})", "seq", std::nullopt},
      {R"({"seq":5)", "seq", std::nullopt},
      {R"({"x":1})", "seq", std::nullopt},
      {R"({"seq":9999999999999999999})", "seq", 9999999999999999999ull},
      {R"({"seq":10000000000000000000})", "seq", std::nullopt},
      {R"({"a":{"seq":1},"seq":2})", "seq", 1},
      {R"({"abcdefghijklmnopqrst":1})", "abcdefghijklmnopqrst", 1},
      {R"({"abcdefghijklmnopqrstu":1})", "abcdefghijklmnopqrstu", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(json_uint_field(c.text, c.name), c.want) << c.text;
}

// Writes the fields without blanks, as json_uint_field needs. The numbers are unsigned 64-bit so
// that casts above the signed range can be sent.
std::string state(std::uint64_t cast, std::uint64_t seq, std::uint64_t gen, int on) {
  return R"({"t":"cam.state","cast":)" + std::to_string(cast) + ",\"seq\":" + std::to_string(seq) +
         ",\"gen\":" + std::to_string(gen) + ",\"on\":" + std::to_string(on) + "}";
}

// Each test gets a new gate and a pair of feed blocks, with the gate writing its camera words into
// the aux one. The block name carries the process id, so test processes running side by side do
// not share blocks.
class CamState : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kvbridge::create_feed_blocks(main, aux, "camstate" + std::to_string(::getpid())));
    gate.aux = aux.header;
  }
  std::string send(const std::string& text, bool counts = true, std::int64_t now = kNow) {
    return cam_state_message(gate, text, counts, now);
  }
  static std::string ok(std::uint64_t seq) { return R"({"t":"cam.ack","seq":)" + std::to_string(seq) + R"(,"ok":1})"; }
  static std::string refused(std::uint64_t seq, const char* why) {
    return R"({"t":"cam.ack","seq":)" + std::to_string(seq) + R"(,"ok":0,"why":")" + why + "\"}";
  }
  kvbridge::RxMapping main, aux;
  CameraGate gate;
};

// The steps share one gate and their order matters, since each answer depends on what the earlier
// ones left. After the refresh the gate holds cast 3, seq 2, generation 7, so seq 2 again is a
// replay whatever its generation. The old_gen refusal uses up seq 3 and the hidden state seq 4;
// generation 7 then cannot come back on, while generation 8 can.
TEST_F(CamState, EveryAnswer) {
  struct Step {
    std::string text;
    bool counts;
    std::string answer;
  } steps[] = {
      {state(3, 1, 7, 1), false, refused(1, "inactive")},
      {state(3, 1, 7, 1), true, ok(1)},
      {state(3, 2, 7, 1), true, ok(2)},  // a refresh
      {state(2, 9, 9, 1), true, refused(9, "old_cast")},
      {state(3, 2, 8, 1), true, refused(2, "replay")},
      {state(3, 1, 8, 1), true, refused(1, "replay")},
      {state(3, 3, 6, 1), true, refused(3, "old_gen")},
      {state(3, 4, 7, 0), true, ok(4)},
      {state(3, 5, 7, 1), true, refused(5, "same_gen")},
      {state(3, 6, 8, 1), true, ok(6)},
      // A new cast starts afresh with any seq.
      {state(4, 1, 2, 1), true, ok(1)},
      // Malformed: all "bad", nothing changes.
      {R"({"t":"cam.state","cast":4,"seq":2,"gen":2})", true, refused(2, "bad")},
      {R"({"t":"cam.state","cast":4,"seq":2,"gen":2,"on":2})", true, refused(2, "bad")},
      {R"({"t":"cam.state","cast":4,"seq":2,"gen":0,"on":1})", true, refused(2, "bad")},
      {R"({"t":"cam.state","cast":4,"seq":2,"gen":4294967296,"on":1})", true, refused(2, "bad")},
      {R"({"t":"cam.state","cast":4,"seq": 2,"gen":2,"on":1})", true, refused(0, "bad")},
      {R"({"t":"cam.state","cast":4,"seq":0,"gen":2,"on":1})", true, refused(0, "bad")},
      {R"({"t":"cam.state","cast":0,"seq":2,"gen":2,"on":1})", true, refused(2, "bad")},
      {R"({"t": "cam.state","cast":4,"seq":2,"gen":2,"on":1})", true, refused(2, "bad")},
      {R"({"t":"cam.other","cast":4,"seq":2,"gen":2,"on":1})", true, refused(2, "bad")},
      // Above 2^63 - 1 a cast would turn negative and reset the gate with every later one.
      {state(9223372036854775808ull, 2, 2, 1), true, refused(2, "bad")},
      {state(9999999999999999999ull, 2, 2, 1), true, refused(2, "bad")},
      {state(4, 1, 3, 1), true, refused(1, "replay")},
      {state(9223372036854775807ull, 1, 1, 1), true, ok(1)},
      {state(4, 2, 2, 1), true, refused(2, "old_cast")},
      {state(9223372036854775807ull, 1, 2, 1), true, refused(1, "replay")},
  };
  // The replay of cast 4 with seq 1 after the malformed steps shows that they left cast 4 in
  // place: under a changed cast the answer would be old_cast or ok.
  for (const Step& s : steps) EXPECT_EQ(send(s.text, s.counts), s.answer) << s.text;
  EXPECT_EQ(gate.best_cast, 9223372036854775807ll);
  EXPECT_EQ(gate.last_seq, 1u);
  EXPECT_EQ(gate.expected_generation, 1);
}

TEST_F(CamState, TheGateAndTheCameraWords) {
  kvbridge::RxBlock* h = aux.header;
  EXPECT_EQ(h->camera_gate, 1u);
  EXPECT_EQ(h->camera_generation, 0u);

  ASSERT_EQ(send(state(1, 1, 7, 1)), ok(1));
  EXPECT_TRUE(gate.camera_on);
  EXPECT_TRUE(gate.blocked) << "a new generation waits for a clean entry point";
  EXPECT_EQ(h->camera_generation, 7u);
  EXPECT_EQ(h->camera_on, 1u);
  EXPECT_EQ(h->camera_time_ns, kNow);
  EXPECT_EQ(h->camera_gate, 1u);

  // Opened by an IDR unit with SPS, PPS and the marker; a refresh keeps it open and renews the time.
  AccessUnitScan idr;
  idr.idr = idr.sps = idr.pps = true;
  idr.has_generation = true;
  idr.generation = 7;
  ASSERT_TRUE(camera_gate_packet(gate, idr, kNow));
  // A message with the same generation and the camera still on skips the closing branch, so the
  // gate stays open while the time moves on by 200 ms.
  ASSERT_EQ(send(state(1, 2, 7, 1), true, kNow + 200'000'000), ok(2));
  EXPECT_FALSE(gate.blocked);
  EXPECT_EQ(gate.resume_generation, 7);
  EXPECT_EQ(h->camera_time_ns, kNow + 200'000'000);

  // Hidden: closed, the block says off for the same generation.
  ASSERT_EQ(send(state(1, 3, 7, 0), true, kNow + 300'000'000), ok(3));
  EXPECT_TRUE(gate.blocked);
  EXPECT_EQ(gate.resume_generation, 0);
  EXPECT_EQ(h->camera_on, 0u);
  EXPECT_EQ(h->camera_generation, 7u);
  EXPECT_FALSE(camera_frame_admitted(gate, 7, kNow + 300'000'000));

  // A new cast clears the gate.
  ASSERT_EQ(send(state(2, 1, 1, 1), true, kNow + 400'000'000), ok(1));
  // Cast 2 is accepted with seq 1 and generation 1, both below what cast 1 had reached (3 and 7),
  // because the reset comes before those checks.
  EXPECT_EQ(gate.best_cast, 2);
  EXPECT_EQ(gate.last_seq, 1u);
  EXPECT_EQ(h->camera_generation, 1u);
  EXPECT_EQ(h->camera_on, 1u);

  // The largest generation is kept bit for bit.
  ASSERT_EQ(send(state(2, 2, 4294967295ull, 1), true, kNow + 500'000'000), ok(2));
  // The gate's signed field holds this as -1. Compared as signed it would rank below the current 1
  // and be answered old_gen; the unsigned comparison accepts it.
  EXPECT_EQ(h->camera_generation, 4294967295u);
  AccessUnitScan top = idr;
  top.generation = 4294967295u;
  EXPECT_TRUE(camera_gate_packet(gate, top, kNow + 500'000'000));
  EXPECT_TRUE(camera_frame_admitted(gate, static_cast<std::int32_t>(4294967295u), kNow + 500'000'000));
  EXPECT_EQ(send(state(2, 3, 4294967294ull, 1), true, kNow + 500'000'000), refused(3, "old_gen"));

  // Without the block the gate still answers.
  gate.aux = nullptr;
  // The same generation again counts as a refresh; only the write to the camera words is skipped.
  EXPECT_EQ(send(state(2, 4, 4294967295ull, 1), true, kNow + 600'000'000), ok(4));
}

// A state is good for 250 ms: a packet exactly 250,000,000 ns after it passes and one a nanosecond
// later does not. The new state at 300 ms does not reopen the gate, as an unchanged generation
// with the camera on leaves the blocked flag alone, so the P-frame stays shut out until an IDR
// unit arrives.
TEST_F(CamState, StatesFarApartCloseTheGate) {
  ASSERT_EQ(send(state(1, 1, 5, 1)), ok(1));
  AccessUnitScan idr;
  idr.idr = idr.sps = idr.pps = true;
  idr.has_generation = true;
  idr.generation = 5;
  AccessUnitScan p = idr;
  p.idr = p.sps = p.pps = false;
  EXPECT_FALSE(camera_gate_packet(gate, p, kNow)) << "a P-frame first";
  ASSERT_TRUE(camera_gate_packet(gate, idr, kNow));
  EXPECT_TRUE(camera_gate_packet(gate, p, kNow + 250'000'000));
  EXPECT_FALSE(camera_gate_packet(gate, p, kNow + 250'000'001)) << "stale";
  ASSERT_EQ(send(state(1, 2, 5, 1), true, kNow + 300'000'000), ok(2));
  EXPECT_FALSE(camera_gate_packet(gate, p, kNow + 300'000'000)) << "closed by the gap";
  EXPECT_TRUE(camera_gate_packet(gate, idr, kNow + 300'000'000));
}

// --- the marker ---

void nal(Bytes& au, std::uint8_t header, const Bytes& payload) {
  au.insert(au.end(), {0, 0, 0, 1, header});
  au.insert(au.end(), payload.begin(), payload.end());
}
// Builds type, size, 16 tag bytes, the generation and a zero word: 2 + 24 bytes by default. The
// size argument sets both the size byte and the real length, so 23 drops the last byte and 40 adds
// 16 bytes of 0x11. It must stay below 255 to fit one size byte.
Bytes marker_message(const std::string& tag, std::uint32_t gen, std::size_t size = 24) {
  Bytes m = {5, static_cast<std::uint8_t>(size)};
  for (char c : tag.substr(0, 16)) m.push_back(static_cast<std::uint8_t>(c));
  kvpeer::put32(m, gen);
  kvpeer::put32(m, 0);
  m.resize(2 + size, 0x11);
  return m;
}
// Escapes first and adds the 0x80 stop byte after, since that byte closes the unit and belongs to
// no message.
Bytes with_trailing(Bytes m) {
  m = kvpeer::escape(m);
  m.push_back(0x80);
  return m;
}

// The cases in the table put one SEI unit before an IDR slice and ask whether the scanner found
// generation 9. The scan reaches only 256 unescaped bytes, so a marker's position counts as much
// as its content.
TEST(CameraMarker, WhatCountsAsTheMarker) {
  const Bytes slice = {0x88, 0x84};
  Bytes padding300 = {0x05, 0xFF, 0x2D};  // type 5, size 255 + 45: no tag
  padding300.resize(3 + 300, 0x42);
  Bytes type260 = {0xFF, 0x05, 24};  // type 255 + 5
  const Bytes body = marker_message("Korvanel-CamGen1", 9);
  // Leaves out the body's own type and size bytes, which the three bytes above replace. A scanner
  // that took just the byte after the 0xFF run would see type 5 and find the marker.
  type260.insert(type260.end(), body.begin() + 2, body.end());
  Bytes small_padding = {0x05, 0xFF, 0x00};  // size 255 given as a run
  small_padding.resize(3 + 255, 0x42);
  Bytes after_small = small_padding;
  after_small.insert(after_small.end(), body.begin(), body.end());
  // 228 bytes once unescaped, over 300 as sent: the limit is on the unescaped bytes.
  Bytes many_zeros(200, 0);
  Bytes zeros_msg = {0x06, 200};
  zeros_msg.insert(zeros_msg.end(), many_zeros.begin(), many_zeros.end());
  zeros_msg.insert(zeros_msg.end(), body.begin(), body.end());

  struct Case {
    const char* what;
    Bytes sei;
    bool marked;
  } cases[] = {
      {"plain", with_trailing(body), true},
      {"23 bytes", with_trailing(marker_message("Korvanel-CamGen1", 9, 23)), false},
      {"longer than 24", with_trailing(marker_message("Korvanel-CamGen1", 9, 40)), true},
      {"one letter off", with_trailing(marker_message("Korvanel-CamGen2", 9)), false},
      {"lower case", with_trailing(marker_message("korvanel-CamGen1", 9)), false},
      {"type 260 by a run", with_trailing(type260), false},
      {"after a 255-byte message", with_trailing(after_small), false},  // 258 + 26 bytes: beyond 256
      {"after zeros", with_trailing(zeros_msg), true},
      {"after a 300-byte message", with_trailing([&] {
         Bytes b = padding300;
         b.insert(b.end(), body.begin(), body.end());
         return b;
       }()), false},
  };
  for (const Case& c : cases) {
    Bytes au;
    nal(au, 0x06, c.sei);
    nal(au, 0x65, slice);
    const AccessUnitScan s = scan_h264_access_unit(au.data(), au.size());
    EXPECT_EQ(s.has_generation, c.marked) << c.what;
    if (c.marked) EXPECT_EQ(s.generation, 9u) << c.what;
  }
  // After the first slice the marker does not count; the first marker of a unit wins.
  Bytes late;
  // 0x41 is a non-IDR slice, so the marker that follows comes too late although it is well formed.
  nal(late, 0x41, slice);
  nal(late, 0x06, with_trailing(body));
  EXPECT_FALSE(scan_h264_access_unit(late.data(), late.size()).has_generation);
  Bytes two;
  nal(two, 0x06, with_trailing(body));
  nal(two, 0x06, with_trailing(marker_message("Korvanel-CamGen1", 10)));
  nal(two, 0x65, slice);
  EXPECT_EQ(scan_h264_access_unit(two.data(), two.size()).generation, 9u);
  // An SEI unit with no payload byte is passed over.
  Bytes empty;
  nal(empty, 0x06, {});
  nal(empty, 0x06, with_trailing(body));
  nal(empty, 0x65, slice);
  EXPECT_TRUE(scan_h264_access_unit(empty.data(), empty.size()).has_generation);
}

}  // namespace
}  // namespace kvcapture
