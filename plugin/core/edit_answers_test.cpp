// The answer to one scene edit operation: its own text while OBS stayed off air, else a refusal that
// names what went on air and closes the editing session.
#include "plugin/core/edit_answers.h"

#include <gtest/gtest.h>

namespace {

using kvplugin::EditClose;
using kvplugin::EditSession;

EditSession open_session() {
  EditSession s;
  s.open = true;
  s.ids[0] = "a";
  s.ids[1] = "b";
  s.steps = 3;
  return s;
}

TEST(EditOpAnswer, ClearLatchAnswersTheTextAndAnOpenSessionKeepsIt) {
  EditSession s = open_session();
  EXPECT_EQ(kvplugin::edit_op_answer(s, 12, "{\"t\":\"edit.ok\"}", nullptr), "{\"t\":\"edit.ok\"}");
  EXPECT_TRUE(s.open);
  EXPECT_EQ(s.last_seq, 12);
  EXPECT_EQ(s.last_answer, "{\"t\":\"edit.ok\"}");
  // Past 64 KiB the text is replaced; the sequence number is left out when negative.
  const std::string big(kvplugin::kEditAnswerMax + 1, 'x');
  EXPECT_EQ(kvplugin::edit_op_answer(s, 13, big, nullptr), "{\"t\":\"edit.refused\",\"v\":1,\"seq\":13,\"code\":\"too_big\"}");
  EXPECT_EQ(kvplugin::edit_op_answer(s, -1, big, nullptr), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"too_big\"}");
  EXPECT_EQ(kvplugin::edit_op_answer(s, 14, std::string(kvplugin::kEditAnswerMax, 'y'), nullptr).size(),
            kvplugin::kEditAnswerMax);
  // Without an open session nothing is kept.
  EditSession closed;
  kvplugin::edit_op_answer(closed, 5, "t", nullptr);
  EXPECT_EQ(closed.last_seq, -1);
}

TEST(EditOpAnswer, LatchedKindsRefuseAndCloseTheSession) {
  struct Case {
    std::uint32_t kind;
    const char* answer;
    int reason;
  };
  const Case cases[] = {
      {1, "{\"t\":\"edit.refused\",\"v\":1,\"seq\":7,\"code\":\"live\"}", 7},
      {2, "{\"t\":\"edit.refused\",\"v\":1,\"seq\":7,\"code\":\"output\",\"which\":\"recording\"}", 8},
      {5, "{\"t\":\"edit.refused\",\"v\":1,\"seq\":7,\"code\":\"output\",\"which\":\"projector\"}", 8},
      {6, "{\"t\":\"edit.refused\",\"v\":1,\"seq\":7,\"code\":\"output\",\"which\":\"other_output\"}", 8},
      {7, "{\"t\":\"edit.refused\",\"v\":1,\"seq\":7,\"code\":\"starting\"}", 9},
      {8, "{\"t\":\"edit.refused\",\"v\":1,\"seq\":7,\"code\":\"obs_closed\"}", 5},
  };
  for (const Case& c : cases) {
    EditSession s = open_session();
    s.onair_latch = true;
    s.latched_kind = c.kind;
    EditClose close;
    EXPECT_EQ(kvplugin::edit_op_answer(s, 7, "dropped", &close), c.answer) << c.kind;
    EXPECT_FALSE(s.open) << c.kind;
    EXPECT_EQ(s.last_answer, "") << "the operation's own text is dropped";
    EXPECT_EQ(close.reason, c.reason) << c.kind;
    EXPECT_EQ(close.kind, c.kind);
    EXPECT_EQ(close.ids[0], "a");
  }
  // A latched operation without an open session is still refused; there is nothing to close.
  EditSession none;
  none.onair_latch = true;
  none.latched_kind = 1;
  EditClose untouched;
  EXPECT_EQ(kvplugin::edit_op_answer(none, -1, "x", &untouched), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"live\"}");
  EXPECT_EQ(untouched.reason, 0);
}

}  // namespace
