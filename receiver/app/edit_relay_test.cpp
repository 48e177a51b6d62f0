/*
 * Checks how the receiver's edit hooks read the projector status, refuse a go-live request and
 * talk to the editor host through shared memory. The later tests play the host themselves: a
 * fixture creates the named block and wake event, the code under test finds them by name, and the
 * tests then look at the raw words or fill slots by hand. Slot times are set relative to the
 * current clock, so freshness limits are tested without sleeping.
 */
#include "receiver/app/edit_relay.h"

#include <gtest/gtest.h>

#include <cstring>

#include "receiver/app/obs_requests.h"

namespace {

TEST(EditRelayReceiver, ProjectorStateFromItsStatusText) {
  struct Case {
    std::string status;
    int want;
  };
  // Without "avail" the "active" flag alone decides, but it must be a real boolean: 1 gives -1.
  // The last case says active, yet its 64 KiB of padding makes the whole text count as unknown.
  for (const Case& c : std::vector<Case>{{"", -1},
                                         {"[]", -1},
                                         {"{\"avail\":false}", 0},
                                         {"{\"avail\":true,\"active\":true}", 1},
                                         {"{\"active\":false}", 0},
                                         {"{\"active\":1}", -1},
                                         {"{\"active\":true,\"pad\":\"" + std::string(65536, 'p') + "\"}", -1}}) {
    SCOPED_TRACE(c.status.substr(0, 40));
    EXPECT_EQ(kvrx::projector_state_of(c.status), c.want);
  }
}

TEST(EditRelayReceiver, NoGoLiveWhileTheGamingPcEditsTheScenes) {
  kvedrx::Rx& rx = kvedrx::edit_rx();
  // golive_request is not handed rx, so the answers are planted on the object edit_rx() returns.
  // The state reads idle here, yet the editing flag is enough for a refusal.
  rx.read_state = [] { return std::string("{\"state\":\"idle\",\"editing\":true}"); };
  rx.tick_ms = [] { return std::int64_t{5}; };
  EXPECT_EQ(kvrx::golive_request("golive", "{\"t\":\"golive\",\"confirm\":\"go-live\"}", {"0123456789abcdef", 1}),
            "{\"t\":\"req.fail\",\"code\":\"editing\",\"why\":\"Your scenes are being edited from your Gaming PC. "
            "Press Done there first.\"}");
  // The hooks go back to null so that the planted state does not reach whatever runs later in this
  // process.
  rx.read_state = nullptr;
  rx.tick_ms = nullptr;
}

}  // namespace

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/named_objects.h"
#include "receiver/bridge/edit_block.h"
#include "receiver/bridge/rx_block.h"
#include "testing/temp_dir.h"

namespace {

// An edit block and wake event of the test's own, as the editor host makes them.
class EditHostChannel : public ::testing::Test {
 protected:
  EditHostChannel()
      : runtime_env("XDG_RUNTIME_DIR", dir.path()),
        session_env("KORVANEL_SESSION", "edit-" + std::to_string(kvos::current_process_id())) {
    map = kvos::SharedMapping::create(kvedit::kEditBlockName, kvedit::kEditBlockSize,
                                      kvos::SharedMapping::IfLive::refuse);
    block = static_cast<kvedit::EditBlock*>(map.data());
    block->version = kvedit::kEditVersion;
    block->magic = kvedit::kEditMagic;
    wake = kvos::NamedEvent::create(kvedit::kEditWakeName, false);
  }
  // Polls without waiting. The grant steps rely on this taking the signal: the step to 9 expects
  // no wake right after one that woke.
  bool woken() { return wake.wait(0); }
  // Leaves the sequence word alone and does not check the size: body plus its terminator must fit
  // the slot's text. A negative age stamps the slot in the future.
  void write_slot(kvedit::EditSlot& head, char* text, const std::string& body, std::int64_t age_ns) {
    std::memcpy(text, body.data(), body.size());
    text[body.size()] = '\0';
    head.length = static_cast<std::uint32_t>(body.size());
    head.ticket_session = 3;
    head.ticket_request = 4;
    head.time_ns = static_cast<std::int64_t>(kvos::system_clock().mono_ns()) - age_ns;
  }
  // Declared first because the environment values are built from its path. Destruction runs in
  // reverse, so the event and mapping go before the environment and directory.
  kvtest::TempDir dir;
  kvtest::ScopedEnv runtime_env, session_env;
  kvos::SharedMapping map;
  kvedit::EditBlock* block = nullptr;
  kvos::NamedEvent wake;
};

TEST_F(EditHostChannel, GrantWordWakeRules) {
  ASSERT_TRUE(block && wake);
  struct Step {
    std::uint64_t value;
    bool wakes;
  };
  // From 0 to a generation wakes nobody; the same value again neither; a change or 0 does.
  for (const Step& s : {Step{7, false}, Step{7, false}, Step{8, true}, Step{0, true}, Step{0, true}, Step{9, false}}) {
    SCOPED_TRACE(s.value);
    // A marker for each step: a grant change that wakes the host also clears the clip word, any
    // other leaves the 5.
    block->clip_word = 5;
    ASSERT_TRUE(kvrx::set_edit_grant_word(s.value));
    EXPECT_EQ(block->grant_word, s.value);
    EXPECT_EQ(block->clip_word, s.wakes ? 0u : 5u);
    EXPECT_EQ(woken(), s.wakes);
  }
  EXPECT_TRUE(kvrx::set_edit_clip_word(12));
  EXPECT_EQ(block->clip_word, 12u);
  EXPECT_FALSE(woken());
  EXPECT_TRUE(kvrx::set_edit_clip_word(0));
  EXPECT_TRUE(woken());
}

TEST_F(EditHostChannel, SlotFreshnessAndHeldSequenceWords) {
  ASSERT_TRUE(block);
  std::uint32_t a = 0, b = 0;
  std::string text;
  write_slot(block->meters.head, block->meters.text, "{\"t\":\"edit.meters\"}", 700'000'000);
  EXPECT_TRUE(kvrx::read_edit_meters_slot(a, b, text));
  EXPECT_EQ(a, 3u);
  EXPECT_EQ(b, 4u);
  write_slot(block->meters.head, block->meters.text, "{\"t\":\"edit.meters\"}", 900'000'000);
  EXPECT_FALSE(kvrx::read_edit_meters_slot(a, b, text));
  write_slot(block->state.head, block->state.text, "{\"state\":\"idle\"}", -500'000'000);
  EXPECT_EQ(kvrx::read_edit_state_slot(), "{\"state\":\"idle\"}");
  // Reading the state also writes to the block: it moves the watch deadline past the present.
  EXPECT_GT(block->watch_until, static_cast<std::int64_t>(kvos::system_clock().mono_ns()));
  // Half a second ahead was accepted above, one and a half seconds is not.
  write_slot(block->state.head, block->state.text, "{\"state\":\"idle\"}", -1'500'000'000);
  EXPECT_EQ(kvrx::read_edit_state_slot(), "");
  write_slot(block->soundcheck.head, block->soundcheck.text, "pcm", 400'000'000);
  EXPECT_TRUE(kvrx::read_edit_soundcheck_slot(a, b, text));
  write_slot(block->soundcheck.head, block->soundcheck.text, "pcm", 500'000'000);
  EXPECT_FALSE(kvrx::read_edit_soundcheck_slot(a, b, text));
  // The answer slot has no age; an answer whose sequence word stays odd is no answer.
  write_slot(block->answer.head, block->answer.text, "{\"t\":\"edit.done\"}", 60'000'000'000);
  EXPECT_TRUE(kvrx::read_edit_answer_slot(a, b, text));
  EXPECT_EQ(text, "{\"t\":\"edit.done\"}");
  block->answer.head.seq = 1;
  EXPECT_FALSE(kvrx::read_edit_answer_slot(a, b, text));
  // Even again, so only the length can cause the refusal: a length equal to the room is already
  // too long.
  block->answer.head.seq = 2;
  block->answer.head.length = kvedit::kAnswerRoom;
  EXPECT_FALSE(kvrx::read_edit_answer_slot(a, b, text));
}

}  // namespace
