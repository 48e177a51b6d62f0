/*
 * Checks the choice of game sound from measured levels through to the final mutes. One table feeds
 * levels, correlation peak, current mutes and the user's pick to game_sound_decide; a second hands
 * ready-made decisions to user_mute_rules, which edits them in place. The last two tests cover the
 * measuring side: the match that card_sound_match_track builds up over several calls, and the lag
 * and peak that envelope_compare finds.
 */
#include "plugin/card/game_sound.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "plugin/card/card_mode.h"

namespace kvcard {
namespace {

// Several rows sit on a limit: a peak of 0.6 counts as doubling and 0.59 does not, a level of
// exactly -50 is already silent, and 4 s of quiet still waits where 5 s acts. The line is compared
// as text, so rewording a message means changing its row too.
TEST(GameSoundDecide, Table) {
  // The inputs are filled by position, so a member added or moved in GameSoundInput silently
  // shifts the values of each row.
  struct Case {
    const char* what;
    GameSoundInput in;
    bool card_mute, kv_mute, doubled;
    const char* line;
  } cases[] = {
      {"both loud and alike: the card doubles the game", {-20, -20, 0.6, false, false, 0, 0, false}, true, false, true,
       "Game sound: from Korvanel · capture card sound muted (it was doubling the game)"},
      {"alike just under 0.6 is not doubling", {-20, -20, 0.59, false, false, 0, 0, false}, true, false, false,
       "Game sound: from Korvanel · capture card sound muted"},
      {"a muted source never doubles", {-20, -20, 0.9, false, true, 0, 0, false}, true, false, false,
       "Game sound: from Korvanel · capture card sound muted"},
      {"-50 exactly is silent", {-50, -20, 0.9, false, false, 0, 0, false}, false, false, false,
       "Checking the game sound..."},
      {"the card at -50 exactly is silent", {-20, -50, 0.9, true, false, 0, 0, false}, false, false, false,
       "Game sound: from Korvanel"},
      {"Gaming PC quiet 4 s", {-80, -20, 0, false, false, 4, 0, false}, false, false, false,
       "Checking the game sound..."},
      {"quiet 5 s without the match: advice",
       {-80, -20, 0, false, false, 5, 0, false}, false, false, false,
       "No game sound from your Gaming PC. Pick the capture card under Game sound to use its sound."},
      {"quiet 5 s with the match confirmed and no sound tracks", {-80, -20, 0, false, false, 5, 0, true}, false, true,
       false, "Game sound: from the capture card (Korvanel sends no game sound)"},
      {"both silent", {-80, -90, 0, true, false, 10, 0, true}, false, true, false,
       "No game sound from either: is the gaming PC's volume up?"},
      {"the user's pick: Gaming PC", {-80, -20, 0, true, false, 0, 1, false}, true, false, false,
       "Game sound: from Korvanel (your choice) · capture card sound muted"},
      {"the user's pick: the card", {-20, -20, 0.9, false, false, 0, 2, false}, false, true, true,
       "Game sound: from the capture card (your choice) · Korvanel game sound muted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const GameSoundDecision d = game_sound_decide(c.in);
    EXPECT_EQ(d.card_mute, c.card_mute);
    EXPECT_EQ(d.kv_mute, c.kv_mute);
    EXPECT_EQ(d.doubled, c.doubled);
    EXPECT_STREQ(d.line, c.line);
  }
}

// A hand-made mute can change both flags. When the user muted the card, a decision of card on and
// Gaming PC muted comes back reversed, so the Gaming PC source is not muted as well.
TEST(GameSoundDecide, UserMutesAreKept) {
  struct Case {
    const char* what;
    UserMuteMarks marks;
    GameSoundDecision in;
    bool card_mute, kv_mute;
    const char* line;
  } cases[] = {
      {"the user muted the Gaming PC source", {true, false, false, false, false, false, false}, {true, false, false, "x"},
       true, true, "Game sound: Korvanel Play PC muted in OBS (your choice)"},
      {"card mode muted it: it may unmute", {true, false, true, false, false, false, false}, {true, false, false, "x"},
       true, false, "x"},
      {"after a pick it may unmute", {true, false, false, true, false, false, false}, {true, false, false, "x"}, true,
       false, "x"},
      {"the card muted by the user stays muted", {false, true, false, false, true, false, false},
       {false, true, false, "x"}, true, false, "Game sound: capture card sound muted in OBS (your choice)"},
      {"the card unmuted by the user stays on", {false, false, false, false, false, true, false},
       {true, false, false, "x"}, false, false,
       "Game sound: capture card sound on in OBS (your choice). Pick one under Game sound to change it."},
      {"the Gaming PC unmuted by the user stays on", {false, true, false, false, false, false, true},
       {false, true, false, "x"}, true, false,
       "Game sound: Korvanel game sound on in OBS (your choice). Pick one under Game sound to change it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The rules write into the decision they are given, so each row works on a copy and keeps its
    // input as written.
    GameSoundDecision d = c.in;
    user_mute_rules(c.marks, &d);
    EXPECT_EQ(d.card_mute, c.card_mute);
    EXPECT_EQ(d.kv_mute, c.kv_mute);
    EXPECT_STREQ(d.line, c.line);
  }
}

TEST(GameSoundMatch, ThreeSecondsAlikeConfirmAndItStays) {
  GameSound g;
  g.found = true;
  g.peak = 0.7;
  // The first 2 s stay below the 3 s needed; the second call brings the total to 4 s and confirms.
  card_sound_match_track(g, -20, -20, 2);
  EXPECT_EQ(g.confirmed, 0u);
  card_sound_match_track(g, -20, -20, 2);
  EXPECT_EQ(g.confirmed, 1u);
  // A card level of -60 counts as silent: the running time falls back to 0, the confirmation does
  // not.
  card_sound_match_track(g, -20, -60, 2);
  EXPECT_EQ(g.match_s, 0);
  EXPECT_EQ(g.confirmed, 1u) << "once confirmed it stays";
  GameSound h;
  h.found = true;
  h.peak = 0.7;
  for (double step : {0.0, -1.0, 5.1}) card_sound_match_track(h, -20, -20, step);
  EXPECT_EQ(h.match_s, 0) << "steps outside (0, 5] count as nothing";
}

TEST(GameSoundMatch, EnvelopeComparisonFindsTheLag) {
  const int n = 6000;
  std::vector<float> a(n + 200), b(n);
  unsigned seed = 7;
  for (float& v : a) {
    // A fixed seed gives the same noise on each run, and unsigned overflow wraps by definition.
    // Noise resembles itself only at zero shift, so a single lag stands out.
    seed = seed * 1103515245u + 12345u;
    v = static_cast<float>((seed >> 16) % 1000) / 1000.0f;
  }
  for (int i = 0; i < n; ++i) b[i] = a[i + 100] * 0.5f;  // b runs 100 ms ahead
  double lag = 0, peak = 0, clarity = 0;
  // Starting a at 100 cancels the shift, and halving b must not matter because the correlation is
  // normalised.
  ASSERT_TRUE(envelope_compare(a.data() + 100, b.data(), n, 400, &lag, &peak, &clarity));
  EXPECT_EQ(lag, 0);
  // Here b[i] matches a[i + 100], so b leads by 100 samples. At one sample per millisecond that
  // reads as a lag of -100.
  ASSERT_TRUE(envelope_compare(a.data(), b.data(), n, 400, &lag, &peak, &clarity));
  EXPECT_EQ(lag, -100);
  EXPECT_GT(peak, 0.6);
  // A constant envelope has no variation to correlate, so there is no result to give.
  std::vector<float> flat(n, 0.2f);
  EXPECT_FALSE(envelope_compare(a.data(), flat.data(), n, 400, &lag, &peak, &clarity));
  EXPECT_FALSE(envelope_compare(a.data(), b.data(), 1000, 400, &lag, &peak, &clarity)) << "too short";
}

}  // namespace
}  // namespace kvcard
