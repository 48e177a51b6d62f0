/*
 * Posts text bodies to api_capture_action the way a router would and compares status code, JSON
 * body and the state of a real Capture afterwards. The fixture points the process-wide
 * capture_services() at its own recorder, receiver state and manual clock, and takes them away
 * after the test. An MPEG-TS recording made for the whole suite is pushed into the recorder, clips
 * are cut from it, and ffprobe and ffmpeg child processes judge the files. The last tests cover
 * the checks that hold back a recording start: records of playing test sounds, and holds taken and
 * given back.
 */
#include "receiver/capture/capture_api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "platform/clock.h"
#include "platform/file.h"
#include "receiver/capture/clips.h"
#include "receiver/capture/disk_space.h"
#include "receiver/capture/record_with_obs.h"
#include "receiver/capture/recorder.h"
#include "receiver/capture/testdata/recording_fixtures.h"
#include "receiver/core/files.h"
#include "testing/child.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"

namespace kvcapture {
namespace {

// Here "code" stands before "error", in the testing reply below after it. Whole bodies are
// compared, so the order of the keys is part of the check.
const std::string k_sound_only_reply =
    "{\"code\":\"sound_only\",\"error\":\"Your gaming PC sends only sound, so Korvanel has no game picture to save. "
    "Record your capture card in OBS.\"}";
const std::string k_testing_reply =
    "{\"error\":\"A sync check or Music check (Preview) is running. Its test sounds would end up in the recording, so "
    "start recording when it is done (about 30 seconds).\",\"code\":\"testing\"}";
const std::string k_ok = "{\"ok\":1}";

std::string error(const std::string& text) { return "{\"error\":\"" + text + "\"}"; }

struct Reply {
  int status = 0;
  std::string body;
  bool operator==(const Reply& o) const { return status == o.status && body == o.body; }
};
std::ostream& operator<<(std::ostream& os, const Reply& r) { return os << r.status << " " << r.body; }

// The status starts at 0, which no expected reply has, so an action that left it unset would fail
// the comparison.
Reply post(const std::string& path, const std::string& body) {
  Reply r;
  r.body = api_capture_action(path, body, r.status);
  return r;
}

// Reads the child's output to its end before waiting for it. A failed exit adds a line of its own,
// so a caller that expects exactly one line also notices a tool that printed a result and then
// failed.
std::vector<std::string> run_lines(const std::vector<std::string>& argv) {
  std::vector<std::string> lines;
  kvtest::Child child(argv);
  if (!child.started()) return lines;
  while (auto line = child.read_line(20000)) lines.push_back(*line);
  if (child.wait(20000) != 0) lines.push_back("exit code not 0");
  return lines;
}

// A failed probe gives -1 and text without a number gives 0; both fall below the shortest length a
// test accepts.
double probe_duration(const std::string& path) {
  const auto lines = run_lines({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", kvtest::peer_path(path)});
  return lines.size() == 1 ? std::atof(lines[0].c_str()) : -1.0;
}

// ffprobe names a container by a comma-separated list such as "matroska,webm", so callers search
// the answer for a part instead of comparing it whole.
std::string probe_format(const std::string& path) {
  const auto lines = run_lines({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "format=format_name", "-of", "csv=p=0", kvtest::peer_path(path)});
  return lines.size() == 1 ? lines[0] : "";
}

// -xerror turns a decoding error into a failing exit code, and the null output throws the decoded
// pictures and sound away. The loop drains the child's output so that it cannot block on a full
// pipe before the wait.
bool decodes_cleanly(const std::string& path) {
  kvtest::Child child({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", kvtest::peer_path(path), "-map", "0", "-f", "null", "-"});
  while (child.read_line(20000)) {
  }
  return child.wait(20000) == 0;
}

// With the free space unknown a recording start is not refused for lack of room, so the tests do
// not depend on the drive they run on.
std::uint64_t unknown_free(const std::string&) { return k_free_unknown; }
// Below the 2.2 GB that the refusal text names.
std::uint64_t one_and_a_half_gb(const std::string&) { return 1'500'000'000ull; }

class CaptureApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(load_ffmpeg(""));
    ffdecode().av_log_set_level(AV_LOG_QUIET);
    ff_ = new FF(load_mux_table());
    media_ = new kvtest::TempDir;
    // 25 s at 5 pictures a second with a key picture every 4 s.
    ASSERT_TRUE(testing::make_media({{testing::sender_feed_args(25, 5, 20), media_->file("gop4.ts")}}));
    feed_ = new testing::Feed(*ff_, media_->file("gop4.ts"));
  }
  // The feed goes first, as it was built on the table and on a file in the media folder. The
  // pointers start null, so a set-up that stopped half-way can be torn down too.
  static void TearDownTestSuite() {
    delete feed_;
    delete media_;
    delete ff_;
  }

  void SetUp() override {
    ASSERT_TRUE(feed_->session());
    capture_services() = CaptureServices{&c_, &state_, &clock_};
    // The normal case, from which single tests take one part away: paired false brings the pairing
    // refusal, and feed_state 0 makes sound_only count for nothing.
    state_.paired = true;
    state_.feed_state = 1;
    // The Record with OBS state belongs to the process and would otherwise carry over from the
    // test before.
    record_with_obs_reset();
    c_.set_free_space_function(&unknown_free);
  }
  // The recorder stops first, while the services and the members it uses still exist. The test
  // sound deadlines are process-wide as well; one left behind could make a later recording start
  // answer "testing".
  void TearDown() override {
    c_.stop();
    capture_services() = CaptureServices{};
    std::lock_guard<std::mutex> l(test_sound_checks().card_sync_lock);
    test_sound_checks().test_sound_deadlines_ns.clear();
  }

  // Needed by tests that want a clip really written. The folder is not made here, which lets a
  // test put a plain file in its place first.
  void start() { recorder_start(c_, *ff_, folder()); }
  std::string folder() const { return dir_.file("Capture"); }
  // Turn replay on or start a recording before this, because the capture ignores packets while
  // both are off. Setting the session again begins a new stretch, so what an earlier feed left in
  // the replay is gone.
  void feed_all() {
    c_.set_session(feed_->session());
    feed_->push(c_);
  }
  // Pushes the sound packets of the same recording and leaves the pictures out. The replay then
  // holds samples but no key picture a clip could start at.
  void feed_sound_only() {
    c_.set_session(feed_->session());
    testing::Input in(media_->file("gop4.ts"));
    ASSERT_TRUE(in.get());
    AVPacket* p = ffdecode().av_packet_alloc();
    while (ffdecode().av_read_frame(in.get(), p) >= 0) {
      if (in.get()->streams[p->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) c_.push(*p, true);
      // av_read_frame puts a new reference into the packet on each pass, so the old one is given
      // back here. The capture keeps its own clone and is not touched by this.
      ffdecode().av_packet_unref(p);
    }
    ffdecode().av_packet_free(&p);
  }
  // Polls in real time, since the manual clock does not move by itself: 4000 rounds of 5 ms give
  // the clip about 20 s. It returns the very snapshot that showed the slot free, so clip_error and
  // clip_file belong to the same moment.
  CaptureStatus wait_clip() {
    for (int i = 0; i < 4000; ++i) {
      const CaptureStatus s = c_.snapshot();
      if (!s.clip_busy) return s;
      kvos::sleep_ms(5);
    }
    ADD_FAILURE() << "the clip was not written";
    return c_.snapshot();
  }
  void sound_only(bool on) {
    std::lock_guard<std::mutex> l(state_.mutex);
    state_.sound_only = on;
  }

  static FF* ff_;
  static kvtest::TempDir* media_;
  static testing::Feed* feed_;
  kvtest::TempDir dir_;
  kvtest::ManualClock clock_;
  kvrx::State state_;
  // Must stay below clock_: members are built in the order of declaration, and the capture is
  // handed the clock when it is built.
  Capture c_{clock_};
};
FF* CaptureApiTest::ff_ = nullptr;
kvtest::TempDir* CaptureApiTest::media_ = nullptr;
testing::Feed* CaptureApiTest::feed_ = nullptr;

TEST_F(CaptureApiTest, StatusBeforeAnyFeedAndWithoutRecording) {
  EXPECT_EQ(capture_status_json(),
            "{\"enabled\":1,\"available\":1,\"replay_minutes\":0,\"available_seconds\":0,\"recording\":0,\"finishing\":0,"
            "\"segments\":0,\"clip_busy\":0,\"clip_error\":\"\",\"clip_file\":\"\",\"record_error\":\"\",\"record_file\":"
            "\"\",\"record_warning\":\"\",\"failed_file\":\"\",\"recovered\":0,\"recovered_remux\":0,\"follow_obs\":0}");
  capture_services().capture = nullptr;
  // Compares just the first 26 characters. "enabled" tells whether there is a recorder,
  // "available" whether the feed has pictures to save, so the second stays 1 here.
  EXPECT_EQ(capture_status_json().substr(0, 26), "{\"enabled\":0,\"available\":1");
  // A missing recorder is answered before path and body are looked at: the unknown path x gets 503
  // instead of 404, and replay with "1", otherwise out of range, gets 503 instead of 400.
  for (const char* path : {"/api/capture/record/stop", "/api/capture/follow", "/api/capture/replay",
                           "/api/capture/record/start", "/api/capture/clip", "/api/capture/clip/mp4", "/api/capture/x"}) {
    EXPECT_EQ(post(path, "1"), (Reply{503, error("Receiver capture is unavailable")})) << path;
  }
}

// White space around a number is dropped before its length counts: " 15\r\n" is accepted, and so
// is "0030" as 30, but "12345" is no integer at all rather than one out of range. "-999" still
// fits and fails at the range. The follow switch takes exactly "0" or "1" without trimming, and
// stop ignores its body. Paths must match to the letter, including case, a final slash and a
// query.
TEST_F(CaptureApiTest, BodiesPathsAndRanges) {
  struct Case {
    const char* path;
    const char* body;
    Reply reply;
  };
  const std::string integer = error("Expected an integer");
  const Case cases[] = {
      {"/api/capture/replay", " 15\r\n", {200, k_ok}},
      {"/api/capture/replay", "\t0\n", {200, k_ok}},
      {"/api/capture/replay", "12345", {400, integer}},
      {"/api/capture/replay", "", {400, integer}},
      {"/api/capture/replay", " \r\n", {400, integer}},
      {"/api/capture/replay", "1 5", {400, integer}},
      {"/api/capture/replay", "+5", {400, integer}},
      {"/api/capture/replay", "-", {400, integer}},
      {"/api/capture/replay", "0x5", {400, integer}},
      {"/api/capture/replay", "1", {400, error("Replay minutes must be 0 or 2 to 30")}},
      {"/api/capture/replay", "-1", {400, error("Replay minutes must be 0 or 2 to 30")}},
      {"/api/capture/replay", "31", {400, error("Replay minutes must be 0 or 2 to 30")}},
      {"/api/capture/replay", "0030", {200, k_ok}},
      {"/api/capture/record/start", "0", {400, error("Segment minutes must be 1 to 60")}},
      {"/api/capture/record/start", "61", {400, error("Segment minutes must be 1 to 60")}},
      {"/api/capture/record/start", "x", {400, integer}},
      {"/api/capture/clip", "0", {400, error("Clip seconds must be 1 to 1800")}},
      {"/api/capture/clip/mp4", "1801", {400, error("Clip seconds must be 1 to 1800")}},
      {"/api/capture/clip", "-999", {400, error("Clip seconds must be 1 to 1800")}},
      {"/api/capture/follow", "2", {400, error("Expected 0 or 1")}},
      {"/api/capture/follow", " 1", {400, error("Expected 0 or 1")}},
      {"/api/capture/follow", "", {400, error("Expected 0 or 1")}},
      {"/api/capture/record/stop", "anything", {409, error("Recording is already stopped")}},
      {"/api/capture/", "5", {404, error("path")}},
      {"/api/capture/clip/", "5", {404, error("path")}},
      {"/api/capture/Replay", "5", {404, error("path")}},
      {"/api/capture/replay?x=1", "5", {404, error("path")}},
  };
  // The cases share one recorder and run in order. None of them starts a recording, so stop finds
  // nothing to stop.
  for (const Case& k : cases) EXPECT_EQ(post(k.path, k.body), k.reply) << k.path << " [" << k.body << "]";
}

TEST_F(CaptureApiTest, SoundOnlyFeedRefusesAllButReplayOff) {
  // Set while pictures still count, so that switching off below has something to change.
  ASSERT_EQ(post("/api/capture/replay", "5"), (Reply{200, k_ok}));
  sound_only(true);
  EXPECT_EQ(post("/api/capture/replay", "0"), (Reply{200, k_ok}));
  EXPECT_EQ(post("/api/capture/replay", " 0\r\n"), (Reply{200, k_ok}));
  EXPECT_EQ(post("/api/capture/replay", "5"), (Reply{409, k_sound_only_reply}));
  // The sound-only refusal comes before the body is checked: blank text and "12345" would
  // otherwise get 400. Unknown paths and stop keep their usual answers.
  EXPECT_EQ(post("/api/capture/replay", " "), (Reply{409, k_sound_only_reply}));
  EXPECT_EQ(post("/api/capture/replay", "12345"), (Reply{409, k_sound_only_reply}));
  EXPECT_EQ(post("/api/capture/record/start", "5"), (Reply{409, k_sound_only_reply}));
  EXPECT_EQ(post("/api/capture/clip", "10"), (Reply{409, k_sound_only_reply}));
  EXPECT_EQ(post("/api/capture/clip/mp4", "10"), (Reply{409, k_sound_only_reply}));
  EXPECT_EQ(post("/api/capture/x", "10"), (Reply{404, error("path")}));
  EXPECT_EQ(post("/api/capture/record/stop", ""), (Reply{409, error("Recording is already stopped")}));
  EXPECT_EQ(c_.snapshot().replay_minutes, 0);
  EXPECT_NE(capture_status_json().find(
                "\"available\":0,\"unavailable\":\"sound_only\",\"unavailable_why\":\"Your gaming PC sends only sound, so "
                "Korvanel has no game picture to save. Record your capture card in OBS.\",\"replay_minutes\":0,"),
            std::string::npos);
  // Sound-only counts only while a feed exists.
  {
    std::lock_guard<std::mutex> l(state_.mutex);
    state_.feed_state = 0;
  }
  // sound_only is still true here; with no feed it no longer refuses anything.
  EXPECT_EQ(post("/api/capture/replay", "5"), (Reply{200, k_ok}));
}

TEST_F(CaptureApiTest, ClipOfTenSecondsStartsAtAKeyPictureInBothContainers) {
  start();
  ASSERT_EQ(post("/api/capture/replay", "2"), (Reply{200, k_ok}));
  feed_all();
  for (const bool mp4 : {false, true}) {
    ASSERT_EQ(post(mp4 ? "/api/capture/clip/mp4" : "/api/capture/clip", "10"), (Reply{200, k_ok}));
    const CaptureStatus s = wait_clip();
    EXPECT_EQ(s.clip_error, "");
    ASSERT_FALSE(s.clip_file.empty());
    EXPECT_EQ(s.clip_file.substr(0, 5), "clip-");
    EXPECT_EQ(s.clip_file.substr(s.clip_file.size() - 4), mp4 ? ".mp4" : ".mkv");
    const std::string path = folder() + "/" + s.clip_file;
    // Key pictures lie 4 s apart and a clip has to begin at one, so up to 4 s come on top: 10 s
    // asked for gives 10 to 14 s.
    const double length = probe_duration(path);
    EXPECT_GE(length, 10.0) << path;
    EXPECT_LE(length, 14.0) << path;
    EXPECT_NE(probe_format(path).find(mp4 ? "mp4" : "matroska"), std::string::npos);
    EXPECT_TRUE(decodes_cleanly(path)) << path;
    EXPECT_NE(capture_status_json().find("\"clip_file\":\"" + s.clip_file + "\""), std::string::npos);
  }
  EXPECT_TRUE(kvcore::list_files(folder(), "*.part").empty());
  EXPECT_TRUE(kvcore::list_files(folder(), "*.txt").empty()) << "clips have no note";
  // The replay buffer keeps everything it had.
  EXPECT_GE(c_.snapshot().available_seconds, 20);
}

// Walks through the refusals one after another, each step removing the reason for the one before:
// replay off, no key picture, too long a clip, slot taken.
TEST_F(CaptureApiTest, ClipRefusals) {
  c_.set_table(*ff_, folder());  // no clip thread: a requested clip stays busy
  EXPECT_EQ(post("/api/capture/clip", "10"), (Reply{409, error("Enable replay first")}));
  ASSERT_EQ(post("/api/capture/replay", "2"), (Reply{200, k_ok}));
  feed_sound_only();
  EXPECT_EQ(post("/api/capture/clip", "10"), (Reply{409, error("Waiting for a video IDR")}));
  feed_all();
  EXPECT_EQ(post("/api/capture/clip", "121"), (Reply{409, error("Clip duration exceeds the replay setting")}));
  // The length is measured against the replay setting, not against what is buffered: two minutes
  // allow 120 s although the feed lasts about 25 s, and 121 s was refused above.
  EXPECT_EQ(post("/api/capture/clip", "120"), (Reply{200, k_ok}));
  // Both containers share one clip slot.
  EXPECT_EQ(post("/api/capture/clip/mp4", "5"), (Reply{409, error("A clip is already saving")}));
  EXPECT_NE(capture_status_json().find("\"clip_busy\":1"), std::string::npos);
}

TEST_F(CaptureApiTest, ClipAskedForJustBeforeStopIsStillWritten) {
  start();
  ASSERT_EQ(post("/api/capture/replay", "2"), (Reply{200, k_ok}));
  feed_all();
  ASSERT_EQ(post("/api/capture/clip", "5"), (Reply{200, k_ok}));
  // There is no wait between the request and the stop, so the clip may not have been begun yet.
  // stop() must return with it written and the slot free.
  c_.stop();
  const CaptureStatus s = c_.snapshot();
  EXPECT_FALSE(s.clip_busy);
  ASSERT_FALSE(s.clip_file.empty());
  kvos::FileInfo info;
  EXPECT_TRUE(kvos::path_info(folder() + "/" + s.clip_file, false, &info));
  // The recorder is still set in the services, so a stopped one answers 409 with its own text and
  // not the 503 of a missing one.
  EXPECT_EQ(post("/api/capture/clip", "5"), (Reply{409, error("Receiver is closing")}));
  EXPECT_EQ(post("/api/capture/replay", "5"), (Reply{409, error("Receiver is closing")}));
}

TEST_F(CaptureApiTest, ClipThatCannotBeWrittenLeavesNothing) {
  // A plain file with the folder's name keeps the clip from being created, whatever rights the
  // test runs with.
  kvtest::write_file(folder(), "a file where the folder should be");
  start();
  ASSERT_EQ(post("/api/capture/replay", "2"), (Reply{200, k_ok}));
  feed_all();
  ASSERT_EQ(post("/api/capture/clip", "5"), (Reply{200, k_ok}));
  const CaptureStatus s = wait_clip();
  EXPECT_EQ(s.clip_error, "Could not write clip");
  EXPECT_EQ(s.clip_file, "");
  // The slot is free again.
  EXPECT_EQ(post("/api/capture/clip", "5"), (Reply{200, k_ok}));
  wait_clip();
}

TEST_F(CaptureApiTest, RecordStartWaitsForTestSoundsAndFreeSpace) {
  start();
  {
    std::lock_guard<std::mutex> l(test_sound_checks().card_sync_lock);
    // One deadline ended 1 ns ago and one ends in 30 s; a single live entry is enough to refuse.
    test_sound_checks().test_sound_deadlines_ns = {static_cast<std::int64_t>(clock_.mono_ns()) - 1,
                                                   static_cast<std::int64_t>(clock_.mono_ns()) + 30'000'000'000};
  }
  EXPECT_EQ(post("/api/capture/record/start", "5"), (Reply{409, k_testing_reply}));
  // 30'000 ms are exactly the 30'000'000'000 ns of the later deadline. A deadline equal to now is
  // over, or the accepted start further down would still answer "testing".
  clock_.advance_ms(30'000);
  {
    std::lock_guard<std::mutex> l(state_.mutex);
    state_.paired = false;
  }
  // One text serves two cases: no paired PC here, and a recording that already runs at the end of
  // the test.
  const Reply pair{409, error("Pair a gaming PC or wait for the current recording to finish")};
  EXPECT_EQ(post("/api/capture/record/start", "5"), pair);
  {
    std::lock_guard<std::mutex> l(state_.mutex);
    state_.paired = true;
  }
  c_.set_free_space_function(&one_and_a_half_gb);
  const Reply low = post("/api/capture/record/start", "5");
  EXPECT_EQ(low, (Reply{409, error(low_disk_refusal())}));
  // The expected text above comes from low_disk_refusal() itself, so the amount is checked
  // separately.
  EXPECT_NE(low.body.find("2.2 GB"), std::string::npos) << low.body;
  c_.set_free_space_function(&unknown_free);

  {
    std::lock_guard<std::mutex> l(record_with_obs_lock());
    // Sets all four fields as a Record with OBS session might leave them. An accepted start from
    // the panel must clear each of them.
    record_with_obs_state() = RecordWithObsState{true, true, true, 5};
  }
  EXPECT_EQ(post("/api/capture/record/start", "5"), (Reply{200, k_ok}));
  {
    std::lock_guard<std::mutex> l(record_with_obs_lock());
    const RecordWithObsState& st = record_with_obs_state();
    EXPECT_FALSE(st.armed || st.active || st.blocked || st.stale_since != 0);
  }
  EXPECT_NE(capture_status_json().find("\"recording\":1"), std::string::npos);
  EXPECT_EQ(post("/api/capture/record/start", "5"), pair);
  EXPECT_EQ(post("/api/capture/record/stop", ""), (Reply{200, k_ok}));
  EXPECT_EQ(post("/api/capture/record/stop", ""), (Reply{409, error("Recording is already stopped")}));
}

TEST_F(CaptureApiTest, EachKindOfRunningCheckHoldsTheStart) {
  TestSoundChecks& t = test_sound_checks();
  const double now_s = static_cast<double>(clock_.mono_ns()) / 1e9;
  const std::int64_t now_ns = static_cast<std::int64_t>(clock_.mono_ns());
  // Sets one record, asks, and clears it again, so that no case leaks into the next. The locks are
  // let go before the question because test_sounds_active() has to read the same records.
  auto with = [&](auto set, auto clear) {
    {
      std::scoped_lock l(t.card_sync_lock, t.sync_check_lock);
      set();
    }
    const bool active = test_sounds_active();
    {
      std::scoped_lock l(t.card_sync_lock, t.sync_check_lock);
      clear();
    }
    return active;
  };
  EXPECT_FALSE(test_sounds_active());
  EXPECT_TRUE(with([&] { t.card_sync_active = 1, t.card_sync_end = now_s + 5; }, [&] { t.card_sync_active = 0; }));
  EXPECT_FALSE(with([&] { t.card_sync_active = 1, t.card_sync_end = now_s - 1; }, [&] { t.card_sync_active = 0; }));
  // Asked 2 and answered 0 differ, so the camera check still waits. In the next case both are 0,
  // which counts as answered, and the end 5 s ahead no longer matters.
  EXPECT_TRUE(with([&] { t.camera_check_active = 1, t.camera_check_end = now_s + 5, t.camera_generation_asked = 2; },
                   [&] { t.camera_check_active = 0, t.camera_generation_asked = 0; }));
  EXPECT_FALSE(with([&] { t.camera_check_active = 1, t.camera_check_end = now_s + 5; }, [&] { t.camera_check_active = 0; }))
      << "an answered camera check plays no more test sounds";
  // The deadline itself is excluded: now + 1 ns is still running, now is over.
  EXPECT_TRUE(with([&] { t.sync_check_active = true, t.sync_check_deadline_ns = now_ns + 1; },
                   [&] { t.sync_check_active = false; }));
  EXPECT_FALSE(with([&] { t.sync_check_active = true, t.sync_check_deadline_ns = now_ns; },
                    [&] { t.sync_check_active = false; }));
}

// check_hold_acquire takes a plain function pointer, which cannot carry state, so the answer is
// kept in a global.
bool g_records = false;
bool records() { return g_records; }

TEST(CheckHoldAcquire, HoldsUntilItsEndAndNotWhileRecording) {
  constexpr std::int64_t k_s = 1'000'000'000LL;
  struct Case {
    const char* what;
    std::int64_t duration, live_at, ended_at;
  };
  // Holds are taken at time 0, so each end equals the clamped duration and is itself no longer
  // live. For -5 the end becomes 0: live at -1, over at 0. Without the clamp it would be over at
  // -1 already.
  const Case cases[] = {
      {"30 s", 30 * k_s, 29 * k_s, 30 * k_s},
      {"over 60 s counts as 60 s", 90 * k_s, 59 * k_s, 60 * k_s},
      {"below 0 counts as 0", -5, -1, 0},
  };
  for (const Case& c : cases) {
    // The registry comes before the token, so the token goes first and gives its hold back to a
    // registry that still exists.
    CheckHolds reg;
    CheckHold token;
    EXPECT_EQ(check_hold_acquire(reg, token, 0, c.duration, records), "") << c.what;
    EXPECT_EQ(check_holds_live(reg, c.live_at), true) << c.what;
    EXPECT_EQ(check_holds_live(reg, c.ended_at), false) << c.what;
  }
  CheckHolds reg;
  {
    CheckHold a, b;
    ASSERT_EQ(check_hold_acquire(reg, a, 0, 10 * k_s, records), "");
    ASSERT_EQ(check_hold_acquire(reg, a, 0, 20 * k_s, records), "");  // the token's old hold goes
    ASSERT_EQ(check_hold_acquire(reg, b, 100 * k_s, 5 * k_s, records), "");  // ended holds are dropped
    // Declared last and so released first, before b and a give back their holds to the registry.
    std::lock_guard<std::mutex> l(reg.lock);
    ASSERT_EQ(reg.holds.size(), 1u);
    // Ids count what was issued, not what is held: a's first hold was 1 and was given back, its
    // second was 2 and ended at 20 s, so b's request at 100 s dropped it and received 3. Token a
    // still names hold 2, and giving that back must do no harm.
    EXPECT_EQ(reg.holds[0].id, 3u);
  }
  EXPECT_TRUE(reg.holds.empty());  // both tokens gave theirs back
  g_records = true;
  CheckHold c;
  EXPECT_EQ(check_hold_acquire(reg, c, 0, 30 * k_s, records), "recording");
  EXPECT_FALSE(check_holds_live(reg, 1));
  // A refused request leaves the token unattached, so nothing is given back when it goes.
  EXPECT_EQ(c.registry, nullptr);
  g_records = false;
}

}  // namespace
}  // namespace kvcapture
