/*
 * Checks the settings classification and the music source scan without a running OBS. Profile text
 * goes through OBS's own config parser into a snapshot, and tables compare the resulting
 * classification field by field. The scan is fed hand-built source lists, whose helpers start from
 * an eligible source so that a row changes just what it is about. The checks are non-fatal, so a
 * table runs to its end and the trace names the row that failed.
 */
#include "plugin/music/output_settings.h"

#include <gtest/gtest.h>
#include <util/config-file.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace kvmusic {
namespace {

// A profile's basic.ini from its text.
struct Ini {
  // The member initializer sets config to null before this body runs, so the parser receives the
  // address of an initialized pointer.
  explicit Ini(const char* text) { EXPECT_EQ(config_open_string(&config, text), CONFIG_SUCCESS); }
  ~Ini() { config_close(config); }
  config_t* config = nullptr;
};

// Passes no service and fills in the service members by hand, so classification can be tested
// without creating an obs_service_t. The result outlives the profile because the snapshot holds
// copies of the texts, not pointers into the config.
OutputSnapshot snapshot_of(const char* ini, const char* service_id = nullptr, const char* service_name = "") {
  Ini profile(ini);
  OutputSnapshot s;
  profile_output_snapshot(profile.config, nullptr, &s);
  if (service_id) {
    s.has_service = 1;
    // The snapshot was zeroed, so copying at most size - 1 bytes leaves the last one as the
    // terminator.
    std::strncpy(s.service_id, service_id, sizeof s.service_id - 1);
    std::strncpy(s.service_name, service_name, sizeof s.service_name - 1);
  }
  return s;
}

TEST(OutputSettings, SnapshotIsComparedByteForByte) {
  const char* ini = "[Output]\nMode=Advanced\n[AdvOut]\nTrackIndex=1\nRecFormat2=mkv\nRecTracks=3\n";
  // Each call parses the text anew, so equality here comes from the values and not from shared
  // pointers or a copied structure.
  const OutputSnapshot a = snapshot_of(ini), b = snapshot_of(ini);
  EXPECT_TRUE(snapshot_equal(a, b));
  // The bytes between two members are no part of the settings (a copy need not carry them).
  static_assert(offsetof(OutputSnapshot, vod_track_index) > offsetof(OutputSnapshot, adv_vod_enabled) + 1);
  OutputSnapshot padded = b;
  // Flips bits in the first byte after adv_vod_enabled, which the assertion above proves to be
  // padding; a memcmp of the two snapshots would fail here.
  reinterpret_cast<unsigned char*>(&padded)[offsetof(OutputSnapshot, adv_vod_enabled) + 1] ^= 0x5a;
  EXPECT_TRUE(snapshot_equal(a, padded));
  EXPECT_STREQ(a.mode, "Advanced");
  EXPECT_EQ(a.live_track_index, 1);
  EXPECT_EQ(a.adv_rec_tracks, 3u);
  // Differs from the first text only in RecFormat2, so a single changed setting must be enough to
  // make the snapshots unequal.
  EXPECT_FALSE(snapshot_equal(a, snapshot_of("[Output]\nMode=Advanced\n[AdvOut]\nTrackIndex=1\nRecFormat2=flv\nRecTracks=3\n")));
  // Left uninitialized on purpose of the check: the function must clear the structure itself even
  // when both inputs are null.
  OutputSnapshot none;
  profile_output_snapshot(nullptr, nullptr, &none);
  EXPECT_EQ(none.has_profile, 0);
  // Long values are cut to their field, at a character boundary.
  const OutputSnapshot cut = snapshot_of("[AdvOut]\nRecEncoder=" "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9x\n");
  // The field holds 63 bytes before its terminator. Each character takes two, so 31 whole ones
  // make 62, and the 63rd byte would be half a character.
  EXPECT_EQ(std::strlen(cut.rec_encoder), 62u);
}

TEST(OutputSettings, Classification) {
  struct Case {
    const char* name;
    // Null means no profile at all, which differs from a text without a Mode: that one is
    // classified as Simple.
    const char* ini;
    const char* service;
    const char* service_name;
    const char* mode;
    // 0 where no live track could be determined, as with a bad TrackIndex or with multitrack
    // video.
    int live;
    const char* svc;
    const char* vod;
    int vod_track;
    const char* rec;
    // Masks with bit 0 for track 1. The "simple tracks" row records 5, tracks 1 and 3, of which 4,
    // track 3, can stay clean.
    std::uint32_t rec_tracks, clean;
    bool verified;
    const char* reason;
    // A sum of the pending flags: 4 for recording tracks alone, 6 with the service read added, 7
    // with the simple VOD flag as well.
    std::uint32_t pending;
    // These default to false, so a row names them only when it expects one to be set.
    bool same_as_live = false, stale = false, custom = false;
  } cases[] = {
      {"no profile", nullptr, nullptr, "", "unknown", 0, "none", "unverified", 0, "unverified", 0, 0, false, "no_profile", 0},
      {"unknown mode", "[Output]\nMode=Fancy\n", nullptr, "", "unknown", 0, "none", "unverified", 0, "unverified", 0, 0,
       false, "unknown_mode", 4},
      {"simple stream quality", "[SimpleOutput]\nRecQuality=Stream\nRecTracks=6\nRecFormat2=mkv\n", "rtmp_custom", "",
       "simple", 1, "custom", "not_checked", 0, "same_as_stream", 1, 0, true, "ok", 4},
      {"simple empty quality", "[Output]\nMode=Simple\n", nullptr, "", "simple", 1, "none", "not_checked", 0,
       "same_as_stream", 1, 0, true, "ok", 4},
      {"simple lossless", "[SimpleOutput]\nRecQuality=Lossless\n", nullptr, "", "simple", 1, "none", "not_checked", 0,
       "unverified", 0, 0, false, "lossless_preset", 4},
      {"simple tracks", "[SimpleOutput]\nRecQuality=Small\nRecTracks=5\nRecFormat2=mp4\n", nullptr, "", "simple", 1,
       "none", "not_checked", 0, "tracks", 5, 4, true, "ok", 4},
      {"simple no tracks", "[SimpleOutput]\nRecQuality=Small\nRecTracks=0\n", nullptr, "", "simple", 1, "none",
       "not_checked", 0, "unverified", 0, 0, false, "no_rec_tracks", 4},
      {"simple flv", "[SimpleOutput]\nRecQuality=Small\nRecFormat2=flv\n", nullptr, "", "simple", 1, "none",
       "not_checked", 0, "single", 1, 0, true, "ok", 4},
      {"simple twitch vod", "[SimpleOutput]\nVodTrackEnabled=true\nUseAdvanced=true\n", "rtmp_common", "twitch",
       "simple", 1, "twitch", "on", 2, "same_as_stream", 1, 0, true, "ok", 7},
      {"simple platform vod", "[SimpleOutput]\nVodTrackEnabled=true\nUseAdvanced=true\n", "rtmp_common", "YouTube",
       "simple", 1, "platform", "off", 0, "same_as_stream", 1, 0, true, "ok", 6, false, true},
      {"simple custom vod", "[SimpleOutput]\nVodTrackEnabled=true\n", "rtmp_custom", "", "simple", 1, "custom",
       "not_checked", 0, "same_as_stream", 1, 0, true, "ok", 4, false, false, true},
      {"advanced vod", "[Output]\nMode=Advanced\n[AdvOut]\nTrackIndex=1\nVodTrackEnabled=true\nVodTrackIndex=2\nRecFormat2=mkv\nRecTracks=3\n",
       "rtmp_common", "Twitch", "advanced", 1, "twitch", "on", 2, "tracks", 3, 2, true, "ok", 6},
      {"advanced vod same as live", "[Output]\nMode=Advanced\n[AdvOut]\nTrackIndex=1\nVodTrackEnabled=true\nVodTrackIndex=1\n",
       "rtmp_common", "Twitch", "advanced", 1, "twitch", "off", 0, "tracks", 1, 0, true, "ok", 6, true},
      {"advanced vod bad track", "[Output]\nMode=Advanced\n[AdvOut]\nTrackIndex=2\nVodTrackEnabled=true\nVodTrackIndex=7\n",
       "rtmp_common", "Twitch", "advanced", 2, "twitch", "unverified", 0, "tracks", 2, 0, false, "bad_track", 6},
      {"advanced bad live", "[Output]\nMode=advanced\n[AdvOut]\nTrackIndex=0\n", nullptr, "", "advanced", 0, "none",
       "unverified", 0, "unverified", 0, 0, false, "bad_track", 4},
      {"advanced flv track 4", "[Output]\nMode=Advanced\n[AdvOut]\nTrackIndex=1\nRecFormat2=flv\nFLVTrack=4\n", "whip_custom",
       "", "advanced", 1, "whip", "not_checked", 0, "single", 8, 0, true, "ok", 4},
      {"advanced flv track 0", "[Output]\nMode=Advanced\n[AdvOut]\nTrackIndex=3\nRecFormat2=flv\nFLVTrack=0\n", "other_id",
       "", "advanced", 3, "unknown", "not_checked", 0, "single", 1, 0, true, "ok", 4},
      {"advanced flv track 9", "[Output]\nMode=Advanced\n[AdvOut]\nTrackIndex=1\nRecFormat2=flv\nFLVTrack=9\n", nullptr, "",
       "advanced", 1, "none", "not_checked", 0, "unverified", 0, 0, false, "bad_track", 4},
      {"advanced ffmpeg", "[Output]\nMode=Advanced\n[AdvOut]\nTrackIndex=1\nRecType=FFmpeg\n", nullptr, "", "advanced", 1,
       "none", "not_checked", 0, "unverified", 0, 0, false, "custom_output", 4},
      {"advanced no rec tracks", "[Output]\nMode=Advanced\n[AdvOut]\nTrackIndex=2\nRecFormat2=mpegts\n", nullptr, "",
       "advanced", 2, "none", "not_checked", 0, "tracks", 2, 0, true, "ok", 4},
      {"multitrack video", "[Output]\nMode=Advanced\n[Stream1]\nEnableMultitrackVideo=true\n[AdvOut]\nTrackIndex=1\nRecFormat2=mkv\nRecTracks=3\n",
       nullptr, "", "advanced", 0, "none", "unverified", 0, "tracks", 3, 2, false, "enhanced_broadcasting", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputSnapshot s;
    if (c.ini) {
      s = snapshot_of(c.ini, c.service, c.service_name);
    } else {
      // snapshot_of always parses a text, so the row without a profile has to call the function
      // directly.
      profile_output_snapshot(nullptr, nullptr, &s);
    }
    const OutputClass k = output_settings_classify(s);
    EXPECT_STREQ(mode_text(k.mode), c.mode);
    EXPECT_EQ(k.live_track, c.live);
    EXPECT_STREQ(service_text(k.service), c.svc);
    EXPECT_STREQ(vod_text(k.vod), c.vod);
    EXPECT_EQ(k.vod_track, c.vod_track);
    EXPECT_STREQ(rec_text(k.rec), c.rec);
    EXPECT_EQ(k.rec_tracks, c.rec_tracks);
    EXPECT_EQ(k.clean_tracks, c.clean);
    EXPECT_EQ(k.verified, c.verified);
    // Reasons are plain C strings, so their text is compared; comparing the pointers would depend
    // on how literals are stored.
    EXPECT_STREQ(k.reason, c.reason);
    EXPECT_EQ(k.pending, c.pending);
    EXPECT_EQ(k.vod_same_as_live, c.same_as_live);
    EXPECT_EQ(k.vod_flag_stale, c.stale);
    EXPECT_EQ(k.vod_flag_custom, c.custom);
  }
}

TEST(OutputSettings, LiveTrackOfTheProfile) {
  struct Case {
    const char* ini;
    // Decides the result when the profile has no Mode: the two rows with the same text expect 0
    // when it is true and 1 when it is false. TrackIndex=3 plays no part there, since it belongs
    // to Advanced mode.
    bool required;
    int track;
  } cases[] = {
      {"[Output]\nMode=Simple\n", true, 1},
      {"[AdvOut]\nTrackIndex=3\n", true, 0},
      {"[AdvOut]\nTrackIndex=3\n", false, 1},
      {"[Output]\nMode=Advanced\n[AdvOut]\nTrackIndex=3\n", true, 3},
      {"[Output]\nMode=Advanced\n[AdvOut]\nTrackIndex=7\n", true, 0},
      {"[Output]\nMode=Advanced\n[Stream1]\nEnableMultitrackVideo=true\n[AdvOut]\nTrackIndex=3\n", true, 0},
      {"[Output]\nMode=Other\n", true, 0},
  };
  for (const Case& c : cases) {
    Ini profile(c.ini);
    EXPECT_EQ(obs_output_config(profile.config, c.required), c.track) << c.ini;
  }
  // Without a profile the answer is 0 even when the mode is not required.
  EXPECT_EQ(obs_output_config(nullptr, false), 0);
}

// Passes every eligibility filter, so whether it becomes a candidate depends on its window, its
// name or the saved choice.
ScanSource app_capture(const char* uuid, const char* name, const char* window) {
  ScanSource s;
  s.uuid = uuid;
  s.name = name;
  s.unversioned_id = kAppCaptureId;
  s.audible = s.active = s.enabled = true;
  s.window = window;
  return s;
}
// The default id is neither an application capture nor one with the labelled prefix, so only the
// name or the saved choice can qualify it.
ScanSource plain(const char* uuid, const char* name, const char* id = "browser_source") {
  ScanSource s;
  s.uuid = uuid;
  s.name = name;
  s.unversioned_id = id;
  s.audible = s.active = s.enabled = true;
  return s;
}
// The id's prefix sends the source into the label branch of the scan, where its name and window
// are not considered. name_ok set to false stands for a source that belongs to another receiver.
ScanSource gaming_pc_app(const char* uuid, const char* label, bool name_ok = true) {
  ScanSource s = plain(uuid, label, "korvanel_dorezo_app");
  s.gaming_pc_label = label;
  s.dorezo_name_ok = name_ok;
  return s;
}

TEST(MusicCandidates, ScanAndChoice) {
  // The uuids must look real: the scan drops any with fewer than 8 characters or with characters
  // other than hex digits and hyphens, as the "short" row shows.
  const char* A = "aaaaaaaa-0000-4000-8000-000000000001";
  const char* B = "bbbbbbbb-0000-4000-8000-000000000002";
  const char* C = "cccccccc-0000-4000-8000-000000000003";
  struct Case {
    const char* name;
    std::vector<ScanSource> sources;
    const char* saved;
    int count;
    // Counts within the candidate list, while source below counts within the scanned list. A
    // webcam followed by one music source would give 0 here and 1 there.
    int chosen;  // candidate index
    int source;  // returned source index
    std::vector<const char*> reasons;
  } cases[] = {
      {"two spotify captures",
       {app_capture(A, "Cap 1", "Spotify Premium:Chrome_WidgetWin_0:Spotify.exe"),
        app_capture(B, "Cap 2", "Spotify Premium:Chrome_WidgetWin_0:Spotify.exe")},
       "", 2, -1, -1, {"app_capture", "app_capture"}},
      {"lower-case executable", {app_capture(A, "Cap", "x:y:spotify.exe")}, "", 1, 0, 0, {"app_capture"}},
      {"other app", {app_capture(A, "Cap", "x:y:notepad.exe")}, "", 0, -1, -1, {}},
      {"BGM browser source", {plain(A, "BGM player")}, "", 1, 0, 0, {"source_name"}},
      {"Chat app source", {gaming_pc_app(A, "Chat")}, "", 0, -1, -1, {}},
      {"Music app source", {gaming_pc_app(A, "Music"), plain(B, "Webcam")}, "", 1, 0, 0, {"korvanel_music"}},
      {"Music app source of another receiver", {gaming_pc_app(A, "music", false)}, "", 0, -1, -1, {}},
      {"saved choice", {plain(A, "Song list"), plain(B, "Anything")}, B, 2, 1, 1, {"source_name", "chosen_source"}},
      {"saved choice missing", {plain(A, "Song list")}, C, 1, -1, -1, {"source_name"}},
      {"saved Gaming PC source never matches", {gaming_pc_app(A, "Music")}, A, 1, -1, -1, {"korvanel_music"}},
      {"inaudible, inactive, bad uuid", {[&] { auto s = plain(A, "music"); s.audible = false; return s; }(),
                                         [&] { auto s = plain(B, "music"); s.active = false; return s; }(),
                                         plain("short", "music")},
       "", 0, -1, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Candidates k;
    EXPECT_EQ(music_candidates_scan(c.sources, c.saved, &k), c.source);
    EXPECT_EQ(k.count, c.count);
    EXPECT_EQ(k.chosen, c.chosen);
    EXPECT_EQ(k.saved_choice, c.saved[0] != 0);
    // Bounded by both sizes, so that a scan finding too few candidates is reported by the count
    // check above and not by reading unused entries.
    for (std::size_t i = 0; i < c.reasons.size() && i < static_cast<std::size_t>(k.count); ++i)
      EXPECT_STREQ(k.list[i].reason, c.reasons[i]);
  }
}

TEST(MusicCandidates, FingerprintFollowsTheChoiceInputs) {
  const char* A = "aaaaaaaa-0000-4000-8000-000000000001";
  // Each scan changes one input against the first: the name, the window title, or the executable.
  Candidates one, two, renamed, other_window, not_music;
  music_candidates_scan({app_capture(A, "Cap", "t:c:Spotify.exe")}, "", &one);
  music_candidates_scan({app_capture(A, "Cap", "t:c:Spotify.exe")}, "", &two);
  music_candidates_scan({app_capture(A, "Cap 2", "t:c:Spotify.exe")}, "", &renamed);
  music_candidates_scan({app_capture(A, "Cap", "t2:c:Spotify.exe")}, "", &other_window);
  // Neither the executable nor the name "Cap" suggests music, so nothing of this source is hashed
  // and the fingerprint is that of an empty saved choice.
  music_candidates_scan({app_capture(A, "Cap", "t:c:notepad.exe")}, "", &not_music);
  EXPECT_EQ(one.fingerprint, two.fingerprint);
  EXPECT_NE(one.fingerprint, renamed.fingerprint);
  EXPECT_NE(one.fingerprint, other_window.fingerprint);
  EXPECT_NE(one.fingerprint, not_music.fingerprint);
  Candidates saved;
  // With no sources at all, the saved choice is the one thing that can make this fingerprint
  // differ from not_music.
  music_candidates_scan({}, "x", &saved);
  EXPECT_NE(saved.fingerprint, not_music.fingerprint);
  EXPECT_TRUE(music_name_words("My SPOTIFY mix"));
  // Pins the match inside a longer word, which a whole-word search would miss.
  EXPECT_TRUE(music_name_words("xbgmx"));
  EXPECT_FALSE(music_name_words("Game audio"));
}

}  // namespace
}  // namespace kvmusic
