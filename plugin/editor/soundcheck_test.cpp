/*
 * Exercises the sound check from both ends: the request parser on its own, and the editor core
 * with a fake host behind it. A request is written into the relay's shared block, handed to the
 * core with a matching ticket, and its answer is read back from the block's soundcheck slot. Audio
 * reaches the clip only when a test plays it and time moves only when a test advances the clock,
 * so captures and deadlines come out the same on each run. Table tests rebuild the whole fixture
 * between cases by calling TearDown and then SetUp themselves.
 */
#include "plugin/editor/soundcheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/file.h"
#include "plugin/editor/editor_core.h"
#include "receiver/core/hex_base64.h"
#include "testing/child.h"
#include "testing/edit_relay_side.h"
#include "testing/fake_edit_host.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"

namespace kvedit {
namespace {

// Sixteen lowercase hex characters, the only form of id the parser takes. state() always writes
// this id, so expected answers are about this clip.
constexpr char kClip[] = "00112233445566aa";
// SetUp gives these values to the host, the relay and the core's view of the receiver, and ask()
// puts them in its envelope. A test creates a mismatch by moving one side away from them.
constexpr std::uint32_t kSession = 710, kGeneration = 6, kGgen = 3, kConn = 9;

// A negative part leaves the member out, so body("get") has none while body("get", kClip, 0) ends
// in ,"part":0}. Member order and the lack of spaces matter, because the parser accepts one exact
// spelling.
std::string body(const char* act, const char* clip = kClip, int part = -1) {
  std::string b = std::string("{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"") + clip + "\",\"do\":\"" + act + "\"";
  if (part >= 0) b += ",\"part\":" + std::to_string(part);
  return b + "}";
}
std::string refused(const char* code) { return std::string("{\"t\":\"edit.refused\",\"v\":1,\"code\":\"") + code + "\"}"; }
std::string state(const char* s, int track = 1) {
  return std::string("{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"") + kClip + "\",\"state\":\"" + s +
         "\",\"track\":" + std::to_string(track) + "}";
}

// Each accepted text must also come back byte for byte when the parsed request is written out
// again, which shows that no field was lost or normalised on the way. Parts run from 0 to 31, so
// 31 passes and 32 does not, and 05 fails although its value is in range.
TEST(SoundCheckRequest, OnlyTheCanonicalTextIsAccepted) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {body("start"), true},
      {body("poll"), true},
      {body("cancel"), true},
      {body("get", kClip, 0), true},
      {body("get", kClip, 31), true},
      {body("get", kClip, 32), false},
      {"{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"00112233445566aa\",\"do\":\"get\",\"part\":05}", false},
      {body("get"), false},                      // get needs its part
      {body("poll", kClip, 1), false},           // only get has one
      {body("start", "00112233445566a"), false},  // 15 characters
      {body("start", "00112233445566AA"), false},
      {body("start", "00112233445566ag"), false},
      {"{\"t\":\"edit.soundcheck\", \"v\":1,\"clip\":\"00112233445566aa\",\"do\":\"start\"}", false},
      {body("stop"), false},
      {body("start") + " ", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SoundCheckRequest r;
    EXPECT_EQ(edit_soundcheck_request_parse(c.text, r), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(edit_soundcheck_request_text(r), c.text);
  }
}

// The core with its edit block, a fake host and a clock the test moves; requests go through the
// relay's block as the receiver writes them.
class SoundCheckCoreTest : public ::testing::Test {
 public:
  // Runs before each test and again for each table case, so it has to renew whatever a case may
  // have changed. The clock and the request counter are left alone and simply carry on.
  void SetUp() override {
    host_ = kvtest::FakeEditHost{};  // a table's next case starts from a fresh host
    played_ = 0;
    rx_session_.store(kSession);
    rx_generation_.store(kGeneration);
    // The old value goes back first: made over a live one, the new entry would be undone by the
    // old one's restore, and a table's later cases would meet other test processes' blocks.
    session_.reset();
    // Has to be set before the core starts and maps its block. The process id in the value keeps
    // test processes running side by side apart.
    session_ = std::make_unique<kvtest::ScopedEnv>(
        "KORVANEL_SESSION", "t" + std::to_string(kvos::current_process_id()) + "-soundcheck");
    EditorEnv env;
    env.clock = &clock_;
    env.rx_session = &rx_session_;
    env.rx_generation = &rx_generation_;
    core_ = std::make_unique<EditorCore>(host_, env);
    core_->start();
    ASSERT_TRUE(core_->channel().mapped());
    // The host's grant word and the relay's must agree with the one in the envelope before a start
    // can succeed. The clip word names the connection that may own a clip.
    host_.grant_word = kGgen;
    ASSERT_TRUE(relay_.set_grant_word(kGgen));
    ASSERT_TRUE(relay_.set_clip_word(kConn));
  }
  // Also called by hand from the table tests. The null check makes a second call harmless once the
  // core is gone.
  void TearDown() override {
    if (core_) core_->stop();
    core_.reset();  // its block goes before the next case maps one under the same name
  }
  // Sends one request and returns the text in the answer slot once the core has handled it. The
  // defaults describe a well-formed request from the right connection; a test passes another conn
  // or letter to break just that part.
  std::string ask(const std::string& b, std::uint32_t conn = kConn, char letter = 'b') {
    const std::string text = kvtest::edit_envelope("0123456789abcdef", kGeneration, 1, kGgen, "PC", 0, conn) + "\n" + b;
    kvos::SharedMapping view;
    EXPECT_EQ(relay_.open(view, true), kvtest::EditOpen::ready);
    auto* block = static_cast<EditBlock*>(view.data());
    // Goes up before the write, so the slot and the ticket carry the same new number and no number
    // repeats within a test.
    ++request_;
    kvtest::relay_slot_write(block->request.head, block->request.text, kSession, request_, 1, text);
    const std::string tag = kvtest::edit_tag(letter, text);
    const EditTicket ticket{kSession, request_, kGeneration};
    core_->request(&ticket, core_->now_ns(), tag.c_str(), kSession, kGeneration, false, false);
    return slot();
  }
  // Gives an empty string when the block can't be opened as well as when the slot holds nothing to
  // read.
  std::string slot() {
    kvos::SharedMapping view;
    if (relay_.open(view, false) != kvtest::EditOpen::ready) return {};
    auto* b = static_cast<EditBlock*>(view.data());
    auto got = kvtest::relay_slot_read(b->soundcheck.head, b->soundcheck.text, kSoundcheckRoom);
    return got ? got->text : std::string();
  }
  void advance_ms(std::uint64_t ms) { clock_.advance_ns(ms * 1'000'000ull); }
  // Plays `frames` frames of a 1 kHz tone at `amplitude` on mix `mix`, packets of 1,024 frames.
  void play(std::uint32_t frames, int mix = 0, double amplitude = 8000) {
    // Room for 1,024 stereo frames, two 16-bit samples each, interleaved left and right.
    std::vector<std::int16_t> pcm(2048);
    for (std::uint32_t done = 0; done < frames;) {
      const std::uint32_t n = std::min<std::uint32_t>(1024, frames - done);
      for (std::uint32_t i = 0; i < n; ++i) {
        // The phase counts on from played_, so two calls join without a step and a clip captured
        // in pieces still decodes as one unbroken tone. One period is 48 frames, and frame 12 sits
        // exactly on the positive peak.
        const double v = amplitude * std::sin(2 * M_PI * 1000.0 * (played_ + i) / 48000.0);
        pcm[2 * i] = pcm[2 * i + 1] = static_cast<std::int16_t>(std::lround(v));
      }
      // The host's pointer goes null once the clip is disconnected, so this stops a test that
      // plays into a clip which has already ended.
      ASSERT_NE(host_.sound_clip, nullptr);
      host_.sound_clip->audio(static_cast<std::size_t>(mix), true, reinterpret_cast<std::uint8_t*>(pcm.data()), n);
      done += n;
      played_ += n;
    }
  }
  // Starts a clip and records it whole; the clip is ready afterwards.
  void record_whole() {
    ASSERT_EQ(ask(body("start")), state("capturing"));
    play(kClipFrames);
    ASSERT_EQ(ask(body("poll")), state("ready"));
  }

  // Members are destroyed in reverse order, so core_ goes before the clock, the host and the
  // receiver words it was built on. The core holds pointers to the clock and those words, which is
  // why a store or an advance in a test reaches it directly.
  kvtest::ManualClock clock_;
  kvtest::FakeEditHost host_;
  kvtest::EditRelaySide relay_;
  std::atomic<std::uint32_t> rx_session_{kSession}, rx_generation_{kGeneration};
  std::unique_ptr<kvtest::ScopedEnv> session_;
  std::unique_ptr<EditorCore> core_;
  std::uint32_t request_ = 0;
  std::uint64_t played_ = 0;
};

TEST_F(SoundCheckCoreTest, ACapturedClipIsHandedOutInThirtyTwoPartsThatDecodeToTheToneAndAreZeroedOnceSent) {
  ASSERT_EQ(ask(body("start")), state("capturing"));
  // Tracks count from 1 and mixes from 0, so track 1 is heard on mix 0.
  EXPECT_EQ(host_.sound_mix, 0);
  EXPECT_TRUE(host_.watching);
  EXPECT_EQ(core_->watched_track.load(), 1);
  EXPECT_EQ(ask(body("get", kClip, 0)), refused("clip_part"));  // not ready yet
  play(kClipFrames / 2);
  EXPECT_EQ(ask(body("poll")), state("capturing"));
  // 120,000 frames came before and 125,000 come now, 245,000 in all; the clip stops at 240,000. It
  // stays connected until the next poll, so the surplus still reaches it and has to be dropped
  // there.
  play(kClipFrames / 2 + 5000);  // more than five seconds: the rest is not kept
  EXPECT_EQ(core_->sound_check().captured(), kClipFrames);
  EXPECT_EQ(ask(body("poll")), state("ready"));
  EXPECT_EQ(host_.sound_clip, nullptr);  // disconnected before the copy
  // The first part asked for must be 0; starting at part 1 is refused and leaves the clip ready.
  EXPECT_EQ(ask(body("get", kClip, 1)), refused("clip_part"));
  std::string pcm;
  for (int part = 0; part < 32; ++part) {
    const std::string a = ask(body("get", kClip, part));
    const std::string head = std::string("{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"") + kClip +
                             "\",\"state\":\"chunk\",\"track\":1,\"part\":" + std::to_string(part) + ",\"pcm\":\"";
    ASSERT_EQ(a.substr(0, head.size()), head) << part;
    // 30,000 bytes of sound make 40,000 base64 characters, and the last two characters are the
    // closing quote and brace.
    ASSERT_EQ(a.size(), head.size() + 40000 + 2);
    std::string bytes;
    ASSERT_TRUE(kvcore::base64_decode(a.substr(head.size(), 40000), bytes, 30000));
    pcm += bytes;
    // The last part is left out because the whole buffer is freed with it, which is checked after
    // the loop.
    if (part < 31) {
      const std::uint8_t* sent = core_->sound_check().delivery() + static_cast<std::size_t>(part) * kClipPartBytes;
      EXPECT_EQ(std::count(sent, sent + kClipPartBytes, 0), static_cast<long>(kClipPartBytes)) << part;
    }
  }
  EXPECT_EQ(core_->sound_check().delivery(), nullptr);  // freed after the last part
  ASSERT_EQ(pcm.size(), kClipBytes);
  // The tone: 1 kHz (48 samples a period) at 8,000 on both channels.
  const auto* s = reinterpret_cast<const std::int16_t*>(pcm.data());
  // 240,000 frames hold 5,000 periods of 48. The first frame is already at zero and has no
  // predecessor, so the first rise counted is at frame 48 and the total is 4,999, hence the
  // tolerance of 1.
  int peak = 0, crossings = 0;
  for (std::size_t i = 0; i < kClipFrames; ++i) {
    EXPECT_EQ(s[2 * i], s[2 * i + 1]);
    peak = std::max(peak, std::abs(static_cast<int>(s[2 * i])));
    if (i > 0 && s[2 * (i - 1)] < 0 && s[2 * i] >= 0) ++crossings;
  }
  EXPECT_EQ(peak, 8000);
  EXPECT_NEAR(crossings, 5000, 1);
  // A delivered clip still answers polls but gives out no more parts; it takes a cancel to remove
  // it, and after that its id is unknown.
  EXPECT_EQ(ask(body("poll")), state("delivered"));
  EXPECT_EQ(ask(body("get", kClip, 31)), refused("clip_part"));
  EXPECT_EQ(ask(body("cancel")), state("discarded"));
  EXPECT_EQ(ask(body("poll")), refused("clip_gone"));
  EXPECT_FALSE(host_.watching);
  EXPECT_EQ(core_->watched_track.load(), 0);
}

// Each case spoils one condition after a fresh SetUp and then asks for a start. The last case is
// the counterpart that succeeds, on a track other than the default.
TEST_F(SoundCheckCoreTest, StartsAreRefusedByTheirFirstFailingCondition) {
  struct Case {
    const char* name;
    std::function<void(SoundCheckCoreTest&)> set;
    std::string answer;
  } cases[] = {
      {"recording", [](SoundCheckCoreTest& t) { t.host_.on_air = OnAirState::recording; }, refused("not_idle")},
      {"transition", [](SoundCheckCoreTest& t) { t.host_.transition = true; }, refused("not_idle")},
      {"streaming", [](SoundCheckCoreTest& t) { t.host_.streaming = true; }, refused("not_idle")},
      {"no track", [](SoundCheckCoreTest& t) { t.host_.track = 0; }, refused("unknown_track")},
      {"track 7", [](SoundCheckCoreTest& t) { t.host_.track = 7; }, refused("unknown_track")},
      {"no audio", [](SoundCheckCoreTest& t) { t.host_.sound_ok = false; }, refused("unavailable")},
      {"watch full", [](SoundCheckCoreTest& t) { t.host_.watch_ok = false; }, refused("unavailable")},
      // The block no longer names this connection: the request's own post-check gives clip_gone.
      {"clip word 0", [](SoundCheckCoreTest& t) { ASSERT_TRUE(t.relay_.set_clip_word(0)); }, refused("clip_gone")},
      {"other conn", [](SoundCheckCoreTest& t) { ASSERT_TRUE(t.relay_.set_clip_word(10)); }, refused("clip_gone")},
      {"track 3", [](SoundCheckCoreTest& t) { t.host_.track = 3; }, state("capturing", 3)},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    c.set(*this);
    EXPECT_EQ(ask(body("start")), c.answer) << c.name;
    // Track 3 is mix 2, by the same step of one.
    if (c.answer == state("capturing", 3)) EXPECT_EQ(host_.sound_mix, 2);
    // A refused start must leave nothing behind, neither a clip nor a watch on the track.
    if (c.answer != state("capturing", 3)) {
      EXPECT_FALSE(core_->sound_check().exists()) << c.name;
      EXPECT_FALSE(host_.watching) << c.name;
    }
  }
}

TEST_F(SoundCheckCoreTest, RequestsWithoutARightOrAForm) {
  // The tag letter is wrong here, then the connection is 0, then the part is out of range; each
  // counts as a malformed request. The poll that follows is well formed but finds no clip, since
  // none of these started one.
  EXPECT_EQ(ask(body("start"), kConn, 'i'), refused("bad_field"));
  EXPECT_EQ(ask(body("start"), 0), refused("bad_field"));
  EXPECT_EQ(ask(body("get", kClip, 32)), refused("bad_field"));
  EXPECT_EQ(ask(body("poll")), refused("clip_gone"));
  // The envelope still carries grant 3, so the host no longer recognises the request's right.
  host_.grant_word = 4;
  EXPECT_EQ(ask(body("start")), refused("not_allowed"));
}

// A second start is busy even with the id of the running clip, so repeating a start doesn't
// restart the capture.
TEST_F(SoundCheckCoreTest, ARunningClipIsBusyForAnotherStartAndItsIdIsChecked) {
  ASSERT_EQ(ask(body("start")), state("capturing"));
  EXPECT_EQ(ask(body("start")), refused("busy"));
  EXPECT_EQ(ask(body("start", "0011223344556600")), refused("busy"));
  EXPECT_EQ(ask(body("poll", "0011223344556600")), refused("clip_gone"));
  EXPECT_EQ(ask(body("poll")), state("capturing"));  // the clip survived them
}

// Each case lets one limit pass or breaks the capture, and the closing poll must then find no
// clip. No tick is run here, so the request itself has to notice.
TEST_F(SoundCheckCoreTest, EveryDeadlineDiscardsTheClip) {
  struct Case {
    const char* name;
    std::function<void(SoundCheckCoreTest&)> run;
  } cases[] = {
      {"no poll for 1.6 s while capturing", [](SoundCheckCoreTest& t) { t.advance_ms(1600); }},
      {"capture not complete after 7 s",
       [](SoundCheckCoreTest& t) {
         // Polling once a second stays inside the shorter no-poll limit, so what ends the clip at
         // 7 s is the limit on the capture as a whole.
         for (int i = 0; i < 7; ++i) {
           t.advance_ms(1000);
           if (i < 6) EXPECT_EQ(t.ask(body("poll")), state("capturing"));
         }
       }},
      {"ready, 10 parts in 3 s",
       [](SoundCheckCoreTest& t) {
         t.play(kClipFrames);
         EXPECT_EQ(t.ask(body("poll")), state("ready"));
         // Ten steps of 290 ms and a last one of 200 ms add up to 3.1 s since the clip became
         // ready. No single gap is long, so steady fetching alone does not extend the time
         // allowed.
         for (int p = 0; p < 10; ++p) {
           t.advance_ms(290);
           EXPECT_NE(t.ask(body("get", kClip, p)).find("\"state\":\"chunk\""), std::string::npos);
         }
         t.advance_ms(200);
       }},
      {"18 s after the start",
       [](SoundCheckCoreTest& t) {
         t.play(kClipFrames);
         EXPECT_EQ(t.ask(body("poll")), state("ready"));
         for (int p = 0; p < 32; ++p) t.ask(body("get", kClip, p));
         // The clock hasn't moved since the start, so these polls fall at 0 to 17 s and still see
         // the clip; the closing poll falls at 18 s.
         for (int i = 0; i < 18; ++i) {
           EXPECT_EQ(t.ask(body("poll")), state("delivered")) << i;
           t.advance_ms(1000);
         }
       }},
      {"a failed capture (no first plane)",
       [](SoundCheckCoreTest& t) { t.host_.sound_clip->audio(0, true, nullptr, 1024); }},
      {"another mix in the callback", [](SoundCheckCoreTest& t) { t.play(1024, 1); }},
      {"a callback without data",
       [](SoundCheckCoreTest& t) { t.host_.sound_clip->audio(0, false, nullptr, 0); }},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    ASSERT_EQ(ask(body("start")), state("capturing")) << c.name;
    c.run(*this);
    EXPECT_EQ(ask(body("poll")), refused("clip_gone")) << c.name;
    EXPECT_FALSE(core_->sound_check().exists()) << c.name;
    EXPECT_EQ(core_->sound_check().captured(), 0u) << c.name;
    EXPECT_EQ(host_.sound_clip, nullptr) << c.name;
    EXPECT_FALSE(host_.watching) << c.name;
  }
}

TEST_F(SoundCheckCoreTest, WhatCouldChangeTheSoundEndsTheClip) {
  struct Case {
    const char* name;
    std::function<void(SoundCheckCoreTest&)> change;
    // The scene change is acted on in the event itself, so the request only confirms it.
    bool by_tick;  // found by the next tick (else by the next request)
  } cases[] = {
      {"route change", [](SoundCheckCoreTest& t) { t.core_->route_changes.fetch_add(1); }, false},
      {"output started", [](SoundCheckCoreTest& t) { t.host_.session_counter++; }, false},
      {"transition", [](SoundCheckCoreTest& t) { t.host_.transition = true; }, true},
      {"streaming", [](SoundCheckCoreTest& t) { t.host_.streaming = true; }, true},
      {"track moved", [](SoundCheckCoreTest& t) { t.host_.track = 2; }, true},
      {"clip word 0", [](SoundCheckCoreTest& t) { ASSERT_TRUE(t.relay_.set_clip_word(0)); }, true},
      {"receiver restarted", [](SoundCheckCoreTest& t) { t.rx_session_.store(kSession + 1); }, true},
      {"grant moved",
       [](SoundCheckCoreTest& t) {
         // Host and relay move together, so they still agree with each other and only the clip's
         // grant is out of date.
         t.host_.grant_word = kGgen + 1;
         ASSERT_TRUE(t.relay_.set_grant_word(kGgen + 1));
       },
       true},
      {"scene changed", [](SoundCheckCoreTest& t) { t.core_->frontend_event(fe::scene_changed); }, false},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    ASSERT_EQ(ask(body("start")), state("capturing")) << c.name;
    // One second of sound, well short of five, so the clip is still capturing when the change
    // comes.
    play(48000);
    c.change(*this);
    if (c.by_tick) {
      core_->ui_tick();
      EXPECT_FALSE(core_->sound_check().exists()) << c.name;
    }
    // The code depends on what changed; a moved grant, for one, refuses the poll before any clip
    // is looked up. So the test only rules out that the capture goes on.
    EXPECT_NE(ask(body("poll")), state("capturing")) << c.name;
    EXPECT_FALSE(core_->sound_check().exists()) << c.name;
    EXPECT_FALSE(host_.watching) << c.name;
  }
  // Events that cannot change the sound leave it running.
  TearDown();
  SetUp();
  ASSERT_EQ(ask(body("start")), state("capturing"));
  for (int e : {12, 14, 16, 22, 23, 24, 27, 28, 29, 30, 33}) core_->frontend_event(e);
  EXPECT_EQ(ask(body("poll")), state("capturing"));
}

// The answer is still there at 499 ms and gone at 500. The active flag outlasts the slot while a
// clip runs, and drops once the clip is cancelled and the cancel's own answer has had its half
// second.
TEST_F(SoundCheckCoreTest, TheSlotIsEmptiedHalfASecondAfterAnAnswerAndTheTickRunsFasterMeanwhile) {
  ASSERT_EQ(ask(body("start")), state("capturing"));
  EXPECT_TRUE(core_->soundcheck_active.load());
  advance_ms(499);
  core_->ui_tick();
  EXPECT_EQ(slot(), state("capturing"));
  advance_ms(1);
  core_->ui_tick();
  EXPECT_EQ(slot(), "");
  EXPECT_TRUE(core_->soundcheck_active.load());  // the clip still runs
  ASSERT_EQ(ask(body("cancel")), state("discarded"));
  advance_ms(500);
  core_->ui_tick();
  EXPECT_EQ(slot(), "");
  EXPECT_FALSE(core_->soundcheck_active.load());
}

// Closing goes further than discarding the clip: a later start gets obs_closed instead of a new
// capture.
TEST_F(SoundCheckCoreTest, ExitAndTheHostStopCloseTheSoundCheck) {
  ASSERT_EQ(ask(body("start")), state("capturing"));
  core_->frontend_event(fe::exit);
  EXPECT_FALSE(core_->sound_check().exists());
  EXPECT_TRUE(core_->sound_check().closed());
  EXPECT_EQ(ask(body("start")), refused("obs_closed"));
  EXPECT_FALSE(host_.watching);
}

}  // namespace
}  // namespace kvedit
