// The diagnostics report through the real Korvanel: a data folder with near-2 MiB logs full of
// planted secrets, OBS logs, crash dumps, a garbage statistics ring and destinations the Python
// sender set; the panel makes, lists, shows and saves the report, refuses the unsafe ones, and the
// gaming PC collects its own variant over the link.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "platform/host_names.h"
#include "platform/known_folders.h"
#include "receiver/core/json.h"
#include "receiver/core/json_flat.h"
#include "receiver/support/crash.h"
#include "platform/file.h"
#include "testing/chromium.h"
#include "testing/child.h"
#include "testing/live_receiver.h"
#include "testing/panel_client.h"
#include "testing/receiver_run.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kvtest::LiveReceiver;
using kvtest::PanelClient;

// Set as real destinations and also planted in the logs, so the report must hide keys the receiver
// itself knows.
const char* const kStreamKeys[] = {"live_twitch_0123456789", "yt-key-abcd-efgh-ijkl"};

// The cast matters: toupper is undefined for a negative char.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
// Puts a zero byte after each character, so "ab" becomes 61 00 62 00; right for ASCII text only.
// The braces build a two-character string from c and the zero.
std::string utf16(const std::string& s) {
  std::string w;
  for (char c : s) w += std::string{c, '\0'};
  return w;
}
// "123456" becomes "1 2 3 4 5 6".
std::string spaced(const std::string& code) {
  std::string s;
  for (char c : code) {
    if (!s.empty()) s += ' ';
    s += c;
  }
  return s;
}

// The buffer has to start at full size because crash_dump_build requires it. With no registers
// given, the result is then cut to 352 bytes, whatever the time.
std::string dump_bytes(std::uint32_t time_unix) {
  kvsupport::CrashDumpFacts facts;
  facts.signal = 11;
  facts.fault_address = 0x10;
  facts.thread_id = 1234;
  facts.time_unix = time_unix;
  std::string out(kvsupport::k_crash_dump_size, '\0');
  out.resize(kvsupport::crash_dump_build(facts, reinterpret_cast<unsigned char*>(out.data())));
  return out;
}

// About `bytes` of ordinary log lines with the secret lines spread through them.
std::string log_text(std::size_t bytes, const std::vector<std::string>& secret_lines) {
  std::string s;
  std::size_t next = 0;
  for (int i = 0; s.size() < bytes; ++i) {
    s += "receiver: minute " + std::to_string(i) + " feed 60 fps, 12000 kbps, nothing lost\n";
    if (i % 2000 == 7 && !secret_lines.empty()) s += secret_lines[next++ % secret_lines.size()] + "\n";
  }
  return s;
}

// A JSON string member's text with its escapes decoded (the panel's replies are compact and ours).
std::string json_text(const std::string& body, const std::string& name) {
  // Matches the first member of that name, and only when no space stands around the colon. An
  // absent member gives an empty string, the same as an empty text.
  const std::string open = "\"" + name + "\":\"";
  std::size_t at = body.find(open);
  if (at == std::string::npos) return {};
  std::string out;
  for (at += open.size(); at < body.size() && body[at] != '"'; ++at) {
    // A backslash that ends the body is copied as it stands, so the read of the escaped character
    // below stays in range.
    if (body[at] != '\\' || at + 1 >= body.size()) {
      out += body[at];
      continue;
    }
    const char e = body[++at];
    if (e == 'u' && at + 4 < body.size()) {
      out += static_cast<char>(std::stoi(body.substr(at + 1, 4), nullptr, 16));
      at += 4;
    } else {
      // Quotes, backslashes and slashes stand for themselves; of the letter escapes only \n is
      // translated.
      out += e == 'n' ? '\n' : e;
    }
  }
  return out;
}

// Every line a program printed, and its exit code.
int run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  kvtest::Child c(argv, {});
  std::string all;
  while (std::optional<std::string> line = c.read_line(60000)) all += *line + "\n";
  // Output is read to its end before the exit code is asked for, so a talkative program is not
  // left waiting on a reader.
  if (out) *out = all;
  return c.wait(60000);
}

// This system's name as the report's first lines give it, and the other system's.
#ifdef _WIN32
const char* const k_this_system = "Windows ";
// Has no trailing space, unlike the name above, because it must not occur anywhere in the summary,
// whatever follows it. The name above is looked for at the start of a line with a version after
// it.
const char* const k_other_system = "Linux";
#else
const char* const k_this_system = "Linux ";
const char* const k_other_system = "Windows";
#endif

// The folder OBS keeps its settings in, as the test's receiver finds it: on Linux the run's own
// configuration folder; on Windows the shell's roaming application data (the test runs in a Wine
// prefix of its own).
std::string obs_config(const LiveReceiver& rx) {
#ifdef _WIN32
  (void)rx;
  return kvos::known_folder(kvos::KnownFolder::user_config);
#else
  return rx.home();
#endif
}

// One name per line in archive order, which lets the caller check which entry comes last.
std::string zip_list(const std::string& path) {
  std::string all;
  run({"/usr/bin/unzip", "-Z1", path}, &all);
  return all;
}

// The steps build on each other: destinations are stored in a first run, the second run shows a
// pairing code, and only then are all the secrets known that the planted logs must carry. The
// report is made, listed, viewed and saved before the refusals, since one of them checks that the
// earlier report survives. Switching the active PC comes last because it takes the link away from
// the first one.
TEST(E2E, DiagnosticsReportFromThePanelAndOverTheLink) {
  LiveReceiver rx("diag", kvtest::LiveReceiverOptions{"", {"--ui"}, {}, {}});
  const std::string data = rx.data_dir();
  ASSERT_TRUE(rx.start());
  ASSERT_TRUE(rx.pair_and_login());
  kvtest::TempDir files;
  const std::string list = files.file("dest.json");
  kvtest::write_file(list, std::string("{\"list\":[{\"name\":\"Twitch\",\"platform\":\"twitch\",\"server\":"
                                       "\"rtmp://live.twitch.tv/app\",\"key\":\"") +
                               kStreamKeys[0] +
                               "\"},{\"name\":\"YouTube\",\"platform\":\"youtube\",\"server\":"
                               "\"rtmp://a.rtmp.youtube.com/live2\",\"key\":\"" + kStreamKeys[1] + "\"}]}");
  const std::vector<std::string> set = rx.login_script("destset 1 " + kvtest::peer_path(list) + "\n");
  // The answer to destset is the fourth line; a shorter reply becomes an empty string and fails
  // here instead of reading past the end.
  ASSERT_NE(std::string(set.size() > 3 ? set[3] : "").find("dest.ok"), std::string::npos);
  ASSERT_EQ(rx.stop(), 0);
  // Started again with the pairing window open.
  ASSERT_TRUE(rx.start(30000, {"--pair"}));
  ASSERT_TRUE(rx.wait_for("panel: http://127.0.0.1:", 20000));
  // The code stands two lines below its heading.
  ASSERT_TRUE(rx.wait_for("type this code:", 20000)) << rx.output();
  std::string code;
  // The heading can be printed before the code itself, so the output is polled every 20 ms for up
  // to 20 s. If time runs out the code is still empty and the length check stops the test.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       code.empty() && std::chrono::steady_clock::now() < until;)
    if ((code = rx.printed_code()).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(code.size(), 6u) << rx.output();
  PanelClient panel(data);
  // Has to succeed before token() and key() are read for the planted lines.
  ASSERT_TRUE(panel.wait_for_files() && panel.visit());

  // The planted secrets, each in a line as a log would carry it.
  const std::string key = rx.pairing_key(), pass = rx.passphrase();
  const std::string host = kvos::host_name();
  const std::string user = kvos::user_name();
  const std::string home = kvos::known_folder(kvos::KnownFolder::home);
  // The user's folders as this system writes them.
#ifdef _WIN32
  const std::string sep = "\\";
#else
  const std::string sep = "/";
#endif
  // The same values appear under different labels, with "=" and with ": ", in upper case and with
  // spaces between the digits, so hiding only one spelling would not pass.
  const std::vector<std::string> planted_lines = {
      "pairing: stored key=" + key, "pairing: upper copy " + upper(key), "media: srt passphrase=" + pass,
      "media: upper " + upper(pass), std::string("dest: stream key=") + kStreamKeys[0],
      std::string("dest: youtube key: ") + kStreamKeys[1], "pairing: code shown " + spaced(code),
      "panel: X-KV-Token: " + panel.token(), "panel: visit token=" + panel.key(),
      "system: host=" + host + " user=" + user, "files: " + home + sep + "Videos" + sep + "clip.mkv",
      "Stream: rtmp://live.example/app/sk_live_abcdef123456"};
  // The texts that must not survive. For the home folder it is the folder with its separator, so
  // the file name behind it may stay.
  std::vector<std::string> secrets = {key, upper(key), pass, upper(pass), kStreamKeys[0], kStreamKeys[1],
                                      spaced(code), panel.token(), panel.key(), home + sep,
                                      "sk_live_abcdef123456"};
  // A name of one or two letters would turn up in ordinary text by chance and fail the test for
  // nothing. The user name is looked for only together with its label, as a common word could
  // stand elsewhere.
  if (host.size() > 2) secrets.push_back(host);
  if (user.size() > 2) secrets.push_back("user=" + user);

  // Sizes are chosen to pass the report's limit: two logs of 2.09 MB and one OBS log of 1 MB make
  // 5.18 MB, over 5 MB, while leaving out the previous log brings it to about 3.1 MB.
  kvtest::write_file(data + "/receiver.log", log_text(2090000, planted_lines));
  kvtest::write_file(data + "/receiver.prev.log", log_text(2090000, planted_lines));
  const std::string obs_logs = obs_config(rx) + "/obs-studio/logs";
  fs::create_directories(fs::u8path(obs_logs));
  for (int i = 0; i < 3; ++i) {
    const std::string p = obs_logs + "/2026-12-2" + std::to_string(i) + " 10-00-00.txt";
    kvtest::write_file(p, log_text(i == 2 ? 1000000 : 1000, {"obs: stream key=" + std::string(kStreamKeys[0])}));
    // Write times are 10, 9 and 8 hours ago, so the last file, the large one, is the newest. The
    // times are set explicitly because files written in a row could be too close to order.
    fs::last_write_time(fs::u8path(p), fs::file_time_type::clock::now() - std::chrono::hours(10 - i));
  }
  kvtest::write_file(data + "/crash-receiver-20261226-100000.dmp", dump_bytes(1798279200));
  kvtest::write_file(data + "/crash-receiver-20261227-010000.dmp", dump_bytes(1798333200));
  // Makes this dump two hours older than the other, whose time is that of its writing; the list
  // below expects the newer one first.
  fs::last_write_time(fs::u8path(data + "/crash-receiver-20261226-100000.dmp"),
                      fs::file_time_type::clock::now() - std::chrono::hours(2));
  // These bytes are not a valid ring, yet the report must still be made and contain
  // live/stats.csv.
  kvtest::write_file(data + "/receiver-stats.ring", std::string(115200, '\x5a'));
  const kvtest::ReceiverDesktop desktop(rx.home());
  const std::string& desk = desktop.path();

  // Make.
  kvtest::HttpReply r = panel.api("POST", "/api/diag/bundle");
  ASSERT_EQ(r.status, 200) << r.body << rx.output();
  const std::string id = kvcore::json_scan_string(r.body, "id");
  ASSERT_EQ(id.size(), 16u);
  // The path exists but the method is wrong, hence 405 and not 404.
  EXPECT_EQ(panel.api("GET", "/api/diag/bundle").status, 405);
  EXPECT_EQ(panel.api("POST", "/api/diag/bundle/preview").status, 405);

  // List: in order, dumps not text; the old receiver log went for the 5 MB limit.
  r = panel.api("GET", "/api/diag/bundle/preview?id=" + id);
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> names;
  // Starting at "files" skips the report's own name, which stands before it. Each cut begins one
  // character early so that the scan sees the opening brace of the entry. With no "files" in the
  // reply the search starts at npos, finds nothing and the list stays empty.
  for (std::size_t at = r.body.find("\"name\":\"", r.body.find("\"files\"")); at != std::string::npos;
       at = r.body.find("\"name\":\"", at + 1))
    names.push_back(kvcore::json_scan_string(r.body.substr(at - 1), "name"));
  EXPECT_EQ(names, (std::vector<std::string>{"summary.txt", "live/logs/receiver.log", "live/logs/obs.log",
                                              "live/crash/crash-receiver-20261227-010000.dmp",
                                              "live/crash/crash-receiver-20261226-100000.dmp", "live/stats.csv",
                                              "live/system.json", "live/settings.json"}))
      << r.body;
  EXPECT_NE(r.body.find("\"name\":\"live/crash/crash-receiver-20261227-010000.dmp\",\"bytes\":"), std::string::npos);
  // The size is the same for any time stamp, so a dump built with time 1 serves as the measure.
  EXPECT_NE(r.body.find(".dmp\",\"bytes\":" + std::to_string(dump_bytes(1).size()) + ",\"text\":false}"),
            std::string::npos);

  // View.
  r = panel.api("GET", "/api/diag/bundle/view?id=" + id + "&f=summary.txt");
  ASSERT_EQ(r.status, 200);
  const std::string summary = json_text(r.body, "text");
  // rfind with position 0 tests for a prefix without searching the rest of the text.
  EXPECT_EQ(summary.rfind("Korvanel Streaming PC diagnostics\nReport ID: " + id + "\nbuild ", 0), 0u) << summary;
  EXPECT_NE(summary.find(std::string("\n") + k_this_system), std::string::npos) << summary;
  EXPECT_EQ(summary.find(k_other_system), std::string::npos) << summary;
  EXPECT_NE(summary.find("The 5 MB report limit trimmed or omitted some logs or crash dumps."), std::string::npos);
  // The dump is in the list, but as it is not text the view treats it like a name that does not
  // exist.
  EXPECT_EQ(panel.api("GET", "/api/diag/bundle/view?f=live/crash/crash-receiver-20261227-010000.dmp").status, 404);
  // Decodes to ../../etc/passwd, a path leading out of the report; it gets the same answer as an
  // unknown name.
  EXPECT_EQ(panel.api("GET", "/api/diag/bundle/view?f=..%2F..%2Fetc%2Fpasswd").status, 404);
  EXPECT_EQ(panel.api("GET", "/api/diag/bundle/preview?id=ffffffffffffffff").status, 404);

  // Save.
  r = panel.api("POST", "/api/diag/bundle/save", "{\"id\":\"" + id + "\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string saved = kvcore::json_scan_string(r.body, "path");
  // Compared as paths, not strings, so that a different separator on Windows does not matter.
  EXPECT_EQ(fs::u8path(saved).parent_path(), fs::u8path(desk)) << saved;
  EXPECT_EQ(fs::path(saved).filename().string().rfind("Korvanel-report-", 0), 0u);
  EXPECT_NE(saved.find("-" + id + ".zip"), std::string::npos);
  EXPECT_EQ(run({"/usr/bin/unzip", "-tq", saved}), 0);
  // A second reader beside unzip: testzip returns the first damaged entry's name or None, so exit
  // code 0 means that every checksum agreed.
  EXPECT_EQ(run({"/usr/bin/python3", "-c", "import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); sys.exit(1 if z.testzip() else 0)", saved}), 0);
  const std::string zip = kvtest::read_file(saved);
  // The lower bound gives the search below its meaning. Log lines this repetitive would shrink far
  // below 3 MB if compressed, so the size shows them stored as they are, where a leftover secret
  // can be found in the raw bytes.
  ASSERT_GT(zip.size(), 3000000u);
  EXPECT_LE(zip.size(), 5000000u);
  for (const std::string& s : secrets) {
    EXPECT_EQ(zip.find(s), std::string::npos) << "planted secret in the report: " << s;
    EXPECT_EQ(zip.find(utf16(s)), std::string::npos) << "planted secret as UTF-16LE: " << s;
  }
  EXPECT_EQ(zip.find(code), std::string::npos);

  // Refusals: a dump holding the key as UTF-16LE, then a damaged destinations store.
  kvtest::write_file(data + "/crash-receiver-20261227-020000.dmp", dump_bytes(1798336800) + utf16(key));
  // One hit refuses the whole report; the dump is not quietly left out. The report made earlier
  // remains available under its id.
  r = panel.api("POST", "/api/diag/bundle");
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(r.body, "{\"error\":\"The report failed its privacy check. No report was created.\"}");
  EXPECT_EQ(panel.api("GET", "/api/diag/bundle/preview?id=" + id).status, 200) << "the previous report stays";
  // Removed first, so that the next refusal can come only from the damaged store.
  fs::remove(data + "/crash-receiver-20261227-020000.dmp");
  const std::string store = kvtest::read_file(data + "/destinations.bin");
  kvtest::write_file(data + "/destinations.bin", store.substr(0, 4));
  EXPECT_EQ(panel.api("POST", "/api/diag/bundle").status, 422);
  // The store is put back whole, because the next report has to succeed.
  kvtest::write_file(data + "/destinations.bin", store);

  // A save onto a name already taken fails and leaves that file alone.
  r = panel.api("POST", "/api/diag/bundle");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id2 = kvcore::json_scan_string(r.body, "id");
  r = panel.api("GET", "/api/diag/bundle/preview");
  // The preview gives the file name before anything is saved, which lets the test occupy that name
  // on the Desktop.
  const std::string name2 = kvcore::json_scan_string(r.body, "name");
  kvtest::write_file(desk + "/" + name2, "mine");
  r = panel.api("POST", "/api/diag/bundle/save", "{\"id\":\"" + id2 + "\"}");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"Could not save the report to your Desktop.\"}");
  EXPECT_EQ(kvtest::read_file(desk + "/" + name2), "mine");

  // The text view: one JSON object whose text holds the header, this PC, the panel state and the
  // logs, redacted, with the line breaks left out.
  r = panel.api("GET", "/api/diag");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type").rfind("application/json", 0), 0u) << r.head;
  const kvobsimport::Json view = kvobsimport::json_try_parse(r.body);
  ASSERT_EQ(view.kind, kvobsimport::Json::k_object) << r.body.substr(0, 200);
  ASSERT_EQ(view.size(), 1u);
  const std::string text = view.member("text").as_string();
  // With the breaks gone the end of one line touches the start of the next: "diagnostics" and
  // "build" become "diagnosticsbuild".
  EXPECT_EQ(text.rfind("Korvanel Streaming PC diagnosticsbuild ", 0), 0u) << text.substr(0, 200);
  // This view has no 5 MB limit to meet in the way the zip has: the previous log, left out there,
  // must be present here.
  for (const char* piece : {k_this_system, "computer ", "== state =={\"paired\":", "== receiver.log (started by OBS) ==",
                            "== receiver.prev.log ==", "feed 60 fps"})
    EXPECT_NE(text.find(piece), std::string::npos) << piece;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  for (const std::string& s : secrets) EXPECT_EQ(r.body.find(s), std::string::npos) << s;

  // Over the link: the gaming PC's variant, chunked and hashed.
  const std::string got = files.file("link.zip");
  const std::vector<std::string> lines = rx.login_script("collect " + kvtest::peer_path(got) + "\n");
  // The script prints other lines as well; the last one starting with "diag " is the result.
  std::string answer;
  for (const std::string& l : lines)
    if (l.rfind("diag ", 0) == 0) answer = l;
  ASSERT_EQ(answer.rfind("diag ok chunks=", 0), 0u) << kvtest::read_file(got).size() << "\n" << rx.output();
  // The first two chunks are full ones of 32768 bytes, so the archive really was sent in parts.
  EXPECT_NE(answer.find(" sizes=32768,32768,"), std::string::npos) << answer;
  EXPECT_EQ(run({"/usr/bin/unzip", "-tq", got}), 0);
  const std::string link_names = zip_list(got);
  // This variant has no summary and no dump, only a text file naming the dumps, newest first.
  EXPECT_EQ(link_names.find("summary.txt"), std::string::npos) << link_names;
  EXPECT_EQ(link_names.find(".dmp"), std::string::npos) << link_names;
  EXPECT_NE(link_names.find("live/crash/dumps-on-live-pc.txt"), std::string::npos) << link_names;
  // The limit note must be the last entry, so the end of the listing is compared, with the line
  // break that unzip adds.
  EXPECT_EQ(link_names.substr(link_names.size() - std::string("live/limit.txt\n").size()), "live/limit.txt\n");
  const std::string link_zip = kvtest::read_file(got);
  EXPECT_NE(link_zip.find("crash-receiver-20261227-010000.dmp\ncrash-receiver-20261226-100000.dmp\n"), std::string::npos);
  for (const std::string& s : secrets) EXPECT_EQ(link_zip.find(s), std::string::npos) << s;

  // A second gaming PC pairs and is made the active one: the first, still paired, gets
  // diag.unavailable and no report.
  const std::string second = rx.pair_with(code, {"--name", "Second Rig"});
  ASSERT_EQ(second.rfind("done ", 0), 0u) << second << rx.output();
  r = panel.api("POST", "/api/active", "{\"name\":\"Second Rig\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string refused;
  // The first PC's key, read before the second one paired, is passed explicitly so that this login
  // is made as the first PC.
  for (const std::string& l : rx.login_script("collect " + kvtest::peer_path(files.file("none.zip")) + "\n", key))
    if (l.rfind("diag ", 0) == 0) refused = l;
  // The login itself still works; only the report is refused, and no file may be left behind.
  EXPECT_EQ(refused, "diag diag.unavailable") << rx.output();
  EXPECT_FALSE(kvtest::exists(files.file("none.zip")));
  EXPECT_EQ(rx.stop(), 0);
}

// The panel page's Diagnostics card in headless Chromium: make, list, view, save.
TEST(E2E, DiagnosticsCardWalkThrough) {
  if (kvtest::chromium_program().empty()) GTEST_SKIP() << "Debian's chromium is not installed (tools/deps.sh)";
  kvos::FileInfo info;
  if (!kvos::path_info("/usr/bin/chromedriver", true, &info)) GTEST_SKIP() << "chromium-driver is not installed (tools/deps.sh)";
  LiveReceiver rx("diag-walk", kvtest::LiveReceiverOptions{"", {"--ui"}, {}, {}});
  const kvtest::ReceiverDesktop desktop(rx.home());
  const std::string& desk = desktop.path();
  ASSERT_TRUE(rx.start());
  // Short and recognisable, written once the receiver runs; the walk looks for this text in the
  // second file it opens.
  kvtest::write_file(rx.data_dir() + "/receiver.log", "receiver: walked through the card\n");
  PanelClient panel(rx.data_dir());
  ASSERT_TRUE(panel.wait_for_files());
  kvtest::TempDir work, profile;
  const std::string url = "http://127.0.0.1:" + std::to_string(panel.port()) + "/live.html?k=" + panel.key();
  // One step per line with tabs between the parts. Every click is followed by a wait for its
  // result, since the page changes only when the reply arrives. Entry 0 is the summary and entry 1
  // the receiver log, and each wait names text that the other one lacks, so a view that did not
  // change would be noticed.
  const std::string steps = "open\t" + url + "\n" + "click\tbtn-diag-make\n" + "wait\tkv-msg\tThe report is ready.\n" +
                            "wait\tdiag-state\tKorvanel-report-\n" + "wait\tdiag-files\tlive/logs/receiver.log\n" +
                            "wait\tdiag-files\tlive/system.json\n" + "click\tdiag-view-0\n" +
                            "wait\tdiag-view\tKorvanel Streaming PC diagnostics\n" + "click\tdiag-view-1\n" +
                            "wait\tdiag-view\twalked through the card\n" + "click\tbtn-diag-save\n" +
                            "wait\tdiag-state\tSaved: " + desk + "/Korvanel-report-\n" +
                            "wait\tkv-msg\tThe report is on your Desktop.\n";
  kvtest::write_file(work.file("steps"), steps);
  std::vector<std::string> argv = {"/usr/bin/python3", LiveReceiver::peer_script("panel_walk.py"), work.file("steps")};
  for (const std::string& f : kvtest::chromium_test_flags(profile.path())) argv.push_back(f);
  std::string said;
  EXPECT_EQ(run(argv, &said), 0) << said;
  EXPECT_NE(said.find("walked"), std::string::npos) << said;
  std::size_t saved = 0;
  for (const auto& e : fs::directory_iterator(fs::u8path(desk)))
    if (e.path().extension() == ".zip") ++saved;
  // One click on save must leave exactly one archive.
  EXPECT_EQ(saved, 1u);
  EXPECT_EQ(rx.stop(), 0);
}

}  // namespace
