/*
 * Checks the test report from its text pieces up to the finished ZIP: name scrubbing, the status
 * summary, the system section, the text report, then test_report_run with a working, a missing and
 * a failing zip and with a refused runtime folder. The code under test reads process-wide state
 * such as the event ring, the pairing record, the receiver list and the OBS config path, so the
 * tests set what they need and put the last three back for the tests that follow. A comparison of
 * rfind(prefix, 0) with 0 is a starts-with check, and substr(9) drops the nine characters before
 * the message in a ring line.
 */
#include "plugin/ui/report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "plugin/core/ctl_pairing.h"
#include "plugin/core/event_log.h"
#include "plugin/core/srt_shared.h"
#include "platform/host_names.h"
#include "platform/process.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A port receiver as the SRT source will list it.
struct FakeReceiver final : kvplugin::SrtPortReceiver {
  // The receiver is fixed as running with an open listener; a test varies only the connected flag
  // and the numbers in s.
  bool running() const override { return true; }
  bool listener_open() const override { return true; }
  bool sender_connected() const override { return connected; }
  void set_passphrase(std::string_view) override {}
  kvplugin::SrtPathStats stats() const override { return s; }
  bool connected = false;
  kvplugin::SrtPathStats s;
};

// OBS's settings folder with its logs, as the plug-in's config path names it.
class ObsFolder {
 public:
  // The logs folder is a sibling of plugin_config, two levels above the path handed over here, so
  // the report has to find the logs starting from the plug-in's own config path.
  ObsFolder() {
    fs::create_directories(dir_.path() + "/obs-studio/plugin_config/korvanel-receiver");
    fs::create_directories(logs());
    kvplugin::report_set_obs_config_path(dir_.path() + "/obs-studio/plugin_config/korvanel-receiver/");
  }
  // This body runs before dir_ is destroyed, so the global config path stops pointing into the
  // temporary folder before that folder goes.
  ~ObsFolder() { kvplugin::report_set_obs_config_path(""); }
  std::string logs() const { return dir_.path() + "/obs-studio/logs"; }
  // A log file written `age_s` seconds ago.
  void log(const std::string& name, const std::string& text, int age_s) {
    const std::string path = logs() + "/" + name;
    kvtest::write_file(path, text);
    // The time is set after the write, because writing the file would stamp it with the present
    // time again. Larger age_s means an older log.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
  }
  const kvtest::TempDir& dir() const { return dir_; }

 private:
  kvtest::TempDir dir_;
};

// The first case shows that names match as plain text: "a.b*" becomes <other-pc>, while "axb",
// which the same characters would match as a pattern, stays. In the second, "ab" and "pc" have two
// characters and are left alone, while "bob" with three is replaced. In the third, replacing
// "mary" first would turn "maryann" into "<user>ann".
TEST(Report, ScrubsNamesInOrderEachOnlyWhenLongerThanTwoCharacters) {
  struct Case {
    kvplugin::ReportNames names;
    std::string in, out;
  } cases[] = {
      {{"alice", "a.b*", "alice", "desk"}, "C:/home/alice on desk from a.b* (axb)",
       "C:/home/<user> on <pc> from <other-pc> (axb)"},
      {{"ab", "", "bob", "pc"}, "/home/ab/x bob pc", "/home/ab/x <user> pc"},
      // The home folder's name goes first, so a user name inside it is not scrubbed twice.
      {{"maryann", "", "mary", "host1"}, "maryann mary host1", "<user> <user> <pc>"},
  };
  for (const Case& c : cases) EXPECT_EQ(kvplugin::scrub_report(c.in, c.names), c.out);
}

TEST(Report, SummaryComesFromThePortReceivers) {
  // This part needs an empty receiver list, so it runs before the fake is added.
  EXPECT_NE(kvplugin::status_summary_text().find("Korvanel sources active: NO (add the Korvanel source)\n"
                                             "gaming PC connected now: no\n"),
            std::string::npos);
  FakeReceiver r;
  r.connected = true;
  r.s.connections = 3;
  r.s.late_moves = 2;
  // The values are picked to show the rounding to one decimal: -12.34 prints as -12.3, and 4.25,
  // which is exactly halfway in binary, prints as +4.2.
  r.s.drift_ppm = -12.34;
  r.s.drift_locked = true;
  r.s.restarts = 1;
  r.s.av_lead_ms = 4.25;
  r.s.av_windows = 17;
  r.s.av_correction_ms = -1.5;
  auto& shared = kvplugin::srt_shared();
  {
    std::lock_guard<std::mutex> hold(shared.receivers_lock);
    // The list holds a bare pointer to a local object, so it must be taken out before r goes out
    // of scope. The lock is held only around each change of the list, not while the summary is
    // built.
    shared.receivers.push_back(&r);
  }
  const std::string summary = kvplugin::status_summary_text();
  {
    std::lock_guard<std::mutex> hold(shared.receivers_lock);
    shared.receivers.clear();
  }
  EXPECT_EQ(summary,
            "version 0.6.10\nKorvanel sources active: yes\ngaming PC connected now: yes\nconnections since OBS start: 3\n"
            "late-data clock moves: 2\nclock drift: -12.3 ppm (locked), timeline restarts: 1\n"
            "output A/V (self-measured, + = audio leads): +4.2 ms over 17 windows, auto-correction -1.5 ms");
  // The summary with all its lines filled in must still fit the size limit.
  EXPECT_LE(summary.size(), kvplugin::kSummaryMax);
}

TEST(Report, SystemSectionForThisPlatform) {
  // The side text is global and becomes the first line of the section, so the test sets it itself
  // instead of relying on an earlier test.
  kvplugin::report_set_side_text("streaming-PC");
  std::string text;
  kvplugin::system_info_text(text);
  EXPECT_EQ(text.rfind("Korvanel side: streaming-PC\nOBS version: ", 0), 0u) << text;
  EXPECT_NE(text.find("\nSystem: Linux "), std::string::npos) << text;
  EXPECT_NE(text.find("\nCPU: "), std::string::npos);
  EXPECT_NE(text.find(" threads)\nRAM: "), std::string::npos);
  EXPECT_EQ(text.find("GPU"), std::string::npos) << "no GPU lines here";
  EXPECT_EQ(text.back(), '\n');
}

// Builds the report twice: first without an OBS log, to check the fixed sections and the ring,
// then with logs of different ages, to check which one is chosen and where it is cut.
TEST(Report, TextReportCarriesTheRingTheNewestObsLogTailAndIsScrubbed) {
  ObsFolder obs;
  kvplugin::report_set_side_text("streaming-PC");
  for (int i = 1; i <= 721; ++i) kvplugin::plugin_log("report ring %d", i);
  // 600 bytes is longer than a ring line may be; the checks below expect exactly 511 of them to
  // remain.
  kvplugin::plugin_log("%s", std::string(600, 'm').c_str());
  {
    auto& p = kvplugin::ctl_pairing();
    std::lock_guard<std::mutex> hold(p.mutex);
    p.paired = true;
    // The peer name looks like a pattern on purpose: the report must replace "a.b*" and leave
    // "axb" in the stream line as it is.
    p.peer = "a.b*";
  }
  kvplugin::plugin_log("stream from a.b* and axb");

  // No OBS log at all: no such section.
  std::string text = kvplugin::report_text_build("the summary");
  EXPECT_EQ(text.rfind("==== Korvanel streaming-PC report ====\n\n== Summary ==\nthe summary\n\n== System ==\n", 0), 0u);
  EXPECT_EQ(text.find("== OBS log"), std::string::npos);
  const std::string marker = "\n== Stats (every 10 s, newest last) ==\n";
  const std::size_t stats = text.find(marker);
  ASSERT_NE(stats, std::string::npos);
  // Cuts out the first line after the Stats heading, which is the oldest one the ring still holds.
  const std::size_t from = stats + marker.size();
  const std::string first_line = text.substr(from, text.find('\n', from) - from);
  EXPECT_EQ(first_line.substr(9), "report ring 4") << "721 + 2 more lines: the oldest three are gone";
  EXPECT_NE(text.find(" " + std::string(511, 'm') + "\n"), std::string::npos) << "cut at 511 bytes";
  EXPECT_EQ(text.find(std::string(512, 'm')), std::string::npos);
  EXPECT_NE(text.find("stream from <other-pc> and axb"), std::string::npos);

  // A 5 MB log beside an older one: the newest one's last 300,000 bytes.
  obs.log("2026-12-26 10-00-00.txt", "old log", 100);
  std::string big(5 * 1024 * 1024, 'x');
  // START is placed exactly 300000 bytes before the end and B on the byte just before it. A tail
  // that begins one byte early would put B between the heading and START, and one that begins late
  // would lose the S.
  big.replace(big.size() - 300000, 5, "START");
  big.replace(big.size() - 300001, 1, "B");
  big.replace(big.size() - 3, 3, "END");
  obs.log("2026-12-27 10-00-00.txt", big, 10);
  // This is the newest file in the folder, yet the section must name the .txt log, so age alone
  // does not decide.
  obs.log("not-a-log.ini", "ini", 1);
  text = kvplugin::report_text_build("s");
  const std::string head = "\n== OBS log 2026-12-27 10-00-00.txt (last 300000 bytes) ==\nSTART";
  const std::size_t at = text.find(head);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text.find("xB"), std::string::npos) << "nothing before the tail";
  // The log itself ends in END, so the newline after it was added by the report.
  EXPECT_EQ(text.substr(text.size() - 4), "END\n");
  EXPECT_EQ(text.find("old log"), std::string::npos);

  // Clears the global pairing so that the reports of later tests are not scrubbed of this peer
  // name.
  auto& p = kvplugin::ctl_pairing();
  std::lock_guard<std::mutex> hold(p.mutex);
  p.paired = false;
  p.peer.clear();
}

class TestReport : public ::testing::Test {
 protected:
  // The two folders are declared before the two environment settings because their paths are
  // needed here. Destruction runs the other way round, so the settings go before the folders they
  // name.
  TestReport()
      : runtime_env_("XDG_RUNTIME_DIR", runtime_.path()), out_env_("KORVANEL_REPORT_DIR", out_.path()) {
    ::chmod(runtime_.path().c_str(), 0700);
    kvplugin::report_set_side_text("streaming-PC");
  }
  std::vector<std::string> zip_names(const std::string& zip) {
    std::vector<std::string> lines, names;
    // With -Z1, unzip prints the bare entry names, one per line. They are sorted afterwards so
    // that the comparison does not depend on the order inside the archive.
    EXPECT_EQ(kvtest::run_program({kvos::find_program("unzip"), "-Z1", zip}, &lines), 0);
    for (auto& l : lines)
      if (!l.empty()) names.push_back(l);
    std::sort(names.begin(), names.end());
    return names;
  }
  kvtest::TempDir runtime_, out_;
  kvtest::ScopedEnv runtime_env_, out_env_;
  // Ten milliseconds between load samples instead of the default 1000 keeps these tests short.
  kvui::TestReportOptions fast_{10};
};

TEST_F(TestReport, ZipHoldsStatsSystemThreeNewestLogsScrubbedFpsAndLoadSample) {
  ObsFolder obs;
  const std::string user = kvos::user_name();
  // The ages are 100, 99, 98 and 97 seconds, so log0 is the oldest and the one left out when three
  // are kept.
  for (int i = 0; i < 4; ++i) obs.log("log" + std::to_string(i) + ".txt", "by " + user + " log " + std::to_string(i) + "\n", 100 - i);
  kvplugin::plugin_log("a line for the test report");
  fs::create_directories(runtime_.path() + "/korvanel");
  // The frame-rate check is a file already lying in the runtime folder; the report only has to
  // pick it up.
  kvtest::write_file(runtime_.path() + "/korvanel/fps-check.txt", "fps 60.0\n");

  const kvui::TestReportResult r = kvui::test_report_run("summary text", fast_);
  ASSERT_TRUE(r.zipped);
  EXPECT_EQ(r.zip_path.rfind(out_.path() + "/Korvanel-report-streaming-PC-", 0), 0u) << r.zip_path;
  EXPECT_FALSE(kvtest::exists(r.folder)) << "the folder is removed";
  EXPECT_EQ(r.folder.rfind(runtime_.path() + "/korvanel/", 0), 0u) << "the user's own runtime folder";
  EXPECT_EQ(zip_names(r.zip_path),
            (std::vector<std::string>{"fps-check.txt", "korvanel-stats.txt", "load-sample.txt", "obs-log-log1.txt",
                                      "obs-log-log2.txt", "obs-log-log3.txt", "system-info.txt"}));
  std::vector<std::string> lines;
  ASSERT_EQ(kvtest::run_program({kvos::find_program("unzip"), "-p", r.zip_path, "obs-log-log3.txt"}, &lines), 0);
  ASSERT_FALSE(lines.empty());
  // Names of one or two characters are not scrubbed, so the expected line holds only for a longer
  // user name.
  if (user.size() > 2) {
    EXPECT_EQ(lines[0], "by <user> log 3");
  }
  lines.clear();
  ASSERT_EQ(kvtest::run_program({kvos::find_program("unzip"), "-p", r.zip_path, "load-sample.txt"}, &lines), 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("CPU total % (3 s): ", 0), 0u);
  lines.clear();
  ASSERT_EQ(kvtest::run_program({kvos::find_program("unzip"), "-p", r.zip_path, "korvanel-stats.txt"}, &lines), 0);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0].rfind("Korvanel test report (streaming-PC), ", 0), 0u);
  EXPECT_EQ(lines[3], "summary text");
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.find("a line for the test report") != std::string::npos; }),
            lines.end());
  const std::vector<std::string> ring = kvplugin::event_ring_lines();
  // The saved message is the last line in the ring.
  EXPECT_EQ(ring.back().substr(9), "test report saved");
}

TEST_F(TestReport, WithoutZipTheFolderStaysAndNothingIsLogged) {
  // With this PATH no zip program can be found. The report counts as not zipped, its folder stays
  // as the result, and the last ring line is still the one logged just before.
  kvtest::ScopedEnv no_path("PATH", "/nonexistent");
  kvplugin::plugin_log("before the report");
  const kvui::TestReportResult r = kvui::test_report_run("s", fast_);
  EXPECT_FALSE(r.zipped);
  ASSERT_FALSE(r.folder.empty());
  EXPECT_TRUE(kvtest::exists(r.folder + "/korvanel-stats.txt"));
  EXPECT_TRUE(kvtest::exists(r.folder + "/system-info.txt"));
  EXPECT_TRUE(kvtest::exists(r.folder + "/load-sample.txt"));
  EXPECT_EQ(kvplugin::event_ring_lines().back().substr(9), "before the report");
  EXPECT_TRUE(fs::is_empty(out_.path()));
}

TEST_F(TestReport, AZipThatFailsIsNeverReportedAsSaved) {
  kvtest::TempDir bin;
  kvtest::write_file(bin.file("zip"), "#!/bin/sh\nexit 3\n");
  fs::permissions(bin.file("zip"), fs::perms::owner_all);
  kvtest::ScopedEnv path("PATH", bin.path());
  const kvui::TestReportResult r = kvui::test_report_run("s", fast_);
  EXPECT_FALSE(r.zipped);
  EXPECT_TRUE(kvtest::exists(r.folder + "/korvanel-stats.txt")) << "the files stay";
  EXPECT_EQ(kvplugin::event_ring_lines().back().substr(9), "test report: zip failed; its files are in " + r.folder);
}

TEST_F(TestReport, ARuntimeFolderReachedThroughALinkOrOwnedByAnotherUserIsRefused) {
  kvtest::TempDir elsewhere;
  // The link leads to a folder the same user owns, so it is the link itself that must cause the
  // refusal.
  kvtest::make_symlink(elsewhere.path(), runtime_.path() + "/korvanel");
  EXPECT_EQ(kvplugin::user_runtime_folder(), "");
  const kvui::TestReportResult r = kvui::test_report_run("s", fast_);
  EXPECT_TRUE(r.folder.empty());
  EXPECT_TRUE(fs::is_empty(elsewhere.path())) << "nothing written through the link";
  // Removes the link and not the folder it points to.
  fs::remove(runtime_.path() + "/korvanel");
  // Only root may give a folder to another user, so this half is skipped in an ordinary run. For
  // root, any owner id other than 0 is another user.
  if (::geteuid() == 0) {
    fs::create_directories(runtime_.path() + "/korvanel");
    ASSERT_EQ(::chown((runtime_.path() + "/korvanel").c_str(), 4242, 4242), 0);
    EXPECT_EQ(kvplugin::user_runtime_folder(), "");
  }
  fs::remove_all(runtime_.path() + "/korvanel");
  // With nothing in the way, the call creates the folder itself, open to its owner alone.
  EXPECT_EQ(kvplugin::user_runtime_folder(), runtime_.path() + "/korvanel");
  EXPECT_EQ(fs::status(runtime_.path() + "/korvanel").permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
