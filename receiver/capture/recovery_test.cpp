/*
 * Runs recovery on real temporary folders and checks the returned counts, the resulting names and
 * the file contents. The plain tests cover which names qualify, how taken names are passed over
 * and what happens when none is free. The fixture tests add FFmpeg and a generated media file, to
 * run recovery beside a writer that still has its part file open and through the recorder's own
 * start.
 */
#include "receiver/capture/recovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/file.h"
#include "receiver/capture/media_writer.h"
#include "receiver/capture/recorder.h"
#include "receiver/capture/testdata/recording_fixtures.h"
#include "testing/temp_dir.h"

namespace kvcapture {
namespace {

// Sorted, so that comparisons don't depend on the order in which the folder is listed.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<kvos::DirEntry> entries;
  kvos::list_dir(folder, &entries);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Recovery, MissingFolderCountsNothing) {
  kvtest::TempDir dir;
  // A non-zero start value shows that the count is neither reset nor raised when nothing is
  // recovered.
  std::uint32_t mp4 = 7;
  EXPECT_EQ(recover_recordings(dir.file("Capture"), &mp4), 0u);
  EXPECT_EQ(mp4, 7u);
  // Here the folder exists but is empty, so the listing works and the loop has nothing to visit.
  EXPECT_EQ(recover_recordings(dir.path(), &mp4), 0u);
  EXPECT_EQ(mp4, 7u);
}

TEST(Recovery, RenamesRecordingsAndClipsAndNotesMp4Once) {
  kvtest::TempDir dir;
  const std::string f = dir.path();
  kvtest::write_file(dir.file("rec.mkv.part"), "mkv bytes");
  kvtest::write_file(dir.file("clip.mp4.part"), "mp4 bytes");
  // The first recovered name is already in use, so this file must become taken.recovered-2.mkv and
  // leave the other's content alone.
  kvtest::write_file(dir.file("taken.mkv.part"), "second");
  kvtest::write_file(dir.file("taken.recovered.mkv"), "first");
  kvtest::write_file(dir.file("noted.mp4.part"), "x");
  // Occupies the path where the note for noted.mp4 would go. The recording is still renamed and
  // counted, but this text must survive.
  kvtest::write_file(dir.file("noted.recovered.txt"), "the user's own text");
  // Left alone: not ours, or not a file.
  kvtest::write_file(dir.file("upper.MKV.part"), "x");
  // The suffix comparison is case-sensitive, so neither upper-case spelling qualifies.
  kvtest::write_file(dir.file("upper.mkv.PART"), "x");
  kvtest::write_file(dir.file("other.avi.part"), "x");
  kvtest::write_file(dir.file("plain.part"), "x");
  // Removing the suffix leaves an empty stem, shorter than the extension it is then tested for.
  kvtest::write_file(dir.file(".part"), "x");
  // The name fits, but the entry is a directory and fails the type test.
  ASSERT_TRUE(kvos::make_dir(dir.file("folder.mkv.part")));
  kvtest::write_file(dir.file("target.mkv"), "x");
  // Where the host makes links (Wine 8 makes none).
  const bool linked = kvtest::symlinks_supported();
  if (linked) kvtest::make_symlink(dir.file("target.mkv"), dir.file("link.mkv.part"));
  // Must be in byte order to match names_in: '-' sorts before '.', so taken.recovered-2.mkv
  // precedes taken.recovered.mkv, and upper case precedes lower.
  std::vector<std::string> expected{".part", "clip.recovered.mp4", "clip.recovered.txt", "folder.mkv.part",
                                    "link.mkv.part", "noted.recovered.mp4", "noted.recovered.txt", "other.avi.part",
                                    "plain.part", "rec.recovered.mkv", "taken.recovered-2.mkv", "taken.recovered.mkv",
                                    "target.mkv", "upper.MKV.part", "upper.mkv.PART"};
  if (!linked) std::erase(expected, "link.mkv.part");
  // A file system that ignores case (Windows') holds the two upper-case names as one file.
  const std::vector<std::string> before = names_in(f);
  if (std::find(before.begin(), before.end(), "upper.mkv.PART") == before.end()) std::erase(expected, "upper.mkv.PART");

  std::uint32_t mp4 = 0;
  // The four are rec, clip, taken and noted. Of these clip and noted are MP4, and noted counts
  // even though no new note was written for it.
  EXPECT_EQ(recover_recordings(f, &mp4), 4u);
  EXPECT_EQ(mp4, 2u);
  EXPECT_EQ(names_in(f), expected);
  EXPECT_EQ(kvtest::read_file(dir.file("rec.recovered.mkv")), "mkv bytes");
  EXPECT_EQ(kvtest::read_file(dir.file("taken.recovered-2.mkv")), "second");
  EXPECT_EQ(kvtest::read_file(dir.file("taken.recovered.mkv")), "first");
  EXPECT_EQ(kvtest::read_file(dir.file("clip.recovered.txt")),
            "Korvanel recovered file\r\nfile=clip.recovered.mp4\r\nstate=recovered_unfinished\r\nThis file was left "
            "unfinished (the Receiver closed while saving it). It was kept, not deleted, but it may not play: an "
            "unfinished mp4 file has no index yet and may need a remux or repair first.\r\n");
  EXPECT_EQ(kvtest::read_file(dir.file("noted.recovered.txt")), "the user's own text");
  kvos::FileInfo info;
  ASSERT_TRUE(kvos::path_info(dir.file("folder.mkv.part"), false, &info));
  EXPECT_EQ(info.type, kvos::FileType::directory);

  // A second start finds nothing more to do.
  EXPECT_EQ(recover_recordings(f, nullptr), 0u);
}

TEST(Recovery, AllNinetyNineNamesTakenLeavesThePartForNextTime) {
  kvtest::TempDir dir;
  kvtest::write_file(dir.file("r.mkv.part"), "x");
  kvtest::write_file(dir.file("r.recovered.mkv"), "x");
  // Together with r.recovered.mkv these 98 files use up all 99 candidate names.
  for (int n = 2; n <= 99; ++n) kvtest::write_file(dir.file("r.recovered-" + std::to_string(n) + ".mkv"), "x");
  // The search ends on the -99 name, the move refuses to replace it, and the part file is neither
  // renamed nor counted.
  EXPECT_EQ(recover_recordings(dir.path(), nullptr), 0u);
  EXPECT_TRUE(kvtest::exists(dir.file("r.mkv.part")));
  EXPECT_FALSE(kvtest::exists(dir.file("r.recovered-100.mkv")));
  // One name frees up: the next start takes the first free one.
  ASSERT_TRUE(kvos::remove_file(dir.file("r.recovered-57.mkv")));
  // The search passes the plain name and 2 to 56, then stops at 57.
  EXPECT_EQ(recover_recordings(dir.path(), nullptr), 1u);
  EXPECT_TRUE(kvtest::exists(dir.file("r.recovered-57.mkv")));
}

// Loads FFmpeg and generates the media file once for the whole suite, as the tests only read from
// them. Each test makes its own folder and Capture, so no recording state carries over.
class RecoveryWriterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(load_ffmpeg(""));
    ffdecode().av_log_set_level(AV_LOG_QUIET);
    ff_ = new FF(load_mux_table());
    media_ = new kvtest::TempDir;
    ASSERT_TRUE(testing::make_media({{testing::sender_feed_args(2, 10, 10), media_->file("short.ts")}}));
  }
  static void TearDownTestSuite() {
    delete media_;
    delete ff_;
  }
  static FF* ff_;
  static kvtest::TempDir* media_;
};
// Null until set-up assigns them, so tear-down can delete them even if set-up ended early at a
// failed assertion.
FF* RecoveryWriterTest::ff_ = nullptr;
kvtest::TempDir* RecoveryWriterTest::media_ = nullptr;

// Another receiver (another name) shares the capture folder: its start-up must not take the file
// this one is still writing.
TEST_F(RecoveryWriterTest, PartFileOfALiveWriterIsLeftAlone) {
  kvtest::TempDir dir;
  testing::Feed feed(*ff_, media_->file("short.ts"));
  ASSERT_TRUE(feed.session());
  Capture c;
  c.set_table(*ff_, dir.path());
  ASSERT_TRUE(c.set_replay_minutes(2));
  c.set_session(feed.session());
  // Fills the replay buffer, which then supplies the samples for the file written below.
  feed.push(c);
  const std::vector<SamplePtr> samples = c.replay_samples();
  ASSERT_FALSE(samples.empty());

  MediaFile file;
  // From here until media_file_finish the writer keeps live.mkv.part open, which is what makes
  // recovery's exclusive open fail.
  ASSERT_TRUE(media_file_open_at(file, *ff_, dir.file("live.mkv"), false, *feed.session(), samples[0]->dts_us));
  for (const SamplePtr& s : samples) ASSERT_TRUE(media_file_write(file, *s, *feed.session()));
  // Nothing holds this one open any more, so it stands for a part file whose writer is gone.
  kvtest::write_file(dir.file("dead.mkv.part"), "left by a crash");

  // Only dead.mkv.part is counted; the live one is skipped without an error.
  EXPECT_EQ(recover_recordings(dir.path(), nullptr), 1u);
  EXPECT_TRUE(kvtest::exists(dir.file("live.mkv.part")));
  EXPECT_TRUE(kvtest::exists(dir.file("dead.recovered.mkv")));
  // Finishing gives the file its final name, which shows that the recovery in between did not
  // disturb the writer.
  EXPECT_EQ(media_file_finish(file), "live.mkv");
  EXPECT_TRUE(kvtest::exists(dir.file("live.mkv")));
  // Neither live.mkv nor dead.recovered.mkv ends in .part, so another run finds no work.
  EXPECT_EQ(recover_recordings(dir.path(), nullptr), 0u);
}

TEST_F(RecoveryWriterTest, RecorderStartRecoversAndReportsTheCounts) {
  kvtest::TempDir dir;
  kvtest::write_file(dir.file("a.mkv.part"), "x");
  kvtest::write_file(dir.file("b.mp4.part"), "x");
  Capture c;
  // Starting the recorder runs the recovery on the folder and puts its results in the capture
  // status: two files in all, of which b, the MP4, is the one counted in recovered_remux.
  recorder_start(c, *ff_, dir.path());
  const CaptureStatus s = c.snapshot();
  EXPECT_EQ(s.recovered, 2u);
  EXPECT_EQ(s.recovered_remux, 1u);
  EXPECT_TRUE(kvtest::exists(dir.file("b.recovered.txt")));
  c.stop();
}

}  // namespace
}  // namespace kvcapture
