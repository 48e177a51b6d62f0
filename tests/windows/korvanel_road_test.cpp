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
#include "receiver/bridge/rx_reader.h"
#include "receiver/core/crypto.h"
#include "testing/live_receiver.h"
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
  kvos::FileInfo info;
  ASSERT_FALSE(kvos::path_info(data_folder(), false, &info))
      << data_folder() << " is there before the start: the test needs a Wine prefix of its own";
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

}  // namespace
