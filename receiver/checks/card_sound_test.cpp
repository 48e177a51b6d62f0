/*
 * Checks the matching rule and the choice of text by calling card_fallback_text directly, then
 * runs whole steps through a small fixture that plays both the receiver state and the plug-in.
 * Elapsed time is passed in as numbers, so no test waits. Everything runs on one thread, which is
 * why the fixture's state is changed without its mutex.
 */
#include "receiver/checks/card_sound.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvchecks {
namespace {

// This text comes from watch(), which puts it in place of the switch text that card_fallback_text
// returns.
const std::string kOffer =
    "Your Gaming PC is disconnected. Your capture card's sound matched it earlier: you can pick it under Game sound.";
const std::string kStill =
    "Your capture card still shows the picture. Korvanel sound from your Gaming PC is disconnected.";

TEST(CardSound, MatchingNeedsThreeSecondsOfBothSoundsAndAGoodPeak) {
  struct Case {
    std::vector<CardSoundSample> samples;
    std::vector<double> seconds;
    bool matched;
  };
  // The peak sits exactly on the limit, which counts as a match, while a level of exactly -50 in
  // the cases below does not.
  const CardSoundSample good{true, -40, -40, 0.6, false};
  // The totals decide each case: 1, 0, 1 gives 2 and fails; 5 is still an accepted step and
  // matches at once; in the last case 2 falls to 0 at the quiet sample, then climbs only to 2.
  for (const Case& k : std::vector<Case>{
           {{good, good, good}, {1, 1, 1}, true},
           {{good, good}, {1, 1}, false},
           {{{true, -40, -40, 0.59, false}, {true, -40, -40, 0.59, false}, {true, -40, -40, 0.59, false}}, {1, 1, 1}, false},
           {{{true, -50, -40, 0.6, false}, {true, -50, -40, 0.6, false}, {true, -50, -40, 0.6, false}}, {1, 1, 1}, false},
           {{{true, -40, -50, 0.6, false}, {true, -40, -50, 0.6, false}, {true, -40, -50, 0.6, false}}, {1, 1, 1}, false},
           {{good, good, good}, {6, 1, 1}, false},   // a long pause adds nothing
           {{good, good, good}, {1, 0, 1}, false},
           {{good, good, good}, {5, 1, 1}, true},
           {{good, {true, -40, -40, 0.2, false}, good, good}, {2, 1, 1, 1}, false},  // the run starts again
       }) {
    CardSoundState s;
    // Samples and seconds are paired by index, so both lists in a case need the same length.
    for (std::size_t i = 0; i < k.samples.size(); ++i) card_fallback_text(s, k.samples[i], k.seconds[i]);
    EXPECT_EQ(s.matched, k.matched) << k.samples.size() << " samples, peak " << k.samples[0].peak;
  }
}

TEST(CardSound, TheLineForEachSituation) {
  struct Case {
    bool using_card, matched, linked, app_tracks;
    std::string text;
    bool switch_now, offer_back;
  };
  for (const Case& k : std::vector<Case>{
           {false, false, true, false, "Picture from your capture card. Sound from your Gaming PC.", false, false},
           {true, false, true, false, "Sound is back from your Gaming PC. Tap to switch back.", false, true},
           {true, false, false, false, "Using your capture card's sound. Your Gaming PC is disconnected.", false, false},
           {false, true, false, false, "Your Gaming PC is disconnected. Using your capture card's sound for now.", true,
            false},
           {false, true, false, true, kStill, false, false},
           {false, false, false, false, kStill, false, false},
       }) {
    SCOPED_TRACE(k.text);
    CardSoundState s;
    s.using_card = k.using_card;
    s.matched = k.matched;
    // Levels of -100 add no matching time, so `matched` keeps the value the case gave it.
    const CardSoundDecision d = card_fallback_text(s, {k.linked, -100, -100, 0, k.app_tracks}, 1);
    EXPECT_EQ(d.text, k.text);
    EXPECT_EQ(d.switch_now, k.switch_now);
    EXPECT_EQ(d.offer_back, k.offer_back);
  }
}

// The watch over a receiver state and a card state text the test sets.
struct Watch {
  kvrx::State st;
  std::string slot;
  // Declared after `st` and `slot` because it refers to both; the lambda reads `slot` at each
  // step, so a test can change it between steps.
  CardSoundWatch w{st, [this] { return slot; }};
  Watch() {
    st.card_mode = true;
    st.feed_state = 1;
  }
  void state(const std::string& uuid, double peak, const std::string& use = "dorezo") {
    slot = "{\"t\":\"card.state\",\"source_uuid\":\"" + uuid + "\",\"kv_db\":-40,\"card_db\":-40,\"peak\":" +
           std::to_string(peak) + ",\"use\":\"" + use + "\"}";
  }
  void steps(int n) {
    for (int i = 0; i < n; ++i) w.watch(1);
  }
};

// Must follow the key order and spacing of watch() exactly, since the tests compare whole strings.
// The text goes in unescaped, so it suits only texts that need no escaping.
std::string line(const std::string& text, const char* source, int lan, int can_switch, int offer_back) {
  return "{\"line\":\"" + text + "\",\"source\":\"" + source + "\",\"lan_ok\":" + std::to_string(lan) +
         ",\"can_switch\":" + std::to_string(can_switch) + ",\"offer_back\":" + std::to_string(offer_back) + "}";
}

TEST(CardSound, OffersTheCardsSoundOnlyAfterAMatchAndWithoutAppTracks) {
  Watch w;
  w.state("a", 0.6);
  w.steps(3);
  EXPECT_EQ(w.w.line(), line("Picture from your capture card. Sound from your Gaming PC.", "dorezo", 1, 0, 0));
  // Any value other than 1 counts as not linked.
  w.st.feed_state = 2;
  for (int i = 0; i < 3; ++i) {
    w.steps(1);
    EXPECT_EQ(w.w.line(), line(kOffer, "dorezo", 0, 1, 0));  // at every call
  }
  // With app tracks in the feed the card's sound is not offered.
  Watch t;
  // The sounds still match for three seconds below, so the tracks alone hold back the offer.
  t.st.app_track_count = 2;
  t.state("a", 0.6);
  t.steps(3);
  t.st.feed_state = 2;
  t.steps(1);
  EXPECT_EQ(t.w.line(), line(kStill, "dorezo", 0, 0, 0));
}

TEST(CardSound, OfferBackOnlyWhenTheCardWasPickedWhileDisconnected) {
  Watch w;
  w.state("a", 0.6);
  w.steps(3);
  w.st.feed_state = 2;
  w.state("a", 0, "card");  // the user picks the card's sound
  w.steps(1);
  EXPECT_EQ(w.w.line(), line("Using your capture card's sound. Your Gaming PC is disconnected.", "card", 0, 0, 0));
  // The card was in use during the unlinked step above, so the return of the link brings the offer
  // to switch back.
  w.st.feed_state = 1;
  w.steps(1);
  EXPECT_EQ(w.w.line(), line("Sound is back from your Gaming PC. Tap to switch back.", "card", 1, 0, 1));
  // Picked while the feed was receiving.
  Watch t;
  // The link is never lost here, so watch() withdraws the offer and shows the shorter text.
  t.state("a", 0.6, "card");
  t.steps(1);
  EXPECT_EQ(t.w.line(), line("Using your capture card's sound.", "card", 1, 0, 0));
}

TEST(CardSound, ANewCardSourceNeedsThreeSecondsAgain) {
  Watch w;
  w.state("a", 0.6);
  w.steps(3);
  EXPECT_TRUE(w.w.snapshot().matched);
  w.state("b", 0.6);
  // The step that sees the new source drops the match and then counts its own second, so the third
  // step with "b" completes the run.
  w.steps(1);
  EXPECT_FALSE(w.w.snapshot().matched);
  w.steps(1);
  EXPECT_FALSE(w.w.snapshot().matched);
  w.steps(1);
  EXPECT_TRUE(w.w.snapshot().matched);
}

TEST(CardSound, OutsideCardModeOrAfterAPairingChangeTheWatchStartsOver) {
  Watch w;
  w.state("a", 0.6);
  w.steps(3);
  EXPECT_TRUE(w.w.snapshot().matched);
  w.st.card_mode = false;
  // This step empties the line but leaves `matched` as it was; the wipe comes with the next step
  // in card mode.
  w.steps(1);
  EXPECT_EQ(w.w.line(), "");
  w.st.card_mode = true;
  w.steps(1);
  EXPECT_FALSE(w.w.snapshot().matched);
  // The restarting step already counted 1 second, so two more reach 3.
  w.steps(2);
  EXPECT_TRUE(w.w.snapshot().matched);
  ++w.st.pairing_generation;
  w.steps(1);
  EXPECT_FALSE(w.w.snapshot().matched);
  // Without a fresh card state nothing matches and the last "use" stays.
  w.slot.clear();
  // With the default levels each step sets the running count back to 0, including the second
  // counted after the pairing change.
  w.steps(3);
  EXPECT_FALSE(w.w.snapshot().matched);
}

}  // namespace
}  // namespace kvchecks
