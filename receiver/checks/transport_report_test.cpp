/*
 * Checks the feed report against a made-up feed and a fixed clock. Feed holds the figures, the
 * tracks and the baseline together; each call of its at method moves the figures to a new moment
 * and returns the report for it. Because a report also moves the last sample, calls on one Feed
 * build on each other and their order matters. The sound states are tested on the single-entry
 * function directly, without a baseline.
 */
#include "receiver/checks/transport_report.h"

#include <gtest/gtest.h>

#include <string>

namespace kvchecks {
namespace {

constexpr std::int64_t k_s = 1'000'000'000LL;
constexpr std::int64_t k_start = 1000 * k_s;

struct Feed {
  kvrx::State tracks;
  FeedFigures f;
  StreamCheckBaseline b;
  Feed() {
    f.newest_ns = k_start - 10'000'000;
    f.pictures = 600;
    f.cast = 4;
    // Must follow the figures above, since it copies them: the check starts at 600 pictures and
    // cast 4.
    baseline_start(b, f, static_cast<std::uint64_t>(k_start));
  }
  // The feed as it reads `after` ns past the start, `pictures` more pictures, the newest `age` old.
  std::string at(std::int64_t after, std::int64_t pictures, std::int64_t age = 10'000'000) {
    // Counts are given relative to the start, so 1200 here means a counter of 1800.
    f.pictures = 600 + pictures;
    f.newest_ns = k_start + after - age;
    return stream_inventory_json(f, tracks, b, static_cast<std::uint64_t>(k_start + after));
  }
};

// Cuts the link object out of the report. The first closing brace after the key ends it, which
// holds as long as the link has no nested object. The key must be there, or substr throws.
std::string link_of(const std::string& report) {
  const std::size_t a = report.find("\"link\":"), e = report.find('}', a);
  return report.substr(a, e - a + 1);
}

TEST(TransportReport, MeasuredOnlyAfterTwentySeconds) {
  Feed feed;
  // 1194 pictures in 19.9 s is the same 60 per second as the next call, so only the length of the
  // window differs.
  EXPECT_EQ(link_of(feed.at(19'900'000'000LL, 1194)), R"("link":{"state":"unverified"})");
  EXPECT_EQ(feed.at(20 * k_s, 1200),
            R"({"picture":"receiving","link":{"state":"measured","window_ms":20000,"frames":1200,"fps_milli":60000,)"
            R"("missing":0,"late":0},"audio":[{"kind":"main","slot":0,"wire_app":"","state":"missing"},)"
            R"({"kind":"mic","slot":0,"wire_app":"","state":"missing"}]})");
}

TEST(TransportReport, LinkCases) {
  struct Case {
    const char* what;
    std::int64_t after, pictures, age;
    std::string picture, state;
  };
  // Each row starts from a feed that would be measured and spoils one thing, apart from the 1 s
  // row, which sits right on the limit. An age of 30 s and 1 ns puts the newest picture 1 ns
  // before the start, and so also makes it frozen.
  const Case cases[] = {
      {"frozen", 30 * k_s, 1200, 1'200'000'000LL, "frozen", "unverified"},
      {"1 s old still counts", 30 * k_s, 1200, k_s, "receiving", "measured"},
      {"no new pictures", 30 * k_s, 0, 10'000'000, "receiving", "unverified"},
      {"newest in the future", 30 * k_s, 1200, -10'000'000, "waiting", "unverified"},
      {"newest before the start", 30 * k_s, 1200, 30 * k_s + 1, "frozen", "unverified"},
  };
  for (const Case& c : cases) {
    Feed feed;
    const std::string r = feed.at(c.after, c.pictures, c.age);
    EXPECT_NE(r.find("\"picture\":\"" + c.picture + "\""), std::string::npos) << c.what << r;
    // Searches the whole report. That works because no track is present, so the sound entries all
    // say "missing" and can't match.
    EXPECT_NE(r.find("\"state\":\"" + c.state + "\""), std::string::npos) << c.what << r;
  }
}

TEST(TransportReport, CountersBackStayUnverifiedForTheCheck) {
  Feed feed;
  ASSERT_NE(feed.at(21 * k_s, 1260).find("measured"), std::string::npos);
  // The counter drops from 1860 to 100, below the last sample.
  EXPECT_NE(feed.at(22 * k_s, -500).find("unverified"), std::string::npos);  // the feed restarted
  // 3000 is above both the start and the last sample, so only the remembered reset keeps this
  // unverified.
  EXPECT_NE(feed.at(40 * k_s, 2400).find("unverified"), std::string::npos);  // counts rose again
  Feed cast;
  // The baseline was taken with cast 4.
  cast.f.cast = 5;
  EXPECT_NE(cast.at(30 * k_s, 1800).find("unverified"), std::string::npos);
  Feed missing;
  missing.f.missing = 3;
  ASSERT_NE(missing.at(21 * k_s, 1260).find("\"missing\":3"), std::string::npos);
  // 2 is still above the start value 0; only the comparison with the last sample, 3, catches it.
  missing.f.missing = 2;
  EXPECT_NE(missing.at(25 * k_s, 1500).find("unverified"), std::string::npos);
}

TEST(TransportReport, SoundOnlyIsOptionalAndUnverified) {
  Feed feed;
  // The other figures would give a measured link, 1800 pictures in 30 s, so the flag alone makes
  // the difference.
  feed.f.sound_only = true;
  const std::string r = feed.at(30 * k_s, 1800);
  EXPECT_EQ(r.rfind(R"({"picture":"optional","link":{"state":"unverified"},"audio":)", 0), 0u) << r;
}

TEST(TransportReport, SoundStates) {
  struct Case {
    const char* what;
    bool present, known;
    double db;
    std::int64_t update_age;
    bool keep_off;
    std::string state;
  };
  // Rows sit on both sides of the limits: -60 against -59.9 dB, 2.5 s against 3 s. The rows with
  // keep-off on show which state wins when several apply.
  const Case cases[] = {
      {"at -60 dB", true, true, -60.0, k_s, false, "quiet"},
      {"at -59.9 dB", true, true, -59.9, k_s, false, "signal"},
      {"3 s old", true, true, -10.0, 3 * k_s, false, "unverified"},
      {"2.5 s old", true, true, -10.0, 2'500'000'000LL, false, "signal"},
      {"keep-off", true, true, -10.0, k_s, true, "muted"},
      {"keep-off and quiet", true, true, -100.0, k_s, true, "muted"},
      {"not present", false, true, -10.0, k_s, true, "missing"},
      {"no reading", true, false, -10.0, k_s, false, "unverified"},
      {"too loud", true, true, 20.5, k_s, false, "unverified"},
      {"update in the future", true, true, -10.0, -1, false, "unverified"},
  };
  const std::int64_t now = 500 * k_s;
  for (const Case& c : cases) {
    FeedFigures f;
    f.level_update_ns = now - c.update_age;
    // The mute ends exactly at its end time: now + 1 is still muted, now is not.
    f.keep_off_end_ns = c.keep_off ? now + 1 : now;
    std::string out;
    // The quote in the name must come out escaped and the control character must be gone.
    sound_state_json(out, "app", "Mu\"sic\x01", 2, c.present, c.known, c.db, f, static_cast<std::uint64_t>(now));
    EXPECT_EQ(out, "{\"kind\":\"app\",\"slot\":2,\"wire_app\":\"Mu\\\"sic\",\"state\":\"" + c.state + "\"}") << c.what;
  }
}

TEST(TransportReport, TracksInOrder) {
  Feed feed;
  feed.tracks.has_game_track = true;
  feed.tracks.game_db = -20;
  feed.tracks.app_track_count = 2;
  feed.tracks.app_track_names[0] = "Chat";
  feed.tracks.app_track_names[1] = "Music";
  feed.tracks.app_track_db[1] = -30;
  feed.tracks.mic_present = true;
  feed.tracks.mic_db = -70;
  // One time serves all tracks, here 1 s before the report. "Chat" is unverified because its level
  // was never set, not because of its age.
  feed.f.level_update_ns = k_start + 29 * k_s;
  const std::string r = feed.at(30 * k_s, 1800);
  EXPECT_NE(r.find(R"("audio":[{"kind":"main","slot":0,"wire_app":"","state":"signal"},)"
                   R"({"kind":"app","slot":0,"wire_app":"Chat","state":"unverified"},)"
                   R"({"kind":"app","slot":1,"wire_app":"Music","state":"signal"},)"
                   R"({"kind":"mic","slot":0,"wire_app":"","state":"quiet"}]})"),
            std::string::npos)
      << r;
}

}  // namespace
}  // namespace kvchecks
