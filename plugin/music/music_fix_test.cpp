/*
 * Drives `MusicFix` without OBS: a fake host holds the mixers in a map and has a switch for the
 * states that make a command refuse. Offers come from a ready-made finished check, which a test
 * alters where it needs another outcome. The tests compare the exact JSON replies and then the
 * host's mixers, since a refusal must leave those untouched.
 */
#include "plugin/music/music_fix.h"
#include "plugin/music/music_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

namespace kvmusic {
namespace {

constexpr const char* kMusic = kMusicUuid;
constexpr char kOther[] = "33333333-0000-4000-8000-000000000003";

// Answers from plain fields, so a test sets up a situation by writing to them.
class FakeHost final : public FixHost {
 public:
  bool closing() override { return is_closing; }
  bool obs_busy() override { return busy; }
  bool check_running() override { return running; }
  bool replay_restarting() override { return replay; }
  bool outputs_busy(std::int32_t* generation) override {
    ++output_checks;
    // Lets an output start between two checks of one command: with 2, the first call reports
    // generation 3 and the second 4, while `on_air` stays false. 0 turns this off.
    if (start_output_on_check != 0 && output_checks == start_output_on_check) ++on_air_generation;
    *generation = on_air_generation;
    return on_air;
  }
  std::uint32_t change_counter() override { return counter; }
  void snapshot(OutputSnapshot* out) override { *out = snap; }
  bool mixers(const char* uuid, std::uint32_t* out) override {
    auto it = sources.find(uuid);
    if (it == sources.end()) return false;
    *out = it->second;
    return true;
  }
  void set_mixers(const char* uuid, std::uint32_t m) override {
    // With `keeps_old` the write is dropped without a word, which only reading the mixers back can
    // reveal.
    if (!keeps_old) sources[uuid] = m;
  }

  bool is_closing = false, busy = false, running = false, replay = false, on_air = false, keeps_old = false;
  int output_checks = 0, start_output_on_check = 0;
  std::int32_t on_air_generation = 3;
  std::uint32_t counter = 9;
  OutputSnapshot snap{};
  std::map<std::string, std::uint32_t> sources{{kMusic, 0x3}, {kOther, 0x3}};
};

MusicCheckState check_on(const char* uuid) { return finished_check(uuid); }

class Fix : public ::testing::Test {
 protected:
  FakeHost host;
  MusicFix fix;
  // Makes an offer that fits the host's present counter and returns its id, or 0 if there is none.
  std::uint32_t offer(const char* uuid = kMusic) {
    fix.offer_make(check_on(uuid), host.counter);
    return fix.offer().id;
  }
};

TEST_F(Fix, OfferTakesTheMusicOffTheProtectedTrackAndUndoPutsItBack) {
  const std::uint32_t id = offer();
  ASSERT_NE(id, 0u);
  EXPECT_EQ(fix.offer().tracks, 2u);
  EXPECT_FALSE(fix.offer().other);
  auto a = fix.apply(host, id);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, "{\"t\":\"mc.ok\",\"did\":\"fix\",\"tracks\":2,\"undo\":2,\"on_air\":false}");
  EXPECT_EQ(host.sources[kMusic], 1u);
  // The offer was used up, so the same id is now out of date, but the reply still shows the undo
  // mask 2.
  EXPECT_EQ(fix.apply(host, id).json, "{\"t\":\"mc.error\",\"why\":\"" + std::string(kFixStale) + "\",\"undo\":2}");
  a = fix.undo(host);
  EXPECT_EQ(a.json, "{\"t\":\"mc.ok\",\"did\":\"undo\",\"tracks\":2,\"undo\":0,\"on_air\":false}");
  EXPECT_EQ(host.sources[kMusic], 3u);
  EXPECT_EQ(fix.undo(host).json, "{\"t\":\"mc.error\",\"why\":\"There is nothing to undo.\",\"undo\":0}");
}

TEST_F(Fix, TwoFixesAddUpAndAnotherSourceDropsTheOldUndo) {
  MusicCheckState s = check_on(kMusic);
  s.protected_mask = 2;
  fix.offer_make(s, host.counter);
  ASSERT_TRUE(fix.apply(host, fix.offer().id).ok);
  // The music is now on tracks 1 to 3. The second offer covers track 3 alone (mask 4), and its fix
  // adds to the first one's mask: 2 | 4 = 6.
  host.sources[kMusic] = 0x7;
  s.effective_mixers = 0x7;
  s.protected_mask = 4;
  for (int p : {1, 3}) s.records[track_record(p, 3)] = Measure{true, true, 10, 1.0, -20};
  fix.offer_make(s, host.counter);
  EXPECT_EQ(fix.offer().tracks, 4u);
  auto a = fix.apply(host, fix.offer().id);
  EXPECT_EQ(a.json, "{\"t\":\"mc.ok\",\"did\":\"fix\",\"tracks\":4,\"undo\":6,\"on_air\":false}");
  ASSERT_TRUE(fix.apply(host, offer(kOther)).ok);
  // Not 6 | 2: the mask was emptied first, because the undo now belongs to the other source.
  EXPECT_EQ(fix.undo_mask(), 2u);
  // The user put the track back by hand: undo changes nothing and clears the mask.
  host.sources[kOther] = 0x3;
  EXPECT_EQ(fix.undo(host).json, "{\"t\":\"mc.ok\",\"did\":\"undo\",\"tracks\":0,\"undo\":0,\"on_air\":false}");
}

TEST_F(Fix, Refusals) {
  struct Case {
    const char* name;
    void (*change)(FakeHost&);
    long long id_shift;
    std::string why;
  } cases[] = {
      {"closing", [](FakeHost& h) { h.is_closing = true; }, 0, kFixClosing},
      {"busy", [](FakeHost& h) { h.busy = true; }, 0, kFixBusy},
      {"a check runs", [](FakeHost& h) { h.running = true; }, 0, kFixCheckRuns},
      {"replay restarting", [](FakeHost& h) { h.replay = true; }, 0, kFixReplay},
      {"stale id", [](FakeHost&) {}, 1, kFixStale},
      {"id past 32 bits", [](FakeHost&) {}, 4294967296ll, kFixStale},
      {"outputs busy", [](FakeHost& h) { h.on_air = true; }, 0, kFixOutputs},
      {"recording format changed", [](FakeHost& h) { std::strcpy(h.snap.adv_format, "flv"); }, 0, kFixChanged},
      {"binding changed", [](FakeHost& h) { h.counter++; }, 0, kFixChanged},
      {"source gone", [](FakeHost& h) { h.sources.erase(kMusic); }, 0, kFixGone},
      {"already off", [](FakeHost& h) { h.sources[kMusic] = 1; }, 0, kFixAlreadyOff},
      {"output started meanwhile", [](FakeHost& h) { h.start_output_on_check = 2; }, 0, kFixRace},
      {"OBS kept the tracks", [](FakeHost& h) { h.keeps_old = true; }, 0, kFixKept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host and a new `MusicFix` for each row, so no refusal or undo mask carries over to the
    // next.
    host = FakeHost{};
    fix = MusicFix{};
    const std::uint32_t id = offer();
    c.change(host);
    // The shift of 2^32 is sent as the id itself; the smaller ones are added to the real id, so 0
    // is the right id and 1 a stale one.
    const auto a = fix.apply(host, c.id_shift >= 4294967296ll ? c.id_shift : id + c.id_shift);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, "{\"t\":\"mc.error\",\"why\":\"" + c.why + "\",\"undo\":0}");
    // Nothing changed in OBS.
    if (host.sources.count(kMusic)) {
      // In the already-off row the test itself set the mixers to 1, so 1 is the untouched value
      // there.
      EXPECT_EQ(host.sources[kMusic], c.why == kFixAlreadyOff ? 1u : 3u);
    }
  }
  EXPECT_EQ(fix.undo(host).json, "{\"t\":\"mc.error\",\"why\":\"There is nothing to undo.\",\"undo\":0}");
}

// Each part spoils one condition of an otherwise good check: the last phase, the tracks the music
// feeds, and the chosen candidate.
TEST_F(Fix, NoOfferWithoutAFindingOrBeforeTheEnd) {
  MusicCheckState s = check_on(kMusic);
  s.phase = 3;
  fix.offer_make(s, 1);
  EXPECT_EQ(fix.offer().id, 0u);
  s = check_on(kMusic);
  s.effective_mixers = 1;  // the music does not feed the VOD track
  fix.offer_make(s, 1);
  EXPECT_EQ(fix.offer().id, 0u);
  s = check_on(kMusic);
  s.automatic = true;  // without a chosen candidate
  fix.offer_make(s, 1);
  EXPECT_EQ(fix.offer().id, 0u);
  // Only this changes from the refused state before it, and the offer appears, so the lacking
  // candidate was the sole obstacle.
  s.candidates.chosen = 0;
  fix.offer_make(s, 1);
  EXPECT_NE(fix.offer().id, 0u);
}

}  // namespace
}  // namespace kvmusic
