// The readers against live-state blocks of every version, fresh and stale, steady and torn.
#include "receiver/app/obs_state_readers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/file.h"
#include "platform/named_objects.h"
#include "receiver/app/request_channel.h"
#include "receiver/link/rx_state.h"
#include "testing/child.h"

namespace kvrx {
namespace {

using kvbridge::ObsStateBlock;

// 1000 s in nanoseconds, so stamps set some seconds or minutes before it stay well above zero in
// unsigned arithmetic.
constexpr std::uint64_t kNow = 1'000'000'000'000ull;
constexpr std::uint64_t kSec = 1'000'000'000ull;

// A fresh, idle block of the given version: both stamps are a quarter of a second old and no
// output runs. Each test then changes only what it checks, so a different answer comes from that
// change or from the version.
struct Block {
  ObsStateBlock b{};
  explicit Block(std::uint32_t version) {
    b.magic = kvbridge::kObsStateMagic;
    b.version = version;
    b.publish_ns = kNow - kSec / 4;
    b.state_stamp_ns = kNow - kSec / 4;
    b.state = 1;
    b.binding_generation = 7;
  }
  // The view points into this object and owns nothing, so the Block must outlive it. Calling
  // view() on a temporary works only within the same full expression.
  ObsBlockView view() const { return {&b, sizeof b}; }
};

// Every row starts from a new fresh block and makes its change there. Rows that repeat a change
// under two versions show the version gates: further outputs count from version 2 (null at 1,
// "live" at 2) and transition ends from version 7 (null at 6).
TEST(ObsStateText, VersionsAndFreshness) {
  struct Case {
    std::uint32_t version;
    void (*set)(ObsStateBlock&);
    const char* want;
  };
  // The rows also fix the edges. A transition ending at kNow is over, while one ending at kNow + 1
  // still runs. Seventeen further outputs are out of range and count as none, even with one
  // active. A publish stamp that is 4 s old, 2 s ahead or zero reads as unknown, as does the odd
  // sequence word 3.
  const Case cases[] = {
      {1, [](ObsStateBlock&) {}, nullptr},
      {1, [](ObsStateBlock& b) { b.streaming = 1; }, "live"},
      {1, [](ObsStateBlock& b) { b.recording = 1; }, "recording"},
      {1, [](ObsStateBlock& b) { b.reconnecting = 1; }, "reconnecting"},
      {1, [](ObsStateBlock& b) { b.further_outputs = 2, b.further_outputs_active = 1; }, nullptr},
      {2, [](ObsStateBlock& b) { b.further_outputs = 2, b.further_outputs_active = 1; }, "live"},
      {2, [](ObsStateBlock& b) { b.further_outputs = 17, b.further_outputs_active = 1; }, nullptr},
      {6, [](ObsStateBlock& b) { b.stream_transition_end_ns = kNow + kSec; }, nullptr},
      {7, [](ObsStateBlock& b) { b.stream_transition_end_ns = kNow + kSec; }, "OBS is starting or stopping an output"},
      {7, [](ObsStateBlock& b) { b.recording_transition_end_ns = kNow + 1; }, "OBS is starting or stopping an output"},
      {7, [](ObsStateBlock& b) { b.stream_transition_end_ns = kNow; }, nullptr},
      {11, [](ObsStateBlock& b) { b.publish_ns = kNow - 4 * kSec; }, "OBS state unknown"},
      {11, [](ObsStateBlock& b) { b.publish_ns = kNow + 2 * kSec; }, "OBS state unknown"},
      {11, [](ObsStateBlock& b) { b.publish_ns = 0; }, "OBS state unknown"},
      {11, [](ObsStateBlock& b) { b.live_seq = 3; }, "OBS state unknown"},
      {11, [](ObsStateBlock& b) { b.magic = 0x31534241; }, "OBS state unknown"},
  };
  int i = 0;
  for (const Case& c : cases) {
    Block k(c.version);
    c.set(k.b);
    const char* got = obs_state_text(k.view(), kNow);
    // EXPECT_STREQ takes two null pointers as equal and null against a text as different, so the
    // rows that want null need no branch of their own.
    EXPECT_STREQ(got, c.want) << "case " << i;
    ++i;
  }
  // No block at all gives null, unlike a block that is there but stale, torn or foreign, which
  // gives "OBS state unknown".
  EXPECT_EQ(obs_state_text({}, kNow), nullptr);
}

TEST(ObsBindingState, OlderPluginsStaleStampsAndStates) {
  // These blocks carry a valid state, stamp and generation too, so the answer 3 comes from the
  // version alone.
  for (std::uint32_t v = 1; v <= 9; ++v) EXPECT_EQ(obs_binding_state(Block(v).view(), kNow), 3u) << v;
  Block fresh(10);
  // Generation 7 fills the upper 32 bits and state 1 the lower: 7 * 4294967296 + 1 = 30064771073.
  EXPECT_EQ(obs_binding_state(fresh.view(), kNow), (7ull << 32) | 1);
  // A stamp written after the caller took its time (the plug-in published while the block was
  // being mapped) is fresh up to a second ahead.
  for (std::uint64_t stamp : {kNow + 1, kNow + kSec / 1000, kNow + kSec}) {
    Block k(11);
    k.b.state_stamp_ns = stamp;
    EXPECT_EQ(obs_binding_state(k.view(), kNow), (7ull << 32) | 1) << stamp - kNow;
  }
  for (std::uint32_t st : {4u, 5u, 6u, 7u}) {
    Block k(11);
    k.b.state = st;
    // The mask drops the generation half, leaving the state to compare.
    EXPECT_EQ(obs_binding_state(k.view(), kNow) & 0xFFFFFFFFu, st);
  }
  struct Case {
    void (*set)(ObsStateBlock&);
  };
  // Each row spoils one thing in a good version 11 block. States 2 and 8 lie outside the accepted
  // 1 and 4 to 7. The two stamp rows next to the limits are one nanosecond more than a second
  // ahead and one nanosecond more than three seconds old.
  const Case bad[] = {
      {[](ObsStateBlock& b) { b.state = 2; }},
      {[](ObsStateBlock& b) { b.state = 8; }},
      {[](ObsStateBlock& b) { b.state_stamp_ns = 0; }},
      {[](ObsStateBlock& b) { b.state_stamp_ns = kNow + kSec + 1; }},
      {[](ObsStateBlock& b) { b.state_stamp_ns = kNow - 3 * kSec - 1; }},
      {[](ObsStateBlock& b) { b.live_seq = 1; }},
      {[](ObsStateBlock& b) { b.magic = 0; }},
  };
  for (const Case& c : bad) {
    Block k(11);
    c.set(k.b);
    EXPECT_EQ(obs_binding_state(k.view(), kNow), 4u);
  }
  EXPECT_EQ(obs_binding_state({}, kNow), 4u);
}

TEST(ObsReaders, VersionGatedRecords) {
  // Platform text: version 4, cleaned.
  Block t3(3), t4(4);
  std::snprintf(t4.b.platform_status, sizeof t4.b.platform_status, "a\"b\\c\td");
  // Both blocks hold the same bytes, so the empty text from version 3 is due to its version and
  // not to an empty field.
  std::memcpy(t3.b.platform_status, t4.b.platform_status, sizeof t3.b.platform_status);
  EXPECT_EQ(obs_block_text(t3.view()), "");
  // The quote, the backslash and the tab each turn into one blank, so the text keeps its length.
  EXPECT_EQ(obs_block_text(t4.view()), "a b c d");

  // Scene camera: version 6.
  Block c5(5), c6(6);
  c5.b.scene_has_camera = 1;
  // Any nonzero word should read as 1, hence a 3 here. Version 5 gives -1, which callers can tell
  // from a plain "no camera".
  c6.b.scene_has_camera = 3;
  EXPECT_EQ(obs_scene_has_camera(c5.view()), -1);
  EXPECT_EQ(obs_scene_has_camera(c6.view()), 1);

  // Output counts: version 2, clamped.
  int outputs = -1, active = -1;
  Block o(2);
  o.b.further_outputs = 3;
  // The active count is held between 0 and the number of outputs: 9 of 3 becomes 3, and -2 becomes
  // 0.
  o.b.further_outputs_active = 9;
  obs_output_counts(o.view(), outputs, active);
  EXPECT_EQ(outputs, 3);
  EXPECT_EQ(active, 3);
  o.b.further_outputs_active = -2;
  obs_output_counts(o.view(), outputs, active);
  EXPECT_EQ(active, 0);
  // A total of 17 is not cut to a maximum. It is refused, and both counts become 0.
  o.b.further_outputs = 17;
  obs_output_counts(o.view(), outputs, active);
  EXPECT_EQ(outputs, 0);
  EXPECT_EQ(active, 0);

  // Program record: version 8, flags from 9.
  ProgramRecord r;
  Block p7(7), p8(8), p9(9);
  // The same values go into all three versions: 7 gives no record, 8 gives the record with flags
  // left at 0, and 9 also gives the flags.
  for (Block* k : {&p7, &p8, &p9}) {
    k->b.program_hash = 0xABCD;
    k->b.rec_gaming_pc_visible = 1;
    k->b.program_flags = 5;
  }
  EXPECT_FALSE(obs_program_record(p7.view(), r));
  ASSERT_TRUE(obs_program_record(p8.view(), r));
  EXPECT_EQ(r.hash, 0xABCDu);
  EXPECT_TRUE(r.gaming_pc_visible);
  EXPECT_EQ(r.flags, 0u);
  EXPECT_FALSE(r.v9);
  ASSERT_TRUE(obs_program_record(p9.view(), r));
  EXPECT_EQ(r.flags, 5u);
  EXPECT_TRUE(r.v9);

  // Stream transition: version 7.
  Block s6(6), s7(7);
  s6.b.stream_transition_end_ns = s7.b.stream_transition_end_ns = kNow + 1;
  EXPECT_FALSE(obs_stream_transition(s6.view(), kNow));
  EXPECT_TRUE(obs_stream_transition(s7.view(), kNow));
}

TEST(ObsReaders, DiskRecordVersionAgeAndLetters) {
  // Returns a copy whose disk check is 10 s old. Sizes are in tenths of a GiB, so 1234 reads as
  // 123.4 and 5000 as 500.0.
  auto make = [](std::uint32_t version) {
    Block k(version);
    k.b.disk_check_ns = kNow - 10 * kSec;
    k.b.system_drive = 'C';
    k.b.system_free_tenths = 1234;
    k.b.system_size_tenths = 5000;
    k.b.recording_drive = 'D';
    return k;
  };
  DiskRecord d;
  EXPECT_FALSE(obs_disk_space(make(10).view(), kNow, 150 * kSec, d));
  Block ok = make(11);
  ASSERT_TRUE(obs_disk_space(ok.view(), kNow, 150 * kSec, d));
  EXPECT_EQ(d.system_drive, 'C');
  EXPECT_DOUBLE_EQ(d.system_free_gib, 123.4);
  EXPECT_DOUBLE_EQ(d.system_size_gib, 500.0);
  // The same 10 s old record passes a limit of 150 s but not one of 5 s, as the caller sets the
  // age it accepts.
  EXPECT_FALSE(obs_disk_space(ok.view(), kNow, 5 * kSec, d));
  Block ahead = make(11);
  ahead.b.disk_check_ns = kNow + 2 * kSec;
  EXPECT_FALSE(obs_disk_space(ahead.view(), kNow, 150 * kSec, d));
  Block letters = make(11);
  // A lower-case letter is not accepted as a drive, and the recording drive is zero, so no usable
  // drive is left and the whole record is refused.
  letters.b.system_drive = 'c';
  letters.b.recording_drive = 0;
  EXPECT_FALSE(obs_disk_space(letters.view(), kNow, 150 * kSec, d));
  Block never = make(11);
  never.b.disk_check_ns = 0;
  EXPECT_FALSE(obs_disk_space(never.view(), kNow, 150 * kSec, d));
}

TEST(ObsReaders, BlockStateAndBusy) {
  double live = 0;
  std::string service, reason;
  EXPECT_EQ(obs_block_state({}, kNow, &live, &service, &reason), 0);
  EXPECT_EQ(reason, "OBS isn't open, or Korvanel isn't loaded in it");
  Block stale(11);
  stale.b.publish_ns = kNow - 4 * kSec;
  EXPECT_EQ(obs_block_state(stale.view(), kNow, &live, &service, &reason), 0);
  EXPECT_EQ(reason, "OBS stopped answering");
  Block torn(11);
  torn.b.live_seq = 5;
  EXPECT_EQ(obs_block_state(torn.view(), kNow, &live, &service, &reason), 0);
  EXPECT_EQ(reason, "OBS state busy");
  Block on(11);
  on.b.streaming = 1;
  on.b.streaming_since_ns = kNow - 90 * kSec;
  std::memset(on.b.service_name, 'Y', sizeof on.b.service_name);  // no NUL
  EXPECT_EQ(obs_block_state(on.view(), kNow, &live, &service, &reason), 2);
  // The variable still held "OBS state busy" from the torn read, so this also shows that a
  // successful read clears the reason.
  EXPECT_EQ(reason, "");
  EXPECT_DOUBLE_EQ(live, 90.0);
  // With all 32 bytes filled, the reader has to stop at the end of the field and not run on into
  // the next one.
  EXPECT_EQ(service, std::string(32, 'Y'));
  EXPECT_TRUE(obs_output_busy(on.view(), kNow));
  Block idle(11);
  EXPECT_EQ(obs_block_state(idle.view(), kNow, &live, &service, &reason), 1);
  EXPECT_FALSE(obs_output_busy(idle.view(), kNow));
  // State 6 alone makes OBS busy, with neither streaming nor recording set.
  idle.b.state = 6;
  EXPECT_TRUE(obs_output_busy(idle.view(), kNow));
  Block rec(11);
  rec.b.publish_ns = 0;  // stale, yet the recording word alone says busy
  rec.b.recording = 1;
  EXPECT_TRUE(obs_output_busy(rec.view(), kNow));
  // A view shorter than the fields is missing them.
  Block small(11);
  small.b.streaming = 1;
  EXPECT_EQ(obs_state_text({&small.b, 16}, kNow), std::string("OBS state unknown"));
}

TEST(ObsReaders, RestartBlocker) {
  // The last two arguments are tick counts in milliseconds. A request at 85,000 is 15 s old at
  // 100,000 and blocks; one at 80,000 is exactly 20 s old and no longer does.
  Block idle(11);
  EXPECT_STREQ(obs_restart_blocker(idle.view(), kNow, 100'000, 85'000), "OBS is starting the stream");
  EXPECT_EQ(obs_restart_blocker(idle.view(), kNow, 100'000, 80'000), nullptr);
  EXPECT_EQ(obs_restart_blocker(idle.view(), kNow, 100'000, 0), nullptr);
  idle.b.recording = 1;
  EXPECT_STREQ(obs_restart_blocker(idle.view(), kNow, 100'000, 0), "recording");
}

// The block an OBS left behind when it was killed says nothing about OBS now: it counts as
// missing, so it neither blocks a restart nor lets a new pairing take over.
TEST(ObsReaders, ABlockWhoseOBSWasKilledCountsAsMissing) {
  // The process id keeps runs going on at the same time from meeting on one block.
  const std::string suffix = std::to_string(kvos::current_process_id());
  block_names().obs = "Local\\kvtest-obs-killed-" + suffix;
  block_names().card = "Local\\kvtest-card-killed-" + suffix;
  // Both kinds of block are first read while the helper lives, which shows that the readers do
  // find them. Without that, a missing block after the kill would prove nothing.
  for (const bool recording : {true, false}) {
    std::vector<std::string> argv{kvtest::helper_program("kv_fake_plugin"), "--rx", "Local\\kvtest-rx-killed-" + suffix,
                                  "--obs", block_names().obs, "--card", block_names().card};
    if (recording) argv.push_back("--recording");
    kvtest::Child obs(argv);
    ASSERT_EQ(obs.read_line(), "ready");
    if (recording) {
      EXPECT_STREQ(obs_restart_blocker(), "recording");
      EXPECT_FALSE(obs_reads_idle());
    } else {
      EXPECT_EQ(obs_restart_blocker(), nullptr);
      EXPECT_TRUE(obs_reads_idle());
    }
    obs.kill_now();
    obs.wait();
    EXPECT_FALSE(open_obs_block().mapping.valid());
    // Null is also the answer for a live idle OBS. Only obs_reads_idle tells the two apart: true
    // above, false here.
    EXPECT_EQ(obs_restart_blocker(), nullptr);
    EXPECT_FALSE(obs_reads_idle());
    // The next pass starts a new helper under the same names, so the old objects have to go first.
    kvos::remove_shared_object(block_names().obs);
    kvos::remove_shared_object(block_names().card);
  }
  // The names are shared by the whole process, so the defaults are put back for the tests that
  // follow.
  block_names() = BlockNames{};
}

TEST(SlotReply, IdsTimeLengthAndOddWord) {
  kvbridge::CardBlock* card = new kvbridge::CardBlock{};
  card->magic = kvbridge::kCardMagic;
  card->version = 1;
  kvbridge::text_slot_write(card->slot_b, 5, 9, 2000, "{\"t\":\"x\"}");
  EXPECT_EQ(slot_reply_text(*card, 5, 9, 1000, 3000), "{\"t\":\"x\"}");
  EXPECT_EQ(slot_reply_text(*card, 6, 9, 1000, 3000), "");   // another run
  EXPECT_EQ(slot_reply_text(*card, 5, 8, 1000, 3000), "");   // another request
  EXPECT_EQ(slot_reply_text(*card, 5, 9, 2001, 3000), "");   // written before the request
  EXPECT_EQ(slot_reply_text(*card, 5, 9, 1000, 2000), "");   // at the deadline
  card->slot_b.length = 12288;                                // a length no writer gives
  EXPECT_EQ(slot_reply_text(*card, 5, 9, 1000, 3000), "");
  // A text of 12288 characters is too long for the slot, and the writer stores length 0 for it,
  // which reads as no reply.
  kvbridge::text_slot_write(card->slot_b, 5, 9, 2000, std::string(12288, 'a'));  // written as empty
  EXPECT_EQ(card->slot_b.length, 0u);
  EXPECT_EQ(slot_reply_text(*card, 5, 9, 1000, 3000), "");
  kvbridge::text_slot_write(card->slot_b, 5, 9, 2000, "ok");
  card->slot_b.seq |= 1u;                                     // a writer that never finishes
  EXPECT_EQ(slot_reply_text(*card, 5, 9, 1000, 3000), "");
  // Adding 1 to the odd word makes it even again, so the refusal that follows comes from version 2
  // and not from the sequence word.
  card->slot_b.seq += 1;
  card->version = 2;
  EXPECT_EQ(slot_reply_text(*card, 5, 9, 1000, 3000), "");
  card->version = 1;
  card->magic = kvbridge::kProjMagic;
  EXPECT_EQ(slot_reply_text(*card, 5, 9, 1000, 3000), "");
  delete card;
}

TEST(CueGate, PendingCueOutcomes) {
  block_names().obs = "Local\\kvtest-cue-none";  // no block: binding state 4, never allowed
  CueGate gate;
  State& st = state();
  // Sets up a pending cue for the current pairing under the state lock. The result goes back to 0,
  // so a value read later comes from the call just made.
  auto pend = [&](std::uint32_t cue, std::int64_t until) {
    std::lock_guard<std::mutex> lock(st.mutex);
    st.cue_number = cue;
    st.cue_gen = st.pairing_generation;
    st.cue_until_ns = until;
    st.cue_result = 0;
  };
  gate.feed_started(st.pairing_generation);
  // Cue id 0 passes even though no OBS block can be opened.
  EXPECT_TRUE(gate.allowed(0, false, kNow));
  pend(3, static_cast<std::int64_t>(kNow + kSec));
  EXPECT_FALSE(gate.allowed(3, false, kNow));  // OBS not ready
  EXPECT_EQ(st.cue_result, 1);
  // A refusal also clears the pending cue, which is why pend runs again before the next attempt.
  EXPECT_EQ(st.cue_number, 0u);
  pend(3, static_cast<std::int64_t>(kNow + kSec));
  EXPECT_TRUE(gate.allowed(3, true, kNow));    // the A/V check lets it pass
  // Cue 4 is not the pending one, so it is refused without using up cue 3, which the next call can
  // still time out with result 3.
  EXPECT_FALSE(gate.allowed(4, true, kNow));
  EXPECT_FALSE(gate.allowed(3, true, kNow + 2 * kSec));  // timed out
  EXPECT_EQ(st.cue_result, 3);
  pend(3, static_cast<std::int64_t>(kNow + 5 * kSec));
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    // The cue now belongs to a pairing one generation after the one the feed started with. It gets
    // result 2 although it has 5 s left and the A/V check is on.
    st.cue_gen = st.pairing_generation + 1;
  }
  EXPECT_FALSE(gate.allowed(3, true, kNow));
  EXPECT_EQ(st.cue_result, 2);
  block_names() = BlockNames{};
}

}  // namespace
}  // namespace kvrx
