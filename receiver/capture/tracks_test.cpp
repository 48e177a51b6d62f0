/*
 * Checks which streams source_tracks picks, in which order and under which names, on small files
 * encoded once for the whole suite. SetUpTestSuite loads FFmpeg, makes the files and then builds
 * the muxing table that the tests share. tracks_of opens a file, runs source_tracks and turns the
 * session into plain names and stream indexes to compare. The last test needs no files: it calls
 * stream_role on hand-made structures.
 */
#include "receiver/capture/tracks.h"

#include <gtest/gtest.h>

#include <map>

#include "receiver/capture/testdata/media_fixtures.h"
#include "testing/temp_dir.h"

namespace kvcapture {
namespace {

using testing::Input;
using Args = std::vector<std::string>;

// Inputs: 0 picture, 1 camera picture, 2 sound.
const Args k_sources = {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=0.4",
                        "-f", "lavfi", "-i", "testsrc=size=32x32:rate=10:duration=0.4",
                        "-f", "lavfi", "-i", "sine=frequency=440:duration=0.4"};

// Puts the option groups after the three shared inputs, since ffmpeg expects output options to
// follow the inputs.
Args with(std::initializer_list<Args> parts) {
  Args out = k_sources;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Args audio_maps(int count) {
  Args a;
  // Maps the same sine again and again, so each output sound is a stream of its own with equal
  // content.
  for (int i = 0; i < count; ++i) a.insert(a.end(), {"-map", "2:a"});
  return a;
}

// Stream ids for MPEG-TS outputs, in output stream order.
Args pids(std::initializer_list<int> ids) {
  // The ids must be listed in the order of the -map options: pids({0x100, 0x1E00}) gives
  // "-streamid 0:256 -streamid 1:7680".
  Args a;
  int i = 0;
  for (int id : ids) a.insert(a.end(), {"-streamid", std::to_string(i++) + ":" + std::to_string(id)});
  return a;
}

const Args k_h264 = {"-c:v", "libx264", "-preset", "ultrafast", "-g", "4"};
const Args k_aac = {"-c:a", "aac", "-b:a", "32k"};

class SourceTracks : public ::testing::Test {
 protected:
  // The libraries must be loaded before ffdecode() and load_mux_table() are used. A failed
  // assertion here ends the set-up early, so the pointers may still be null at tear-down, where
  // delete accepts them.
  static void SetUpTestSuite() {
    ASSERT_TRUE(load_ffmpeg(""));
    ffdecode().av_log_set_level(AV_LOG_ERROR);
    dir_ = new kvtest::TempDir;
    auto f = [](const char* name) { return dir_->file(name); };
    std::vector<std::pair<Args, std::string>> jobs = {
        // Matroska: picture, a sound titled "Game", an untitled sound.
        {with({{"-map", "0:v"}, audio_maps(2), k_h264, k_aac, {"-metadata:s:a:0", "title=Game"}}), f("two.mkv")},
        {with({{"-map", "0:v"}, audio_maps(2), k_h264, k_aac, {"-metadata:s:a:0", "title="}}), f("untitled.mkv")},
        // MPEG-TS from the sender: picture, camera, game, mic, app, with names announced.
        {with({{"-map", "0:v", "-map", "1:v"}, audio_maps(3), k_h264, k_aac,
               pids({0x100, 0x1E00, 0x101, 0x1E01, 0x102}),
               {"-metadata", "service_name=Korvanel Sender", "-metadata", "service_provider=Chat"}}),
         f("sender.ts")},
        {with({{"-map", "0:v"}, audio_maps(8), k_h264, k_aac}), f("eight.ts")},
        {with({{"-map", "0:v", "-map", "1:v"}, audio_maps(8), k_h264, k_aac,
               pids({0x100, 0x1E00, 0x101, 0x102, 0x103, 0x1E01, 0x104, 0x105, 0x106, 0x107})}),
         f("full.ts")},
        {with({{"-map", "0:v"}, audio_maps(2), k_h264, {"-c:a:0", "aac", "-c:a:1", "libmp3lame"}}), f("mp3.ts")},
        {with({{"-map", "0:v"}, audio_maps(2), k_h264, {"-c:a:0", "aac", "-c:a:1", "libopus"}}), f("opus.mkv")},
        {with({{"-map", "0:v", "-map", "1:v"}, audio_maps(1), {"-c:v:0", "libx264", "-preset", "ultrafast"},
               {"-c:v:1", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error"}, k_aac,
               pids({0x100, 0x1E00, 0x101})}),
         f("hevc_camera.ts")},
        // Matroska roles come from the kv_role tag: camera, three mics among seven sounds.
        {with({{"-map", "0:v", "-map", "1:v"}, audio_maps(10), k_h264, k_aac, {"-metadata:s:v:1", "kv_role=camera"},
               {"-metadata:s:a:1", "kv_role=mic", "-metadata:s:a:4", "kv_role=mic", "-metadata:s:a:9", "kv_role=mic"},
               {"-metadata:s:a:2", "kv_role=Mic"}}),
         f("roles.mkv")},
        {with({{"-map", "0:v"}, audio_maps(1), {"-c:v", "libaom-av1", "-cpu-used", "8", "-frames:v", "2"}, k_aac}),
         f("av1.mkv")},
        {with({{"-map", "0:v"}, audio_maps(1), {"-c:v", "mpeg2video"}, k_aac}), f("mpeg2.ts")},
    };
    // One call for all files, because make_media starts every job before it waits for the first.
    ASSERT_TRUE(testing::make_media(jobs));
    mux_ = new FF(load_mux_table());
    ASSERT_TRUE(mux_->complete());
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete mux_;
    dir_ = nullptr;
    mux_ = nullptr;
  }

  // `session` tells a refused feed from an accepted one, as a refusal leaves both lists empty.
  struct Result {
    bool session = false;
    std::vector<std::string> names;  // "Camera*" marks the camera flag
    std::vector<int> streams;
  };
  // Works on the file's own stream indexes, and `video` is passed on unchecked so that tests can
  // give a bad one.
  static Result tracks_of(const char* file, const std::vector<std::string>& announced = {}, int video = 0) {
    Input in(dir_->file(file));
    EXPECT_NE(in.get(), nullptr) << file;
    Result r;
    if (!in.get()) return r;
    SessionPtr s = source_tracks(*mux_, *in.get(), video, announced);
    if (!s) return r;
    r.session = true;
    for (const Track& t : s->tracks) {
      r.names.push_back(t.name + (t.camera ? "*" : ""));
      r.streams.push_back(static_cast<int>(t.stream_index));
      const AVStream* st = in.get()->streams[t.stream_index];
      EXPECT_EQ(t.codecpar->codec_id, st->codecpar->codec_id);
      // Different pointers with equal contents show that the track holds its own copy, not the
      // input's parameters.
      EXPECT_NE(t.codecpar.get(), st->codecpar);
      EXPECT_EQ(t.time_base.num, st->time_base.num);
      EXPECT_EQ(t.time_base.den, st->time_base.den);
    }
    return r;
  }
  // The reference is to one static string that the next call overwrites, so use it before calling
  // again.
  static const std::string& path_of(const char* file) {
    static std::string p;
    p = dir_->file(file);
    return p;
  }

  static kvtest::TempDir* dir_;
  static FF* mux_;
};
kvtest::TempDir* SourceTracks::dir_ = nullptr;
FF* SourceTracks::mux_ = nullptr;

using Names = std::vector<std::string>;

TEST_F(SourceTracks, NamesFollowTitlesAndAnnouncedNames) {
  // Two sounds leave one name to announce, 1 + 1 == 2, so "Music" is taken. The first sound keeps
  // its title either way.
  EXPECT_EQ(tracks_of("two.mkv", {"Music"}).names, (Names{"", "Game", "Music"}));
  EXPECT_EQ(tracks_of("two.mkv").names, (Names{"", "Game", "App 1"}));
  // Two names for two sound streams do not fit: none is used.
  EXPECT_EQ(tracks_of("two.mkv", {"Music", "Chat"}).names, (Names{"", "Game", "App 1"}));
  EXPECT_EQ(tracks_of("untitled.mkv").names, (Names{"", "Game sound", "App 1"}));
}

TEST_F(SourceTracks, SenderFeedWithCameraMicAndAnnouncedNames) {
  Input in(path_of("sender.ts"));
  ASSERT_NE(in.get(), nullptr);
  // The announced names travel as the program's provider text, split at "|".
  const AVDictionaryEntry* provider = nullptr;
  for (unsigned i = 0; i < in.get()->nb_programs && !provider; ++i)
    provider = ffdecode().av_dict_get(in.get()->programs[i]->metadata, "service_provider", nullptr, 0);
  ASSERT_NE(provider, nullptr);
  EXPECT_STREQ(provider->value, "Chat");

  // Finds streams by PID, so the test does not depend on the order in which the demuxer lists
  // them.
  std::map<int, int> by_pid;
  for (unsigned i = 0; i < in.get()->nb_streams; ++i) by_pid[in.get()->streams[i]->id] = static_cast<int>(i);
  Result r = tracks_of("sender.ts", {provider->value}, by_pid[0x100]);
  ASSERT_TRUE(r.session);
  // Of the three sounds one is the mic, so two count and the single announced name fits. "Chat"
  // goes to the second counted sound, past the mic.
  EXPECT_EQ(r.names, (Names{"", "Camera*", "Game sound", "Mic", "Chat"}));
  EXPECT_EQ(r.streams, (std::vector<int>{by_pid[0x100], by_pid[0x1E00], by_pid[0x101], by_pid[0x1E01], by_pid[0x102]}));
}

TEST_F(SourceTracks, SoundTrackLimits) {
  EXPECT_FALSE(tracks_of("eight.ts").session);  // eight sounds that are not the mic
  Result full = tracks_of("full.ts");
  ASSERT_TRUE(full.session);
  // Exactly at both limits: eight sounds less the mic are the seven allowed, and with video,
  // camera and mic they fill all ten tracks. The numbers run on across the mic, from "App 2" to
  // "App 3".
  EXPECT_EQ(full.names, (Names{"", "Camera*", "Game sound", "App 1", "App 2", "Mic", "App 3", "App 4", "App 5", "App 6"}));
}

TEST_F(SourceTracks, RefusedFeeds) {
  // The first sound is AAC here and in the next file, so one unsuitable later sound is enough to
  // refuse the feed.
  EXPECT_FALSE(tracks_of("mp3.ts").session);
  EXPECT_FALSE(tracks_of("opus.mkv").session);
  EXPECT_FALSE(tracks_of("mpeg2.ts").session);      // picture codec
  EXPECT_FALSE(tracks_of("two.mkv", {}, 1).session);  // the "video" is a sound stream
  // The file has streams 0 to 2, so 3 is the first index past the end.
  EXPECT_FALSE(tracks_of("two.mkv", {}, 3).session);
  EXPECT_FALSE(tracks_of("two.mkv", {}, -1).session);
  Input in(path_of("two.mkv"));
  ASSERT_NE(in.get(), nullptr);
  EXPECT_FALSE(source_tracks(FF{}, *in.get(), 0, {}));  // no muxing table
}

TEST_F(SourceTracks, HevcCameraIsNeitherCameraNorSound) {
  // The stream has the camera PID but the wrong codec. It is left out without refusing the feed,
  // unlike a sound in the wrong codec.
  EXPECT_EQ(tracks_of("hevc_camera.ts").names, (Names{"", "Game sound"}));
}

TEST_F(SourceTracks, Av1PictureQualifies) { EXPECT_EQ(tracks_of("av1.mkv").names, (Names{"", "Game sound"})); }

TEST_F(SourceTracks, MatroskaRolesAndExtraMicsDropped) {
  // Ten sounds, three tagged "mic" (one tagged "Mic" is not a mic): seven sounds, the camera and
  // the video leave room for one mic, the first.
  Result r = tracks_of("roles.mkv");
  ASSERT_TRUE(r.session);
  // Sounds 1, 4 and 9 are tagged as mics, so room is 10 - 2 - 7 = 1 and sound 1 takes it. Sound 2,
  // tagged "Mic", becomes "App 1", and 4 and 9 are skipped without using up a number.
  EXPECT_EQ(r.names, (Names{"", "Camera*", "Game sound", "Mic", "App 1", "App 2", "App 3", "App 4", "App 5", "App 6"}));
  EXPECT_LE(r.names.size(), k_max_tracks);
}

TEST(StreamRole, FormatDecidesBetweenTagAndPid) {
  // This test is outside the fixture, so it loads FFmpeg itself to get the dictionary functions.
  ASSERT_TRUE(load_ffmpeg(""));
  auto dict_get = ffdecode().av_dict_get;
  AVInputFormat mkv{};
  mkv.name = "matroska,webm";
  AVInputFormat ts{};
  ts.name = "mpegts";
  AVFormatContext ctx{};
  AVStream st{};
  // Each row sets tag and id against each other where it matters: MPEG-TS ignores the tag,
  // Matroska ignores the id, and a missing format follows the PID rule, so 0x1E01 tagged "camera"
  // is still the mic.
  struct Case {
    const AVInputFormat* format;
    int id;
    const char* tag;
    int role;
  } cases[] = {
      {&ts, 0x1E00, nullptr, role_camera}, {&ts, 0x1E01, nullptr, role_mic},  {&ts, 0x100, "mic", role_none},
      {&mkv, 0x1E01, nullptr, role_none},  {&mkv, 1, "mic", role_mic},        {&mkv, 1, "camera", role_camera},
      {&mkv, 1, "camera ", role_none},     {&mkv, 1, "MIC", role_none},       {nullptr, 0x1E01, "camera", role_mic},
  };
  for (const Case& c : cases) {
    ctx.iformat = c.format;
    st.id = c.id;
    // av_dict_set creates the dictionary when the pointer is null, and it is freed after each case
    // so that no tag carries over to the next.
    st.metadata = nullptr;
    if (c.tag) ffdecode().av_dict_set(&st.metadata, "kv_role", c.tag, 0);
    EXPECT_EQ(stream_role(ctx, st, dict_get), c.role) << (c.format ? c.format->name : "none") << " " << c.id;
    ffdecode().av_dict_free(&st.metadata);
  }
}

}  // namespace
}  // namespace kvcapture
