// Live recording end to end: a real Korvanel with Record with OBS on records the SRT feed of the
// ffmpeg command line while a stand-in OBS says it records, and finishes the file when the sender
// goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cctype>
#include <thread>

#include "platform/clock.h"
#include "platform/named_objects.h"
#include "receiver/bridge/obs_state_block.h"
#include "testing/live_receiver.h"

namespace kvrx {
namespace {

using Clock = std::chrono::steady_clock;

// OBS's live-state block as the plug-in publishes it: fresh every 200 ms, recording or not.
class FakeObs {
 public:
  // The first publish runs before the thread starts, so the block already holds a full state when
  // the constructor returns. The thread is the only publisher after that. If the mapping cannot be
  // made, no thread starts and publish() is never reached with an invalid map.
  FakeObs() {
    map_ = kvos::SharedMapping::create(kvbridge::kObsStateBlockName, kvbridge::kObsStateBlockSize,
                                       kvos::SharedMapping::IfLive::refuse);
    EXPECT_TRUE(map_.valid());
    if (!map_.valid()) return;
    publish();
    thread_ = std::thread([this] {
      while (!done_) {
        publish();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  // The thread writes through map_, so it must have ended before the members go. The wait can last
  // one 200 ms sleep. joinable() covers a constructor that returned early.
  ~FakeObs() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Only sets the flag; readers of the block see it at the next publish, up to about 200 ms later.
  void set_recording(bool on) { recording_ = on; }

 private:
  // A sequence lock with one writer: the count goes up once before the fields change and once
  // after. From 4 it is 5 while they are being written and 6 when they are whole, so a reader can
  // drop a copy taken at an odd or changed count.
  void publish() {
    auto* b = static_cast<kvbridge::ObsStateBlock*>(map_.data());
    std::atomic_ref<std::uint32_t> seq(b->live_seq);
    seq.fetch_add(1, std::memory_order_acq_rel);
    std::atomic_thread_fence(std::memory_order_release);
    b->version = kvbridge::kObsStateVersion;
    b->publish_ns = kvos::system_clock().mono_ns();
    std::atomic_ref<std::int32_t>(b->recording).store(recording_ ? 1 : 0, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_release);
    seq.fetch_add(1, std::memory_order_acq_rel);
    // Stored last, so on the first publish the magic appears only after the fields it vouches for.
    std::atomic_ref<std::uint32_t>(b->magic).store(kvbridge::kObsStateMagic, std::memory_order_release);
  }
  kvos::SharedMapping map_;
  std::atomic<bool> recording_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// recording-YYYYMMDD-HHMMSS-{8-4-4-4-12 hex}.mkv.part
bool part_name_ok(const std::string& name) {
  // '#' a digit, '%' a hex digit.
  const std::string shape = "recording-########-######-{%%%%%%%%-%%%%-%%%%-%%%%-%%%%%%%%%%%%}.mkv.part";
  // Equal lengths first: the loop indexes name by positions in shape.
  if (name.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // std::isdigit and std::isxdigit are undefined for negative values, which a plain char above
    // 127 can be.
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (shape[i] == '#' ? !std::isdigit(c) : shape[i] == '%' ? !std::isxdigit(c) : name[i] != shape[i]) return false;
  }
  return true;
}

// Through the error code, a folder that does not exist yet gives an empty list instead of an
// exception, so the polling loops can start before the recording does.
std::vector<std::string> files_in(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + " ";
  return s;
}

// "codec_type,title" of every stream, by ffprobe.
std::vector<std::string> probe_streams(const std::string& path) {
  // csv=p=0 leaves out the section name, so a stream without a title prints just its type, such as
  // "video", with no comma.
  kvtest::Child probe({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_type:stream_tags=title", "-of",
                       "csv=p=0", path});
  std::vector<std::string> out;
  while (auto line = probe.read_line(30000)) out.push_back(*line);
  EXPECT_EQ(probe.wait(), 0);
  return out;
}

TEST(RecordingE2E, RecordWithObsRecordsTheLiveFeedAndASenderBreakFinishesIt) {
  kvtest::LiveReceiver rx("record");
  std::filesystem::create_directories(rx.data_dir());
  kvtest::write_file(rx.data_dir() + "/record-with-obs.txt", "1\r\n");
  FakeObs obs;

  // A feed with the main picture, the camera (its own program id), the game sound and one app
  // track named by the sender.
  const std::string feed = rx.home() + "/feed.ts";
  // The -map order fixes the stream order checked at the end: main picture, camera, 440 Hz tone,
  // 660 Hz tone. -streamid 1:7680 gives output stream 1, the camera, its id.
  ASSERT_EQ(kvtest::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-f", "lavfi", "-i",
                                "testsrc=size=1280x720:rate=30", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                                "-f", "lavfi", "-i", "sine=frequency=660:sample_rate=48000", "-t", "12", "-map", "0:v",
                                "-map", "1:v", "-map", "2:a", "-map", "3:a", "-c:v", "libx264", "-preset", "ultrafast",
                                "-tune", "zerolatency", "-g", "30", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2",
                                "-streamid", "1:7680", "-metadata", "service_provider=Chat", "-f", "mpegts", feed}),
            0);

  ASSERT_TRUE(rx.start());
  ASSERT_TRUE(rx.pair_and_login());
  ASSERT_TRUE(rx.wait_for("media listener opening", 20000)) << rx.output();
  kvtest::SenderOptions o;
  o.input_file = feed;
  // Both are options of the output, so the sender gets them again for the stream it writes itself.
  o.output_args = {"-streamid", "1:7680", "-metadata", "service_provider=Chat"};
  kvtest::FfmpegSender sender(rx.srt_url(), o);
  ASSERT_TRUE(rx.wait_for("arriving", 20000)) << rx.output();
  // Record with OBS arms once it has seen OBS not recording; then OBS starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // Stays on for the rest of the test, so the later end of the recording cannot come from OBS.
  obs.set_recording(true);
  ASSERT_TRUE(rx.wait_for("Record with OBS: OBS started recording, Korvanel's clean game copy started too", 15000))
      << rx.output();

  const std::string folder = rx.data_dir() + "/Capture";
  bool part_seen = false;
  // Polls because the file appears some time after the log line; the time limit turns a missing
  // file into a failure instead of a hang.
  for (const auto until = Clock::now() + std::chrono::seconds(20); !part_seen && Clock::now() < until;) {
    for (const std::string& f : files_in(folder)) part_seen = part_seen || part_name_ok(f);
    if (!part_seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(part_seen) << joined(files_in(folder)) << rx.output();

  // The sender ends: the file is finished under its final name, with its note.
  EXPECT_TRUE(sender.sent_all(30000));
  ASSERT_TRUE(rx.wait_for("Sender stopped or link lost: listening again", 15000)) << rx.output();
  std::string mkv;
  for (const auto until = Clock::now() + std::chrono::seconds(15); mkv.empty() && Clock::now() < until;) {
    for (const std::string& f : files_in(folder))
      if (f.size() > 4 && f.substr(f.size() - 4) == ".mkv") mkv = f;
    if (mkv.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(mkv.empty()) << joined(files_in(folder)) << rx.output();
  // Putting ".part" back lets the same shape check cover the final name.
  EXPECT_TRUE(part_name_ok(mkv + ".part")) << mkv;
  EXPECT_FALSE(kvtest::exists(folder + "/" + mkv + ".part"));
  // The note shares the recording's name, with ".mkv" cut off and ".txt" in its place.
  const std::string note_path = folder + "/" + mkv.substr(0, mkv.size() - 4) + ".txt";
  std::string note;
  // The note may appear after the renamed recording, so an empty read is tried again for up to 5
  // s.
  for (const auto until = Clock::now() + std::chrono::seconds(5); note.empty() && Clock::now() < until;) {
    note = kvtest::read_file(note_path);
    if (note.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // rfind from position 0 returns 0 only when the note begins with this text; further lines may
  // follow.
  EXPECT_EQ(note.rfind("Korvanel recording note\r\nfile=" + mkv + "\r\nstate=finished\r\n", 0), 0u) << note;

  const std::vector<std::string> streams = probe_streams(folder + "/" + mkv);
  // The main picture carries no title; "Chat" is the name the sender passed as service_provider.
  const std::vector<std::string> want = {"video", "video,Camera", "audio,Game sound", "audio,Chat"};
  EXPECT_EQ(streams, want) << joined(streams);

  // The copy stopped with the picture, not with OBS.
  EXPECT_TRUE(rx.wait_for("Record with OBS: Korvanel's clean game copy stopped (no game picture)", 10000)) << rx.output();
  EXPECT_EQ(rx.stop(), 0);
}

}  // namespace
}  // namespace kvrx
