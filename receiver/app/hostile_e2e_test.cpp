// The real Korvanel against a hostile gaming PC and a hostile local user: links and FIFOs planted in
// its data folder, a folder others may write, a feed that is a playlist, a picture stream too large
// to decode, a track title full of control characters.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file.h"
#include "receiver/app/command_line.h"
#include "testing/child.h"
#include "testing/live_receiver.h"
#include "testing/process_memory.h"
#include "testing/temp_dir.h"

namespace kvrx {
namespace {

// A start of the program that is expected to end by itself: every line it printed, standard
// error included, and its exit code.
struct ProgramRun {
  std::vector<std::string> lines;
  int code = -1;
  bool has(const std::string& text) const {
    for (const std::string& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::string text() const {
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
  }
};

ProgramRun run_briefly(const kvtest::LiveReceiver& rx) {
  const std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1",
                                         kvtest::build_dir() + "/receiver/app/Korvanel", "--name", rx.name(),
                                         "--ctl", std::to_string(rx.control_port()), "--port",
                                         std::to_string(rx.media_port()), "--seconds", "1"};
  kvtest::Child child(argv, rx.environment());
  ProgramRun run;
  while (auto line = child.read_line(60000)) run.lines.push_back(*line);
  run.code = child.wait(60000);
  return run;
}

std::uint32_t mode_of(const std::string& path) {
  kvos::FileInfo info;
  return kvos::path_info(path, false, &info) ? (info.mode & 0777) : 0;
}

// The hostile start-ups: a data folder given through XDG variables and reached through links,
// POSIX modes and owners, FIFOs, and the shared-memory folder where object names were once files.
class HostileStart : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "these start-ups are Linux's: the data folder there comes from XDG variables and is guarded "
                    "by POSIX modes and owners against links, FIFOs and files of /dev/shm; on Windows it is the "
                    "shell's LocalAppData and named objects live in the object manager";
#endif
  }
};

TEST_F(HostileStart, DataFolderReachedThroughALinkStartsAndALinkPlantedInsideIsRefused) {
  kvtest::TempDir home;
  std::filesystem::create_directories(home.file("real/share/Korvanel"));
  kvtest::make_symlink(home.file("real"), home.file("linked"));
  // A file of the data folder that is a link to somewhere else: refused by name, the run goes on.
  kvtest::write_file(home.file("elsewhere.bin"), "not ours");
  kvtest::make_symlink(home.file("elsewhere.bin"), home.file("real/share/Korvanel/receiver-rx-ok.bin"));
  // A Capture folder that is a link leaves recording off rather than writing anywhere else.
  std::filesystem::create_directories(home.file("disk"));
  kvtest::make_symlink(home.file("disk"), home.file("real/share/Korvanel/Capture"));
  kvtest::LiveReceiverOptions options;
  options.extra_env = {"XDG_DATA_HOME=" + home.file("linked/share")};
  kvtest::LiveReceiver rx("linkedhome", options);
  const ProgramRun run = run_briefly(rx);
  EXPECT_EQ(run.code, 0) << run.text();
  EXPECT_TRUE(run.has("config and paths ready")) << run.text();
  EXPECT_TRUE(run.has("receiver-rx-ok.bin is refused")) << run.text();
  EXPECT_TRUE(run.has("Korvanel/Capture is refused")) << run.text();
  EXPECT_TRUE(run.has("kv_receiver: stopped")) << run.text();
  EXPECT_EQ(kvtest::read_file(home.file("elsewhere.bin")), "not ours");
}

TEST_F(HostileStart, DataFolderThatIsALinkIsRefusedWithItsExitCode) {
  kvtest::TempDir home;
  std::filesystem::create_directories(home.file("share"));
  std::filesystem::create_directories(home.file("other"));
  kvtest::make_symlink(home.file("other"), home.file("share/Korvanel"));
  kvtest::LiveReceiverOptions options;
  options.extra_env = {"XDG_DATA_HOME=" + home.file("share")};
  kvtest::LiveReceiver rx("linkeddata", options);
  const ProgramRun run = run_briefly(rx);
  EXPECT_EQ(run.code, kvrx::kExitDataFolder) << run.text();
  // The folder is the cause, so it is the first thing said after the start-up marks, and no file
  // inside it is blamed.
  std::string first;
  for (const std::string& l : run.lines)
    if (first.empty() && l.rfind("startup +", 0) != 0) first = l;
  EXPECT_NE(first.find("is a link or not a folder"), std::string::npos) << run.text();
  EXPECT_FALSE(run.has("restart-hold.txt")) << run.text();
  EXPECT_FALSE(run.has("listen-address.txt")) << run.text();
}

TEST_F(HostileStart, RuntimeFolderThatWasNeverMadeStartsAsWithoutOne) {
  kvtest::TempDir home;
  kvtest::LiveReceiverOptions options;
  // What `su` leaves: the variable names a folder that is not there for this user.
  options.extra_env = {"XDG_RUNTIME_DIR=" + home.file("run/user/4242")};
  kvtest::LiveReceiver rx("noruntime", options);
  const ProgramRun run = run_briefly(rx);
  EXPECT_EQ(run.code, 0) << run.text();
  EXPECT_FALSE(run.has("Could not reserve")) << run.text();
  EXPECT_TRUE(run.has("kv_receiver: stopped")) << run.text();
}

TEST_F(HostileStart, LooseDataFolderIsMadePrivateAndAForeignOneRefused) {
  kvtest::LiveReceiver rx("loosedata");
  std::filesystem::create_directories(rx.data_dir());
  ASSERT_TRUE(kvos::set_mode(rx.data_dir(), 0777));
  ProgramRun run = run_briefly(rx);
  EXPECT_EQ(run.code, 0) << run.text();
  EXPECT_TRUE(run.has("was open to other users (mode 777); it is private (700) now")) << run.text();
  EXPECT_EQ(mode_of(rx.data_dir()), 0700u);
  run = run_briefly(rx);
  EXPECT_FALSE(run.has("open to other users")) << run.text();

  // Another user's folder: only root can make one here.
  if (kvtest::run_program({"/bin/chown", "65534", rx.data_dir()}) != 0) GTEST_SKIP() << "needs root to give a folder away";
  run = run_briefly(rx);
  EXPECT_EQ(run.code, kvrx::kExitDataFolder) << run.text();
  EXPECT_TRUE(run.has("belongs to another user (uid 65534)")) << run.text();
  EXPECT_FALSE(run.has("control server listening")) << run.text();
}

TEST_F(HostileStart, FifoAtThePairingFileDoesNotHoldStartUp) {
  kvtest::LiveReceiver rx("fifo");
  std::filesystem::create_directories(rx.data_dir());
  ASSERT_EQ(kvtest::run_program({"/usr/bin/mkfifo", rx.data_dir() + "/receiver-pair-v2.bin"}), 0);
  ASSERT_EQ(kvtest::run_program({"/usr/bin/mkfifo", rx.data_dir() + "/restart-hold.txt"}), 0);
  const ProgramRun run = run_briefly(rx);
  EXPECT_EQ(run.code, 0) << run.text();
  EXPECT_TRUE(run.has("kv_receiver: stopped")) << run.text();
}

TEST_F(HostileStart, AnotherUserCannotSquatTheReceiversObjectNames) {
  kvtest::LiveReceiver rx("squat");
  // Where every user could make names: the shared-memory folder, under the names objects had there.
  const std::string prefix = "/dev/shm/korvanel." + std::to_string(kvos::current_user_id()) + "." + rx.session() + ".";
  std::vector<std::string> planted;
  for (const std::string& object : {"KorvanelReceiverShow-" + rx.name(), "KorvanelRx-" + rx.name()}) {
    planted.push_back(prefix + object);
    kvtest::write_file(planted.back(), std::string(4096, '\0'));
  }
  bool given = true;
  for (const std::string& file : planted) given = given && kvtest::run_program({"/bin/chown", "65534", file}) == 0;
  ProgramRun run;
  if (given) run = run_briefly(rx);
  for (const std::string& file : planted) std::filesystem::remove(file);
  if (!given) GTEST_SKIP() << "needs root to make a file owned by another user";
  EXPECT_EQ(run.code, 0) << run.text();
  EXPECT_FALSE(run.has("Could not reserve")) << run.text();
  EXPECT_FALSE(run.has("shared memory failed")) << run.text();
  EXPECT_TRUE(run.has("kv_receiver: stopped")) << run.text();
}

// --- hostile feeds ---

// A TCP listener standing for the streaming PC's network: says "port N", then "request" when
// anything connects.
class Listener {
 public:
  Listener()
      : child_({"/usr/bin/python3", "-c",
                "import socket\n"
                "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(4)\n"
                "print('port', s.getsockname()[1], flush=True)\n"
                "s.settimeout(300)\n"
                "c, _ = s.accept(); print('request', flush=True)\n"}) {
    if (auto line = child_.read_line(20000); line && line->rfind("port ", 0) == 0) port_ = std::stoi(line->substr(5));
  }
  int port() const { return port_; }
  // Whether a connection came within timeout_ms.
  bool requested(int timeout_ms) {
    auto line = child_.read_line(timeout_ms);
    return line && *line == "request";
  }

 private:
  kvtest::Child child_;
  int port_ = 0;
};

TEST(E2E, PlaylistFeedIsRefusedAndNothingItNamesIsFetched) {
  Listener network;
  ASSERT_NE(network.port(), 0);
  kvtest::TempDir dir;
  const std::string list = dir.file("feed.m3u8");
  const std::string segment = "http://127.0.0.1:" + std::to_string(network.port()) + "/seg0.ts\n";
  std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n";
  for (int i = 0; i < 200; ++i) text += "#EXTINF:2.0,\n" + segment;
  text += "#EXT-X-ENDLIST\n";
  kvtest::write_file(list, text);

  kvtest::LiveReceiver rx("playlist");
  ASSERT_TRUE(rx.start_ready_for_feed());
  // Sent as raw bytes through a FIFO held open afterwards: a sender that ended at once would take
  // the unsent bytes with its connection.
  const std::string fifo = dir.file("feed.fifo");
  ASSERT_EQ(kvtest::run_program({"/usr/bin/mkfifo", fifo}), 0);
  kvtest::Child writer({"/bin/sh", "-c", "exec 3>\"$0\"; cat \"$1\" >&3; exec sleep 300", fifo, list});
  kvtest::SenderOptions o;
  o.input_file = fifo;
  o.input_args = {"-f", "data"};
  o.format = "data";
  kvtest::FfmpegSender sender(rx.srt_url(), o);
  ASSERT_TRUE(rx.wait_for("Feed refused: the gaming PC sent something that is not an MPEG-TS or Matroska stream", 30000))
      << rx.output();
  // The refusal comes before any demuxer opens, so a fetch would have been made by now.
  EXPECT_FALSE(network.requested(1000));
  EXPECT_EQ(rx.count("arriving"), 0) << rx.output();
}

TEST(E2E, OversizePictureStreamIsRefusedBeforeItsDecoderOpens) {
  kvtest::TempDir dir;
  kvtest::SenderOptions o;
  o.width = 3856;  // above 3840x2160 on both sides, cheap enough to make here
  o.height = 2176;
  o.rate = 10;
  o.input_file = dir.file("large.ts");
  ASSERT_TRUE(kvtest::make_feed_file(o.input_file, o, 3)) << "the ffmpeg command line with libx264 is needed";

  kvtest::LiveReceiver rx("oversize");
  ASSERT_TRUE(rx.start_ready_for_feed());
  kvtest::FfmpegSender sender(rx.srt_url(), o);
  ASSERT_TRUE(rx.wait_for("arriving", 30000)) << rx.output();
  EXPECT_EQ(rx.count("note: picture size 3856x2176 not handled (at most 3840x2160): that picture stream is not decoded"),
            1)
      << rx.output();
  EXPECT_EQ(rx.count("arriving: ? video"), 1) << rx.output();
}

// The receiver's peak memory (in kB) once a short feed of pictures of this size has come and
// gone; -1 when it could not be read.
long long peak_after_feed(const std::string& name, int width, int height) {
  kvtest::TempDir dir;
  kvtest::SenderOptions o;
  o.width = width;
  o.height = height;
  o.rate = 5;
  o.input_file = dir.file("feed.ts");
  EXPECT_TRUE(kvtest::make_feed_file(o.input_file, o, 1)) << "the ffmpeg command line with libx264 is needed";
  kvtest::LiveReceiver rx(name);
  EXPECT_TRUE(rx.start_ready_for_feed());
  kvtest::FfmpegSender sender(rx.srt_url(), o);
  EXPECT_TRUE(rx.wait_for("arriving", 60000)) << rx.output();
  EXPECT_TRUE(sender.sent_all(60000));
  EXPECT_TRUE(rx.wait_for("Sender stopped or link lost", 60000)) << rx.output();
  return kvtest::peak_memory_kb(rx.pid());
}

TEST(E2E, OversizePicturesCostNoMoreMemoryThanA4KFeed) {
  // A 8192x8192 stream is refused from its parameters: neither the probe nor a decoder makes its
  // pictures, so it costs the receiver no more than a 4K feed that is shown.
  const long long uhd = peak_after_feed("peak4k", 3840, 2160);
  const long long huge = peak_after_feed("peak8k", 8192, 8192);
  ASSERT_GT(uhd, 0);
  ASSERT_GT(huge, 0);
  std::printf("peak memory: 3840x2160 %lld kB, 8192x8192 %lld kB\n", uhd, huge);
  EXPECT_LE(static_cast<double>(huge), 1.2 * static_cast<double>(uhd));
}

TEST(E2E, TrackTitleWithControlCharactersCannotForgeLogLines) {
  kvtest::LiveReceiver rx("title");
  ASSERT_TRUE(rx.start_ready_for_feed());
  kvtest::SenderOptions o;
  o.width = 640;
  o.height = 360;
  o.format = "matroska";  // the stream titles travel in Matroska
  o.output_args = {"-metadata:s:a:0", "title=Game\nkv_receiver: stopped\r\x1b[2J\x7f\xc2\x9b" "end"};
  kvtest::FfmpegSender sender(rx.srt_url(), o);
  ASSERT_TRUE(rx.wait_for("arriving", 30000)) << rx.output();
  EXPECT_EQ(rx.count("sound \"Game?kv_receiver: stopped??[2J??end\""), 1) << rx.output();
  EXPECT_EQ(rx.count("kv_receiver: stopped"), 1) << rx.output();  // only inside the arriving line
  EXPECT_EQ(rx.output().find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace kvrx
