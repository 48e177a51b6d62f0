// Checkpoint restore's portable half: the new collection's name, the info file's checks, the
// case-folded names, and the request's guard order against a host without OBS.
#include "plugin/editor/restore.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/edit_session_fixture.h"
#include "testing/temp_dir.h"

namespace kvedit {
namespace {

// 24 characters: 8 digits, 6 digits and 8 lower-case hex digits, joined by hyphens. The refusal
// tests vary the length and the letter case.
const std::string kCk = "20261217-130500-0a1b2c3d";
const std::string kSha(64, 'a');

// `when` is pasted in without quotes, so a case can supply a fraction, a sign or a quoted string.
// The scenes, sources and changes members are ones the parser does not look at, and the final
// newline shows that trailing white space is accepted.
std::string info(const std::string& when, const std::string& sha = kSha, const std::string& ck = kCk) {
  return "{\"ck\":\"" + ck + "\",\"when\":" + when + ",\"collection\":\"Main\",\"scenes\":2,\"sources\":3,\"sha256\":\"" +
         sha + "\",\"changes\":0}\n";
}

TEST(RestoreName, BaseSuffixAndCounter) {
  const RestoreTime t{17, 11, 14, 5};
  EXPECT_EQ(restore_collection_name("Main", t, 1), "Main (before edit 17 Dec 14:05)");
  EXPECT_EQ(restore_collection_name("Main", t, 2), "Main (before edit 17 Dec 14:05, 2)");
  EXPECT_EQ(restore_collection_name("Main", t, 50), "Main (before edit 17 Dec 14:05, 50)");
  // All three bytes are control bytes, so the base ends up empty and the fallback name is used.
  EXPECT_EQ(restore_collection_name("\x01\x1f\x7f", t, 1), "Scenes (before edit 17 Dec 14:05)");
  EXPECT_EQ(restore_collection_name("A\tB\x7f", t, 1), "AB (before edit 17 Dec 14:05)");
  EXPECT_EQ(restore_collection_name("M", RestoreTime{}, 1), "M (before edit 0 Jan 00:00)");
  // Month 12 is one past the table and falls back to its first entry.
  EXPECT_EQ(restore_collection_name("M", RestoreTime{1, 12, 0, 0}, 1), "M (before edit 1 Jan 00:00)");
  std::string two, three;
  // 200 bytes of two-byte characters and 300 bytes of three-byte ones. Byte 160 starts a character
  // in the first, but lies inside one in the second (53 * 3 = 159), so only the second cut moves
  // back.
  for (int i = 0; i < 100; ++i) two += "\xc3\xa9", three += "\xe2\x82\xac";
  const std::string suffix = " (before edit 17 Dec 14:05)";
  EXPECT_EQ(restore_collection_name(two, t, 1), two.substr(0, 160) + suffix);
  EXPECT_EQ(restore_collection_name(three, t, 1), three.substr(0, 159) + suffix);
  // 160 bytes of base plus the 31 of " (before edit 31 Dec 23:59, 50)".
  EXPECT_LE(restore_collection_name(std::string(300, 'x'), RestoreTime{31, 11, 23, 59}, 50).size(), 191u);
}

TEST(RestoreName, LocalTimeFollowsTheZone) {
  kvtest::ScopedEnv tz("TZ", "UTC");
  // The C library has to read TZ again after each change, or the conversion could go on using the
  // previous zone.
  tzset();
  RestoreTime t = restore_local_time(1'797'516'300);  // 2026-12-17 14:05 UTC
  EXPECT_EQ(t.day, 17);
  EXPECT_EQ(t.month, 11);
  EXPECT_EQ(t.hour, 14);
  EXPECT_EQ(t.minute, 5);
  {
    // POSIX zone strings count west as positive, so -10 means ten hours ahead of UTC: 14:05 on the
    // 17th becomes 00:05 on the 18th.
    kvtest::ScopedEnv east("TZ", "XST-10");
    tzset();
    t = restore_local_time(1'797'516'300);
    EXPECT_EQ(t.day, 18);
    EXPECT_EQ(t.hour, 0);
  }
  tzset();
  // Zero is a valid time, not the failure value: a failed conversion would give day 0.
  t = restore_local_time(0);
  EXPECT_EQ(t.day, 1);
  EXPECT_EQ(t.month, 0);
}

TEST(RestoreName, CollectionNamesFoldCase) {
  // The accented letter takes two bytes, so a byte-wise ASCII lower-casing would miss it.
  EXPECT_EQ(fold_collection_name("Main SCÈNE"), "main scène");
  EXPECT_EQ(fold_collection_name("ÄÖÜ.JSON"), "äöü.json");
}

TEST(RestoreInfo, EveryMemberIsChecked) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {info("1797516300"), true},
      {info("0"), true},
      {info("179751630000000"), true},  // 15 digits
      {info("1797516300000000"), false},  // 16
      {info("1.7e9"), false},
      {info("1797516300.0"), false},
      {info("-5"), false},
      {info("\"1797516300\""), false},
      {info("1797516300", std::string(64, 'A')), false},
      {info("1797516300", std::string(63, 'a')), false},
      {info("1797516300", kSha, "20261217-130500-0a1b2c3e"), false},
      {info("1797516300") + " x", false},
      {"[1]", false},
      {"{\"ck\":\"" + kCk + "\",\"when\":1,\"sha256\":\"" + kSha + "\"}", false},  // no collection
  };
  // Each case starts with a fresh `out`, so nothing carries over from an accepted one.
  for (const Case& c : cases) {
    RestoreInfo out;
    EXPECT_EQ(restore_info_parse(c.text, kCk, out), c.ok) << c.text;
  }
  RestoreInfo out;
  ASSERT_TRUE(restore_info_parse(info("1797516300"), kCk, out));
  EXPECT_EQ(out.collection, "Main");
  EXPECT_EQ(out.when, 1'797'516'300);
}

class RestoreTest : public EditSessionTest {
 public:
  // edit.restore is taken only from a local envelope; the same request sent through pc() gets
  // bad_field.
  RequestEnvelope local() {
    RequestEnvelope e;
    e.local = true;
    return e;
  }
  std::string restore(const std::string& ck = kCk) {
    return send(local(), "{\"t\":\"edit.restore\",\"v\":1,\"ck\":\"" + ck + "\"}");
  }
};

TEST_F(RestoreTest, BadNamesAreRefusedBeforeAnythingIsRead) {
  for (const std::string ck : {std::string("../x"), std::string(23, '1'), std::string(25, '1'),
                               std::string("20261217-130500-0A1B2C3D")})
    EXPECT_EQ(restore(ck), refused("bad_field")) << ck;
  EXPECT_EQ(send(local(), "{\"t\":\"edit.restore\",\"v\":1,\"ck\":5}"), refused("bad_field"));
  EXPECT_EQ(send(local(), "{\"t\":\"edit.restore\",\"v\":1}"), refused("bad_field"));
  EXPECT_EQ(send(pc(), "{\"t\":\"edit.restore\",\"v\":1,\"ck\":\"" + kCk + "\"}"), refused("bad_field"));
  // Refused names must not reach the host's restore call at all.
  EXPECT_TRUE(host.restores.empty());
}

TEST_F(RestoreTest, AnswersTheNewCollectionAndLogs) {
  EXPECT_EQ(restore(), "{\"t\":\"edit.restored\",\"v\":1,\"collection\":\"Main (before edit 17 Dec 14:05)\"}");
  EXPECT_EQ(host.restores, std::vector<std::string>{kCk});
  // The log helper puts "edit " in front of the text that the handler passes.
  EXPECT_EQ(host.lines.back(), "edit restore ok");
  // A name the editor's text rule refuses is not passed on; the restore still succeeded.
  host.restored_name = "Main\xe2\x80\xa8 (before edit 17 Dec 14:05)";
  // The name holds U+2028, a line separator.
  EXPECT_EQ(restore(), "{\"t\":\"edit.restored\",\"v\":1,\"collection\":\"\"}");
}

TEST_F(RestoreTest, GuardsComeInOrder) {
  // On air comes before busy, and neither reads the checkpoint.
  open();
  host.on_air = OnAirState::live;
  EXPECT_EQ(restore(), refused("live"));
  host.on_air = OnAirState::recording;
  EXPECT_EQ(restore(), refused("output", ",\"which\":\"recording\""));
  host.on_air = OnAirState::idle;
  // The on-air refusals above left the session open, so once the host is idle the same request
  // reaches the busy check.
  EXPECT_EQ(restore(), refused("busy", ",\"by\":\"Gaming PC\""));
  EXPECT_TRUE(host.restores.empty());
  reset();
  // With no snapshot the handler stops at its first refresh, before it asks about outputs or
  // sessions.
  host.snapshot_ok = false;
  EXPECT_EQ(restore(), refused("obs_closed"));
  EXPECT_TRUE(host.restores.empty());
}

// `after` is the state the host reports once the restore has refused, and `logged` tells whether a
// log line is expected. An on-air code with an idle host afterwards keeps its plain answer; output
// with vcam gains the "which" member.
TEST_F(RestoreTest, RefusalsOfTheRestoreAreLoggedAndOnAirNamesTheOutput) {
  struct Case {
    RefusalCode code;
    OnAirState after;
    std::string answer;
    bool logged;
  } cases[] = {
      {RefusalCode::bad_field, OnAirState::idle, refused("bad_field"), false},
      {RefusalCode::gone, OnAirState::idle, refused("gone"), true},
      {RefusalCode::damaged, OnAirState::idle, refused("damaged"), true},
      {RefusalCode::not_applied, OnAirState::idle, refused("not_applied"), true},
      {RefusalCode::live, OnAirState::idle, refused("live"), true},
      {RefusalCode::output, OnAirState::vcam, refused("output", ",\"which\":\"vcam\""), true},
      {RefusalCode::live, OnAirState::live, refused("live"), true},
  };
  for (const Case& c : cases) {
    reset();
    host.restore_result = c.code;
    // The state changes inside the host's restore call, after the handler's own on-air guard has
    // passed, which imitates an output starting midway.
    host.during_restore = [&] { host.on_air = c.after; };
    EXPECT_EQ(restore(), c.answer) << c.answer;
    const std::string line = std::string("edit restore refused ") + refusal_name(c.code);
    // Compares both ways: a logged refusal must be the last line, and bad_field must leave no such
    // line.
    EXPECT_EQ(!host.lines.empty() && host.lines.back() == line, c.logged) << line;
  }
}

}  // namespace
}  // namespace kvedit
