// Redaction: every rule as a table, then secrets planted in large receiver logs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host_names.h"
#include "platform/known_folders.h"
#include "receiver/core/text.h"
#include "receiver/link/rx_state.h"
#include "receiver/support/redact.h"

namespace kvsupport {
namespace {

struct Case {
  std::string in, out;
};

TEST(Redact, ReportRules) {
  const Case cases[] = {
      {"  1 2 3 4 5 6  ", "<pairing code removed>"},
      {"1 2 3 4 5 6", "<pairing code removed>"},
      {"the code 1 2 3 4 5 6 was shown", "the code <code redacted> was shown"},
      {R"({"stream_key": "abc \"123\""})", R"({"stream_key": "<redacted>"})"},
      {R"({"kid":"0011","other":1})", R"({"kid":"<redacted>","other":1})"},
      {"password=hunter two, and more text", "password=<redacted>"},
      {"login ok, my_token: abc def", "login ok, my_token: <redacted>"},
      {"see https://example.com/path/x?y=1 now", "see <web URL removed> now"},
      {"pull srt://203.0.113.9:9000?latency=200", "pull <stream URL removed>"},
      {"send rtmp://live.example.com/app/live_12345_abcdefg end", "send <stream URL removed> end"},
      {"ws://media.example/path?mode=1 done", "ws://media.example/path done"},
      {"ws://media.example/path?token=abc", "ws://media.example/path<redacted>"},
      {"srt://media.example:9000?passphrase=0123abcd", "<stream URL removed><redacted>"},
      {R"(open C:\Users\Bob\Documents\obs\clip.mkv failed)", "open clip.mkv failed"},
      {"open /home/alice/videos/clip.mkv", "open clip.mkv"},
      {"mac 00:1A:2B:3C:4D:5E seen", "mac <mac removed> seen"},
      {"adapter 00-1a-2b-3c-4d-5e up", "adapter <mac removed> up"},
      {"Authorization: Bearer abc.def.ghi", "Authorization: <redacted>"},
      {"GET / X-KV-Token: 1234", "GET / X-KV-Token: <redacted>"},
      {std::string(4096, 'x'), std::string(4096, 'x')},
      {std::string(4097, 'x'), "<overlong line removed>"},
      {std::string(50000, 'a') + "@example", "<overlong line removed>"},
      {"kv 1 2 3 4 5 6 kv", "kv <code redacted> kv"},
      {"one\ntwo\n\nthree", "one\ntwo\n\nthree"},
      {"caf\xe9 cr\xe8me \x80", "café crème €"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_report(c.in, false), c.out) << c.in;
}

TEST(Redact, StrictModeDropsSecretLinesWithTheirBreak) {
  const std::string obs = "12:00:01 start\n12:00:02 RTMP Auth ok\n12:00:03 stream Key set\nend";
  EXPECT_EQ(redact_report(obs, true), "12:00:01 start\nend");
  EXPECT_EQ(redact_report("last line has a token", true), "");
  EXPECT_EQ(redact_report(obs, false), obs);
}

TEST(Redact, LogRules) {
  const Case cases[] = {
      {"connect srt://203.0.113.9:9010?passphrase=abc&pbkeylen=16 ok", "connect srt://<ip>:9010?<redacted> ok"},
      {"udp://h:1?x=y", "udp://h:1?<redacted>"},
      {"Stream: rtmp://live.example/app/sk_live_abcdef123456", "Stream: rtmp://live.example/app/<redacted>"},
      {"RTMPS://live.example:443/live2/a/b?backup=1 ok", "RTMPS://live.example:443/live2/<redacted>?<redacted> ok"},
      {"srt://media.example:9000/app/key-1", "srt://media.example:9000/app/<redacted>"},
      {"rtmp://live.example/app and rtmp://live.example/app/", "rtmp://live.example/app and rtmp://live.example/app/"},
      {R"(pairing key="deadbeef", next)", R"(pairing key="<redacted>", next)"},
      {"lk=abc&x=1", "lk=<redacted>&x=1"},
      {"Authorization:Basic dXNlcjpwYXNz\nnext", "Authorization:<redacted>\nnext"},
      {std::string(32, 'a') + " " + std::string(31, 'b'), "<hex redacted> " + std::string(31, 'b')},
      {"0123456789ABCDEF0123456789abcdef", "<hex redacted>"},
      {"code shown: 4 8 1 5 1 6!", "code shown: <code redacted>!"},
      {R"(capturing window "My Game 2" now)", R"(capturing window "<title removed>" now)"},
      {R"(open C:\Users\Bob\Documents\x.txt)", R"(open C:\Users\<user>\Documents\x.txt)"},
      {R"(C:/Users/Bob)", R"(C:/Users/<user>)"},
      {"open /home/alice/videos/clip.mkv", "open /home/<user>/videos/clip.mkv"},
      {"cwd /home/alice", "cwd /home/<user>"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_log(c.in), c.out) << c.in;
}

TEST(Redact, CommonRules) {
  const Case cases[] = {
      {"100.101.2.3", "<tailscale-ip>"},     {"100.64.0.0", "<tailscale-ip>"},  {"100.127.255.255", "<tailscale-ip>"},
      {"100.128.0.1", "<ip>"},               {"100.63.255.255", "<ip>"},        {"172.20.1.1", "<lan-ip>"},
      {"172.32.1.1", "<ip>"},                {"172.16.0.1", "<lan-ip>"},        {"10.1.2.3", "<lan-ip>"},
      {"192.168.0.10", "<lan-ip>"},          {"192.169.0.1", "<ip>"},           {"127.5.5.5", "<loopback>"},
      {"169.254.7.7", "<link-local-ip>"},    {"8.8.8.8:53", "<ip>:53"},         {"256.1.1.1", "256.1.1.1"},
      {"2001:db8:0:0:1:2:3:4", "<ipv6>"},    {"fe80::1c2d:3e4f%wlan0 up", "<ipv6> up"},
      {"[::1]:47821", "[<ipv6>]:47821"},
      {R"({"name": "Bob's \"PC\"", "x": 1})", R"({"name": "<name>", "x": 1})"},
      {"host='kitchen box' ok", "host='<name>' ok"},
      {"peer=studio-7, next", "peer=<name>, next"},
      {R"({"window": "Secret Plans", "game_title": "X"})", R"({"window": "<title removed>", "game_title": "<title removed>"})"},
      {R"(target "Game Title:UnityWndClass:game.exe")", R"(target "<title removed>:game.exe")"},
      {"found My Game:Wnd:my game.exe", "found My <title removed>:my game.exe"},
      {"a:b:c.exea:b:x.exe", "<title removed>:c.exe<title removed>:x.exe"},
      {"9ab:Cls:run.exe", "<title removed>:run.exe"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_log_more(c.in), c.out) << c.in;
}

TEST(Redact, ThisUsersOwnHomeFolder) {
  std::string home = kvos::known_folder(kvos::KnownFolder::home);
  if (home.size() < 2) GTEST_SKIP() << "no home folder";
  const std::string path = home + "/stuff/private/notes.txt";
  EXPECT_EQ(redact_report("file " + path + " saved", false), "file notes.txt saved");
  const std::string logged = redact_log("file " + path);
  EXPECT_EQ(logged.find(home), std::string::npos) << logged;
  EXPECT_NE(logged.find("<user>/stuff/private/notes.txt"), std::string::npos) << logged;
}

TEST(Redact, OwnNamesWholeWordsAndLongerThanTwo) {
  const std::vector<NamePattern> none = redact_user_list("ab", "xy");
  EXPECT_TRUE(none.empty());
  const std::vector<NamePattern> both = redact_user_list("studio.local", "carol");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].placeholder, "<pc>");
  EXPECT_EQ(both[1].placeholder, "<user>");
  EXPECT_TRUE(redact_user_list(std::string(260, 'n'), "").empty());
}

TEST(Redact, PairedPcNamesAsWholeWordsInAnyCase) {
  kvrx::State& st = kvrx::state();
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    kvrx::PairingRecord desk, tiny;
    desk.name = "Desk";
    tiny.name = "Tv";
    st.paired_pcs = {desk, tiny, desk};
  }
  redact_add_pc_names();
  redact_add_pc_names();
  {
    std::lock_guard<std::mutex> lock(redact_names_mutex());
    int desks = 0;
    for (const PcName& n : redact_names()) {
      desks += n.name == "Desk";
      EXPECT_NE(n.name, "Tv");
    }
    EXPECT_EQ(desks, 1);
  }
  EXPECT_EQ(redact_log_more("DESK-pc and desk and desktop"), "<other-pc>-pc and <other-pc> and desktop");
  std::lock_guard<std::mutex> lock(st.mutex);
  st.paired_pcs.clear();
}

TEST(Redact, EngineGivesUpRatherThanRunOnAndLongRunsStayCheap) {
  // Nested repeats on a text that almost matches: the match limit ends the search.
  const RegexPtr bad = regex_compile("(x+x+)+y", false);
  const std::string almost = "xy " + std::string(64, 'x') + "z y";
  std::string text = almost;
  EXPECT_FALSE(regex_replace(bad, "<$1>", text));
  EXPECT_EQ(text, almost);  // untouched, never half replaced
  std::string ok = "xxy";
  EXPECT_TRUE(regex_replace(bad, "<$1>", ok));
  EXPECT_EQ(ok, "<xx>");

  // Whole texts of one long word, with and without colons, finish (and keep what is not secret).
  for (const std::string& word : {std::string(2 * 1024 * 1024, 'z') + ":y:!.exe",
                                  std::string(1024 * 1024, 'z') + ":" + std::string(1024 * 1024, 'y') + ".exe",
                                  std::string(50000, 'z') + "@x"}) {
    const std::string out = redact_log(word);
    EXPECT_EQ(out.size(), word.size());
    EXPECT_EQ(out.substr(0, 16), std::string(16, 'z'));
  }
}

// A receiver log of about 2 MiB with secrets of every kind planted through it.
struct PlantedLog {
  std::string text;
  std::vector<std::string> secrets;  // none may survive a report
};

PlantedLog planted_log() {
  PlantedLog p;
  const std::string key = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  std::string upper_key = key;
  for (char& c : upper_key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string pass = "5e884898da28047151d0e56f8dc62927";
  const std::string host = kvos::computer_name(), user = kvos::user_name();
  const std::vector<std::pair<std::string, std::string>> planted = {
      {"pairing key " + key + " stored", key},
      {"PAIRING KEY " + upper_key, upper_key},
      {"srt passphrase=" + pass + " pbkeylen=16", pass},
      {"listening srt://0.0.0.0:9010?passphrase=" + pass + "&pbkeylen=16", pass},
      {"rtmp push rtmp://a.rtmp.example.com/live2/xk9f-33ab-qq7z-1234 started", "xk9f-33ab-qq7z-1234"},
      {"Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.e30.ZRrHA1JJJW8opsbCGfG_HACGpVUMN_a9IV7pAx_Zmeo",
       "eyJhbGciOiJIUzI1NiJ9"},
      {"request X-KV-Token: Zm9vYmFyYmF6cXV4", "Zm9vYmFyYmF6cXV4"},
      {"show code 7 3 9 1 4 6 to the user", "7 3 9 1 4 6"},
      {" 2 8 4 1 9 5 ", "2 8 4 1 9 5"},
      {"wifi 00:1A:2B:3C:4D:5E signal -50", "00:1A:2B:3C:4D:5E"},
      {"from 100.101.2.3 and 192.168.44.21 and 10.9.8.7 and 172.20.1.1 and 169.254.7.7 and 127.0.0.9 and 203.0.113.77",
       "192.168.44.21"},
      {"tailnet 100.99.1.2", "100.99.1.2"},
      {"public 203.0.113.77", "203.0.113.77"},
      {"link fe80::1c2d:3e4f:5a6b:7c8d%wlan0 ready", "fe80::1c2d"},
      {R"({"host": "kitchen-htpc", "user": "dora"})", "kitchen-htpc"},
      {"open /home/evelyn/Videos/game.mkv", "evelyn"},
      {R"(open C:\Users\Frederik\AppData\Local\Korvanel\x.log)", "Frederik"},
      {R"(capturing window "Elden Ring" at 60)", "Elden Ring"},
      {R"(target "Elden Ring:ELDEN RING™:eldenring.exe")", "ELDEN RING"},
      {"Gaming PC Livingroom-Rig logged in", "Livingroom-Rig"},
  };
  if (host.size() > 2) p.secrets.push_back(host);
  if (user.size() > 2) p.secrets.push_back(user);
  const std::vector<std::string> filler = {
      "2026-01-01 12:00:01 live min 1 fps 59.9 drop 0 late 0 moves 0 gap 16 ms lost 0\n",
      "startup +78 ms: network address chosen\n",
      "Feed: 1920x1080 at 60 fps, H.264 High, AAC 48000 Hz stereo\n",
      "Disk: C: 120.5 GB free of 476 GB\n",
  };
  std::size_t i = 0;
  while (p.text.size() < 2 * 1024 * 1024 - 200) {
    p.text += filler[i % filler.size()];
    if (i % 97 == 0) {
      p.text += planted[(i / 97) % planted.size()].first + "\n";
      if (i % 388 == 0) p.text += "host " + host + " user " + user + "\n";
    }
    ++i;
  }
  for (const auto& pl : planted) p.secrets.push_back(pl.second);
  p.text += "caf\xe9\n";
  return p;
}

TEST(Redact, SecretsPlantedInLargeLogsAreAllGone) {
  kvrx::State& st = kvrx::state();
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    kvrx::PairingRecord rig;
    rig.name = "Livingroom-Rig";
    st.paired_pcs = {rig};
  }
  redact_add_pc_names();
  const PlantedLog log = planted_log();
  const std::string report = redact_report(log.text, false);
  for (const std::string& s : log.secrets) EXPECT_EQ(report.find(s), std::string::npos) << s;
  EXPECT_TRUE(kvcore::is_valid_utf8(report));
  EXPECT_NE(report.find("café\n"), std::string::npos);
  EXPECT_EQ(report.find("<overlong line removed>"), std::string::npos);

  const std::string strict = redact_report(log.text, true);
  const std::string lower = kvcore::ascii_lower(strict);
  for (const char* word : {"key", "token", "password", "auth"}) EXPECT_EQ(lower.find(word), std::string::npos) << word;
  EXPECT_NE(strict.find("network address chosen"), std::string::npos);

  // The panel's text: the log rules on the whole text.
  const std::string panel = redact_log(log.text);
  ASSERT_NE(panel, "(redaction failed)\n");
  for (const std::string& s : log.secrets) EXPECT_EQ(panel.find(s), std::string::npos) << s;
  std::lock_guard<std::mutex> lock(st.mutex);
  st.paired_pcs.clear();
}

}  // namespace
}  // namespace kvsupport
