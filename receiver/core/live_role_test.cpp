/*
 * Checks the role record from text to file to request, against real files in a temporary folder.
 * The parse table feeds texts straight to the parser, and the load and save tests go through the
 * file system with oversized, malformed and linked files. The request tests post JSON bodies
 * through a fixture whose process callbacks read its fields, then compare the reply, the status,
 * the file and the recorded restart reasons.
 */
#include "receiver/core/live_role.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/file.h"
#include "receiver/core/text.h"
#include "testing/temp_dir.h"

namespace kvcore {
namespace {

using kvtest::read_file;
using kvtest::write_file;

std::u16string w(std::string_view s) { return wide_from_utf8(s); }

LiveRole parse(std::string_view text, bool* ok) { return live_role_parse(w(text), ok); }

// A mix of exactly n characters whose every item is valid.
std::string mix_of(std::size_t n) { return "game=1." + std::string(n - 13, '0') + ",mic=1"; }

// Rows with ok false keep the default expected fields, so each also proves that nothing half-read
// leaks out: "repeated offset" has already read 1 when it fails, yet 0 is expected. mix_of pads a
// fixed 13 characters with zeros, which puts mixes of 128 and 129 characters on both sides of the
// limit while their items stay valid.
TEST(LiveRoleFile, ParseTable) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    bool standalone = false;
    std::string endpoint = "";
    double offset = 0;
    std::string mix = "";
  } cases[] = {
      {"the written form", "role=standalone\r\nendpoint=\r\noffset_ms=120\r\nmix=mic=0\r\n", true, true, "", 120, "mic=0"},
      {"LF only, any order", "mix=game=0.5\noffset_ms=-7\nendpoint={0.0.0.00000000}.{abc}\nrole=standalone", true, true,
       "{0.0.0.00000000}.{abc}", -7, "game=0.5"},
      {"role line only", "role=standalone", true, true},
      {"empty lines are skipped", "\r\n\nrole=obs\r\n\r\n", true},
      {"value holding '='", "role=obs\nmix=game=1\n", true, false, "", 0, "game=1"},
      {"role in capitals", "role=OBS\r\n", false},
      {"no role line", "endpoint=\r\noffset_ms=5\r\n", false},
      {"repeated offset", "role=obs\noffset_ms=1\noffset_ms=1\n", false},
      {"repeated role", "role=obs\nrole=obs\n", false},
      {"line without '='", "role=obs\nfoo\n", false},
      {"unknown key", "role=obs\nRole=obs\n", false},
      {"byte order mark", "\xEF\xBB\xBFrole=obs\r\n", false},
      {"offset 2000", "role=obs\noffset_ms=2000", true, false, "", 2000},
      {"offset -2000", "role=obs\noffset_ms=-2000", true, false, "", -2000},
      {"offset 2000.5", "role=obs\noffset_ms=2000.5", false},
      {"offset inf", "role=obs\noffset_ms=inf", false},
      {"offset nan", "role=obs\noffset_ms=nan", false},
      {"offset empty", "role=obs\noffset_ms=", false},
      {"offset with a space after", "role=obs\noffset_ms=5 ", false},
      {"offset with a space before", "role=obs\noffset_ms= 5", true, false, "", 5},
      {"mix with a trailing comma", "role=obs\nmix=game=0.5,mic=0,", true, false, "", 0, "game=0.5,mic=0,"},
      {"mix with a leading comma", "role=obs\nmix=,game=1", false},
      {"mix with two commas", "role=obs\nmix=game=1,,mic=1", false},
      {"mix app6", "role=obs\nmix=app6=1", false},
      {"mix gain above 4", "role=obs\nmix=game=4.01", false},
      {"mix of 128 characters", "role=obs\nmix=" + mix_of(128), true, false, "", 0, mix_of(128)},
      {"mix of 129 characters", "role=obs\nmix=" + mix_of(129), false},
      {"endpoint with a space", "role=obs\nendpoint=a b", false},
      {"endpoint with a quote", "role=obs\nendpoint=a\"b", false},
      {"endpoint with a non-ASCII letter", "role=obs\nendpoint=\xC3\xA9", false},
      {"endpoint of 256", "role=obs\nendpoint=" + std::string(256, 'a'), true, false, std::string(256, 'a')},
      {"endpoint of 257", "role=obs\nendpoint=" + std::string(257, 'a'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as the wrong answer, so the parser has to write the flag.
    bool ok = !c.ok;
    const LiveRole r = parse(c.text, &ok);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(r.standalone, c.standalone);
    EXPECT_EQ(r.endpoint, w(c.endpoint));
    EXPECT_EQ(r.offset_ms, c.offset);
    EXPECT_EQ(r.mix, w(c.mix));
  }
}

TEST(LiveRoleFile, MixParsesIntoLanes) {
  LaneGain lanes[k_mix_lanes];
  // app0 lands at index 1, app5 at 6 and mic at 7. Index 3 is app2, which this mix does not name.
  ASSERT_TRUE(live_role_parse_mix(u"game=0.5,app0=2,app5=0,mic=1,mic=3", lanes));
  EXPECT_FLOAT_EQ(lanes[0].gain, 0.5f);
  EXPECT_TRUE(lanes[0].on);
  EXPECT_FLOAT_EQ(lanes[1].gain, 2.0f);
  EXPECT_FALSE(lanes[6].on);
  EXPECT_FLOAT_EQ(lanes[7].gain, 3.0f);  // a later item for the same lane wins
  EXPECT_TRUE(lanes[3].on);              // lanes not named stay as they were
  EXPECT_FLOAT_EQ(lanes[3].gain, 1.0f);

  LaneGain partial[k_mix_lanes];
  // Names are matched by case, so APP0 is unknown; game=0 before it has already switched lane 0
  // off.
  EXPECT_FALSE(live_role_parse_mix(u"game=0,APP0=1", partial));
  EXPECT_FALSE(partial[0].on);  // lanes set before the failure stay changed
  // These fail in different places: the name match (Game, app, app00), the missing '=', the number
  // (empty, or followed by x) and the gain range (-0.1 and nan).
  for (const char16_t* bad : {u"Game=1", u"game", u"game=", u"game=1x", u"game=-0.1", u"game=nan", u"app=1", u"app00=1"})
    EXPECT_FALSE(live_role_parse_mix(bad, partial)) << utf8_from_wide(bad);
  EXPECT_TRUE(live_role_parse_mix(u"", partial));
  EXPECT_TRUE(live_role_parse_mix(u"game=4", partial));
}

TEST(LiveRoleFile, FormatAndSave) {
  LiveRole r;
  r.standalone = true;
  r.offset_ms = 120;
  r.mix = u"mic=0";
  EXPECT_EQ(utf8_from_wide(live_role_format(r)), "role=standalone\r\nendpoint=\r\noffset_ms=120\r\nmix=mic=0\r\n");
  // The format prints -0.4 as "-0". The parser reads that as negative zero, which compares equal
  // to 0, so the round trip still holds.
  r.offset_ms = -0.4;
  EXPECT_NE(utf8_from_wide(live_role_format(r)).find("\r\noffset_ms=-0\r\n"), std::string::npos);
  bool ok = false;
  EXPECT_EQ(live_role_parse(live_role_format(r), &ok).offset_ms, 0);
  EXPECT_TRUE(ok);

  kvtest::TempDir dir;
  r.offset_ms = 5;
  ASSERT_TRUE(live_role_save(dir.path(), r));
  EXPECT_EQ(read_file(dir.file("live-role.txt")), "role=standalone\r\nendpoint=\r\noffset_ms=5\r\nmix=mic=0\r\n");
  EXPECT_FALSE(kvtest::exists(dir.file("live-role.txt.tmp")));
  const LiveRole loaded = live_role_load(dir.path(), &ok);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(loaded.standalone);
  EXPECT_EQ(loaded.offset_ms, 5);

  LiveRole bad = r;
  bad.endpoint = u"a b";
  // The invalid record is refused before anything is written, and the missing folder makes the
  // write itself fail; the first file must survive both.
  EXPECT_FALSE(live_role_save(dir.path(), bad));
  EXPECT_FALSE(live_role_save(dir.file("missing"), r));
  EXPECT_EQ(read_file(dir.file("live-role.txt")), "role=standalone\r\nendpoint=\r\noffset_ms=5\r\nmix=mic=0\r\n");
}

// No data folder: nothing is read, least of all a file of the current folder.
TEST(LiveRoleFile, NoDataFolderReadsNothing) {
  kvtest::TempDir dir;
  // Placed where a relative name would find it once the current folder is changed below; a load
  // that tried would report standalone.
  write_file(dir.file("live-role.txt"), "role=standalone\r\n");
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  bool ok = false;
  // Only the result is taken here; the checks on it wait until the old folder is current again.
  const bool standalone = live_role_load("", &ok).standalone;
  ASSERT_EQ(chdir(here), 0);
  EXPECT_FALSE(standalone);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(live_role_load(dir.path(), &ok).standalone) << "the same file is read from its folder";
}

TEST(LiveRoleFile, LoadRefusesUnusableFiles) {
  kvtest::TempDir dir;
  const std::string p = dir.file("live-role.txt");
  bool ok = false;
  live_role_load(dir.path(), &ok);
  EXPECT_TRUE(ok);  // missing file
  live_role_load(dir.file("no-such-folder"), &ok);
  EXPECT_TRUE(ok);

  const std::string head = "role=standalone\r\nendpoint=";
  const std::string tail = "\r\n";
  // 26 bytes of head and 2 of tail leave 2019 for the endpoint. The size limit lets the file
  // through, so the refusal comes from the 256-character endpoint rule.
  write_file(p, head + std::string(2047 - head.size() - tail.size(), 'a') + tail);  // 2047 bytes, endpoint too long
  live_role_load(dir.path(), &ok);
  EXPECT_FALSE(ok);
  // The role line takes 17 bytes and the other 2030 are empty lines, which the parser skips, so a
  // valid file reaches the last allowed size.
  std::string padded = "role=standalone\r\n" + std::string(2047 - 17, '\n');
  ASSERT_EQ(padded.size(), 2047u);
  write_file(p, padded);
  EXPECT_TRUE(live_role_load(dir.path(), &ok).standalone);
  EXPECT_TRUE(ok);
  // One more byte fills the read buffer completely, and that alone turns the same content into a
  // refused file.
  write_file(p, padded + "\n");  // 2048 bytes
  EXPECT_FALSE(live_role_load(dir.path(), &ok).standalone);
  EXPECT_FALSE(ok);

  write_file(p, "role=standalone\r\nendpoint=\xFF\r\n");
  EXPECT_FALSE(live_role_load(dir.path(), &ok).standalone);
  EXPECT_FALSE(ok);
  write_file(p, "\xEF\xBB\xBFrole=standalone\r\n");
  EXPECT_FALSE(live_role_load(dir.path(), &ok).standalone);
  EXPECT_FALSE(ok);
  write_file(p, "");
  live_role_load(dir.path(), &ok);
  EXPECT_FALSE(ok);  // empty: no role line

  const std::string real = dir.file("elsewhere.txt");
  write_file(real, "role=standalone\r\n");
  kvos::remove_file(p);
  // A folder under the file's name exists but is not a regular file, so it must not count as
  // missing.
  kvos::make_dir(p);
  ok = true;
  live_role_load(dir.path(), &ok);
  EXPECT_FALSE(ok);
  kvos::remove_dir(p);
  KV_NEED_SYMLINKS();
  // The target holds a valid standalone record, so a load that followed the link would make both
  // checks below fail.
  kvtest::make_symlink(real, p);
  EXPECT_FALSE(live_role_load(dir.path(), &ok).standalone);
  EXPECT_FALSE(ok);
}

// --- POST /api/role ---

class RoleRequest : public ::testing::Test {
 protected:
  // The callbacks capture the fixture and read its fields at call time, so a test can change
  // running_standalone or restart_now between two posts.
  void SetUp() override {
    process.data_folder = dir.path();
    process.standalone_active = [this] { return running_standalone; };
    process.restart_receiver = [this](const char* reason) {
      reasons.push_back(reason);
      return restart_now;
    };
  }
  std::string post(std::string_view body) {
    // Plays the part of the caller's request handling: a success must leave this 200 as it is, an
    // error must replace it.
    status = 200;
    return live_role_set(body, status, process);
  }
  std::string file() { return read_file(dir.file("live-role.txt")); }

  kvtest::TempDir dir;
  LiveRoleProcess process;
  bool running_standalone = false;
  bool restart_now = true;
  std::vector<std::string> reasons;
  int status = 0;
};

TEST_F(RoleRequest, RefusalTable) {
  write_file(dir.file("live-role.txt"), "role=obs\r\nendpoint=old\r\noffset_ms=0\r\nmix=\r\n");
  struct Case {
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {"", 400, "Expected a role."},
      {"{\"role\":\"obs\"} x", 400, "Expected a role."},
      {"{\"role\":\"obs\",\"role\":\"obs\"}", 400, "Expected a role."},
      {"\xEF\xBB\xBF{\"role\":\"obs\"}", 400, "Expected a role."},
      {"[\"obs\"]", 400, "Expected a role."},
      {"{\"role\":\"obs\",\"extra\":1}", 400, "Unknown setting."},
      {"{\"extra\":1}", 400, "Unknown setting."},
      {"{}", 400, "Choose OBS or Without OBS."},
      {"{\"role\":\"OBS\"}", 400, "Choose OBS or Without OBS."},
      {"{\"role\":1}", 400, "Choose OBS or Without OBS."},
      {"{\"role\":\"obs\",\"endpoint\":5}", 400, "That speaker isn't valid."},
      {"{\"role\":\"obs\",\"endpoint\":\"\xC3\"}", 400, "That speaker isn't valid."},
      {"{\"role\":\"standalone\",\"offset_ms\":\"5\"}", 400, "That sync value isn't valid."},
      {"{\"role\":\"standalone\",\"offset_ms\":1e999}", 400, "That sync value isn't valid."},
      {"{\"role\":\"standalone\",\"offset_ms\":null}", 400, "That sync value isn't valid."},
      {"{\"role\":\"obs\",\"endpoint\":\"a b\"}", 400, "That speaker or sync value isn't valid."},
      {"{\"role\":\"obs\",\"endpoint\":\"" + std::string(257, 'e') + "\"}", 400,
       "That speaker or sync value isn't valid."},
      {"{\"role\":\"obs\",\"endpoint\":\"a\\u0000b\"}", 400, "That speaker or sync value isn't valid."},
      {"{\"role\":\"obs\",\"offset_ms\":2000.6}", 400, "That speaker or sync value isn't valid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(post(c.body), std::string("{\"error\":\"") + c.error + "\"}");
    EXPECT_EQ(status, c.status);
  }
  EXPECT_EQ(file(), "role=obs\r\nendpoint=old\r\noffset_ms=0\r\nmix=\r\n");
  EXPECT_TRUE(reasons.empty());
}

TEST_F(RoleRequest, SavesAndDecidesTheRestart) {
  // -12.5 rounds away from zero to -13. The fixture reports that standalone is not running, so
  // choosing it needs a restart.
  EXPECT_EQ(post("{\"role\":\"standalone\",\"offset_ms\":-12.5}"), "{\"ok\":1,\"restart\":\"now\"}");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(file(), "role=standalone\r\nendpoint=\r\noffset_ms=-13\r\nmix=\r\n");
  EXPECT_EQ(reasons, std::vector<std::string>{"Live role"});

  // Running without OBS already: only the delay changes, the restart is deferred.
  running_standalone = true;
  restart_now = false;
  // 12.5 becomes 13, which differs from the stored -13; that alone calls for a restart while
  // standalone is running.
  EXPECT_EQ(post("{\"role\":\"standalone\",\"offset_ms\":12.5}"), "{\"ok\":1,\"restart\":\"deferred\"}");
  EXPECT_EQ(file(), "role=standalone\r\nendpoint=\r\noffset_ms=13\r\nmix=\r\n");
  // The same values again: nothing to apply.
  EXPECT_EQ(post("{\"role\":\"standalone\",\"offset_ms\":13}"), "{\"ok\":1,\"restart\":\"none\"}");
  EXPECT_EQ(reasons.size(), 2u);

  // Beside OBS, a change of the endpoint alone needs no restart; the mix in the file is kept.
  running_standalone = false;
  write_file(dir.file("live-role.txt"), "role=obs\r\nendpoint=\r\noffset_ms=0\r\nmix=mic=0\r\n");
  EXPECT_EQ(post("{\"role\":\"obs\",\"endpoint\":\"{1}.dev\"}"), "{\"ok\":1,\"restart\":\"none\"}");
  EXPECT_EQ(file(), "role=obs\r\nendpoint={1}.dev\r\noffset_ms=0\r\nmix=mic=0\r\n");
  // White space after the JSON value is accepted, and an empty endpoint replaces {1}.dev with the
  // default device.
  EXPECT_EQ(post("{\"role\":\"obs\",\"endpoint\":\"\"}\r\n\t "), "{\"ok\":1,\"restart\":\"none\"}");
  EXPECT_EQ(file(), "role=obs\r\nendpoint=\r\noffset_ms=0\r\nmix=mic=0\r\n");
  EXPECT_EQ(reasons.size(), 2u);
}

TEST_F(RoleRequest, UnusableFileCountsAsTheDefaults) {
  // The line has no '=', so the parse fails and the request starts from the defaults; the save
  // then replaces the file with a full record.
  write_file(dir.file("live-role.txt"), "garbage");
  EXPECT_EQ(post("{\"role\":\"obs\"}"), "{\"ok\":1,\"restart\":\"none\"}");
  EXPECT_EQ(file(), "role=obs\r\nendpoint=\r\noffset_ms=0\r\nmix=\r\n");

  // A link in place of the file reads as the defaults; the save replaces the link, not its target.
  const std::string target = dir.file("target.txt");
  write_file(target, "role=standalone\r\n");
  kvos::remove_file(dir.file("live-role.txt"));
  KV_NEED_SYMLINKS();
  kvtest::make_symlink(target, dir.file("live-role.txt"));
  EXPECT_EQ(post("{\"role\":\"obs\",\"offset_ms\":3}"), "{\"ok\":1,\"restart\":\"none\"}");
  EXPECT_EQ(read_file(target), "role=standalone\r\n");
  // The target still has its old text while this name shows the new record, so the name no longer
  // leads to the target.
  EXPECT_EQ(file(), "role=obs\r\nendpoint=\r\noffset_ms=3\r\nmix=\r\n");

  // Loading from a missing folder succeeds with the defaults, so the request gets as far as the
  // save, which fails with 500 before a restart is asked for.
  process.data_folder = dir.file("missing");
  EXPECT_EQ(post("{\"role\":\"obs\"}"), "{\"error\":\"Could not save the choice on this PC.\"}");
  EXPECT_EQ(status, 500);
  EXPECT_TRUE(reasons.empty());
}

}  // namespace
}  // namespace kvcore
