// The OBS commands' own logic: the go-live ticket, the health line and the preview's BMP.
#include "plugin/core/ctl_obs_commands.h"

#include <gtest/gtest.h>

#include <cstring>

#include "plugin/core/thumbnail.h"

namespace {

using kvplugin::GoLiveTicket;

// Tickets in these tests are issued at 5 s on a made-up clock, so one issued at kT0 ends at
// 35,000,000,000 ns.
constexpr std::uint64_t kT0 = 5'000'000'000ull;
constexpr std::uint64_t kSecond = 1'000'000'000ull;

// Each row gets its own GoLiveTicket, because one try empties the store. `after_ns` counts from
// the issue, and the end is exclusive: a try 29,999,999,999 ns later passes, one at exactly 30 s
// fails.
TEST(GoLiveTicket, OneTicketOneTryThirtySeconds) {
  struct Case {
    const char* what;
    std::uint64_t after_ns;
    bool passes;
  } cases[] = {
      {"at once", 0, true},
      {"just before the end", 30 * kSecond - 1, true},
      {"at 30 s", 30 * kSecond, false},
      {"31 s later", 31 * kSecond, false},
  };
  for (const Case& c : cases) {
    GoLiveTicket t;
    const std::string ticket = t.issue(kT0);
    ASSERT_EQ(ticket.size(), 32u);
    EXPECT_EQ(ticket.find_first_not_of("0123456789abcdef"), std::string::npos) << ticket;
    EXPECT_EQ(t.redeem(ticket, kT0 + c.after_ns), c.passes) << c.what;
    // Repeats the try at the same instant, so in the rows that passed only the burning can explain
    // this refusal.
    EXPECT_FALSE(t.redeem(ticket, kT0 + c.after_ns)) << c.what << ": a second try";
  }
}

// `tried` turns the good ticket into a wrong one. The good ticket is then offered at the issue
// time, when it can't have expired, so its refusal shows that the wrong try emptied the store.
TEST(GoLiveTicket, AnyFailedTryBurnsTheStoredTicket) {
  struct Case {
    const char* what;
    std::string (*tried)(const std::string& good);
  } cases[] = {
      {"empty", [](const std::string&) { return std::string(); }},
      {"31 characters", [](const std::string& g) { return g.substr(0, 31); }},
      {"33 characters", [](const std::string& g) { return g + "0"; }},
      {"one digit changed", [](const std::string& g) { return std::string(g[0] == '0' ? "1" : "0") + g.substr(1); }},
      {"upper case", [](const std::string& g) {
         std::string u = g;
         for (char& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         // A ticket made only of the digits 0 to 9 has no letter to raise and would come back
         // unchanged as the good ticket; 32 X's keep this row a wrong try in that case too.
         return u == g ? std::string(32, 'X') : u;
       }},
  };
  for (const Case& c : cases) {
    GoLiveTicket t;
    const std::string good = t.issue(kT0);
    EXPECT_FALSE(t.redeem(c.tried(good), kT0)) << c.what;
    EXPECT_FALSE(t.redeem(good, kT0)) << c.what << ": the good ticket after a failed try";
  }
}

TEST(GoLiveTicket, ANewTicketReplacesTheFirst) {
  GoLiveTicket t;
  const std::string first = t.issue(kT0);
  const std::string second = t.issue(kT0 + kSecond);
  EXPECT_NE(first, second);
  // At 2 s past kT0 both tickets are inside their 30 s, so expiry plays no part in these two
  // refusals.
  EXPECT_FALSE(t.redeem(first, kT0 + 2 * kSecond)) << "the first was replaced";
  EXPECT_FALSE(t.redeem(second, kT0 + 2 * kSecond)) << "and the try burnt the second";
  // kT0 lies before the end of both tickets, so the refusal doesn't come from a late clock.
  EXPECT_FALSE(t.redeem(std::string(32, '0'), kT0)) << "nothing stored";
}

TEST(HealthLine, WithoutAndWithAnSrtSource) {
  // Without a source the reply stops after two members: neither the version nor the update member
  // passed in is written.
  EXPECT_EQ(kvplugin::health_json(nullptr, ",\"update\":{}"), "{\"t\":\"health\",\"source\":false}");

  kvplugin::HealthStats s;
  s.connected = true;
  // Written with two decimals, as -12.35, while `last_pkt_ms` below is written as a whole number:
  // 3.4 becomes 3.
  s.ppm = -12.345;
  s.locked = true;
  s.hold_err_ms = 0.5;
  s.buffer_ms = 80;
  s.buffer_target_ms = 90;
  s.last_pkt_ms = 3.4;
  s.av_windows = 2;
  s.sessions = 3;
  s.delay_known = true;
  s.total_ms = 120;
  s.net_ms = 1.234;
  // Quotes and backslashes in a name are each replaced by an apostrophe instead of being escaped,
  // so Chat "2" \x is expected as Chat '2' 'x.
  s.tracks = {{"Game", true, 1, 0}, {"Chat \"2\" \\x", false, 0, 4}};
  // Brings the list to seven tracks. Six are written, numbered from 1, so T3 is the last one and
  // T4 is left out.
  for (int i = 0; i < 5; ++i) s.tracks.push_back({"T" + std::to_string(i), false, 0, 0});
  const std::string update = ",\"update\":{\"state\":\"idle\",\"ver\":\"\",\"why\":\"\"}";
  EXPECT_EQ(kvplugin::health_json(&s, update),
            "{\"t\":\"health\",\"ver\":\"0.6.10\",\"source\":true,\"connected\":true,\"ppm\":-12.35,\"locked\":true,"
            "\"hold_err_ms\":0.50,\"buffer_ms\":80.0,\"buffer_target_ms\":90.0,\"stream_skew_ms\":0.0,"
            "\"av_audio_lead_ms\":0.0,\"av_correction_ms\":0.0,\"av_windows\":2,\"epoch\":0,\"last_pkt_ms\":3,"
            "\"late_moves\":0,\"vqueue\":0,\"vdropped\":0,\"sessions\":3,\"delay\":{\"ok\":true,\"total_ms\":120.0,"
            "\"adds_ms\":0.0,\"encode_ms\":0.0,\"net_ms\":1.23,\"srt_ms\":0.0,\"sync_ms\":0.0,\"decode_ms\":0.0},"
            "\"tracks\":[{\"n\":1,\"name\":\"Game\",\"in_obs\":true,\"gaps\":1,\"resets\":0},"
            "{\"n\":2,\"name\":\"Chat '2' 'x\",\"in_obs\":false,\"gaps\":0,\"resets\":4},"
            "{\"n\":3,\"name\":\"T0\",\"in_obs\":false,\"gaps\":0,\"resets\":0},"
            "{\"n\":4,\"name\":\"T1\",\"in_obs\":false,\"gaps\":0,\"resets\":0},"
            "{\"n\":5,\"name\":\"T2\",\"in_obs\":false,\"gaps\":0,\"resets\":0},"
            "{\"n\":6,\"name\":\"T3\",\"in_obs\":false,\"gaps\":0,\"resets\":0}]" +
                update + "}");
  // `delay_known` stays true here, so the expected false comes from the lost connection alone.
  s.connected = false;
  EXPECT_NE(kvplugin::health_json(&s, {}).find("\"delay\":{\"ok\":false,"), std::string::npos)
      << "the delay is not known without a sender";
}

// Reads `n` bytes as a little-endian number, starting at the highest byte. The file size is stored
// as 36 A3 02 00: the value grows from 0x2 to 0x2A3 to 0x2A336, which is 172,854.
std::uint32_t le(const std::string& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b[at + i]);
  return v;
}

TEST(PreviewBmp, HeaderThenBottomUpBgrRows) {
  constexpr std::uint32_t w = kvplugin::kPanelPreviewWidth, h = kvplugin::kPanelPreviewHeight;
  std::vector<std::uint8_t> bgra(kvplugin::kPanelPreviewBytes);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = bgra.data() + (y * w + x) * 4;
      // Each channel follows its own formula, so swapped channels, a flipped picture or a shifted
      // row change the bytes. Green and red wrap past 255. Alpha is a fixed value that the 24-bit
      // output has no place for.
      p[0] = static_cast<std::uint8_t>(y);
      p[1] = static_cast<std::uint8_t>(x);
      p[2] = static_cast<std::uint8_t>(x + y);
      p[3] = 0x7f;
    }
  const std::string b = kvplugin::preview_bmp(bgra);
  ASSERT_EQ(b.size(), 172854u);
  EXPECT_EQ(b.substr(0, 2), "BM");
  // A header field by offset, width in bytes and value. A row is 320 * 3 = 960 bytes, already a
  // multiple of four, so it needs no padding; 180 rows give 172,800 bytes, and the 54 header bytes
  // bring the file to 172,854.
  struct Field {
    std::size_t at;
    int bytes;
    std::uint32_t value;
  } fields[] = {{2, 4, 172854}, {6, 4, 0},  {10, 4, 54}, {14, 4, 40}, {18, 4, 320}, {22, 4, 180}, {26, 2, 1},
                {28, 2, 24},    {30, 4, 0}, {34, 4, 172800}, {38, 4, 0}, {42, 4, 0}, {46, 4, 0},  {50, 4, 0}};
  for (const Field& f : fields) EXPECT_EQ(le(b, f.at, f.bytes), f.value) << "at " << f.at;
  // Samples 5 rows and 7 columns, 35 pixels in all.
  for (std::uint32_t row = 0; row < h; row += 37)
    for (std::uint32_t x = 0; x < w; x += 53) {
      // File row 0 is picture row 179. There the pixel at x = 318 holds blue 179, green 318 - 256
      // = 62 and red 497 - 256 = 241.
      const std::uint32_t y = h - 1 - row;  // the first row in the file is the picture's bottom
      const std::size_t at = 54 + static_cast<std::size_t>(row) * 960 + x * 3;
      EXPECT_EQ(static_cast<std::uint8_t>(b[at]), static_cast<std::uint8_t>(y));
      EXPECT_EQ(static_cast<std::uint8_t>(b[at + 1]), static_cast<std::uint8_t>(x));
      EXPECT_EQ(static_cast<std::uint8_t>(b[at + 2]), static_cast<std::uint8_t>(x + y));
    }
  EXPECT_TRUE(kvplugin::preview_bmp(std::vector<std::uint8_t>(100)).empty());
}

}  // namespace
