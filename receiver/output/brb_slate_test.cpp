/*
 * Pins down the Be Right Back slate from settings text to published frame. Settings are parsed,
 * written back and compared; two watchers are driven with made-up millisecond times, so no test
 * sleeps; drawings are checked by measuring the box around the pixels that differ from the
 * background. The later tests cover the two places where other code meets the slate: publishing it
 * into the shared picture block, where it must lose to a returning feed, and accepting new
 * settings from a gaming PC.
 */
#include "receiver/output/brb_slate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/file.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/core/jpeg.h"
#include "receiver/core/text.h"
#include "receiver/link/rx_state.h"
#include "testing/temp_dir.h"

namespace {

using kvoutput::BrbSlateSettings;

// Expected texts with bytes outside ASCII are given as UTF-8 and widened here, because the
// settings hold UTF-16 units.
std::u16string w(const std::string& s) { return kvcore::wide_from_utf8(s); }

TEST(BrbSlateSettings, ParseTable) {
  struct Case {
    std::string text;
    std::int32_t preset, bg, fit, show_after;
  };
  // Columns are text, preset, bg, fit and showAfter. Names match whatever their case, but only as
  // a whole: "blacks" and "pictures" fall back to 0. The accepted showAfter values here are 3, 5
  // and 10; 4, "5x" and "0005" all read as 0 and leave the other members in force.
  const Case cases[] = {
      {"{\"preset\":\"PLUM\",\"showAfter\":5}", 3, 0, 0, 5},
      {"{\"preset\":\"forest\",\"showAfter\":3}", 4, 0, 0, 3},
      {"{\"preset\":\"slate\",\"showAfter\": 10}", 2, 0, 0, 10},
      {"{\"preset\":\"black\",\"showAfter\":4}", 1, 0, 0, 0},
      {"{\"preset\":\"black\",\"showAfter\":5x}", 1, 0, 0, 0},
      {"{\"preset\":\"black\",\"showAfter\":0005}", 1, 0, 0, 0},
      {"{\"preset\":\"blacks\",\"bg\":\"NIGHT\",\"fit\":\"Fill\"}", 0, 1, 1, 0},
      {"{\"preset\":\"Classic\",\"bg\":\"picture\"}", 0, 2, 0, 0},
      {"{\"preset\":\"pl\\u00fcm\",\"bg\":\"pictures\"}", 0, 0, 0, 0},
      {"{\"bg\":\"night\",\"showAfter\":3}", 0, 1, 0, 3},  // no preset: classic
      {"", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const BrbSlateSettings s = kvoutput::brb_slate_settings_parse(c.text);
    EXPECT_EQ(s.preset, c.preset) << c.text;
    EXPECT_EQ(s.bg, c.bg) << c.text;
    EXPECT_EQ(s.fit, c.fit) << c.text;
    EXPECT_EQ(s.show_after, c.show_after) << c.text;
  }
  // 100 "preset" members: the first counts.
  std::string many = "{";
  // Only i = 0 writes "slate" and no comma, so 2 proves that the first member wins and 3 would
  // mean that a later "plum" had replaced it.
  for (int i = 0; i < 100; ++i) many += std::string(i ? "," : "") + "\"preset\":\"" + (i ? "plum" : "slate") + "\"";
  EXPECT_EQ(kvoutput::brb_slate_settings_parse(many + "}").preset, 2);
  // Over 4096 bytes: the defaults.
  std::string big = "{\"preset\":\"plum\",\"headline\":\"" + std::string(4096, 'a') + "\"}";
  // The whole value is compared: the valid "plum" at the front must not survive when the text as a
  // whole is too long.
  EXPECT_EQ(kvoutput::brb_slate_settings_parse(big), BrbSlateSettings{});
}

TEST(BrbSlateSettings, TextFieldsCutTheirUnitsAndFollowTheEscapeRules) {
  struct Case {
    std::string value;
    std::u16string expected;
  };
  const Case cases[] = {
      {"a\\nb", u"ab"},
      {"say \\\"hi\\\"", u"say \"hi\""},
      {"back\\\\slash \\/", u"back\\slash /"},
      {"\\u0041\\u00e9\\u0007", u"A\u00e9"},
      {"x\\uZZ12y", u"xZZ12y"},
      {"\\t\\r", u""},
      {"tab\tand\x7f del", u"taband del"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kvoutput::slate_text_field("{\"headline\" : \"" + c.value + "\"}", "headline", 60), c.expected) << c.value;
  // Surrogates come one by one, so they never pair up: each is replaced.
  const std::u16string sur = kvoutput::slate_text_field("{\"headline\":\"\\ud83d\\ude00\"}", "headline", 60);
  // Without this check an empty result would pass the loop below without comparing anything.
  EXPECT_FALSE(sur.empty());
  for (char16_t u : sur) EXPECT_EQ(u, 0xFFFD);
  EXPECT_EQ(kvoutput::slate_text_field("{\"headline\":5}", "headline", 60), u"");
  EXPECT_EQ(kvoutput::slate_text_field("{\"other\":\"x\"}", "headline", 60), u"");

  // The two limits differ: 70 letters are cut to 60 for the headline and 100 to 90 for the
  // subline.
  const BrbSlateSettings s = kvoutput::brb_slate_settings_parse(
      "{\"preset\":\"plum\",\"headline\":\"" + std::string(70, 'H') + "\",\"subline\":\"" + std::string(100, 's') + "\"}");
  EXPECT_EQ(s.headline, std::u16string(60, u'H'));
  EXPECT_EQ(s.subline, std::u16string(90, u's'));
  // 60 emoji are 120 units: 60 remain.
  std::string emoji;
  for (int i = 0; i < 60; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_EQ(kvoutput::brb_slate_settings_parse("{\"preset\":\"x\",\"headline\":\"" + emoji + "\"}").headline.size(), 60u);
}

TEST(BrbSlateSettings, FileTextIsWrittenInOrderAndReadBackUnchanged) {
  BrbSlateSettings s;
  s.preset = 3;
  s.headline = w("Back \"soon\" \\ ok");
  s.subline = w("Caf\xC3\xA9");
  s.bg = 1;
  s.fit = 1;
  s.show_after = 5;
  const std::string text = kvoutput::brb_slate_settings_json(s);
  // The member order is part of the expectation, as is the escaping: quotes and backslashes get a
  // backslash, while the é stays as its two UTF-8 bytes.
  EXPECT_EQ(text,
            "{\"preset\":\"plum\",\"headline\":\"Back \\\"soon\\\" \\\\ ok\",\"subline\":\"Caf\xC3\xA9\",\"bg\":\"night\","
            "\"fit\":\"fill\",\"showAfter\":5}");
  EXPECT_EQ(kvoutput::brb_slate_settings_parse(text), s);
  // Texts that look like member names are written so that the file still reads back the same.
  for (const auto& [head, sub] : {std::pair{"bg", "bg"}, {"fit", "x"}, {"x\"bg", "showAfter"}, {"preset", "subline"}}) {
    BrbSlateSettings t = s;
    t.headline = w(head);
    t.subline = w(sub);
    const std::string written = kvoutput::brb_slate_settings_json(t);
    EXPECT_EQ(kvoutput::brb_slate_settings_parse(written), t) << written;
  }
  // Values outside the known set are not written as they stand: preset 9 becomes "classic" and
  // show_after 4 is left out. Empty texts and a fit of 0 are left out as well.
  BrbSlateSettings odd;
  odd.preset = 9;
  odd.bg = 2;
  odd.show_after = 4;
  EXPECT_EQ(kvoutput::brb_slate_settings_json(odd), "{\"preset\":\"classic\",\"bg\":\"picture\"}");
}

class BrbSlateWatches : public ::testing::Test {
 protected:
  // Must stay above path, since members are initialised in the order of declaration and path is
  // built from dir.
  kvtest::TempDir dir;
  std::string path = dir.file("brb-slate.json");
};

TEST_F(BrbSlateWatches, SettingsAreLookedAtOnceASecondAndMalformedFilesKeepTheOld) {
  kvoutput::BrbSlateWatch watch;
  watch.path = path;
  // Even this look at a missing file counts as the check of that second, which is why the file
  // written next is not noticed at 500.
  EXPECT_FALSE(watch.refresh(0));  // missing from the start: nothing changes
  kvtest::write_file(path, "{\"preset\":\"plum\"}");
  EXPECT_FALSE(watch.refresh(500));  // not yet a second later
  EXPECT_TRUE(watch.refresh(1000));
  EXPECT_EQ(watch.current.preset, 3);
  EXPECT_FALSE(watch.refresh(2000));  // unchanged
  // Malformed: cut short, without "preset", too long. The old settings stay, and the file is read
  // again a second later.
  const std::string head = "{\"preset\":\"forest\",\"headline\":\"";
  // The filler is sized so that head, filler and the two closing characters make 4097 bytes, one
  // above the limit, while the text is otherwise complete.
  const std::string over = head + std::string(4097 - head.size() - 2, 'h') + "\"}";
  ASSERT_EQ(over.size(), 4097u);
  // The text with only "bg" would be accepted by brb_slate_settings_parse, with the classic
  // preset; the watch is stricter and does not take such a file as new settings.
  for (const std::string& bad : {std::string("{\"preset\":\"forest\""), std::string("{\"bg\":\"night\"}"), over}) {
    kvtest::write_file(path, bad);
    // Passing next_check_ms as the time makes each look fall exactly when it is due, so a false
    // result comes from the file's content and not from the one-second wait.
    EXPECT_FALSE(watch.refresh(watch.next_check_ms)) << bad.size();
    EXPECT_EQ(watch.current.preset, 3);
  }
  // Blanks and a line end after the closing brace do not make a file malformed.
  kvtest::write_file(path, "{\"preset\":\"forest\"} \r\n");
  EXPECT_FALSE(watch.refresh(watch.next_check_ms - 1));
  EXPECT_TRUE(watch.refresh(watch.next_check_ms));
  EXPECT_EQ(watch.current.preset, 4);
  // A file that disappears is treated differently from a malformed one: the old settings are given
  // up, and that counts as a change.
  ASSERT_TRUE(kvos::remove_file(path));
  EXPECT_TRUE(watch.refresh(watch.next_check_ms));  // gone: the defaults
  EXPECT_EQ(watch.current, BrbSlateSettings{});
}

TEST_F(BrbSlateWatches, PictureIsReadWhenWantedAndBadFilesMeanNone) {
  std::vector<std::uint8_t> rgb(64 * 48 * 3, 200), jpeg;
  ASSERT_TRUE(kvcore::jpeg_encode(rgb.data(), 64, 48, 80, jpeg));
  const std::string file = dir.file("brb-picture.jpg");
  kvoutput::BrbPictureWatch watch;
  watch.path = file;
  // A true result means that the picture held has changed, not that one is available; the calls
  // below that drop a picture return true too.
  EXPECT_FALSE(watch.refresh(0, true));  // none
  kvtest::write_file(file, std::string(jpeg.begin(), jpeg.end()));
  // The file exists by now, but the look at 0 has used up this second.
  EXPECT_FALSE(watch.refresh(10, true));
  EXPECT_TRUE(watch.refresh(1000, true));
  ASSERT_TRUE(watch.picture.valid());
  EXPECT_EQ(watch.picture.width, 64);
  EXPECT_FALSE(watch.refresh(2000, true));
  // Dropping does not wait for the next second, and neither does the read at 2200, although the
  // last look at the file was at 2000 or later.
  EXPECT_TRUE(watch.refresh(2100, false));  // not wanted: dropped
  EXPECT_FALSE(watch.picture.valid());
  EXPECT_TRUE(watch.refresh(2200, true));  // wanted again: read at once
  // Truncated, and one byte over 2 MiB: no picture.
  kvtest::write_file(file, std::string(jpeg.begin(), jpeg.begin() + jpeg.size() / 2));
  // One second after the read at 2200. Going from a picture to none is a change, hence true.
  EXPECT_TRUE(watch.refresh(3200, true));
  EXPECT_FALSE(watch.picture.valid());
  std::string huge(jpeg.begin(), jpeg.end());
  // 2097153 is 2 * 1048576 + 1. The zeros follow a complete JPEG, so the beginning of the file is
  // still the picture that was accepted before.
  huge.resize(2097153, '\0');
  kvtest::write_file(file, huge);
  // False here, because the truncated file had already left the watch without a picture.
  EXPECT_FALSE(watch.refresh(4200, true));
  EXPECT_FALSE(watch.picture.valid());
}

// The slate's own conversion of one colour.
std::array<std::uint8_t, 3> yuv(int r, int g, int b) {
  // BT.709 weights in limited range, so luma runs from 16 to 235 and chroma is centred on 128.
  // Adding 0.5 before the cast, which cuts off the fraction, rounds to nearest. For (44, 24, 56)
  // the luma sum is 30.56, scaled 26.25, and 42.75 is cut to 42; the chroma bytes come out as 140
  // and 135.
  return {static_cast<std::uint8_t>((0.2126 * r + 0.7152 * g + 0.0722 * b) * 219 / 255 + 16 + 0.5),
          static_cast<std::uint8_t>((-0.1146 * r - 0.3854 * g + 0.5 * b) * 224 / 255 + 128 + 0.5),
          static_cast<std::uint8_t>((0.5 * r - 0.4542 * g - 0.0458 * b) * 224 / 255 + 128 + 0.5)};
}

// Pixels whose colour differs from the background, as a bounding box.
struct Ink {
  // The limits start inverted, so that the first differing pixel sets all four. With no such
  // pixel, count stays 0 and right stays -1, so count has to be checked before the box means
  // anything.
  int left = 1 << 30, right = -1, top = 1 << 30, bottom = -1, count = 0;
};
Ink ink(const std::vector<std::uint8_t>& bgra, int width, int y0, int y1, const kvoutput::SlatePreset& bg) {
  Ink k;
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < width; ++x) {
      // Four bytes per pixel in the order blue, green, red, alpha; alpha is not compared. Row y1
      // itself is not scanned.
      const std::uint8_t* p = &bgra[(static_cast<std::size_t>(y) * width + x) * 4];
      if (p[0] == bg.b && p[1] == bg.g && p[2] == bg.r) continue;
      k.left = std::min(k.left, x);
      k.right = std::max(k.right, x);
      k.top = std::min(k.top, y);
      k.bottom = std::max(k.bottom, y);
      ++k.count;
    }
  return k;
}

TEST(BrbSlateDrawing, TextsStayInTheirRectanglesCentredOverThePresetColour) {
  for (auto [W, H] : {std::pair{1280, 720}, {1920, 1080}}) {
    // No headline or subline is set, so the ink found below comes from texts that the drawing
    // supplies itself.
    BrbSlateSettings s;
    s.preset = 3;
    std::vector<std::uint8_t> bgra;
    ASSERT_TRUE(kvoutput::render_brb_slate(W, H, bgra, s, nullptr));
    const auto& plum = kvoutput::k_slate_presets[3];
    // At 720 lines the cuts fall at rows 388 and 417: the headline must stay above, the subline
    // below, and rows 388 to 416 must be pure background.
    const Ink head = ink(bgra, W, 0, H * 54 / 100, plum);
    const Ink gap = ink(bgra, W, H * 54 / 100, H * 58 / 100, plum);
    const Ink sub = ink(bgra, W, H * 58 / 100, H, plum);
    ASSERT_GT(head.count, 1000);
    EXPECT_EQ(gap.count, 0);
    ASSERT_GT(sub.count, 100);
    EXPECT_NEAR((head.left + head.right) / 2.0, W / 2.0, W / 100.0);
    EXPECT_NEAR((sub.left + sub.right) / 2.0, W / 2.0, W / 100.0);
    EXPECT_GT(head.bottom, H * 54 / 100 - H / 20);     // at the bottom of its rectangle
    EXPECT_LT(sub.top, H * 58 / 100 + H / 28);         // at the top of its own
    EXPECT_GT(head.bottom - head.top, H / 9 / 2);      // a character height near H/9
    // For 720 lines the ink may be 41 to 103 rows high, around a nominal 80.
    EXPECT_LT(head.bottom - head.top, H / 9 + H / 30);
    // The brightest headline pixel is the headline's colour itself.
    int best = 0;
    for (int y = head.top; y <= head.bottom; ++y)
      for (int x = head.left; x <= head.right; ++x) {
        const std::uint8_t* p = &bgra[(static_cast<std::size_t>(y) * W + x) * 4];
        // best is a byte offset, and red stands in for brightness. Smoothed glyph edges are
        // mixtures with the darker background, so only fully covered pixels reach the text colour.
        if (p[2] > bgra[best + 2]) best = static_cast<int>((static_cast<std::size_t>(y) * W + x) * 4);
      }
    EXPECT_EQ(bgra[best + 2], 240);
    EXPECT_EQ(bgra[best + 1], 240);
    EXPECT_EQ(bgra[best], 245);

    const std::vector<std::uint8_t> i420 = kvoutput::brb_slate_i420(W, H, s, nullptr);
    ASSERT_EQ(i420.size(), static_cast<std::size_t>(W) * H * 3 / 2);
    const auto c = yuv(44, 24, 56);
    // I420 holds all luma first, then a quarter as many U bytes, then as many V bytes. Index W * H
    // is therefore the first U and the last byte is a V; at these corners both describe plain
    // background.
    EXPECT_EQ(i420[0], c[0]);
    EXPECT_EQ(i420[static_cast<std::size_t>(W) * H - 1], c[0]);
    EXPECT_EQ(i420[static_cast<std::size_t>(W) * H], c[1]);
    EXPECT_EQ(i420.back(), c[2]);
  }
}

TEST(BrbSlateDrawing, LongCustomTextsEndInAnEllipsisInsideTheFrame) {
  // The parser already cuts the 70 letters to 60, which are still too wide for the frame, so the
  // shortening seen below is the drawing's own.
  BrbSlateSettings s = kvoutput::brb_slate_settings_parse("{\"preset\":\"black\",\"headline\":\"" + std::string(70, 'W') + "\"}");
  std::vector<std::uint8_t> bgra;
  ASSERT_TRUE(kvoutput::render_brb_slate(1280, 720, bgra, s, nullptr));
  const auto& black = kvoutput::k_slate_presets[1];
  const Ink head = ink(bgra, 1280, 0, 720 * 54 / 100, black);
  ASSERT_GT(head.count, 0);
  EXPECT_GT(head.left, 0);
  EXPECT_LT(head.right, 1279);
  // The last ink is the dots: low on the line, none in its upper half.
  const Ink tail = [&] {
    // Looks only at the last 40 pixels or so left of the final ink (720 / 9 / 2). The preset is
    // black, so a red byte other than 0 is ink.
    Ink k;
    for (int y = head.top; y <= head.bottom; ++y)
      for (int x = head.right - 720 / 9 / 2; x <= head.right; ++x)
        if (bgra[(static_cast<std::size_t>(y) * 1280 + x) * 4 + 2] != 0) k.top = std::min(k.top, y);
    return k;
  }();
  EXPECT_GT(tail.top, head.top + (head.bottom - head.top) / 2);

  // 60 emoji (surrogate pairs) and sizes from the smallest to 4K draw without fault.
  std::string emoji;
  for (int i = 0; i < 60; ++i) emoji += "\\ud83d\\ude00";
  std::string raw;
  for (int i = 0; i < 60; ++i) raw += "\xF0\x9F\x98\x80";
  // The two spellings reach the drawing as different texts: the escaped halves have each become
  // U+FFFD, while the raw UTF-8 keeps real pairs, 30 of which fit in the 60 units.
  for (const std::string& head_text : {emoji, raw}) {
    s = kvoutput::brb_slate_settings_parse("{\"preset\":\"slate\",\"headline\":\"" + head_text + "\"}");
    ASSERT_TRUE(kvoutput::render_brb_slate(1280, 720, bgra, s, nullptr));
    const Ink e = ink(bgra, 1280, 0, 720, kvoutput::k_slate_presets[2]);
    EXPECT_GE(e.left, 0);
    EXPECT_LE(e.right, 1279);
  }
  // s still holds the raw emoji headline from the loop above, so even the 2 by 2 frame has a text
  // to lay out.
  for (auto [W, H] : {std::pair{2, 2}, {16, 16}, {3840, 2160}}) {
    const auto f = kvoutput::brb_slate_i420(W, H, s, nullptr);
    EXPECT_EQ(f.size(), static_cast<std::size_t>(W) * H * 3 / 2);
  }
  EXPECT_TRUE(kvoutput::brb_slate_i420(0, 10, s, nullptr).empty());
}

// A feed block in memory.
struct MemBlock {
  // 64-bit elements give the block eight-byte alignment for its counters, and the + 1 makes up for
  // the division rounding down. h points into this vector, so it must be declared after it, and a
  // copied MemBlock would still point at the bytes of the first.
  std::vector<std::uint64_t> bytes = std::vector<std::uint64_t>(kvbridge::kRxMainSize / 8 + 1);
  kvbridge::RxBlock* h = reinterpret_cast<kvbridge::RxBlock*>(bytes.data());
  MemBlock() { kvbridge::rx_block_init(h, false, 1); }
};

TEST(BrbSlatePublish, OnlyALostFeedGetsSlatesAndAReturningPictureIsNeverFollowedByOne) {
  MemBlock block;
  kvrx::State st;
  const std::vector<std::uint8_t> frame(64 * 36 * 3 / 2, 77);
  // State 1 is a feed being received and 2 a lost one. Even a lost feed gets no slate while the
  // session carries only sound.
  st.feed_state = 1;
  EXPECT_FALSE(kvoutput::brb_slate_publish(block.h, st, frame, 64, 36, 5));
  st.feed_state = 2;
  st.sound_only = true;
  EXPECT_FALSE(kvoutput::brb_slate_publish(block.h, st, frame, 64, 36, 5));
  st.sound_only = false;
  st.picture_stamp_ns = 1000000000;
  ASSERT_TRUE(kvoutput::brb_slate_publish(block.h, st, frame, 64, 36, 5));
  EXPECT_EQ(kvbridge::rx_load(block.h->frame_counter), 1);
  // The slate is stamped 40 ms after the last picture: 1000000000 + 40000000 ns. As the first
  // picture in the block it has counter 1 and lies in slot 1.
  EXPECT_EQ(kvbridge::rx_load(block.h->slot_time_ns[1]), 1040000000);
  EXPECT_EQ(kvbridge::rx_load(block.h->slot_width[1]), 64);
  EXPECT_EQ(kvbridge::rx_picture_slot(block.h, false, 1)[0], 77);

  // The feed loop holds the writer lock, marks the feed receiving and writes its picture; a slate
  // drawn meanwhile from the lost state it read earlier must not go in, in whatever order the two
  // threads meet the lock.
  for (int round = 0; round < 50; ++round) {
    st.feed_state = 2;
    const std::int64_t before = kvbridge::rx_load(block.h->frame_counter);
    // Starts as true, so that false after the join can only have been stored by the thread.
    bool slate = true;
    std::thread slate_thread;
    {
      // Taken before the thread starts, so that the slate cannot get in ahead of the feed's
      // picture. st.mutex is held only for the change of state and is free again before the
      // picture is written.
      std::lock_guard<std::mutex> writer(kvbridge::rx_picture_writer_lock());
      slate_thread = std::thread([&] { slate = kvoutput::brb_slate_publish(block.h, st, frame, 64, 36, 5); });
      {
        std::lock_guard<std::mutex> l(st.mutex);
        st.feed_state = 1;
      }
      const std::vector<std::uint8_t> game(64 * 36 * 3 / 2, 200);
      ASSERT_TRUE(kvbridge::rx_write_picture(block.h, false, game.data(), 64, 36, 9, 0, 60, 1));
    }
    // Joined outside the block above: waiting with the writer lock still held would hang if the
    // thread were waiting for that same lock.
    slate_thread.join();
    EXPECT_FALSE(slate);
    const std::int64_t after = kvbridge::rx_load(block.h->frame_counter);
    // One step, not two: only the feed's picture was counted, and its slot holds 200 rather than
    // the slate's 77.
    EXPECT_EQ(after, before + 1);
    EXPECT_EQ(kvbridge::rx_picture_slot(block.h, false, kvbridge::rx_slot_of(after))[0], 200);
  }
}

TEST(BrbSlateSet, OnlyTheActiveGamingPcWritesTheSettings) {
  kvtest::TempDir dir;
  const std::string path = dir.file("brb-slate.json");
  kvrx::State st;
  kvlink::MessageContext ctx;
  ctx.kid = "0123456789abcdef";
  ctx.active = true;
  ctx.encrypted = true;
  const std::string msg = "{\"t\":\"brbslate.set\",\"preset\":\"plum\",\"headline\":\"Hi \\\"you\\\"\",\"showAfter\":5}";
  // Not the active sender in the state record: refused, nothing written.
  std::string answer = kvoutput::brbslate_set_message(msg, ctx, st, path);
  // The 38 characters end right after "pic", so that member's value is not compared.
  EXPECT_EQ(answer.substr(0, 38), "{\"t\":\"brbslate.ack\",\"ok\":0,\"v\":3,\"pic\"");
  EXPECT_TRUE(kvtest::read_file(path).empty());
  ctx.active = false;
  EXPECT_NE(kvoutput::brbslate_set_message(msg, ctx, st, path).find("\"ok\":0"), std::string::npos);
  EXPECT_TRUE(kvtest::read_file(path).empty());
  // The active one: the file holds the settings as this receiver writes them.
  ctx.active = true;
  // The message context alone is not enough. The state must also be paired and list the sender's
  // kid, here as the first entry.
  st.paired = true;
  st.paired_pcs.resize(1);
  st.paired_pcs[0].kid = ctx.kid;
  answer = kvoutput::brbslate_set_message(msg, ctx, st, path);
  EXPECT_NE(answer.find("\"ok\":1,\"v\":3,\"pic\":\""), std::string::npos) << answer;
  // The message is not stored as received: "t" is gone, and bg and fit are absent because they
  // were not given.
  EXPECT_EQ(kvtest::read_file(path), "{\"preset\":\"plum\",\"headline\":\"Hi \\\"you\\\"\",\"showAfter\":5}");
  // Unencrypted (an old link): refused, the file stays.
  ctx.encrypted = false;
  EXPECT_NE(kvoutput::brbslate_set_message("{\"preset\":\"black\"}", ctx, st, path).find("\"ok\":0"), std::string::npos);
  EXPECT_NE(kvtest::read_file(path).find("plum"), std::string::npos);
}

}  // namespace
