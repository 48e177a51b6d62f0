// The report's assembly rules: the budget order with exact sizes, the privacy check, the file
// reader, the summary, and the report gathered from a data folder.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <filesystem>
#include <utility>

#include "receiver/core/files.h"
#include "receiver/core/hex_base64.h"
#include "receiver/core/text.h"
#include "receiver/link/destinations.h"
#include "receiver/link/network.h"
#include "receiver/link/pairing_keys.h"
#include "receiver/support/report.h"
#include "receiver/support/system_report.h"
#include "receiver/support/zip_writer.h"
#include "testing/temp_dir.h"

namespace kvsupport {
namespace {

// n bytes of 100-byte lines, each ending in a line break.
std::string lines(std::size_t n) {
  // Whole lines are added until the string holds at least n bytes, then the surplus is cut off.
  // The last line keeps its line break only when n is a multiple of 100, as in the calls here;
  // lines(250) would end in the middle of a line.
  std::string s;
  while (s.size() < n) s += std::string(99, 'x') + "\n";
  s.resize(n);
  return s;
}

// Sizes in the archive: summary 108, receiver.log 1120, receiver.prev.log 630, obs.log 1110,
// a.dmp 2108, b.dmp 2108, stats 154; 7360 in all.
std::vector<ReportEntry> sample() {
  // Each entry is stored uncompressed and costs its data, 76 bytes of headers and its name twice:
  // receiver.log is 1000 + 76 + 2 * 22 = 1120. The entries add up to 7338 and the archive's
  // closing record takes 22 more. Changing a name or a length here shifts the limits the budget
  // tests rely on.
  return {{"summary.txt", std::string(10, 's')},
          {"live/logs/receiver.log", lines(1000)},
          {"live/logs/receiver.prev.log", lines(500)},
          {"live/logs/obs.log", lines(1000)},
          {"live/crash/a.dmp", std::string(2000, 'a')},
          {"live/crash/b.dmp", std::string(2000, 'b')},
          {"live/stats.csv", std::string(50, 'c')}};
}

using Shape = std::vector<std::pair<std::string, std::size_t>>;

// Keeps order, names and sizes but not contents, so comparing two shapes tells which entries were
// dropped or shortened and that the rest kept their places.
Shape shape(const std::vector<ReportEntry>& entries) {
  Shape s;
  for (const ReportEntry& e : entries) s.emplace_back(e.name, e.data.size());
  return s;
}

TEST(ReportBudget, TrimsOldLogsThenCurrentLogsAtLineStartsThenDumpsFromTheEnd) {
  // The limits below are worked out from this total, so a different archive overhead stops the
  // test here instead of failing case after case.
  ASSERT_EQ(zip_size(sample()), 7360u);
  struct Case {
    const char* what;
    std::uint64_t limit;
    bool ok, trimmed;
    Shape left;
  };
  // Without receiver.prev.log the archive is 6730 bytes, enough for 7000. At 5500, dropping
  // receiver.log leaves 5610, still 110 over, so obs.log loses two whole lines and the result is
  // 5410. At 3000, losing the logs leaves 4500 and removing b.dmp gives 2392. At 200, the summary
  // and the stats alone need 284, so the call fails.
  const Case cases[] = {
      {"fits", 7360, true, false,
       {{"summary.txt", 10}, {"live/logs/receiver.log", 1000}, {"live/logs/receiver.prev.log", 500},
        {"live/logs/obs.log", 1000}, {"live/crash/a.dmp", 2000}, {"live/crash/b.dmp", 2000}, {"live/stats.csv", 50}}},
      {"old log goes whole", 7000, true, true,
       {{"summary.txt", 10}, {"live/logs/receiver.log", 1000}, {"live/logs/obs.log", 1000}, {"live/crash/a.dmp", 2000},
        {"live/crash/b.dmp", 2000}, {"live/stats.csv", 50}}},
      // 230 over after the old log: cut through the line break at 299.
      {"current log loses its oldest lines", 6500, true, true,
       {{"summary.txt", 10}, {"live/logs/receiver.log", 700}, {"live/logs/obs.log", 1000}, {"live/crash/a.dmp", 2000},
        {"live/crash/b.dmp", 2000}, {"live/stats.csv", 50}}},
      // 1230 over: more than receiver.log holds, so it goes whole and obs.log loses 200 bytes.
      {"excess beyond a log drops it", 5500, true, true,
       {{"summary.txt", 10}, {"live/logs/obs.log", 800}, {"live/crash/a.dmp", 2000}, {"live/crash/b.dmp", 2000},
        {"live/stats.csv", 50}}},
      {"dumps go last, the later first", 3000, true, true,
       {{"summary.txt", 10}, {"live/crash/a.dmp", 2000}, {"live/stats.csv", 50}}},
      {"cannot fit", 200, false, true, {{"summary.txt", 10}, {"live/stats.csv", 50}}},
  };
  for (const Case& c : cases) {
    // report_budget edits the list in place, so each case needs a fresh sample.
    std::vector<ReportEntry> entries = sample();
    bool trimmed = false;
    EXPECT_EQ(report_budget(entries, trimmed, c.limit), c.ok) << c.what;
    // The flag and the list are checked for the failing case too: what was dropped on the way
    // stays dropped when the call returns false.
    EXPECT_EQ(trimmed, c.trimmed) << c.what;
    EXPECT_EQ(shape(entries), c.left) << c.what;
    if (c.ok) {
      EXPECT_LE(zip_size(entries), c.limit) << c.what;
    }
  }
}

TEST(ReportBudget, ACutEndsJustAfterALineBreakAndNeverMidLine) {
  std::vector<ReportEntry> entries = sample();
  bool trimmed = false;
  ASSERT_TRUE(report_budget(entries, trimmed, 6500));
  // Taking off exactly the 230 bytes of excess would leave 770 bytes that begin inside a line; the
  // cut goes on to the next break and leaves seven whole lines.
  EXPECT_EQ(entries[1].data, lines(700));

  // No line break after the excess: the log goes whole rather than being cut mid-line.
  entries = sample();
  // The log is still 1000 bytes, so the excess is again 230, but its one line break is at byte 99,
  // before that point. Dropping the entry frees 1120 bytes, so obs.log moves up to index 1 uncut.
  entries[1].data = lines(100) + std::string(900, 'y');
  ASSERT_TRUE(report_budget(entries, trimmed, 6500));
  EXPECT_EQ(entries[1].name, "live/logs/obs.log");
  EXPECT_EQ(entries[1].data.size(), 1000u);

  // The only line break after the excess is the last byte: the same.
  entries = sample();
  // Cutting through the break at byte 999 would leave an empty log, so the entry is dropped
  // instead.
  entries[1].data = lines(100) + std::string(899, 'y') + "\n";
  ASSERT_TRUE(report_budget(entries, trimmed, 6500));
  EXPECT_EQ(entries[1].name, "live/logs/obs.log");
}

TEST(ReportPrivacy, FindsAnySecretAsBytesOrUtf16InNamesAndData) {
  const std::string secret = "3f9a0c";
  std::string wide;
  // The braces make a two-character string: the letter and a zero byte, which is how UTF-16LE
  // writes ASCII text.
  for (char c : secret) wide += std::string{c, '\0'};
  struct Case {
    const char* what;
    ReportEntry entry;
    bool clean;
  };
  // The last case fixes that the match is exact: a secret that may be written in upper or lower
  // case needs both spellings in the list.
  const Case cases[] = {
      {"clean", {"live/logs/receiver.log", "nothing here\n"}, true},
      {"in the data", {"live/logs/receiver.log", "key 3f9a0c\n"}, false},
      {"in a name", {"live/crash/3f9a0c.dmp", "MDMP"}, false},
      {"as UTF-16LE in a dump", {"live/crash/a.dmp", "MDMP" + wide + "tail"}, false},
      {"other case is not this string", {"live/logs/receiver.log", "3F9A0C\n"}, true},
  };
  // The entry under test comes second, so the check has to look past a harmless first entry.
  for (const Case& c : cases)
    EXPECT_EQ(report_privacy_check({secret}, {{"summary.txt", "ok"}, c.entry}), c.clean) << c.what;
  // An empty string is found in any text, so searching for one would refuse this harmless entry.
  EXPECT_TRUE(report_privacy_check({""}, {{"summary.txt", "ok"}}));  // empty strings are never looked for
}

TEST(ReportSummary, ComesFirstAndCarriesTheNoteOnlyWhenTrimmed) {
  std::vector<ReportEntry> entries = {{"live/stats.csv", "h\n"}};
  // The list goes in without a summary; the call puts one in front of the entries already there.
  ASSERT_TRUE(report_summary(entries, "head\n", false, {}));
  EXPECT_EQ(entries.front().name, "summary.txt");
  EXPECT_EQ(entries.front().data, "head\n");

  entries = {{"live/stats.csv", "h\n"}};
  ASSERT_TRUE(report_summary(entries, "head\n", true, {}));
  EXPECT_EQ(entries.front().data, "head\n" + std::string(k_report_limit_note));

  // Both sides are checked for secrets: the first call is refused for the gathered stats, the
  // second for the head text of the summary itself.
  entries = {{"live/stats.csv", "secret\n"}};
  EXPECT_FALSE(report_summary(entries, "head\n", false, {"secret"}));
  entries = {{"live/stats.csv", "x\n"}};
  EXPECT_FALSE(report_summary(entries, "head with secret\n", false, {"secret"}));
}

TEST(ReportFileText, MissingFoldersAndLinksGiveNothingAndLongFilesStartAtALine) {
  kvtest::TempDir dir;
  EXPECT_EQ(report_file_text(dir.file("missing.log"), false), "");
  EXPECT_EQ(report_file_text(dir.path(), false), "");
  kvtest::write_file(dir.file("real.log"), "one line\n");
  kvtest::make_symlink(dir.file("real.log"), dir.file("link.log"));
  // The link's target is a readable file, as the next check shows, so the empty result is due to
  // the link itself.
  EXPECT_EQ(report_file_text(dir.file("link.log"), false), "");
  EXPECT_EQ(report_file_text(dir.file("real.log"), false), "one line\n");

  std::string big;
  // The file grows by whole numbered lines, so it ends with a line break, and a text that started
  // inside a line would not begin with "line ".
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += "line " + std::to_string(i) + " of the receiver log\n";
  kvtest::write_file(dir.file("big.log"), big);
  const std::string text = report_file_text(dir.file("big.log"), false);
  EXPECT_LE(text.size(), k_report_log_limit);
  // Still over 2 MiB with the cut note, so it starts at the next whole line instead.
  EXPECT_EQ(text.rfind("line ", 0), 0u);
  EXPECT_EQ(text.back(), '\n');
}

// A data folder, OBS's settings folder and a paired gaming PC, all of this test.
class ReportFolder : public ::testing::Test {
 protected:
  // Must stay ahead of the two overrides: members are built in the order of declaration, and both
  // overrides take their paths from this folder.
  kvtest::TempDir home;
  kvtest::ScopedEnv data_env{"XDG_DATA_HOME", home.file("data")};
  kvtest::ScopedEnv config_env{"XDG_CONFIG_HOME", home.file("config")};
  kvrx::State state;
  std::string data;
  std::uint8_t key[32];

  void SetUp() override {
#ifdef _WIN32
    // Every other test of the run shares them there, and a report reads the whole folder.
    GTEST_SKIP() << "the data folder and OBS's log folder are the shell's LocalAppData and roaming AppData, which a "
                    "test cannot point at folders of its own";
#endif
    data = kvcore::data_dir();
    // With an empty folder name the tests would write to paths such as "/receiver.log", so the
    // fixture stops first.
    ASSERT_FALSE(data.empty());
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
    kvrx::PairingRecord pc;
    pc.name = "Battlestation";
    pc.kid = "0123456789abcdef";
    std::copy(key, key + 32, pc.key.begin());
    state.paired_pcs.push_back(pc);
    state.paired = true;
    report_config().state = &state;
  }
  // The configuration keeps a plain pointer to a member of this fixture, so it is cleared before
  // that member is destroyed. Google Test calls TearDown after a skipped or failed SetUp as well.
  void TearDown() override { report_config().state = nullptr; }
};

TEST_F(ReportFolder, GathersEntriesInOrderAndRefusesAPlantedSecret) {
  kvtest::write_file(data + "/receiver.log", "receiver started\n");
  kvtest::write_file(data + "/receiver.prev.log", "earlier run\n");
  kvtest::write_file(data + "/crash-receiver-20261227-010203.dmp", "not a dump");
  std::vector<ReportEntry> entries;
  PrivacyList privacy;
  // Starts as true so that the check after the call proves report_parts sets the flag itself.
  bool trimmed = true;
  ASSERT_TRUE(report_parts(entries, privacy, trimmed, true));
  EXPECT_FALSE(trimmed);
  std::vector<std::string> names;
  for (const ReportEntry& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"live/logs/receiver.log", "live/logs/receiver.prev.log",
                                              "live/crash/dumps-on-live-pc.txt", "live/stats.csv", "live/system.json",
                                              "live/settings.json"}));
  // Only the dump's file name gets in; its bytes, "not a dump", do not.
  EXPECT_EQ(entries[2].data,
            "Crash dumps stay on the streaming PC (not sent over the link):\ncrash-receiver-20261227-010203.dmp\n");
  // The folder holds no stats ring, and the table is then just its header line.
  EXPECT_EQ(entries[3].data, std::string(k_stats_header));
  EXPECT_EQ(entries[5].data, "{\"destinations\":[]}\n");
  EXPECT_EQ(entries[4].data.rfind("{\"windows\":\"Linux ", 0), 0u);
  EXPECT_NE(entries[4].data.find(",\"obs\":{\"version\":\"\",\"plugins\":[]}}\n"), std::string::npos);
  // The pairing's secrets are on the list: raw, hex in both cases, the id, the passphrase.
  EXPECT_EQ(privacy.size(), 7u);
  // The list holds the secrets in readable form, so the tests wipe it after each report_parts
  // call, also when the report was refused.
  privacy_wipe(privacy);

  // The PC's id, which redaction leaves in an ordinary line, fails the report.
  entries.clear();
  // The record has the id in lower case and this line has it in upper case, so the other spelling
  // must be caught as well.
  kvtest::write_file(data + "/receiver.log", "pc 0123456789ABCDEF joined\n");
  EXPECT_FALSE(report_parts(entries, privacy, trimmed, true));
  privacy_wipe(privacy);
}

TEST_F(ReportFolder, OnlyTheNewestOfManyObsLogsAndNothingFromAGarbageRing) {
  const std::string logs = home.file("config") + "/obs-studio/logs";
  std::filesystem::create_directories(logs);
  const auto now = std::filesystem::file_time_type::clock::now();
  // The logs get younger as i grows: i = 0 is 1000 minutes old and i = 499 is 501 minutes old, so
  // only the text of number 499 may turn up.
  for (int i = 0; i < 500; ++i) {
    const std::string p = logs + "/2026-12-01 " + std::to_string(100000 + i) + ".txt";
    kvtest::write_file(p, "obs log " + std::to_string(i) + "\n");
    std::filesystem::last_write_time(p, now - std::chrono::minutes(1000 - i));
  }
  // The ring file exists and has content, but none of it may become a row: the table must come out
  // as the header alone.
  kvtest::write_file(data + "/receiver-stats.ring", std::string(115200, '\x7f'));
  std::vector<ReportEntry> entries;
  PrivacyList privacy;
  bool trimmed = false;
  ASSERT_TRUE(report_parts(entries, privacy, trimmed, false));
  privacy_wipe(privacy);
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "live/logs/obs.log");
  EXPECT_EQ(entries[0].data, "obs log 499\n");
  EXPECT_EQ(entries[1].name, "live/stats.csv");
  EXPECT_EQ(entries[1].data, std::string(k_stats_header));
}

TEST_F(ReportFolder, FiveLargeLogsLoseTheOldOnesWholeThenJustEnoughOldestLines) {
  // Each line is padded to 99 characters plus a line break, so the text is exactly 20000 lines or
  // 2000000 bytes. That is under the file reader's 2 MiB limit, so any shortening seen below comes
  // from the budget.
  auto log = [](char tag) {
    std::string s;
    for (int i = 0; s.size() < 2000000; ++i) {
      std::string line = std::string(1, tag) + " minute " + std::to_string(i) + " fine";
      line.resize(99, '.');
      s += line + "\n";
    }
    return s;
  };
  for (const char* name : {"receiver.log", "receiver.prev.log", "plugin.log", "plugin.prev.log"})
    kvtest::write_file(data + "/" + name, log(name[0]));
  const std::string logs = home.file("config") + "/obs-studio/logs";
  std::filesystem::create_directories(logs);
  kvtest::write_file(logs + "/2026-12-27 10-00-00.txt", log('o'));
  std::vector<ReportEntry> entries;
  ASSERT_TRUE(report_build("0011223344556677", entries));
  std::vector<std::string> names;
  for (const ReportEntry& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"summary.txt", "live/logs/receiver.log", "live/logs/plugin.log",
                                              "live/logs/obs.log", "live/stats.csv", "live/system.json",
                                              "live/settings.json"}));
  EXPECT_NE(entries[0].data.find(k_report_limit_note), std::string::npos);
  const std::string& receiver = entries[1].data;
  EXPECT_LT(receiver.size(), 2000000u);
  EXPECT_EQ(receiver.size() % 100, 0u) << "the cut ends just after a line break";
  EXPECT_EQ(receiver.rfind("r minute ", 0), 0u);
  // Trimming stops as soon as the archive fits: receiver.log alone covers what remains after the
  // old logs, so the later logs stay whole.
  EXPECT_EQ(entries[2].data.size(), 2000000u);
  EXPECT_EQ(entries[3].data.size(), 2000000u);
  EXPECT_LE(zip_size(entries), k_report_budget);
  // Lines are 100 bytes, so a cut rounded up to a whole line can free at most 99 bytes more than
  // needed.
  EXPECT_GT(zip_size(entries), k_report_budget - 100) << "no more than one line too many was cut";
}

TEST_F(ReportFolder, ThePairingCodeCountsOnlyWhileTheWindowIsOpen) {
  kvtest::write_file(data + "/receiver.log", "attempt 481516 seen\n");
  // The flag stays true in both halves; only the deadline moves, from 600 seconds ahead to one
  // second past on the monotonic clock. The same log line is refused first and accepted
  // afterwards.
  state.pairing_open = true;
  state.pairing_code = "481516";
  state.pairing_until = static_cast<double>(kvcore::mono_ns()) / 1e9 + 600;
  std::vector<ReportEntry> entries;
  PrivacyList privacy;
  bool trimmed = false;
  EXPECT_FALSE(report_parts(entries, privacy, trimmed, false));
  privacy_wipe(privacy);
  entries.clear();
  state.pairing_until = static_cast<double>(kvcore::mono_ns()) / 1e9 - 1;
  EXPECT_TRUE(report_parts(entries, privacy, trimmed, false));
  privacy_wipe(privacy);
}

TEST_F(ReportFolder, DestinationsGiveNamesOnlyAndADamagedStoreGivesNoReport) {
  kvlink::DestList list = {{"Main channel", "twitch", "rtmp://live.example.net/app", "live_abc123secretkey", true}};
  ASSERT_TRUE(kvlink::dest_file_write(kvlink::dest_path(), list));
  kvtest::write_file(data + "/receiver.log", "nothing secret\n");
  std::vector<ReportEntry> entries;
  ASSERT_TRUE(report_build("00112233445566ff", entries));
  EXPECT_EQ(entries.front().name, "summary.txt");
  EXPECT_EQ(entries.front().data.rfind("Korvanel Streaming PC diagnostics\nReport ID: 00112233445566ff\nbuild ", 0), 0u);
  EXPECT_NE(entries.front().data.find("\nLinux "), std::string::npos);
  EXPECT_EQ(entries.back().name, "live/settings.json");
  // The server address and the stream key of the destination are left out; just its name and
  // platform are written.
  EXPECT_EQ(entries.back().data, "{\"destinations\":[{\"name\":\"Main channel\",\"platform\":\"twitch\"}]}\n");

  // The stream key in a log fails the report.
  kvtest::write_file(data + "/receiver.log", "oops live_abc123secretkey\n");
  entries.clear();
  EXPECT_FALSE(report_build("00112233445566ff", entries));

  // One store ends right after its first four bytes, the other goes on with bytes that cannot be
  // opened. The log is rewritten without the key each time, so the refusal can come only from the
  // store.
  for (const std::string& bytes : {std::string("KVD1"), std::string("KVD1garbage-that-does-not-open")}) {
    kvtest::write_file(kvlink::dest_path(), bytes);
    kvtest::write_file(data + "/receiver.log", "nothing secret\n");
    entries.clear();
    EXPECT_FALSE(report_build("00112233445566ff", entries)) << bytes.size();
  }
}

TEST(SystemReport, LinuxLineCardsLinksAndInventory) {
#ifdef _WIN32
  GTEST_SKIP() << "the Linux report's lines (os-release, DRM cards, OBS's shared objects and its version from its program)";
#endif
  EXPECT_EQ(windows_version_from("6.1.0-18-amd64", "Debian GNU/Linux 12 (bookworm)"),
            "Linux 6.1.0-18-amd64 (Debian GNU/Linux 12 (bookworm))");
  // 200 characters of release would give a line of over 200; it is cut to 95.
  EXPECT_LE(windows_version_from(std::string(200, 'r'), "x").size(), 95u);
  EXPECT_EQ(windows_version().rfind("Linux ", 0), 0u);

  EXPECT_EQ(gpu_info_from({}), "[]");
  // "535.104.05-beta" is not purely digits and dots, so the driver field is left empty while the
  // card itself stays in the list.
  EXPECT_EQ(gpu_info_from({{"i915", "8086:46a6", "1.6.0"}, {"nvidia", "10de:2684", "535.104.05-beta"}}),
            "[{\"model\":\"i915 8086:46a6\",\"driver\":\"1.6.0\"},{\"model\":\"nvidia 10de:2684\",\"driver\":\"\"}]");

  // The layout of Linux's /proc/net/wireless: two header lines, then a row per interface. The
  // level column, -56, is the one expected as signal_dbm.
  const std::string table =
      "Inter-| sta-|   Quality        |   Discarded packets\n"
      " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n"
      "wlan0: 0000   54.  -56.  -256        0      0      0      0     12        0\n";
  // Five links give three objects: lo is skipped for its type 24 and eth1 because it is down.
  const std::vector<kvos::NetLink> links = {{"lo", 24, true, 0},
                                            {"eth0", 6, true, 1000000000},
                                            {"eth1", 6, false, 100000000},
                                            {"wlan0", 71, true, 0},
                                            {"tailscale0", 131, true, 0}};
  kvtest::TempDir wireless;
  kvtest::write_file(wireless.file("wireless"), table);
  const kvnet::WlanHandle wlan{kvos::WifiClient::open_table(wireless.file("wireless"))};
  EXPECT_EQ(nic_info_from(links, &wlan),
            "[{\"type\":\"Ethernet\",\"if_type\":6,\"tx_bps\":1000000000,\"rx_bps\":1000000000},"
            "{\"type\":\"Wi-Fi\",\"if_type\":71,\"tx_bps\":0,\"rx_bps\":0,\"signal_dbm\":-56},"
            "{\"type\":\"Tunnel\",\"if_type\":131,\"tx_bps\":0,\"rx_bps\":0}]");
  // Without a handle the Wi-Fi link is still listed, just without the signal member.
  EXPECT_EQ(nic_info_from({{"wlan0", 71, true, 0}}, nullptr), "[{\"type\":\"Wi-Fi\",\"if_type\":71,\"tx_bps\":0,\"rx_bps\":0}]");

  EXPECT_EQ(obs_inventory(""), "{\"version\":\"\",\"plugins\":[]}");
  kvtest::TempDir obs;
  std::filesystem::create_directories(obs.file("bin"));
  std::filesystem::create_directories(obs.file("lib/obs-plugins"));
  kvtest::write_file(obs.file("bin/obs"), "#!/bin/sh\necho 'OBS Studio - 29.0.2-3 (linux)'\n");
  // The script has to be executable, since obs_inventory gets the version by running it.
  std::filesystem::permissions(obs.file("bin/obs"), std::filesystem::perms::owner_all);
  kvtest::write_file(obs.file("lib/obs-plugins/obs-x264.so"), "ELF");
  const std::string inventory = obs_inventory(obs.file("bin"));
  EXPECT_EQ(inventory, "{\"version\":\"29.0.2\",\"plugins\":[{\"file\":\"obs-x264.so\",\"version\":\"\"}]}");
  EXPECT_EQ(obs_inventory(obs.file("bin") + "/"), inventory);

  // This PC, as a report sees it: one compact object in the member order, with a line break.
  const std::string info = system_info(obs.file("bin"));
  std::cout << info;
  EXPECT_EQ(info.rfind("{\"windows\":\"Linux ", 0), 0u);
  // Each search starts where the previous member was found, so a member in the wrong place is
  // reported as missing.
  const char* members[] = {"\",\"cpu\":\"", "\",\"ram_bytes\":", ",\"gpus\":[", ",\"nics\":[", ",\"obs\":{\"version\":\"29.0.2\""};
  std::size_t at = 0;
  for (const char* m : members) {
    const std::size_t next = info.find(m, at);
    EXPECT_NE(next, std::string::npos) << m;
    // After a miss the position stays put, so the remaining members are still checked.
    at = next == std::string::npos ? at : next;
  }
  // Closes the plugin array, the obs object and the whole object, then ends the line.
  EXPECT_EQ(info.substr(info.size() - 4), "]}}\n");
}

}  // namespace
}  // namespace kvsupport
