// The program itself: exit codes and the peek's lines, against blocks this test makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <string>
#include <vector>

#include "platform/file.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/core/text.h"
#include "testing/child.h"
#include "testing/free_ports.h"
#include "testing/receiver_run.h"
#include "testing/temp_dir.h"

namespace kvrx {
namespace {

// Without KV_BUILD_DIR the program is looked up relative to the working directory.
std::string korvanel() {
  const char* dir = std::getenv("KV_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/receiver/app/Korvanel";
}

// The code stays -1 until the child has been waited for, so it can't pass for one of the exit
// codes checked here.
struct ProgramRun {
  int code = -1;
  std::vector<std::string> lines;
};

// Reads the child's output to its end before waiting, so `lines` is complete by the time `code` is
// set.
ProgramRun run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv{korvanel()};
  argv.insert(argv.end(), args.begin(), args.end());
  kvtest::Child child(argv, env);
  ProgramRun r;
  while (auto line = child.read_line()) r.lines.push_back(*line);
  r.code = child.wait();
  return r;
}

// Each test plays the receiver: it creates the block, fills it through the bridge's writers or by
// hand, and then starts the program as a separate process that finds the block by name.
class Peek : public ::testing::Test {
 protected:
  void SetUp() override {
    // Removes a block left under this name, so that the test starts from a new one.
    kvos::remove_shared_object(kvbridge::rx_block_name(name, false));
    ASSERT_TRUE(kvbridge::open_rx_mapping(block, name, true, false));
  }
  void TearDown() override { kvos::remove_shared_object(kvbridge::rx_block_name(name, false)); }
  // Lines after the start-up mark.
  static std::vector<std::string> body(const ProgramRun& r) {
    EXPECT_FALSE(r.lines.empty());
    // EXPECT_FALSE doesn't stop the function, so without this return an empty run would index past
    // the end.
    if (r.lines.empty()) return {};
    // rfind with position 0 can match only at the very start, so a result of 0 means "starts
    // with". The time after the prefix differs from run to run and is not compared.
    EXPECT_EQ(r.lines[0].rfind("startup +0 ms: process entry (UTC ", 0), 0u) << r.lines[0];
    return {r.lines.begin() + 1, r.lines.end()};
  }
  // Process id and test name together keep tests that run at the same time on separate blocks.
  std::string name = "kvtest-" + std::to_string(kvos::current_process_id()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name();
  kvbridge::RxMapping block;
  kvtest::TempDir dir;
};

TEST_F(Peek, PrintsTheStateWritesTheNewestPictureAndTheLevel) {
  kvbridge::RxBlock* h = block.header;
  std::vector<std::uint8_t> pic(64 * 36 * 3 / 2);
  // i * 13 wraps at 256 and gives a varied pattern, so bytes that were shifted or taken from the
  // older picture, which is all 1, would show in the comparison.
  for (std::size_t i = 0; i < pic.size(); ++i) pic[i] = static_cast<std::uint8_t>(i * 13);
  std::vector<std::uint8_t> older(pic.size(), 1);
  ASSERT_TRUE(kvbridge::rx_write_picture(h, false, older.data(), 64, 36, 1, 0, 60, 1));
  ASSERT_TRUE(kvbridge::rx_write_picture(h, false, pic.data(), 64, 36, 2, 0, 60, 1));
  std::vector<float> sound(2 * 30000, 0.5f);
  // 30000 frames are more than the 24000 that the level needs; a constant 0.5 has a mean square of
  // 0.25, hence the -6.0 dB below.
  ASSERT_TRUE(kvbridge::rx_write_sound(h, false, -1, sound.data(), 30000, 0));
  kvbridge::rx_write_status(h, nullptr, static_cast<std::int64_t>(kvcore::mono_ns()), 1, "Live: Gamer", "SRT 180 ms", "PC");

  const std::string file = dir.file("pic.yuv");
  const ProgramRun r = run({"--name", name, "--peek", file});
  EXPECT_EQ(r.code, 0);
  const std::vector<std::string> lines = body(r);
  ASSERT_EQ(lines.size(), 5u);
  // Compared as a prefix because the age varies; the "0." still demands a heartbeat less than a
  // second old.
  EXPECT_EQ(lines[0].rfind("state 1  frames 2  64x36  fps 60/1  audio frames 30000  receiver heartbeat 0.", 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].size() - 6), " s ago");
  EXPECT_EQ(lines[1], "line1: Live: Gamer");
  EXPECT_EQ(lines[2], "line2: SRT 180 ms");
  EXPECT_EQ(lines[3], "wrote " + file + " (64x36 I420)");
  EXPECT_EQ(lines[4], "sound level (last 0.5 s): -6.0 dB");
  const std::string got = kvtest::read_file(file);
  EXPECT_EQ(got, std::string(pic.begin(), pic.end()));
}

TEST_F(Peek, NoPictureYetAndLittleSound) {
  // One frame short of the 24000 needed, so the level falls back to -120 even though the samples
  // are loud.
  std::vector<float> sound(2 * 23999, 0.5f);
  ASSERT_TRUE(kvbridge::rx_write_sound(block.header, false, -1, sound.data(), 23999, 0));
  const std::string file = dir.file("pic.yuv");
  // The options come in the other order here, which must make no difference.
  const ProgramRun r = run({"--peek", file, "--name", name});
  EXPECT_EQ(r.code, 0);
  const std::vector<std::string> lines = body(r);
  // With the frame counter at 0 the peek doesn't try the picture at all: three state lines and the
  // level, and no file.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("state 0  frames 0  0x0  fps 0/0  audio frames 23999  receiver heartbeat ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[3], "sound level (last 0.5 s): -120.0 dB");
  EXPECT_FALSE(kvtest::exists(file));
}

TEST_F(Peek, GarbledSlotSizesAndCountersAreBounded) {
  kvbridge::RxBlock* h = block.header;
  std::vector<std::uint8_t> pic(64 * 36 * 3 / 2, 9);
  ASSERT_TRUE(kvbridge::rx_write_picture(h, false, pic.data(), 64, 36, 1, 0, 60, 1));
  // The first picture went into slot 1, so these sizes spoil the very slot that the peek picks.
  h->slot_width[1] = 100000;
  h->slot_height[1] = 100000;
  h->ring_written = -96001;  // never a negative index
  const std::string file = dir.file("pic.yuv");
  ProgramRun r = run({"--name", name, "--peek", file});
  EXPECT_EQ(r.code, 0);
  std::vector<std::string> lines = body(r);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], "slot 1 holds no valid picture (100000x100000)");
  EXPECT_EQ(lines[4], "sound level (last 0.5 s): -120.0 dB");
  EXPECT_FALSE(kvtest::exists(file));

  // The counter is not above 0, so the picture step is skipped and its line is missing: four lines
  // instead of five. The state line still shows the sizes of slot 1.
  h->frame_counter = -5;  // slot 1 again, never slot -2
  r = run({"--name", name, "--peek", file});
  EXPECT_EQ(r.code, 0);
  lines = body(r);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("state 0  frames -5  100000x100000  fps 60/1  audio frames -96001  ", 0), 0u) << lines[0];
}

TEST_F(Peek, UnwritableFileStillGivesTheLevelLine) {
  std::vector<std::uint8_t> pic(64 * 36 * 3 / 2, 9);
  ASSERT_TRUE(kvbridge::rx_write_picture(block.header, false, pic.data(), 64, 36, 1, 0, 60, 1));
  // The folder "missing" doesn't exist, so opening the file fails. That costs only the picture:
  // the level line and exit code 0 stay.
  const ProgramRun r = run({"--name", name, "--peek", dir.file("missing/pic.yuv")});
  EXPECT_EQ(r.code, 0);
  const std::vector<std::string> lines = body(r);
  ASSERT_EQ(lines.size(), 5u);
  // The rest of the line is the system's error text, so only the start is compared.
  EXPECT_EQ(lines[3].rfind("could not write " + dir.file("missing/pic.yuv"), 0), 0u) << lines[3];
  EXPECT_EQ(lines[4], "sound level (last 0.5 s): -120.0 dB");
}

TEST_F(Peek, MissingOrForeignBlockGivesThree) {
  // The mapping opens but its magic no longer matches, which ends the peek before any state is
  // printed.
  std::memcpy(&block.header->magic, "KRX2", 4);
  // An empty file name still asks for a peek, just without a picture.
  ProgramRun r = run({"--name", name, "--peek", ""});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(body(r), std::vector<std::string>{"bad magic"});

  const std::string file = dir.file("pic.yuv");
  // No block was made under this name, so opening fails; the exit code is the same 3 but the
  // message differs.
  r = run({"--peek", file, "--name", name + "-none"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(body(r), std::vector<std::string>{"no receiver running (shared memory not found)"});
  EXPECT_FALSE(kvtest::exists(file));
}

// A short run of the whole receiver under its own name and ports, so parallel tests do not meet.
std::vector<std::string> short_run(const std::string& tag, std::vector<std::string> more = {}) {
  const std::vector<int> ports = kvtest::free_loopback_ports(2);
  // The run ends by itself after 0.1 s, and the two free ports go to --ctl and --port in that
  // order.
  std::vector<std::string> a{"--seconds", "0.1", "--name", "kvpk-" + std::to_string(kvos::current_process_id()) + tag,
                             "--ctl", std::to_string(ports[0]), "--port", std::to_string(ports[1])};
  a.insert(a.end(), more.begin(), more.end());
  const std::vector<std::string> own = kvtest::receiver_test_args();
  a.insert(a.end(), own.begin(), own.end());
  return a;
}

TEST(ReceiverProgram, ExitCodesWithoutPeek) {
  // An unknown option ends the program with 2.
  ProgramRun r = run({"--bogus"});
  EXPECT_EQ(r.code, 2);
  kvtest::TempDir dir;
  r = run(short_run("codes"), kvtest::receiver_folder_env(dir.path()));
  EXPECT_EQ(r.code, 0);
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.back(), "kv_receiver: stopped");
  // The second name is the same program.
  std::vector<std::string> argv{korvanel().substr(0, korvanel().size() - 8) + "kv_receiver", "--bogus"};
  // The path above cuts the eight letters of "Korvanel" and puts the other name in the same
  // folder.
  kvtest::Child child(argv);
  // A child that prints nothing yields "", which fails the check instead of reading an empty
  // optional.
  EXPECT_EQ(child.read_line().value_or("").rfind("startup +0 ms", 0), 0u);
  EXPECT_EQ(child.wait(), 2);
}

// The saved role decides the mode when no standalone option is given.
TEST(ProgramLiveRole, SavedRoleIsReadAtStart) {
  kvtest::TempDir dir;
  const std::vector<std::string> env = kvtest::receiver_folder_env(dir.path());
  const std::string role_file = kvtest::receiver_data_dir(dir.path()) + "/live-role.txt";
  // The folder and the role file must exist before the program starts, since the role is read at
  // start.
  std::filesystem::create_directories(kvtest::receiver_data_dir(dir.path()));
  kvtest::write_file(role_file, "role=standalone\r\nendpoint=\r\noffset_ms=120\r\nmix=mic=0\r\n");
  ProgramRun standalone = run(short_run("role"), env);
  EXPECT_EQ(standalone.code, 0);
  EXPECT_NE(std::find(standalone.lines.begin(), standalone.lines.end(), "Live role: Streaming PC without OBS"),
            standalone.lines.end());

  // 2048 bytes without a single key must not stop the program: it reports the file and goes on
  // with the OBS role.
  kvtest::write_file(role_file, std::string(2048, 'x'));
  ProgramRun unreadable = run(short_run("role"), env);
  EXPECT_EQ(unreadable.code, 0);
  EXPECT_NE(std::find(unreadable.lines.begin(), unreadable.lines.end(), "Live role file unreadable: using the OBS role"),
            unreadable.lines.end());

  // A mix value that is refused ends the run with 2, like an unknown option.
  EXPECT_EQ(run({"--standalone-playback", "--playback-mix", "game=9"}, env).code, 2);
}

}  // namespace
}  // namespace kvrx
