// The meters' request, hold rule, list identity, row texts and paged answer, without OBS.
#include "plugin/editor/meters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "plugin/editor/edit_json.h"

namespace kvedit {
namespace {

// The short form stands alone; the long form needs both "meta" and "from", so a body with just one
// of them is refused. "meta" must be sixteen lowercase hex digits and "from" a plain integer from
// 0 to 64: 64 passes, while 65, -1 and 1.0 do not. Unknown keys, another version and trailing text
// are refused too, but whitespace around the object is accepted.
TEST(MetersRequestParse, AcceptsOnlyTheTwoForms) {
  struct Case {
    const char* body;
    bool ok;
    const char* meta;
    std::uint64_t from;
  } cases[] = {
      {"{\"t\":\"edit.meters\",\"v\":1}", true, "", 0},
      {" {\"t\":\"edit.meters\",\"v\":1}\r\n\t", true, "", 0},
      {"{\"t\":\"edit.meters\",\"v\":1,\"meta\":\"0123456789abcdef\",\"from\":64}", true, "0123456789abcdef", 64},
      {"{\"t\":\"edit.meters\",\"v\":1,\"meta\":\"0123456789abcdef\",\"from\":0}", true, "0123456789abcdef", 0},
      {"{\"t\":\"edit.meters\",\"v\":1,\"meta\":\"0123456789abcdef\"}", false, "", 0},
      {"{\"t\":\"edit.meters\",\"v\":1,\"from\":3}", false, "", 0},
      {"{\"t\":\"edit.meters\",\"v\":1,\"meta\":\"0123456789abcdef\",\"from\":65}", false, "", 0},
      {"{\"t\":\"edit.meters\",\"v\":1,\"meta\":\"0123456789ABCDEF\",\"from\":1}", false, "", 0},
      {"{\"t\":\"edit.meters\",\"v\":1,\"meta\":\"0123456789abcde\",\"from\":1}", false, "", 0},
      {"{\"t\":\"edit.meters\",\"v\":1,\"meta\":\"0123456789abcdef\",\"from\":1.0}", false, "", 0},
      {"{\"t\":\"edit.meters\",\"v\":1,\"meta\":\"0123456789abcdef\",\"from\":-1}", false, "", 0},
      {"{\"t\":\"edit.meters\",\"v\":1,\"x\":1}", false, "", 0},
      {"{\"t\":\"edit.meters\",\"v\":1,\"meta\":\"0123456789abcdef\",\"from\":1,\"x\":1}", false, "", 0},
      {"{\"t\":\"edit.meters\",\"v\":2}", false, "", 0},
      {"{\"t\":\"edit.meters\"}", false, "", 0},
      {"{\"t\":\"edit.index\",\"v\":1}", false, "", 0},
      {"{\"t\":\"edit.meters\",\"v\":1} x", false, "", 0},
      {"[]", false, "", 0},
  };
  for (const Case& c : cases) {
    MetersRequest r;
    // The leftover text proves that a successful parse of the short form empties "meta" instead of
    // leaving what was there.
    r.meta = "junk";
    ASSERT_EQ(edit_meters_request_parse(c.body, r), c.ok) << c.body;
    if (!c.ok) continue;
    EXPECT_EQ(r.meta, c.meta) << c.body;
    EXPECT_EQ(r.from, c.from) << c.body;
  }
}

// Levels round to whole dB and stay within -100 to 0: -0.4 gives 0, -0.5 rounds away from zero to
// -1, and NaN reads as -100.
TEST(MeterLevels, WholeDbAndTheHoldRule) {
  struct Case {
    double x;
    int db;
  } cases[] = {{3.0, 0}, {0.0, 0}, {-0.4, 0}, {-0.5, -1}, {-12.2, -12}, {-99.6, -100}, {-100.0, -100},
               {-300.0, -100}, {std::nan(""), -100}, {-INFINITY, -100}};
  for (const Case& c : cases) EXPECT_EQ(meter_db(c.x), c.db) << c.x;

  HeldLevel h;
  constexpr std::uint64_t ms = 1'000'000;
  // With nothing taken yet there is no level, and the age is already 801, one more than the 800 ms
  // hold.
  EXPECT_EQ(h.reported(5 * ms), kMeterNone);
  EXPECT_EQ(h.age_ms(5 * ms), 801);
  h.raise(-30);
  h.raise(-12);
  h.raise(-20);  // lower: kept at -12
  // Taking moves the loudest level raised since the last take into the held value and stamps it
  // with the given time.
  h.take(1000 * ms);
  EXPECT_EQ(h.reported(1000 * ms), -12);
  EXPECT_EQ(h.age_ms(1000 * ms), 0);
  h.take(1800 * ms);  // nothing since: the held level stays for 800 ms
  EXPECT_EQ(h.reported(1800 * ms), -12);
  EXPECT_EQ(h.age_ms(1800 * ms), 800);
  // The hold includes its last millisecond: taken at 1000, the level is still told at 1800 and
  // gone at 1801. From there the age stays at 801 however much time passes.
  EXPECT_EQ(h.reported(1801 * ms), kMeterNone);
  EXPECT_EQ(h.age_ms(1801 * ms), 801);
  EXPECT_EQ(h.age_ms(9000 * ms), 801);
  h.raise(-6);
  // The -6 raised just before must be dropped as well, or the next take would report sound from
  // before the mute.
  h.take_silent(9000 * ms);  // muted: silence now, whatever the meter said
  EXPECT_EQ(h.reported(9000 * ms), kMeterSilent);
  EXPECT_EQ(h.peak_now.load(), kMeterNone);
  h.reset();
  EXPECT_EQ(h.reported(9000 * ms), kMeterNone);
}

// A name is cut to 48 bytes without leaving half a character: 47 letters plus a two-byte character
// lose that character whole, while 46 letters plus the same character fit exactly. Control
// characters and 0x7f are dropped, and a name with nothing left becomes "OBS input".
TEST(MeterRows, NamesAreCutCleanedAndNeverEmpty) {
  struct Case {
    std::string name, listed;
  } cases[] = {
      {"Mic", "Mic"},
      {std::string(60, 'a'), std::string(48, 'a')},
      {std::string(47, 'a') + "\xc3\xa9", std::string(47, 'a')},  // the cut splits the character
      {std::string(46, 'a') + "\xc3\xa9", std::string(46, 'a') + "\xc3\xa9"},
      {"a\tb\x7f" "c\n", "abc"},
      {"\x01\x02\x1f", "OBS input"},
      {"", "OBS input"},
      {"\xff\xfe\xfd\xfc", "OBS input"},
  };
  for (const Case& c : cases) EXPECT_EQ(meter_name(c.name), c.listed) << c.name;
  // Quotes are escaped, true is written as 1 and the mask 0x3f as decimal 63.
  EXPECT_EQ(meter_row("u-1", "Desk \"top\"", -1, true, 0x3f, 2), "[\"u-1\",\"Desk \\\"top\\\"\",-1,1,63,2]");
}

// Ids count up from 10, so up to 64 rows they end in two digits (10 to 73) and differ from each
// other without changing length. The name length decides how many rows fit on a page.
MeterSnapshot with_rows(std::size_t n, std::size_t name_length = 8) {
  MeterSnapshot s;
  for (std::size_t i = 0; i < n; ++i)
    s.rows.push_back(meter_row("aaaaaaaa-0000-4000-8000-0000000000" + std::to_string(10 + i),
                               std::string(name_length, 'n'), static_cast<int>(i), true, 1, 0));
  s.fd.assign(n, -6);
  return s;
}

// The identity is the commit time as sixteen hex digits, and it changes only when the rows do. If
// the clock is not ahead of the last identity, the next number is used: after 5, changed rows
// committed at time 3 get 6.
TEST(MetersAnswer, KeepsItsIdentityWhileTheRowsStayAndPagesUnder1024Bytes) {
  MeterSnapshot kept;
  meters_commit(kept, with_rows(3), 5);
  EXPECT_EQ(kept.meta, "0000000000000005");
  EXPECT_EQ(kept.sampled_at, 5u);
  meters_commit(kept, with_rows(3), 9);
  EXPECT_EQ(kept.meta, "0000000000000005");  // the same rows: the same list
  MeterSnapshot renamed = with_rows(3);
  renamed.rows[1] = meter_row("x", "renamed", 1, true, 1, 0);
  meters_commit(kept, renamed, 3);  // a clock behind the counter still gives a new identity
  EXPECT_EQ(kept.meta, "0000000000000006");  // a new identity, never an old one again
  kept.reset();
  EXPECT_EQ(kept.meta, "");
  meters_commit(kept, renamed, 7);
  EXPECT_EQ(kept.meta, "0000000000000007");

  MeterSnapshot s = with_rows(64, 40);
  // The rows are equal here too, but the snapshot has no identity yet, so this commit still gives
  // it one.
  meters_commit(s, with_rows(64, 40), 0x100);
  s.mm = 0x5;
  s.gg = 0x1;
  s.tk = {0, -1, 2};
  s.s[3] = {-12, -6, 4, 790};
  MetersRequest first;
  const std::string a = edit_meters_answer(s, first, 20);
  ASSERT_LE(a.size(), kMetersAnswerMax);
  EditJson v;
  ASSERT_TRUE(json_read_whole(a, v)) << a;
  const std::string head = "{\"t\":\"edit.meters\",\"v\":1,\"meta\":\"0000000000000100\",\"total\":64,\"cap\":0,"
                           "\"u\":0,\"mm\":\"0000000000000005\",\"gg\":\"0000000000000001\",\"fd\":\"";
  // Comparing raw text rather than parsed values also pins the order of the keys and the
  // sixteen-digit form of the masks.
  EXPECT_EQ(a.substr(0, head.size()), head);
  // Each fader takes two hex digits: -6 + 100 is 94, which is 5e.
  EXPECT_EQ(v.find("fd")->text, [] {
    std::string f;
    for (int i = 0; i < 64; ++i) f += "5e";  // -6 dB + 100
    return f;
  }());
  EXPECT_NE(a.find(",\"tk\":[0,-1,2],\"mix\":[1,0,-101,801],\"s\":[[-101,-100,0,801],"), std::string::npos) << a;
  EXPECT_NE(a.find("[-12,-6,4,801]"), std::string::npos) << a;  // 790 + 20, at most 801
  // A row's id and name alone take 76 bytes, so 64 rows need more than 4864 and the page has to
  // stop partway.
  const std::size_t shown = v.find("rows")->items.size();
  EXPECT_GT(shown, 0u);
  EXPECT_LT(shown, 64u);
  EXPECT_EQ(v.find("from")->text, "0");
  // The next page starts where the first ended, under the same identity.
  MetersRequest next;
  next.meta = s.meta;
  next.from = shown;
  const std::string b = edit_meters_answer(s, next, 0);
  ASSERT_LE(b.size(), kMetersAnswerMax);
  ASSERT_TRUE(json_read_whole(b, v));
  EXPECT_EQ(v.find("from")->text, std::to_string(shown));
  // A stale identity or a start beyond the list: from the top again; at the end: no rows.
  next.meta = "0000000000000001";
  ASSERT_TRUE(json_read_whole(edit_meters_answer(s, next, 0), v));
  EXPECT_EQ(v.find("from")->text, "0");
  next.meta = s.meta;
  next.from = 64;
  ASSERT_TRUE(json_read_whole(edit_meters_answer(s, next, 0), v));
  // At the end of the list both keys are left out, rather than sent with an empty array.
  EXPECT_EQ(v.find("rows"), nullptr);
  EXPECT_EQ(v.find("from"), nullptr);
  // Without a fader per row neither "gg" nor "fd" is told.
  s.fd.pop_back();
  ASSERT_TRUE(json_read_whole(edit_meters_answer(s, next, 0), v));
  EXPECT_EQ(v.find("fd"), nullptr);
  EXPECT_EQ(v.find("gg"), nullptr);
  // A snapshot without a list still answers with all the fixed keys and sixteen level entries.
  MeterSnapshot reset;
  reset.reset();
  EXPECT_EQ(edit_meters_answer(reset, first, 0),
            "{\"t\":\"edit.meters\",\"v\":1,\"meta\":\"\",\"total\":0,\"cap\":0,\"u\":0,\"mm\":\"0000000000000000\","
            "\"gg\":\"0000000000000000\",\"fd\":\"\",\"tk\":[-1,-1,-1],\"mix\":[1,0,-101,801],\"s\":[" +
                [] {
                  std::string e;
                  for (int i = 0; i < 16; ++i) e += std::string(i ? "," : "") + "[-101,-100,0,801]";
                  return e;
                }() +
                "]}");
}

}  // namespace
}  // namespace kvedit
