/*
 * Pins the refusal texts byte for byte, along with the numeric order of the codes and the size
 * limit at its edge. Answers are compared as whole strings, so a change in field order or spacing
 * fails here even if the JSON means the same.
 */
#include "plugin/editor/refusal.h"

#include <gtest/gtest.h>

namespace kvedit {
namespace {

TEST(Refusal, CodesKeepTheirOrderAndWireNames) {
  // A second copy of the table in enum order, so a swap or rename in refusal.cpp shows up as a
  // mismatch. A new code has to be added here too, since the loop runs to kRefusalCodeCount.
  const char* names[] = {"ok",       "not_allowed", "not_active", "old_link", "obs_closed",   "old_plugin",
                         "live",     "output",      "starting",   "busy",     "backup_failed", "session",
                         "seq",      "stale",       "gone",       "locked",   "too_big",       "bad_field",
                         "range",    "collection_changed", "undo_blocked", "rate", "timeout", "not_applied",
                         "damaged"};
  for (int i = 0; i < kRefusalCodeCount; ++i) EXPECT_STREQ(refusal_name(static_cast<RefusalCode>(i)), names[i]);
  // These numbers are checked apart from the names, because moving a code in the enum and in both
  // tables alike would still pass the loop.
  EXPECT_EQ(static_cast<int>(RefusalCode::obs_closed), 4);
  EXPECT_EQ(static_cast<int>(RefusalCode::live), 6);
  EXPECT_EQ(static_cast<int>(RefusalCode::output), 7);
  EXPECT_EQ(static_cast<int>(RefusalCode::starting), 8);
}

TEST(Refusal, AnswersAreExactBytes) {
  EXPECT_EQ(edit_refusal(RefusalCode::stale, 7), "{\"t\":\"edit.refused\",\"v\":1,\"seq\":7,\"code\":\"stale\"}");
  EXPECT_EQ(edit_refusal(RefusalCode::busy, -1, ",\"why\":\"x\""),
            "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"busy\",\"why\":\"x\"}");
  EXPECT_EQ(edit_refusal_short("clip_gone"), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"clip_gone\"}");
  struct Case {
    OnAirState state;
    const char* text;
  } cases[] = {
      {OnAirState::idle, ""},
      {OnAirState::live, "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"live\"}"},
      {OnAirState::starting, "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"starting\"}"},
      {OnAirState::obs_closed, "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"obs_closed\"}"},
      {OnAirState::recording, "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"output\",\"which\":\"recording\"}"},
      {OnAirState::projector, "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"output\",\"which\":\"projector\"}"},
      {OnAirState::other_output, "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"output\",\"which\":\"other_output\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(edit_refused_output(c.state, -1), c.text);
  // With a sequence number the order is seq, code, then which.
  EXPECT_EQ(edit_refused_output(OnAirState::vcam, 3),
            "{\"t\":\"edit.refused\",\"v\":1,\"seq\":3,\"code\":\"output\",\"which\":\"vcam\"}");
}

TEST(Refusal, AnAnswerThatCannotFitTheSlotBecomesTooBig) {
  // One byte under the limit passes through whole; at 65536 the text is replaced, not cut.
  EXPECT_EQ(edit_answer_fit(std::string(65535, 'a'), -1).size(), 65535u);
  EXPECT_EQ(edit_answer_fit(std::string(65536, 'a'), -1), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"too_big\"}");
  EXPECT_EQ(edit_answer_fit(std::string(70000, 'a'), 0),
            "{\"t\":\"edit.refused\",\"v\":1,\"seq\":0,\"code\":\"too_big\"}");
}

}  // namespace
}  // namespace kvedit
