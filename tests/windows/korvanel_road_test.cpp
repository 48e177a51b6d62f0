// Korvanel.exe's main road under Windows, with the same Linux peers as the Linux end-to-end runs:
// the Python gaming PC pairs and logs in over loopback, the ffmpeg command line sends the feed over
// SRT, and this Windows program reads the receiver's feed block through its Local\ mapping as the
// OBS plug-in does, comparing every picture with the command line's own decode of the stream.
//
// Each test runs in a Wine prefix of its own (see tests/windows/CMakeLists.txt): the data folder
// (LocalAppData) holds the pairing store, which a test must find as its own run left it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/known_folders.h"
#include "platform/protect.h"
#include "platform/registry.h"
#include "receiver/core/json_flat.h"
#include "receiver/bridge/rx_reader.h"
#include "receiver/core/crypto.h"
#include "testing/chromium.h"
#include "testing/live_receiver.h"
#include "testing/panel_client.h"
#include "testing/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// A start of a loaded machine under Wine takes many seconds: every wait is generous.
constexpr int k_wait_ms = 120000;

// Wine decodes and maps more slowly than Linux: a picture size the receiver keeps up with on a
// busy machine, at the main road's rate.
constexpr int k_width = 640, k_height = 360, k_rate = 60;

kvtest::LiveReceiverOptions exe_options(const std::string& name_tag) {
  kvtest::LiveReceiverOptions o;
  o.program = KV_KORVANEL_EXE;
  o.name = "kvroad-" + name_tag + "-" + std::to_string(kvos::current_process_id());
  o.extra_args = {"--ffmpeg-dir", KV_FFMPEG_DIR};
  return o;
}

std::string data_folder() { return kvos::known_folder(kvos::KnownFolder::local_app_data) + "/Korvanel"; }

// Each test starts unpaired, with no crash dump and no Run value: from a data folder that is not
// there yet.
bool fresh_data_folder() {
  kvos::FileInfo info;
  return !kvos::path_info(data_folder(), false, &info);
}
constexpr const char* k_own_prefix = "each test needs a Wine prefix of its own (tests/windows/CMakeLists.txt gives it one)";

std::string result_of(const std::vector<std::string>& lines) {
  for (const std::string& l : lines)
    if (l.rfind("result ", 0) == 0) return l.substr(7);
  return "(no result)";
}

bool any_starts(const std::vector<std::string>& lines, const std::string& start) {
  for (const std::string& l : lines)
    if (l.rfind(start, 0) == 0) return true;
  return false;
}

TEST(WindowsE2E, PairsLogsInAndKeepsThePairingAcrossARestart) {
  ASSERT_TRUE(fresh_data_folder()) << data_folder() << " is there before the start: " << k_own_prefix;
  kvtest::LiveReceiver rx("winpair", exe_options("pair"));
  ASSERT_TRUE(rx.start(k_wait_ms));
  ASSERT_TRUE(rx.pair_and_login(k_wait_ms));
  // The logged-in gaming PC polls its status on the sealed v4 link, and each poll is answered.
  const std::vector<std::string> polls = rx.login_script("status 3\n");
  EXPECT_EQ(result_of(polls), "done") << testing::PrintToString(polls);
  EXPECT_TRUE(any_starts(polls, "status {")) << testing::PrintToString(polls);
  EXPECT_EQ(rx.stop(k_wait_ms), 0) << rx.output();

  // The store is sealed with the user's protected storage: the key is not in the file's bytes, and
  // the same user opens it to the pairing's record.
  const std::string store = data_folder() + "/receiver-pair-v2.bin";
  const std::string blob = kvtest::read_file(store);
  ASSERT_FALSE(blob.empty()) << "no pairing store " << store;
  EXPECT_EQ(blob.find(rx.pairing_key()), std::string::npos) << "the pairing key stands in the clear in " << store;
  std::string plain, description;
  ASSERT_TRUE(kvos::unprotect(blob, &plain, &description)) << store << " does not open for this user";
  EXPECT_EQ(description, "Korvanel pairing");
  EXPECT_EQ(plain.rfind("kv-pair 2\n", 0), 0u) << plain.substr(0, 16);
  EXPECT_NE(plain.find("\n" + rx.pairing_key() + "\n"), std::string::npos) << "the store does not hold the pairing";

  // Started again, the receiver knows the gaming PC: the same key logs in without a new pairing.
  ASSERT_TRUE(rx.start(k_wait_ms));
  const std::vector<std::string> again = rx.login_script("status 1\n");
  EXPECT_EQ(result_of(again), "done") << testing::PrintToString(again) << rx.output();
  EXPECT_TRUE(rx.wait_for("Gaming PC logged in", k_wait_ms)) << rx.output();
  // A key the receiver never paired with is refused.
  const std::vector<std::string> stranger = rx.login_script("status 1\n", std::string(64, 'a'));
  EXPECT_NE(result_of(stranger), "done") << testing::PrintToString(stranger);
  EXPECT_EQ(rx.stop(k_wait_ms), 0) << rx.output();
}

// The stream the test sends, with what the Linux command line decodes from it.
struct ReferenceFeed {
  kvtest::TempDir dir;
  std::string path = dir.file("road.ts");
  std::map<std::string, std::int64_t> index_of;  // picture hash -> picture number
  std::vector<float> sound;
  bool ok = false;
  ReferenceFeed() {
    kvtest::SenderOptions o;  // 440 Hz
    o.width = k_width;
    o.height = k_height;
    o.rate = k_rate;
    if (!kvtest::make_feed_file(path, o, 10)) return;
    const std::vector<std::string> hashes = kvtest::frame_hashes(path);
    for (std::size_t n = 0; n < hashes.size(); ++n) index_of[hashes[n]] = static_cast<std::int64_t>(n);
    sound = kvtest::decoded_sound(path, dir.file("sound.raw"));
    ok = hashes.size() >= 500 && !sound.empty();
  }
};

// Rising zero crossings of one channel of interleaved stereo, per second at 48 kHz.
double tone_hz(const std::vector<float>& stereo) {
  int rising = 0;
  for (std::size_t i = 2; i < stereo.size(); i += 2) rising += stereo[i - 2] < 0 && stereo[i] >= 0;
  return rising / (static_cast<double>(stereo.size() / 2) / 48000.0);
}

TEST(WindowsE2E, AFeedBecomesThePicturesAndSoundOfTheLinuxDecodeThenIsLostAndBack) {
  ASSERT_TRUE(fresh_data_folder()) << data_folder() << " is there before the start: " << k_own_prefix;
  const ReferenceFeed ref;
  ASSERT_TRUE(ref.ok) << "the Linux ffmpeg command line with libx264 is needed";
  kvtest::LiveReceiver rx("winfeed", exe_options("feed"));
  ASSERT_TRUE(rx.start(k_wait_ms));
  ASSERT_TRUE(rx.pair_and_login(k_wait_ms));
  ASSERT_TRUE(rx.wait_for("media listener opening", k_wait_ms)) << rx.output();
  const kvbridge::RxBlock* block = rx.feed_block(false, k_wait_ms);
  ASSERT_NE(block, nullptr) << "no feed block Local\\KorvanelRx-" << rx.name();

  kvtest::SenderOptions o;
  o.input_file = ref.path;
  auto sender = std::make_unique<kvtest::FfmpegSender>(rx.srt_url(), o);
  // The FFmpeg DLLs of the Windows build decode it.
  ASSERT_TRUE(rx.wait_for("arriving: h264 video, sound \"", k_wait_ms)) << rx.output();

  struct Seen {
    std::int64_t counter = 0, file_index = -1;
    int slot = 0, width = 0, height = 0;
  };
  std::vector<Seen> seen;
  for (const auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until && sender->wait(0) == -1;) {
    kvbridge::RxPicture pic;
    if (kvbridge::rx_read_picture(block, false, pic) == kvbridge::RxPictureRead::ok &&
        (seen.empty() || pic.counter != seen.back().counter)) {
      Seen s;
      s.counter = pic.counter;
      s.slot = pic.slot;
      s.width = pic.width;
      s.height = pic.height;
      const std::string hash = kvcore::sha256_hex_or_empty(
          std::string_view(reinterpret_cast<const char*>(pic.i420.data()), pic.i420.size()));
      if (auto it = ref.index_of.find(hash); it != ref.index_of.end()) s.file_index = it->second;
      seen.push_back(s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(97));
  }
  EXPECT_TRUE(sender->sent_all(k_wait_ms));
  ASSERT_GE(seen.size(), 5u) << rx.output();
  int matched = 0;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const Seen& s = seen[i];
    EXPECT_EQ(s.slot, kvbridge::rx_slot_of(s.counter)) << s.counter;
    EXPECT_EQ(s.width, k_width);
    EXPECT_EQ(s.height, k_height);
    if (s.file_index < 0) continue;
    ++matched;
    if (i > 0 && seen[i - 1].file_index >= 0) {
      EXPECT_GT(s.file_index, seen[i - 1].file_index) << s.counter;
    }
  }
  // Every picture read equals, byte for byte, a picture the Linux command line decodes.
  EXPECT_EQ(matched, static_cast<int>(seen.size()));
  EXPECT_EQ(kvbridge::rx_load(block->fps_num), k_rate);
  EXPECT_EQ(kvbridge::rx_load(block->fps_den), 1);

  // The game ring holds the stream's tone: its level and its frequency.
  const std::int64_t written = kvbridge::rx_load(block->ring_written);
  ASSERT_GT(written, 48000);
  const std::vector<float> tail = kvtest::game_ring_frames(block, written - 48000, written - 4800);
  ASSERT_GT(ref.sound.size(), 2u * 3 * 48000);
  EXPECT_NEAR(kvtest::rms_db(tail.data(), tail.size()), kvtest::rms_db(ref.sound.data() + 2 * 48000, 2 * 96000), 0.5);
  EXPECT_NEAR(tone_hz(tail), 440.0, 5.0);

  // The sender ends: the feed is lost and the receiver listens again; a new sender brings it back.
  sender.reset();
  EXPECT_TRUE(rx.wait_for("Lost the feed from your gaming PC.", k_wait_ms)) << rx.output();
  EXPECT_TRUE(rx.wait_for("Sender stopped or link lost: listening again", k_wait_ms)) << rx.output();
  kvtest::SenderOptions next;
  next.width = k_width;
  next.height = k_height;
  next.rate = 30;
  kvtest::FfmpegSender second(rx.srt_url(), next);
  EXPECT_TRUE(rx.wait_for("arriving: h264 video", k_wait_ms, 2)) << rx.output();
  EXPECT_TRUE(rx.wait_for("Feed is back. Viewers see your game again.", k_wait_ms)) << rx.output();
  second.stop();
  EXPECT_EQ(rx.stop(k_wait_ms), 0) << rx.output();
}

using kvtest::element_text;

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

std::string wait_reply(const kvtest::PanelClient& panel, const std::string& path, const std::vector<std::string>& pieces) {
  return kvtest::wait_api_reply(panel, path, pieces, k_wait_ms);
}

// The panel's page as the user's browser shows it: Linux headless Chromium on the loopback panel
// of the Windows receiver, through the keyed visit that gives the cookie and the page's token.
std::string panel_dom(const kvtest::PanelClient& panel, const std::string& until_piece) {
  const std::string url = "http://127.0.0.1:" + std::to_string(panel.port()) + "/live.html?k=" + panel.key();
  std::string dom;
  // The page fills its cards from its first poll; a loaded machine may need a second load.
  for (int load = 0; load < 3; ++load) {
    dom = kvtest::chromium_dump_dom(url, 8000, k_wait_ms);
    if (has(dom, until_piece)) break;
  }
  return dom;
}

TEST(WindowsE2E, ThePanelShowsThePairingCodeThePairedPcAndTheFeed) {
  ASSERT_TRUE(fresh_data_folder()) << data_folder() << " is there before the start: " << k_own_prefix;
  if (kvtest::chromium_program().empty()) GTEST_SKIP() << "Debian's chromium is not installed (tools/deps.sh)";
  kvtest::LiveReceiverOptions o = exe_options("panel");
  o.extra_args.push_back("--ui");
  kvtest::LiveReceiver rx("winpanel", o);
  ASSERT_TRUE(rx.start(k_wait_ms));
  ASSERT_TRUE(rx.wait_for("panel: http://127.0.0.1:", k_wait_ms)) << rx.output();
  kvtest::PanelClient panel(data_folder());
  ASSERT_TRUE(panel.wait_for_files(k_wait_ms));
  // The keyed visit: 302 with the HttpOnly cookie, then the page with the API token.
  ASSERT_TRUE(panel.visit());
  EXPECT_EQ(panel.cookie(), "kv_live=" + panel.key());
  EXPECT_FALSE(panel.token().empty());
  // Without the token the API refuses; with it, it answers.
  EXPECT_NE(panel.get("/api/state").status, 200);
  const kvtest::CurlReply state = kvtest::curl(panel, "GET", "/api/state");
  EXPECT_EQ(state.status, 200);
  EXPECT_TRUE(has(state.body, "{\"paired\":0,")) << state.body;

  // Unpaired: the pairing card shows the code the console shows.
  const std::string code = rx.printed_code();
  ASSERT_EQ(code.size(), 6u) << rx.output();
  std::string dom = panel_dom(panel, "No gaming PC is paired yet.");
  EXPECT_TRUE(has(dom, "<title>Korvanel panel - connected</title>")) << dom;
  EXPECT_EQ(element_text(dom, "kv-link"), "connected");
  std::string shown;
  for (char c : element_text(dom, "pair-code"))
    if (c >= '0' && c <= '9') shown += c;
  EXPECT_EQ(shown, code) << element_text(dom, "pair-code");
  EXPECT_EQ(element_text(dom, "peers-none"), "No gaming PC is paired yet.");

  // Paired and fed: the panel's state, then the page's cards.
  ASSERT_TRUE(rx.pair_and_login(k_wait_ms));
  kvtest::SenderOptions feed;
  feed.width = k_width;
  feed.height = k_height;
  feed.rate = 30;
  kvtest::FfmpegSender sender(rx.srt_url(), feed);
  wait_reply(panel, "/api/state", {"\"feed\":\"receiving\"", "\"w\":640,\"h\":360"});
  dom = panel_dom(panel, "640×360 at ");
  EXPECT_EQ(element_text(dom, "peers-none"), "") << dom;
  EXPECT_TRUE(has(element_text(dom, "pair-note"), "Press New code to pair another gaming PC.")) << dom;
  EXPECT_TRUE(has(dom, "Gaming Rig")) << "the paired PC is not listed\n" << dom;
  EXPECT_EQ(element_text(dom, "feed").rfind("receiving", 0), 0u) << element_text(dom, "feed");
  EXPECT_EQ(element_text(dom, "feed-pic").rfind("640×360 at ", 0), 0u) << element_text(dom, "feed-pic");
  sender.stop();
  EXPECT_EQ(rx.stop(k_wait_ms), 0) << rx.output();
}

// A member of the capture status the panel's recording card reads.
std::string capture_member(const kvtest::PanelClient& panel, const std::string& name) {
  return kvcore::json_scan_string(panel.api("GET", "/api/capture").body, name);
}

// Linux ffprobe's container and length of a file of this test, "" when it cannot read it.
std::string probe(const std::string& path) {
  kvtest::Child c({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "format=format_name,duration", "-of",
                   "default=noprint_wrappers=1", kvtest::peer_path(path)});
  std::string out;
  while (std::optional<std::string> line = c.read_line(60000)) out += *line + "\n";
  return c.wait(30000) == 0 ? out : std::string();
}

double probed_seconds(const std::string& probed) {
  const std::size_t at = probed.find("duration=");
  return at == std::string::npos ? -1 : std::strtod(probed.c_str() + at + 9, nullptr);
}

// Linux ffmpeg decodes every packet of the file without an error.
bool decodes_cleanly(const std::string& path) {
  kvtest::Child c({"/usr/bin/ffmpeg", "-hide_banner", "-v", "error", "-nostdin", "-i", kvtest::peer_path(path), "-f",
                   "null", "-"});
  const std::optional<std::string> complaint = c.read_line(60000);
  return c.wait(60000) == 0 && !complaint;
}

TEST(WindowsE2E, RecordsAndClipsThroughThePanelAndMakesADiagnosticsReport) {
  ASSERT_TRUE(fresh_data_folder()) << data_folder() << " is there before the start: " << k_own_prefix;
  kvtest::LiveReceiverOptions o = exe_options("rec");
  o.extra_args.push_back("--ui");
  kvtest::LiveReceiver rx("winrec", o);
  ASSERT_TRUE(rx.start(k_wait_ms));
  ASSERT_TRUE(rx.wait_for("panel: http://127.0.0.1:", k_wait_ms)) << rx.output();
  kvtest::PanelClient panel(data_folder());
  ASSERT_TRUE(panel.wait_for_files(k_wait_ms) && panel.visit());
  ASSERT_TRUE(rx.pair_and_login(k_wait_ms));
  kvtest::SenderOptions feed;
  feed.width = k_width;
  feed.height = k_height;
  feed.rate = 30;
  kvtest::FfmpegSender sender(rx.srt_url(), feed);
  wait_reply(panel, "/api/state", {"\"feed\":\"receiving\""});

  // The recording card's buttons: replay on, record, a clip of the replay, record stopped.
  EXPECT_EQ(panel.api("POST", "/api/capture/replay", "2").status, 200);
  kvtest::HttpReply r = panel.api("POST", "/api/capture/record/start", "1");
  ASSERT_EQ(r.status, 200) << r.body;
  wait_reply(panel, "/api/capture", {"\"recording\":1"});
  // Enough of the feed in the replay buffer for the clip.
  for (const auto until = Clock::now() + std::chrono::milliseconds(k_wait_ms); Clock::now() < until;) {
    if (kvcore::json_scan_int(panel.api("GET", "/api/capture").body, "available_seconds") >= 5)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  r = panel.api("POST", "/api/capture/clip", "3");
  ASSERT_EQ(r.status, 200) << r.body;
  wait_reply(panel, "/api/capture", {"\"clip_busy\":0,\"clip_error\":\"\",\"clip_file\":\"clip-"});
  const std::string clip = capture_member(panel, "clip_file");
  r = panel.api("POST", "/api/capture/record/stop");
  ASSERT_EQ(r.status, 200) << r.body;
  wait_reply(panel, "/api/capture", {"\"recording\":0,\"finishing\":0"});
  const std::string recording = capture_member(panel, "record_file");
  ASSERT_FALSE(recording.empty()) << panel.api("GET", "/api/capture").body;
  sender.stop();

  // Both play in Linux ffprobe and ffmpeg: Matroska, of the length asked.
  const std::string folder = data_folder() + "/Capture/";
  for (const std::string& file : {clip, recording}) {
    const std::string probed = probe(folder + file);
    EXPECT_NE(probed.find("format_name=matroska"), std::string::npos) << file << ": " << probed;
    EXPECT_GT(probed_seconds(probed), file == clip ? 2.0 : 4.0) << file << ": " << probed;
    EXPECT_TRUE(decodes_cleanly(folder + file)) << file;
  }

  // The diagnostics card: a report made, its summary shown, saved as a ZIP the Linux tools open.
  r = panel.api("POST", "/api/diag/bundle");
  ASSERT_EQ(r.status, 200) << r.body << rx.output();
  const std::string id = kvcore::json_scan_string(r.body, "id");
  ASSERT_EQ(id.size(), 16u) << r.body;
  r = panel.api("GET", "/api/diag/bundle/preview?id=" + id);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, "\"name\":\"summary.txt\"")) << r.body;
  EXPECT_TRUE(has(r.body, "\"name\":\"live/system.json\"")) << r.body;
  r = panel.api("GET", "/api/diag/bundle/view?id=" + id + "&f=summary.txt");
  EXPECT_EQ(r.status, 200);
  // The system's own version line.
  EXPECT_TRUE(has(r.body, "\\u000aWindows 10.0 build ")) << r.body;
  r = panel.api("POST", "/api/diag/bundle/save", "{\"id\":\"" + id + "\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string saved = kvcore::json_scan_string(r.body, "path");
  EXPECT_NE(saved.find("Korvanel-report-"), std::string::npos) << saved;
  EXPECT_NE(saved.find("-" + id + ".zip"), std::string::npos) << saved;
  EXPECT_EQ(kvtest::run_program({"/usr/bin/unzip", "-tq", kvtest::peer_path(saved)}), 0) << saved;
  const std::string zip = kvtest::read_file(saved);
  EXPECT_EQ(zip.find(rx.pairing_key()), std::string::npos) << "the pairing key is in the report";
  EXPECT_EQ(zip.find(rx.passphrase()), std::string::npos) << "the SRT passphrase is in the report";
  EXPECT_EQ(zip.find(panel.token()), std::string::npos) << "the panel's token is in the report";
  EXPECT_EQ(rx.stop(k_wait_ms), 0) << rx.output();
}

// The data folder's crash dumps of the receiver.
std::vector<std::string> receiver_dumps() {
  std::vector<kvos::DirEntry> entries;
  kvos::list_dir(data_folder(), &entries);
  std::vector<std::string> out;
  for (const kvos::DirEntry& e : entries)
    if (e.name.rfind("crash-receiver-", 0) == 0 && e.name.size() > 4 && e.name.substr(e.name.size() - 4) == ".dmp")
      out.push_back(e.name);
  return out;
}

std::uint32_t le32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// The exception code of a minidump's exception stream (type 6), or 0 when it has none.
std::uint32_t dump_exception_code(const std::string& dump) {
  if (dump.size() < 32 || dump.compare(0, 4, "MDMP") != 0) return 0;
  const std::uint32_t streams = le32(dump, 8), dir = le32(dump, 12);
  for (std::uint32_t i = 0; i < streams && dir + 12 * (i + 1) <= dump.size(); ++i) {
    const std::size_t entry = dir + 12 * i;
    if (le32(dump, entry) != 6) continue;
    const std::size_t at = le32(dump, entry + 8);
    return at + 12 <= dump.size() ? le32(dump, at + 8) : 0;
  }
  return 0;
}

TEST(WindowsE2E, ACrashLeavesAMinidumpThatTheNextStartReports) {
  ASSERT_TRUE(fresh_data_folder()) << data_folder() << " is there before the start: " << k_own_prefix;
  kvtest::TempDir cue;
  const std::string trigger = cue.file("crash-now");
  kvtest::LiveReceiverOptions crashing = exe_options("crash");
  crashing.program = KV_CRASHING_RECEIVER;
  crashing.extra_args.insert(crashing.extra_args.end(), {"--crash-when", trigger});
  kvtest::LiveReceiver first("wincrash", crashing);
  ASSERT_TRUE(first.start(k_wait_ms));
  kvtest::write_file(trigger, "now");
  // The access violation ends the program by its own code, after the dump.
  for (const auto until = Clock::now() + std::chrono::milliseconds(k_wait_ms); first.running() && Clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(first.running()) << "the receiver did not crash\n" << first.output();
  EXPECT_EQ(static_cast<std::uint32_t>(first.stop(k_wait_ms)), 0xC0000005u);
  const std::vector<std::string> dumps = receiver_dumps();
  ASSERT_EQ(dumps.size(), 1u) << "no crash dump in " << data_folder();
  const std::string dump = kvtest::read_file(data_folder() + "/" + dumps[0]);
  EXPECT_EQ(dump_exception_code(dump), 0xC0000005u) << dumps[0] << " (" << dump.size() << " bytes)";

  // The next start of Korvanel.exe says the previous run crashed, and where its dump is.
  kvtest::LiveReceiver next("wincrash-next", exe_options("crash-next"));
  ASSERT_TRUE(next.start(k_wait_ms));
  EXPECT_TRUE(next.wait_for("receiver: the previous run crashed; its crash dump is in ", k_wait_ms)) << next.output();
  EXPECT_EQ(next.stop(k_wait_ms), 0) << next.output();
}

// A UTF-16 little-endian text of the registry as UTF-8 (ASCII is all the test compares).
std::string ascii_of_utf16(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    if (bytes[i] || bytes[i + 1]) out += bytes[i + 1] ? '?' : bytes[i];
  return out;
}

// Start with Windows is the switch of the copy the OBS plug-in installs: that copy, started from
// its place in OBS's plug-in folder, writes its Run value when the panel turns the switch on and
// removes it when the panel turns it off.
TEST(WindowsE2E, StartWithWindowsIsWrittenAndRemovedFromThePanel) {
  ASSERT_TRUE(fresh_data_folder()) << data_folder() << " is there before the start: " << k_own_prefix;
  const std::string program_data = kvos::known_folder(kvos::KnownFolder::program_data);
  ASSERT_FALSE(program_data.empty());
  const std::string bin = program_data + "\\obs-studio\\plugins\\korvanel-receiver\\data\\bin";
  ASSERT_TRUE(kvos::make_dirs(bin));
  const std::string installed = bin + "\\kv_receiver.exe";
  kvtest::write_file(installed, kvtest::read_file(KV_KORVANEL_EXE));
  ASSERT_TRUE(kvtest::exists(installed));
  // The panel's pages beside it, as the installer puts them.
  const std::string exe = KV_KORVANEL_EXE;
  const std::string pages = exe.substr(0, exe.find_last_of('/')) + "/ui-kv";
  std::vector<kvos::DirEntry> page_files;
  ASSERT_TRUE(kvos::list_dir(pages, &page_files)) << pages;
  ASSERT_TRUE(kvos::make_dirs(bin + "\\ui-kv"));
  for (const kvos::DirEntry& e : page_files)
    kvtest::write_file(bin + "\\ui-kv\\" + e.name, kvtest::read_file(pages + "/" + e.name));
  const std::string run_key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  kvos::RegistryValue value;
  ASSERT_FALSE(kvos::Registry::get(run_key, "Korvanel Receiver", &value)) << "a Run value before the start";

  kvtest::LiveReceiverOptions o = exe_options("autostart");
  o.program = installed;
  o.extra_args.push_back("--ui");
  kvtest::LiveReceiver rx("winautostart", o);
  ASSERT_TRUE(rx.start(k_wait_ms));
  ASSERT_TRUE(rx.wait_for("panel: http://127.0.0.1:", k_wait_ms)) << rx.output();
  kvtest::PanelClient panel(data_folder());
  ASSERT_TRUE(panel.wait_for_files(k_wait_ms) && panel.visit());
  // The first start of a copy that was never paired turns the switch on by itself, once its panel
  // is up (its choice recorded, then the Run value written): the panel may answer before that, so
  // the test waits for the value.
  const auto run_command = [&] {
    kvos::RegistryValue v;
    if (!kvos::Registry::get(run_key, "Korvanel Receiver", &v)) return std::string("(absent)");
    EXPECT_EQ(v.type, kvos::reg::sz);
    return ascii_of_utf16(v.data);
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_wait_ms);
  while (run_command() == "(absent)" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_NE(run_command(), "(absent)") << "the first start wrote no Run value\n" << rx.output();
  EXPECT_EQ(panel.api("GET", "/api/autostart").body, "{\"on\":1,\"available\":1}");
  // The installed copy itself, started in the background at sign-in.
  const std::string wanted = "\"" + installed + "\" --background";
  EXPECT_EQ(run_command().rfind(wanted, 0), 0u) << run_command();

  kvtest::HttpReply r = panel.api("POST", "/api/autostart", "{\"on\":0}");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"on\":0,\"available\":1}");
  EXPECT_EQ(run_command(), "(absent)") << "the Run value stayed after the switch went off";

  r = panel.api("POST", "/api/autostart", "{\"on\":1}");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"on\":1,\"available\":1}");
  EXPECT_EQ(run_command().rfind(wanted, 0), 0u) << run_command();
  EXPECT_EQ(rx.stop(k_wait_ms), 0) << rx.output();
}

}  // namespace
