/*
 * Checks the edit frame path from shared memory to finished reply. One fixture replaces the
 * relay's block reader and JPEG encoder, so that each check of frame_reply can be made to fail
 * alone and JPEG sizes can be set to the byte. Another lays a block out by hand in a byte vector
 * and reads it through read_frame_pix_from, with the time passed in and the sleeps counted. The
 * admission limit is tested in between on a clock that the test moves itself.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "receiver/bridge/edit_block.h"
#include "receiver/core/hex_base64.h"
#include "receiver/core/jpeg.h"
#include "receiver/core/json.h"
#include "receiver/edit/edit_rx.h"

namespace {

using kvedrx::FramePix;
using kvedrx::Rx;

const std::string kScene = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
// Replies are compared with this text byte for byte, so a change in member order or spacing of the
// "wait" reply fails the tests.
const std::string kWait = "{\"t\":\"edit.frame\",\"v\":1,\"none\":true,\"why\":\"wait\"}";

// The revision "3" and age 5 differ from the fixture's "12.ab" and 40, which shows that the reply
// takes these from the block. The fid goes in unquoted, so a case can pass 9.5 or a quoted string.
std::string answer_for(const std::string& scene, const std::string& fid, const std::string& extra = {}) {
  return "{\"t\":\"edit.frame\",\"v\":1,\"scene\":\"" + scene + "\",\"rev\":\"3\",\"fid\":" + fid +
         ",\"age_ms\":5" + extra + "}";
}

// Noise of a fixed seed over a grey level; `spread` 0 gives a flat picture.
std::vector<std::uint8_t> noise_bgra(int w, int h, int spread, unsigned seed = 52) {
  // The standard fixes the output of mt19937, so one seed gives the same picture on each platform.
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < px.size(); ++i) {
    // A spread of 10 takes the generator modulo 21 and subtracts 10, giving 118 to 138. A spread
    // of 128 can reach 256, which is why the value is clamped before it becomes a byte.
    const int v = 128 + (spread ? static_cast<int>(gen() % (2 * spread + 1)) - spread : 0);
    px[i] = (i % 4 == 3) ? 255 : static_cast<std::uint8_t>(std::clamp(v, 0, 255));
  }
  return px;
}

// A relay whose block read and encoder are the test's.
class EditFrameReply : public ::testing::Test {
 protected:
  EditFrameReply() {
    // The defaults form a picture that passes every check, with the frame number equal to the fid
    // of 9 that the tests ask for.
    pix.key = kScene;
    pix.label = "12.ab";
    pix.frame_number = 9;
    pix.age_ms = 40;
    pix.width = 64;
    pix.height = 36;
    pix.pixels = noise_bgra(64, 36, 10);
    // Each call hands out a copy of pix as it stands at that moment, so a test changes the picture
    // between replies just by changing the member.
    rx.read_frame_pix = [this](FramePix& out) {
      ++reads;
      if (!block_there) return false;
      out = pix;
      return true;
    };
    rx.jpeg_encode = kvcore::jpeg_encode;
  }
  Rx rx;
  FramePix pix;
  bool block_there = true;
  int reads = 0;
};

TEST_F(EditFrameReply, ChecksInOrderEachGiveWait) {
  struct Case {
    const char* what;
    std::string answer;
    // Null where the answer itself is the faulty part; otherwise the picture is spoiled and the
    // answer is good.
    void (*spoil)(FramePix&);
  };
  const Case cases[] = {
      {"not JSON", "{\"t\":\"edit.frame\",", nullptr},
      {"text after the value", answer_for(kScene, "9") + "x", nullptr},
      {"scene of 35 bytes", answer_for(kScene.substr(1), "9"), nullptr},
      {"scene not a string", "{\"t\":\"edit.frame\",\"scene\":5,\"fid\":9}", nullptr},
      {"fid 0", answer_for(kScene, "0"), nullptr},
      {"fid 2^32", answer_for(kScene, "4294967296"), nullptr},
      {"fid not whole", answer_for(kScene, "9.5"), nullptr},
      {"fid a string", answer_for(kScene, "\"9\""), nullptr},
      {"key differs from scene", answer_for(kScene, "9"), [](FramePix& p) { p.key[0] = 'a'; }},
      {"key of 35 bytes", answer_for(kScene, "9"), [](FramePix& p) { p.key.pop_back(); }},
      {"fid above the frame number", answer_for(kScene, "10"), nullptr},
      {"label with an upper-case letter", answer_for(kScene, "9"), [](FramePix& p) { p.label = "12.Ab"; }},
      {"label with a dash", answer_for(kScene, "9"), [](FramePix& p) { p.label = "12-ab"; }},
      {"empty label", answer_for(kScene, "9"), [](FramePix& p) { p.label.clear(); }},
      {"label of 65", answer_for(kScene, "9"), [](FramePix& p) { p.label = std::string(65, '1'); }},
      {"3001 ms old", answer_for(kScene, "9"), [](FramePix& p) { p.age_ms = 3001; }},
      {"age -1", answer_for(kScene, "9"), [](FramePix& p) { p.age_ms = -1; }},
      {"width 0", answer_for(kScene, "9"), [](FramePix& p) { p.width = 0; }},
      {"641 wide", answer_for(kScene, "9"), [](FramePix& p) { p.width = 641; }},
      {"361 high", answer_for(kScene, "9"), [](FramePix& p) { p.height = 361; }},
      {"too few bytes", answer_for(kScene, "9"), [](FramePix& p) { p.pixels.resize(64 * 36 * 4 - 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The good picture is put back after each case, so a case fails for its own fault and not for
    // one left by the case before.
    const FramePix good = pix;
    if (c.spoil) c.spoil(pix);
    EXPECT_EQ(rx.frame_reply(c.answer), kWait);
    pix = good;
  }
  // The bounds themselves pass.
  pix.age_ms = 3000;
  pix.label = std::string(64, '.');
  EXPECT_NE(rx.frame_reply(answer_for(kScene, "9")), kWait);
  block_there = false;
  EXPECT_EQ(rx.frame_reply(answer_for(kScene, "9")), kWait);
  // An empty reader counts as having no picture; it must not be called.
  rx.read_frame_pix = nullptr;
  EXPECT_EQ(rx.frame_reply(answer_for(kScene, "9")), kWait);
}

TEST_F(EditFrameReply, NoneIsPassedOnAndThePictureReplyIsExact) {
  // The extra member "x" would be lost if the reply were built anew, so equality shows that the
  // host's text itself is passed on.
  const std::string host_none = "{\"t\":\"edit.frame\",\"v\":1,\"none\":true,\"why\":\"wait\",\"x\":[1]}";
  EXPECT_EQ(rx.frame_reply(host_none), host_none);
  // The answer alone settled the reply, so the block was never read.
  EXPECT_EQ(reads, 0);

  // "none" with the value false is no refusal, and the picture reply follows as usual.
  const std::string reply = rx.frame_reply(answer_for(kScene, "9", ",\"none\":false"));
  std::vector<std::uint8_t> rgb(64 * 36 * 3);
  for (std::size_t i = 0; i < 64 * 36; ++i) {
    rgb[i * 3] = pix.pixels[i * 4 + 2];
    rgb[i * 3 + 1] = pix.pixels[i * 4 + 1];
    rgb[i * 3 + 2] = pix.pixels[i * 4];
  }
  std::vector<std::uint8_t> jpg;
  // At 64 x 36 the first quality already fits, so the expected reply is built with quality 70.
  ASSERT_TRUE(kvcore::jpeg_encode(rgb.data(), 64, 36, 70, jpg));
  EXPECT_EQ(reply, "{\"t\":\"edit.frame\",\"v\":1,\"scene\":\"" + kScene +
                       "\",\"rev\":\"12.ab\",\"age_ms\":40,\"w\":64,\"h\":36,\"jpg\":\"" +
                       kvcore::base64_encode_range(jpg) + "\"}");

  // A null member means that "program" must not appear in the reply: the number 1 and the string
  // "true" are not booleans.
  const struct {
    const char* program;
    const char* member;
  } programs[] = {{"true", ",\"program\":true,"}, {"false", ",\"program\":false,"}, {"1", nullptr},
                  {"\"true\"", nullptr}};
  for (const auto& p : programs) {
    SCOPED_TRACE(p.program);
    const std::string r = rx.frame_reply(answer_for(kScene, "9", std::string(",\"program\":") + p.program));
    if (p.member)
      EXPECT_NE(r.find(std::string("\"h\":36") + p.member + "\"jpg\""), std::string::npos) << r;
    else
      EXPECT_EQ(r.find("program"), std::string::npos) << r;
  }
}

TEST_F(EditFrameReply, QualityLadderWithinTheJpegBudget) {
  // Noise pictures of a fixed seed: the reply carries the first quality of 70, 55, 40, 25 whose
  // JPEG is at most 47,104 bytes, as this encoder makes it.
  pix.width = 640;
  pix.height = 360;
  // More noise compresses worse, so the spreads drive the ladder from a flat picture towards ones
  // that need lower qualities.
  for (int spread : {0, 20, 40, 60, 128}) {
    SCOPED_TRACE(spread);
    pix.pixels = noise_bgra(640, 360, spread);
    std::vector<int> asked;
    // The real encoder does the work; the wrapper only notes which qualities were asked for, and
    // in what order.
    rx.jpeg_encode = [&asked](const std::uint8_t* rgb, int w, int h, int q, std::vector<std::uint8_t>& out) {
      asked.push_back(q);
      return kvcore::jpeg_encode(rgb, w, h, q, out);
    };
    const std::string reply = rx.frame_reply(answer_for(kScene, "9"));
    std::vector<int> expected;
    std::size_t last = 0;
    // Walks the same ladder outside the relay. After the loop, last is above the budget only if
    // quality 25 was too big as well, which is exactly when the reply must be "wait".
    for (int q : {70, 55, 40, 25}) {
      expected.push_back(q);
      std::vector<std::uint8_t> rgb(640 * 360 * 3), jpg;
      for (std::size_t i = 0; i < 640 * 360; ++i)
        for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = pix.pixels[i * 4 + 2 - c];
      ASSERT_TRUE(kvcore::jpeg_encode(rgb.data(), 640, 360, q, jpg));
      last = jpg.size();
      if (last <= 47104) break;
    }
    EXPECT_EQ(asked, expected);
    EXPECT_EQ(reply == kWait, last > 47104) << reply.size();
    EXPECT_LE(reply.size(), 65536u);
  }

  // An injected encoder gives the exact sizes.
  const struct {
    std::vector<std::size_t> sizes;  // by quality 70, 55, 40, 25
    std::vector<int> asked;
    bool wait;
  } ladders[] = {
      {{47104, 1, 1, 1}, {70}, false},
      {{50000, 47104, 1, 1}, {70, 55}, false},
      {{50000, 47105, 47000, 1}, {70, 55, 40}, false},
      {{50000, 50000, 50000, 47104}, {70, 55, 40, 25}, false},
      {{50000, 50000, 50000, 47105}, {70, 55, 40, 25}, true},
  };
  pix.width = 64;
  pix.height = 36;
  pix.pixels = noise_bgra(64, 36, 5);
  for (const auto& l : ladders) {
    std::vector<int> asked;
    rx.jpeg_encode = [&](const std::uint8_t*, int, int, int q, std::vector<std::uint8_t>& out) {
      // The number of earlier calls picks the size, so this has to be read before the call is
      // recorded.
      const std::size_t n = l.sizes[asked.size()];
      asked.push_back(q);
      out.assign(n, 0xAB);
      return true;
    };
    const std::string reply = rx.frame_reply(answer_for(kScene, "9"));
    EXPECT_EQ(asked, l.asked);
    EXPECT_EQ(reply == kWait, l.wait);
    if (!l.wait) {
      EXPECT_NE(reply.find(",\"jpg\":\"" +
                           kvcore::base64_encode_range(std::vector<std::uint8_t>(l.sizes[asked.size() - 1], 0xAB)) +
                           "\"}"),
                std::string::npos);
    }
  }
  // An encoder failure at any step fails the reply.
  for (int fail_at : {70, 40}) {
    // The 60,000 bytes are over the budget, so with fail_at 40 the ladder passes 70 and 55 before
    // it meets the failure; with 70 it fails on the first call.
    rx.jpeg_encode = [fail_at](const std::uint8_t*, int, int, int q, std::vector<std::uint8_t>& out) {
      if (q == fail_at) return false;
      out.assign(60000, 1);
      return true;
    };
    EXPECT_EQ(rx.frame_reply(answer_for(kScene, "9")), kWait);
  }
}

TEST_F(EditFrameReply, LargestReplyStaysWithinTheMessageLimit) {
  // The biggest JPEG the budget lets through, the longest label, a scene key of JSON escapes and
  // "program": the reply still fits one 65,536-byte message.
  rx.jpeg_encode = [](const std::uint8_t*, int, int, int, std::vector<std::uint8_t>& out) {
    out.assign(47104, 0xFF);
    return true;
  };
  // The key is 36 raw control bytes, so it passes the length check, yet each byte is written as a
  // six-character escape and the key takes 216 characters in the reply.
  const std::string escaped_scene = std::string(36, '\x01');
  pix.key = escaped_scene;
  pix.label = std::string(64, '9');
  pix.age_ms = 3000;
  pix.frame_number = 0xFFFFFFFFu;
  std::string quoted;
  for (int i = 0; i < 36; ++i) quoted += "\\u0001";
  const std::string reply = rx.frame_reply(answer_for(quoted, "4294967295", ",\"program\":false"));
  ASSERT_NE(reply, kWait);
  // 62,808 is the length of the base64 text alone for 47,104 bytes; a larger reply shows that the
  // whole picture went in.
  EXPECT_GT(reply.size(), 62808u);
  EXPECT_LE(reply.size(), 65536u);
}

TEST(EditFrameAdmission, TwoInASecondPerGamingPcAndEviction) {
  Rx rx;
  std::int64_t tick = 10000;
  // The relay asks for the time through this function, so the test decides when a second has
  // passed and never sleeps.
  rx.tick_ms = [&tick] { return tick; };
  const std::string a = "aaaaaaaaaaaaaaaa";
  EXPECT_TRUE(rx.admit_frame(a));
  tick += 400;
  EXPECT_TRUE(rx.admit_frame(a));
  tick += 599;
  EXPECT_FALSE(rx.admit_frame(a));  // 999 ms after the first
  tick += 1;
  EXPECT_TRUE(rx.admit_frame(a));  // 1000 ms after the first
  // At 1000 ms only the first admission has left the window. The one at 400 ms still counts, and
  // together with the one just made it fills the limit again.
  EXPECT_FALSE(rx.admit_frame(a));
  EXPECT_EQ(rx.frame_times[a].size(), 2u);

  // Eight gaming PCs fit; a ninth evicts the smallest key id.
  for (char c = '1'; c <= '7'; ++c) EXPECT_TRUE(rx.admit_frame(std::string(16, c)));
  EXPECT_EQ(rx.frame_times.size(), 8u);
  EXPECT_TRUE(rx.admit_frame(std::string(16, 'f')));
  EXPECT_EQ(rx.frame_times.size(), 8u);
  EXPECT_EQ(rx.frame_times.count(std::string(16, '1')), 0u);
  EXPECT_EQ(rx.frame_times.begin()->first, std::string(16, '2'));
  // A known one is not evicted again by asking.
  EXPECT_TRUE(rx.admit_frame(std::string(16, '2')));
  EXPECT_EQ(rx.frame_times.size(), 8u);
  EXPECT_EQ(rx.frame_times.count(std::string(16, '3')), 1u);
}

// An edit frame block in plain memory, as the host lays it out.
class EditFrameBlockRead : public ::testing::Test {
 protected:
  // The vector starts as zeros, so the texts copied in below end in a NUL without one being
  // written.
  EditFrameBlockRead() : block(kvedit::kEditFrameBlockSize + 8, 0) {
    put<std::uint32_t>(0, kvedit::kEditFrameMagic);
    put<std::uint32_t>(4, 1);
    // An even sequence word means that no write is under way; the odd case has its own test.
    put<std::uint32_t>(8, 4);
    put<std::int32_t>(12, 3);
    put<std::int32_t>(16, 2);
    put<std::uint32_t>(20, 77);
    put<std::uint64_t>(24, 5'000'000'000ull);
    std::memcpy(&block[32], kScene.data(), 36);
    std::memcpy(&block[72], "1.f", 3);
    // Rows follow each other without padding: 3 x 2 pixels of four bytes are 24 bytes with the
    // values 1 to 24, so the first and last byte prove the whole range was copied.
    for (int i = 0; i < 3 * 2 * 4; ++i) block[176 + i] = static_cast<std::uint8_t>(i + 1);
  }
  template <typename T>
  void put(std::size_t at, T v) {
    std::memcpy(&block[at], &v, sizeof v);
  }
  // The default time is 5.25 s against a capture stamp of 5 s, which gives an age of 250 ms.
  bool read(FramePix& out, std::uint64_t now_ns = 5'250'000'000ull) {
    return kvedrx::read_frame_pix_from(block.data(), block.size(), now_ns, [this](std::uint32_t) { ++sleeps; }, out);
  }
  std::vector<std::uint8_t> block;
  int sleeps = 0;
};

TEST_F(EditFrameBlockRead, CopiesTheFieldsAndRefusesBadBlocks) {
  FramePix p;
  ASSERT_TRUE(read(p));
  EXPECT_EQ(p.key, kScene);
  EXPECT_EQ(p.label, "1.f");
  EXPECT_EQ(p.frame_number, 77u);
  EXPECT_EQ(p.age_ms, 250);
  EXPECT_EQ(p.width, 3);
  EXPECT_EQ(p.height, 2);
  ASSERT_EQ(p.pixels.size(), 24u);
  EXPECT_EQ(p.pixels[0], 1);
  EXPECT_EQ(p.pixels[23], 24);
  // The time is now 1 ms before the capture. The unsigned difference wraps, and turning it into a
  // signed number brings back -1,000,000 ns, so -1 ms.
  ASSERT_TRUE(read(p, 4'999'000'000ull));
  EXPECT_EQ(p.age_ms, -1);  // a capture ahead of the clock is never fresh
  EXPECT_EQ(sleeps, 0);

  // A key that fills its field is cut before the field's last byte.
  std::memset(&block[32], 'k', 40);
  ASSERT_TRUE(read(p));
  EXPECT_EQ(p.key, std::string(39, 'k'));

  const struct {
    const char* what;
    std::size_t at;
    std::int64_t value;
  } bad[] = {{"magic", 0, 0x31524646}, {"version", 4, 2}, {"width 0", 12, 0}, {"width 641", 12, 641},
             {"height 0", 16, 0},      {"height 361", 16, 361}, {"no picture yet", 20, 0}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    const std::vector<std::uint8_t> good = block;
    // The fields spoiled here are all four bytes wide, so one put serves both the signed and the
    // unsigned ones.
    put<std::uint32_t>(b.at, static_cast<std::uint32_t>(b.value));
    EXPECT_FALSE(read(p));
    EXPECT_EQ(sleeps, 0);  // refused at once, not retried
    block = good;
  }
  // One byte short of the block is refused before anything is read, so the missing sleep function
  // does not matter.
  EXPECT_FALSE(kvedrx::read_frame_pix_from(block.data(), kvedit::kEditFrameBlockSize - 1, 0, nullptr, p));
}

TEST_F(EditFrameBlockRead, SequenceOddForTwentyTriesFails) {
  // The sequence stays odd for good, as if the host had stopped in the middle of a write: each of
  // the 20 tries sleeps once and then the read gives up.
  put<std::uint32_t>(8, 5);
  FramePix p;
  EXPECT_FALSE(read(p));
  EXPECT_EQ(sleeps, 20);
}

}  // namespace
