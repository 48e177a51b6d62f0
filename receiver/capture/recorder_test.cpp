/*
 * Records generated feeds through the real recorder thread and judges the results from outside,
 * with ffprobe and ffmpeg, by file names and by the notes. The feeds are made once for all tests;
 * a test starts the recorder on a folder, sets the session, starts a recording, pushes samples,
 * ends it and waits until the thread is idle before it looks at any file. Faults come from
 * replaced free-space and move functions, a folder that cannot be created and a very small file
 * system. The last group uses the file writer without the thread.
 */
#include "receiver/capture/recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "platform/clock.h"
#include "receiver/capture/disk_space.h"
#include "receiver/capture/media_writer.h"
#include "receiver/capture/testdata/recording_fixtures.h"
#include "receiver/core/files.h"
#include "receiver/core/log.h"
#include "testing/child.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"

namespace kvcapture {
namespace {

using testing::Feed;

std::vector<std::string> files_in(const std::string& folder, const std::string& pattern) {
  std::vector<std::string> names;
  // Sorted, so that results do not depend on the order in which the file system lists names.
  for (const auto& e : kvcore::list_files(folder, pattern)) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}

// Every line a program prints, and its exit code.
int run(const std::vector<std::string>& argv, std::vector<std::string>* lines = nullptr) {
  kvtest::Child child(argv);
  // A program that cannot be started gives -1, so a caller that compares with 0 sees a failure.
  if (!child.started()) return -1;
  // Reading until the output ends comes before the wait, so a program that prints much cannot
  // block on a full pipe.
  while (auto line = child.read_line(20000)) {
    if (lines) lines->push_back(*line);
  }
  return child.wait(20000);
}

// "type" or "type,title" for each stream of a media file.
std::vector<std::string> probe_streams(const std::string& path, const char* tag) {
  std::vector<std::string> lines;
  run({"/usr/bin/ffprobe", "-v", "error", "-show_entries", std::string("stream=codec_type:stream_tags=") + tag, "-of",
       "csv=p=0", kvtest::peer_path(path)},
      &lines);
  return lines;
}

// The codec configuration size of each sound stream.
std::vector<std::string> audio_config_sizes(const std::string& path) {
  std::vector<std::string> lines;
  run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "a", "-show_entries", "stream=extradata_size", "-of",
       "csv=p=0", kvtest::peer_path(path)},
      &lines);
  return lines;
}

double probe_duration(const std::string& path) {
  std::vector<std::string> lines;
  run({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", kvtest::peer_path(path)}, &lines);
  // -1 when nothing was printed. The upper limits alone would accept that value, so such checks go
  // together with a decoding run or a lower limit.
  return lines.empty() ? -1.0 : std::atof(lines[0].c_str());
}

// Decodes every stream; any damage in the file fails the run.
bool decodes_cleanly(const std::string& path) {
  // The -xerror option makes ffmpeg exit with an error at the first damage instead of carrying on,
  // and "-map 0" includes every stream and not just one of each kind.
  return run({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", kvtest::peer_path(path), "-map", "0", "-f", "null", "-"}) == 0;
}

// An unnamed track shows the muxer's own default, if it has one (MP4: "VideoHandler").
std::vector<std::string> expected_streams(const Session& s, const std::string& unnamed = "") {
  std::vector<std::string> out;
  for (const Track& t : s.tracks) {
    std::string line = t.codecpar->codec_type == AVMEDIA_TYPE_VIDEO ? "video" : "audio";
    const std::string& name = t.name.empty() ? unnamed : t.name;
    if (!name.empty()) line += "," + name;
    out.push_back(line);
  }
  return out;
}

class RecorderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(load_ffmpeg(""));
    // Some tests break files on purpose, and FFmpeg's own messages would only clutter the output.
    ffdecode().av_log_set_level(AV_LOG_QUIET);
    ff_ = new FF(load_mux_table());
    ASSERT_TRUE(ff_->complete());
    media_ = new kvtest::TempDir;
    // 70 s at 2 pictures a second with a key picture every 10 s; 3 s at 10 a second, key every second.
    ASSERT_TRUE(testing::make_media({{testing::sender_feed_args(70, 2, 20), media_->file("long.ts")},
                                     {testing::sender_feed_args(3, 10, 10), media_->file("short.ts")},
                                     {testing::sender_feed_args(2, 25, 25, "320x240", true), media_->file("big.ts")}}));
  }
  static void TearDownTestSuite() {
    // The pointers are shared by all tests of the suite, so they are released here and not in a
    // destructor.
    delete media_;
    delete ff_;
    media_ = nullptr;
    ff_ = nullptr;
  }
  static std::string fixture(const char* name) { return media_->file(name); }

  void start(const std::string& folder) {
    folder_ = folder;
    recorder_start(c_, *ff_, folder_);
  }
  // Waits until the recorder has nothing left to do and no recording is running or finishing.
  CaptureStatus wait_idle() {
    // At most 2000 waits of 5 ms, 10 seconds. The queue is checked as well as the flags, because
    // jobs can be left when a recording has already ended.
    for (int i = 0; i < 2000; ++i) {
      CaptureStatus s = c_.snapshot();
      if (!s.recording && !s.finishing && c_.recorder_jobs().empty()) return s;
      kvos::sleep_ms(5);
    }
    ADD_FAILURE() << "the recorder did not finish";
    return c_.snapshot();
  }
  std::vector<std::string> recordings() const { return files_in(folder_, "recording-*"); }

  static FF* ff_;
  static kvtest::TempDir* media_;
  // The capture keeps using the clock, so the clock is declared before it and destroyed after it.
  kvtest::TempDir dir_;
  kvtest::ManualClock clock_;
  Capture c_{clock_};
  std::string folder_;
};
FF* RecorderTest::ff_ = nullptr;
kvtest::TempDir* RecorderTest::media_ = nullptr;

// "recording-20260101-000000-{GUID}.mkv" (or ".txt") with an upper-case random (version 4) GUID.
bool is_recording_name(const std::string& n) {
  const std::string head = "recording-20260101-000000-{";
  // 36 characters of GUID plus 5 for "}.mkv". The size is settled first, so the indexing below
  // stays inside the string.
  if (n.size() != head.size() + 36 + 5 || n.compare(0, head.size(), head) != 0) return false;
  const std::string tail = n.substr(head.size() + 36);
  if (tail != "}.mkv" && tail != "}.txt") return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char ch = n[head.size() + i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // At the four dash positions only '-' passes; elsewhere it has to be a hexadecimal digit that
    // is not lower case.
    if (dash ? ch != '-' : !std::isxdigit(static_cast<unsigned char>(ch)) || std::islower(static_cast<unsigned char>(ch))) {
      return false;
    }
  }
  // Index 14 follows the second dash and holds the GUID's version digit.
  return n[head.size() + 14] == '4';
}

std::vector<std::string> crlf_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t e; (e = text.find("\r\n", at)) != std::string::npos; at = e + 2) out.push_back(text.substr(at, e - at));
  // Text after the last line end counts as a line of its own, so a missing line end shows up as a
  // wrong number of lines.
  if (at != text.size()) out.push_back(text.substr(at));
  return out;
}

// Atomic because the recorder thread does the counting while the test thread reads.
std::atomic<int> g_free_calls{0};
std::uint64_t counted_free(const std::string&) {
  ++g_free_calls;
  return k_free_unknown;
}

TEST_F(RecorderTest, OneMinuteSegmentsWithNotesAndTitledStreams) {
  start(dir_.file("Capture"));
  g_free_calls = 0;
  c_.set_free_space_function(&counted_free);
  Feed feed(*ff_, fixture("long.ts"));
  ASSERT_TRUE(feed.session());
  ASSERT_EQ(feed.session()->tracks.size(), 4u);
  EXPECT_TRUE(feed.session()->tracks[1].camera);
  c_.set_session(feed.session());
  ASSERT_TRUE(c_.record_start(1, k_free_unknown));
  // Half of the 70 seconds goes in before the two reports, which puts them at about 35 seconds,
  // inside the first file.
  feed.push(c_, 0, feed.size() / 2);
  c_.note_missing(3);
  c_.note_missing(2);
  feed.push(c_, feed.size() / 2);
  ASSERT_TRUE(c_.record_stop());
  const CaptureStatus s = wait_idle();
  // With a key picture every 10 seconds and segments of 1 minute, the split falls at 60 seconds
  // and leaves about 10 for the second file.
  EXPECT_EQ(s.segments, 2u);
  EXPECT_EQ(s.record_error, "");
  // The free space is read once per 2 s of the feed's time while a file is open (about 68 s).
  EXPECT_GE(g_free_calls.load(), 32);
  EXPECT_LE(g_free_calls.load(), 36);

  const auto names = recordings();
  ASSERT_EQ(names.size(), 4u) << "two files and two notes";
  for (const auto& n : names) EXPECT_TRUE(is_recording_name(n)) << n;
  EXPECT_TRUE(files_in(folder_, "*.part").empty());
  std::vector<std::string> mkv;
  for (const auto& n : names)
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".mkv") == 0) mkv.push_back(n);
  ASSERT_EQ(mkv.size(), 2u);
  // Both files were opened in the same (manual) second: the GUID tells them apart. Order them by length.
  std::vector<std::pair<double, std::string>> by_length;
  for (const auto& n : mkv) by_length.push_back({probe_duration(folder_ + "/" + n), n});
  std::sort(by_length.begin(), by_length.end());
  const std::string first = by_length[1].second, second = by_length[0].second;
  // The first file ends at the first key picture at least 60 s after its start.
  EXPECT_GE(by_length[1].first, 59.9);
  EXPECT_LE(by_length[1].first, 61.0);
  EXPECT_GE(by_length[0].first, 9.0);
  // The two files cannot be told apart by name, so this accepts either as the last one finished.
  EXPECT_EQ(s.record_file == first || s.record_file == second, true);
  for (const auto& n : mkv) {
    EXPECT_EQ(probe_streams(folder_ + "/" + n, "title"), expected_streams(*feed.session())) << n;
    // The feed's sound is AAC in ADTS form; the file carries it raw with its 2-byte configuration.
    EXPECT_EQ(audio_config_sizes(folder_ + "/" + n), (std::vector<std::string>{"2", "2"})) << n;
    EXPECT_TRUE(decodes_cleanly(folder_ + "/" + n)) << n;
  }
  // The missing pictures were reported about 35 s into the first file.
  const auto note = crlf_lines(kvtest::read_file(note_path_of(folder_, first)));
  // Four lines of head and one for each of the two reports; the head's total of 5 is their sum, 3
  // + 2.
  ASSERT_EQ(note.size(), 6u);
  EXPECT_EQ(note[0], "Korvanel recording note");
  EXPECT_EQ(note[1], "file=" + first);
  EXPECT_EQ(note[2], "state=finished");
  EXPECT_EQ(note[3], "missing_pictures=5");
  const std::string when = " into the file (UTC 2026-01-01 00:00:00)";
  for (int i : {4, 5}) {
    // Only the tens of seconds are fixed, since the exact position depends on how the samples are
    // spaced. "missing=3 at 0:00:35.0" has 22 characters, which is the length checked next.
    EXPECT_EQ(note[i].substr(0, 19), i == 4 ? "missing=3 at 0:00:3" : "missing=2 at 0:00:3") << note[i];
    EXPECT_EQ(note[i].size(), 22 + when.size()) << note[i];
    EXPECT_EQ(note[i].substr(note[i].size() - when.size()), when) << note[i];
  }
  // The count went into the first file's note and was set back to zero there, so the second note
  // has none.
  EXPECT_EQ(kvtest::read_file(note_path_of(folder_, second)),
            "Korvanel recording note\r\nfile=" + second + "\r\nstate=finished\r\nmissing_pictures=0\r\n");
}

TEST_F(RecorderTest, BreaksFinishTheFileAndTheNextKeyPictureStartsOne) {
  start(dir_.file("Capture"));
  Feed feed(*ff_, fixture("short.ts"));
  ASSERT_TRUE(feed.session());
  c_.set_session(feed.session());
  ASSERT_TRUE(c_.record_start(5, k_free_unknown));
  feed.push(c_);
  // A new feed from the same sender: its timeline starts over, and the first pictures that come
  // before its first key picture are dropped.
  c_.set_session(feed.session());
  // A fifth of 3 seconds is about 0.6, between the key pictures at 0 and 1. The second file can
  // therefore only begin at 1 second and is about 2 seconds long.
  feed.push(c_, feed.size() / 5);
  // The first file has to be finished while the recording still runs; this is what tells a break
  // from a stop.
  for (int i = 0; i < 2000 && c_.snapshot().segments < 1; ++i) kvos::sleep_ms(5);
  EXPECT_TRUE(c_.snapshot().recording);
  // The sender changes: the recording ends and the file is finished.
  capture_sender_changed(c_, true);
  const CaptureStatus s = wait_idle();
  EXPECT_EQ(s.segments, 2u);
  EXPECT_EQ(s.record_error, "");
  EXPECT_EQ(files_in(folder_, "*.mkv").size(), 2u);
  EXPECT_EQ(files_in(folder_, "*.txt").size(), 2u);
  std::vector<double> lengths;
  for (const auto& n : files_in(folder_, "*.mkv")) {
    lengths.push_back(probe_duration(folder_ + "/" + n));
    EXPECT_TRUE(decodes_cleanly(folder_ + "/" + n)) << n;
  }
  std::sort(lengths.begin(), lengths.end());
  ASSERT_EQ(lengths.size(), 2u);
  EXPECT_LE(lengths[0], 2.5);
  EXPECT_NEAR(lengths[1], 3.0, 0.3);
}

TEST_F(RecorderTest, PacketsBeforeTheFirstKeyPictureAreDropped) {
  start(dir_.file("Capture"));
  Feed feed(*ff_, fixture("short.ts"));
  c_.set_session(feed.session());
  ASSERT_TRUE(c_.record_start(5, k_free_unknown));
  // Start a little into the feed, between two key pictures.
  feed.push(c_, feed.size() / 5);
  ASSERT_TRUE(c_.record_stop());
  const CaptureStatus s = wait_idle();
  ASSERT_EQ(s.segments, 1u);
  const std::string path = folder_ + "/" + s.record_file;
  EXPECT_LE(probe_duration(path), 2.5);
  EXPECT_TRUE(decodes_cleanly(path));
}

// The test changes the value while the recorder thread reads it, hence the atomic.
std::atomic<std::uint64_t> g_free{0};
std::uint64_t fake_free(const std::string&) { return g_free.load(); }

TEST_F(RecorderTest, LowDiskWarnsAndNearlyFullStops) {
  start(dir_.file("Capture"));
  c_.set_free_space_function(&fake_free);
  Feed feed(*ff_, fixture("short.ts"));
  c_.set_session(feed.session());
  g_free = 3'221'225'472;  // 3 GiB
  ASSERT_TRUE(c_.record_start(5, c_.free_space()));
  // 3,221,225,472 bytes are shown in units of a thousand million, which gives 3.2. That is enough
  // to start, but little enough for a warning.
  EXPECT_EQ(c_.snapshot().record_warning, "Low disk space: about 3.2 GB free on the recording drive");
  // About 0.94 GB is below the minimum for going on. The test never calls record_stop(): the disk
  // check must end the recording by itself, and wait_idle() would time out if it did not.
  g_free = 943'718'400;  // 900 MiB
  feed.push(c_);
  const CaptureStatus s = wait_idle();
  EXPECT_EQ(s.record_error, "Recording stopped: the disk is almost full (under 1.1 GB free); the file so far is saved");
  // The file was closed properly before the stop, so it counts as a segment and not as a failed
  // file.
  EXPECT_EQ(s.segments, 1u);
  EXPECT_TRUE(s.record_warning.empty());
  EXPECT_EQ(files_in(folder_, "*.mkv").size(), 1u);
  EXPECT_TRUE(files_in(folder_, "*.part").empty());
  EXPECT_TRUE(decodes_cleanly(folder_ + "/" + s.record_file));
  // The feed and the replay go on; a new start sees the same low disk and is refused.
  EXPECT_FALSE(c_.record_start(5, c_.free_space()));
}

TEST_F(RecorderTest, CaptureFolderThatCannotBeCreatedStopsTheRecording) {
  // A plain file stands where the parent folder would have to be, so creating the capture folder
  // below it fails for any user, whatever the permissions.
  kvtest::write_file(dir_.file("plain"), "x");
  start(dir_.file("plain") + "/Capture");
  Feed feed(*ff_, fixture("short.ts"));
  c_.set_session(feed.session());
  ASSERT_TRUE(c_.record_start(5, k_free_unknown));
  feed.push(c_);
  const CaptureStatus s = wait_idle();
  EXPECT_EQ(s.record_error, "Could not write recording");
  // The failure came before anything was written, so there is no kept part to name, and the error
  // has no addition.
  EXPECT_EQ(s.failed_file, "");
  EXPECT_EQ(s.segments, 0u);
}

// A small file system that fills up while the recording is written. Mounting needs privileges;
// without them the case is skipped.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& at) : at_(at) {
    kvtest::write_file(at + ".probe", "");
    EXPECT_TRUE(kvcore::ensure_dir(at, true));
    // 96 KiB is far less than the feed that is written to it. A mount that is not permitted gives
    // a nonzero exit code, and the test then skips itself.
    mounted_ = run({"/usr/bin/mount", "-t", "tmpfs", "-o", "size=96k", "kvtest", kvtest::peer_path(at)}) == 0;
  }
  ~SmallDisk() {
    // The lazy form (-l) detaches the mount even while it is in use. That is needed because this
    // object is local to the test, and the fixture's capture outlives it.
    if (mounted_) run({"/usr/bin/umount", "-l", kvtest::peer_path(at_)});
  }
  bool mounted() const { return mounted_; }

 private:
  std::string at_;
  bool mounted_ = false;
};

std::uint64_t unknown_free(const std::string&) { return k_free_unknown; }

bool refuse_move(const std::string&, const std::string&, bool, kvos::ErrorCode* error) {
  // The code has to be set along with the false result, because the writer logs it; the log is
  // expected to say "error 5".
  if (error) *error = kvos::err::access_denied;
  return false;
}

TEST_F(RecorderTest, WriteFailureKeepsTheFailedFile) {
  SmallDisk disk(dir_.file("small"));
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs CAP_SYS_ADMIN); write-failure case not run";
  start(dir_.file("small") + "/Capture");
  c_.set_free_space_function(&unknown_free);  // the write fails before the disk check could stop it
  Feed feed(*ff_, fixture("big.ts"));
  // Makes sure that the feed cannot fit on the small disk, or the test would pass without a write
  // failure.
  ASSERT_GT(feed.bytes(), 1'000'000u);
  c_.set_session(feed.session());
  ASSERT_TRUE(c_.record_start(5, k_free_unknown));
  feed.push(c_);
  // The result is not checked, because the recording may already have ended with the error by now.
  c_.record_stop();
  const CaptureStatus s = wait_idle();
  const auto failed = files_in(folder_, "recording-*.failed.mkv");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(s.failed_file, failed[0]);
  EXPECT_EQ(s.record_error, "Could not write recording (the part already written is kept as " + failed[0] + ")");
  EXPECT_TRUE(files_in(folder_, "*.part").empty());
  EXPECT_FALSE(s.recording);
}

TEST_F(RecorderTest, WriteFailureWhoseRenameFailsKeepsThePartFile) {
  SmallDisk disk(dir_.file("small"));
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs CAP_SYS_ADMIN); write-failure case not run";
  std::string log;
  // The recorder thread writes to the log text. It is read further down without this lock, which
  // is possible because the recorder is idle and the sink removed by then.
  std::mutex log_mutex;
  kvlog::set_sink([&](bool, std::string_view text) {
    std::lock_guard<std::mutex> g(log_mutex);
    log += text;
  });
  start(dir_.file("small") + "/Capture");
  c_.set_free_space_function(&unknown_free);
  c_.set_move_function(&refuse_move);
  Feed feed(*ff_, fixture("big.ts"));
  c_.set_session(feed.session());
  ASSERT_TRUE(c_.record_start(5, k_free_unknown));
  feed.push(c_);
  c_.record_stop();
  const CaptureStatus s = wait_idle();
  kvlog::set_sink(nullptr);
  const auto parts = files_in(folder_, "recording-*.mkv.part");
  ASSERT_EQ(parts.size(), 1u);
  // With the rename refused, the status names the file as it really lies on the disk, under its
  // ".part" name.
  EXPECT_EQ(s.failed_file, parts[0]);
  EXPECT_EQ(s.record_error, "Could not write recording (the part already written is kept as " + parts[0] +
                                "; it could not be renamed and is recovered at the next start)");
  const std::string stem = parts[0].substr(0, parts[0].size() - std::string(".mkv.part").size());
  EXPECT_NE(log.find("Recording: warning: could not rename " + parts[0] + " to " + stem +
                     ".failed.mkv (error 5); it is kept as is and recovered at the next start\n"),
            std::string::npos)
      << log;
}

// The writer on its own, fed from a replay buffer of the short feed.
class MediaFileTest : public RecorderTest {
 protected:
  void SetUp() override {
    // Only the table is set and no recorder thread is started, so the tests below are alone in
    // using the writer.
    c_.set_table(*ff_, dir_.path());
    feed_ = std::make_unique<Feed>(*ff_, fixture("short.ts"));
    ASSERT_TRUE(feed_->session());
    c_.set_session(feed_->session());
    // 2 minutes hold the whole feed of 3 seconds, so no sample has been pushed out when the buffer
    // is read back.
    ASSERT_TRUE(c_.set_replay_minutes(2));
    feed_->push(c_);
    samples_ = c_.replay_samples();
    ASSERT_GT(samples_.size(), 50u);
    // Without a key picture the search in the MP4 test would end at the end of the list, which
    // must not be dereferenced.
    ASSERT_TRUE(samples_[0]->key || std::any_of(samples_.begin(), samples_.end(), [](auto& s) { return s->key; }));
  }
  std::unique_ptr<Feed> feed_;
  std::vector<SamplePtr> samples_;
};

TEST_F(MediaFileTest, Mp4CarriesHandlerNames) {
  MediaFile f;
  const auto first_key = std::find_if(samples_.begin(), samples_.end(), [](auto& s) { return s->key; });
  ASSERT_TRUE(media_file_open(f, *ff_, dir_.file("clips"), "clip", true, *feed_->session(), (*first_key)->dts_us, clock_));
  // The file carries its ".part" name while it is written and gets the final one only in the
  // finish, as the check after it confirms.
  EXPECT_TRUE(kvtest::exists(f.part_path));
  for (auto it = first_key; it != samples_.end(); ++it) ASSERT_TRUE(media_file_write(f, **it, *feed_->session()));
  const std::string name = media_file_finish(f);
  ASSERT_FALSE(name.empty());
  // 21 characters cover the prefix and the manual clock's date and time; the random part after
  // them cannot be compared.
  EXPECT_EQ(name.substr(0, 21), "clip-20260101-000000-");
  EXPECT_EQ(name.substr(name.size() - 4), ".mp4");
  const std::string path = dir_.file("clips") + "/" + name;
  EXPECT_FALSE(kvtest::exists(path + ".part"));
  EXPECT_EQ(probe_streams(path, "handler_name"), expected_streams(*feed_->session(), "VideoHandler"));
  EXPECT_EQ(audio_config_sizes(path), (std::vector<std::string>{"2", "2"})) << "ADTS sound stored as raw AAC";
  EXPECT_TRUE(decodes_cleanly(path));
}

TEST_F(MediaFileTest, SamplesBeforeTheStartAreSkipped) {
  MediaFile f;
  const std::int64_t start = samples_[samples_.size() / 2]->dts_us;
  ASSERT_TRUE(media_file_open(f, *ff_, dir_.path(), "clip", false, *feed_->session(), start, clock_));
  // A sample from before the start is no error, so the call returns true. The written flag stays
  // false, and the recorder relies on it to tell an empty file from a broken one.
  ASSERT_TRUE(media_file_write(f, *samples_[0], *feed_->session()));
  EXPECT_FALSE(f.written);
}

TEST_F(MediaFileTest, NothingWrittenLeavesNothing) {
  {
    // The inner block matters: the folder is listed only after the file object has been destroyed,
    // so its clean-up is part of what is tested.
    MediaFile f;
    ASSERT_TRUE(media_file_open(f, *ff_, dir_.file("empty"), "clip", false, *feed_->session(), 0, clock_));
    EXPECT_EQ(media_file_finish(f), "");
    EXPECT_EQ(media_file_fail(f), "");
  }
  EXPECT_TRUE(files_in(dir_.file("empty"), "*").empty());
}

TEST_F(MediaFileTest, ExistingPartNameFailsTheOpen) {
  const std::string final_path = dir_.file("taken.mkv");
  kvtest::write_file(final_path + ".part", "someone else's");
  {
    MediaFile f;
    // The open must refuse a name that is taken, and the destructor that follows must not delete a
    // ".part" file which this object did not create.
    EXPECT_FALSE(media_file_open_at(f, *ff_, final_path, false, *feed_->session(), 0));
  }
  EXPECT_EQ(kvtest::read_file(final_path + ".part"), "someone else's");
  // Prefix, type and time are equal, so only the random part can make the two names differ.
  EXPECT_EQ(media_file_name("clip", false, 0) == media_file_name("clip", false, 0), false);
}

TEST_F(MediaFileTest, GiveUpRenamesOrKeepsThePart) {
  MediaFile a;
  ASSERT_TRUE(media_file_open(a, *ff_, dir_.path(), "recording", false, *feed_->session(), samples_[0]->dts_us, clock_));
  for (const auto& s : samples_) ASSERT_TRUE(media_file_write(a, *s, *feed_->session()));
  const std::string failed = media_file_fail(a);
  ASSERT_NE(failed.find(".failed.mkv"), std::string::npos) << failed;
  EXPECT_TRUE(kvtest::exists(dir_.file(failed)));
  // Discarding after giving up must leave the file alone, since by then its name has been reported
  // to the user.
  media_file_discard(a);
  EXPECT_TRUE(kvtest::exists(dir_.file(failed))) << "a given-up file stays";

  std::string log;
  kvlog::set_sink([&](bool, std::string_view text) { log += text; });
  MediaFile b;
  // Set before the open, so that every rename of this file is refused, both the one in the finish
  // and the one in giving up.
  b.move = &refuse_move;
  ASSERT_TRUE(media_file_open(b, *ff_, dir_.path(), "recording", false, *feed_->session(), samples_[0]->dts_us, clock_));
  ASSERT_TRUE(media_file_write(b, *samples_[0], *feed_->session()));
  EXPECT_EQ(media_file_finish(b), "") << "the rename of a finished file fails too";
  // The same order as in the recorder: a finish without a name, then giving up, which returns the
  // ".part" name when its own rename fails too.
  const std::string kept = media_file_fail(b);
  kvlog::set_sink(nullptr);
  ASSERT_EQ(kept.substr(kept.size() - 9), ".mkv.part");
  EXPECT_TRUE(kvtest::exists(dir_.file(kept)));
  EXPECT_NE(log.find("Recording: warning: could not rename " + kept), std::string::npos) << log;
}

}  // namespace
}  // namespace kvcapture
