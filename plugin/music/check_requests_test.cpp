/*
 * Pins down the texts that a check request and a phase report may take, the wording of the outcome
 * codes, and the answers to starting, polling and cancelling a run. The parser tests are tables
 * with one text per row. The run tests go through a fixture that parses a text and passes it to
 * music_run_begin together with the fixture's identities, view and run. That run carries over from
 * one send to the next, so the order of the lines in those tests is part of what they check.
 */
#include "plugin/music/check_requests.h"

#include <gtest/gtest.h>

#include <string>

namespace kvmusic {
namespace {

constexpr char kUuid[] = "0123abcd-4567-89ef-0123-456789abcdef";

// A start is a letter and three 8-digit hexadecimal numbers, 25 characters, or 61 with a UUID
// behind them. A poll or cancel is a letter and one number, 9 characters. Rejected rows can leave
// out the later members because the loop moves on before reading them.
TEST(CheckRequestParse, FormsAndLengths) {
  struct Case {
    std::string text;
    bool ok;
    char kind;
    std::uint32_t run, context, feed;
    bool uuid;
  } cases[] = {
      {"S0000000100000002000000ff", true, 'S', 1, 2, 0xff, false},
      {"M0000000a0000000b0000000c", true, 'M', 10, 11, 12, false},
      {std::string("M0000000a0000000b0000000c") + kUuid, true, 'M', 10, 11, 12, true},
      {"P0000abcd", true, 'P', 0xabcd, 0, 0, false},
      {"C00000001", true, 'C', 1, 0, 0, false},
      {"S0000000A00000002000000ff", false},  // upper-case digit
      {"S0000000100000000000000ff", false},  // zero context
      {"S00000000000000020000000f", false},  // zero run id
      {"S000000010000000200000000", false},  // zero feed generation
      {"P00000000", false},
      {"P0000000", false},                   // 8 characters
      {"P000000010", false},                 // 10 characters
      {"S0000000100000002000000f", false},   // 24
      {"S0000000100000002000000ff0", false}, // 26
      {"X0000000100000002000000ff", false},
      {"", false},
      {std::string("S0000000100000002000000ff") + "0123abcd-4567-89ef-0123-456789abcdeF", false},
      {std::string("S0000000100000002000000ff") + "0123abcd4-567-89ef-0123-456789abcdef", false},  // dash moved
      {std::string("S0000000100000002000000ff") + "0123abcd-4567-89ef-0123-456789abcde", false},   // 60
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CheckRequest r;
    ASSERT_EQ(check_request_parse(c.text, &r), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.run_id, c.run);
    EXPECT_EQ(r.context, c.context);
    EXPECT_EQ(r.feed, c.feed);
    // Reading the array as a C string also requires it to be terminated, and empty when the text
    // carried no UUID.
    EXPECT_EQ(std::string(r.uuid), c.uuid ? kUuid : "");
  }
}

// The text is one phase digit, two 8-digit tokens and an 8-digit W. In the second row W is
// 00003f06, so its low byte gives flags 6 and bits 8 to 13 give track mask 0x3f. W 0x4000 is
// refused because bit 14 lies just above the mask.
TEST(CheckRequestParse, PhaseReports) {
  struct Case {
    const char* text;
    bool ok;
    int phase;
    std::uint32_t flags, tracks;
  } cases[] = {
      {"0000000010000000200000101", true, 0, 1, 1},
      {"4aaaaaaaabbbbbbbb00003f06", true, 4, 6, 0x3f},
      {"30000000100000002000001 9", false},
      {"5000000010000000200000101", false},  // phase 5
      {"0000000000000000200000101", false},  // token A 0
      {"0000000010000000000000101", false},  // token B 0
      {"0000000010000000200004000", false},  // W 0x4000
      {"0000000010000000200000103", false},  // capture state 3
      {"0000000010000000200000111", false},  // bit 4 set
      {"0000000010000000200000181", false},  // bit 7 set
      {"000000001000000020000010", false},   // 24 characters
      {"0000000010000000200000A01", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PhaseReport p;
    ASSERT_EQ(phase_report_parse(c.text, &p), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(p.phase, c.phase);
    EXPECT_EQ(p.flags, c.flags);
    EXPECT_EQ(p.track_mask, c.tracks);
  }
}

TEST(CheckRequestParse, CodeTexts) {
  const char* texts[] = {"",
                         "The check expired. Start again.",
                         "Check unavailable. Update Korvanel on both PCs.",
                         "OBS output status is unknown. Open OBS on your Streaming PC and try again.",
                         "Stop active OBS outputs and close the LIVE Studio projector before running the check.",
                         "OBS is starting or stopping an output. Try again when it is idle.",
                         "OBS is reconnecting. Stop the active output before running the check.",
                         "OBS or another check is busy. Try again.",
                         "The active Gaming PC changed. Start again.",
                         "The Program scene or OBS profile changed. Start again.",
                         "The private feed changed or disconnected. Start again.",
                         "The selected OBS source changed or is missing. Select it again.",
                         "This check already started. Use its run ID to read the result.",
                         "This check is no longer current. Start again.",
                         "Check cancelled.",
                         "The check request is invalid."};
  // Codes start at 1 and the table at 0, hence the shift. Codes on either side of the range get a
  // general failure text, since the empty text means success.
  for (int code = 1; code <= 16; ++code) EXPECT_STREQ(run_code_text(code), texts[code - 1]) << code;
  EXPECT_STREQ(run_code_text(0), "OBS did not complete the check. Try again.");
  EXPECT_STREQ(run_code_text(17), "OBS did not complete the check. Try again.");
}

// A receiver run (session 7, gaming PC 3) with OBS idle on context 0x20 and feed 0x30.
class RunBegin : public ::testing::Test {
 protected:
  static constexpr std::int64_t kNow = 100'000'000'000ll;
  RunIds ids{7, 3, 7, 1, 3};
  CheckView view{1, 0x20, 0x30, true};
  MusicRun run;

  // Sends a text as a request stamped age_ns before now; a negative age puts the stamp in the
  // future. The request id goes up first, so two sends of the same text still differ in it.
  std::int32_t send(const std::string& text, std::int64_t age_ns = 0, std::int64_t now = kNow) {
    CheckRequest r;
    EXPECT_TRUE(check_request_parse(text, &r)) << text;
    ids.request_id++;
    return music_run_begin(run, ids, r, now - age_ns, now, view);
  }
  // Context 0x20 and feed 0x30 equal those of the fixture's view, so a start passes the verdict
  // until a test changes the view. start('S', 5) gives S000000050000002000000030.
  static std::string start(char kind, std::uint32_t id) {
    char text[32];
    std::snprintf(text, sizeof text, "%c%08x%08x%08x", kind, id, 0x20u, 0x30u);
    return text;
  }
  static std::string poll(char kind, std::uint32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "%c%08x", kind, id);
    return text;
  }
};

// While run 5 is pending, starts with the same, a lower and a higher id must get three different
// answers. Cancelling ends the pending state, and then run 6 can take the place.
TEST_F(RunBegin, RepeatedOlderPendingCancelled) {
  EXPECT_EQ(send(start('S', 5)), kRunDone);
  EXPECT_EQ(run.deadline, kNow + kRunLifeNs);
  EXPECT_EQ(send(poll('P', 5)), kRunDone);  // pending: its status
  EXPECT_EQ(send(start('S', 5)), kRunAlreadyStarted);
  EXPECT_EQ(send(start('S', 4)), kRunNotCurrent);
  EXPECT_EQ(send(start('M', 6)), kRunBusy);
  EXPECT_EQ(send(poll('P', 4)), kRunNotCurrent);
  EXPECT_EQ(send(poll('C', 5)), kRunCancelled);
  // A cancelled run stays on record, so polling its id still reads how it ended.
  EXPECT_EQ(send(poll('P', 5)), kRunCancelled);
  EXPECT_EQ(send(start('M', 6)), kRunDone);
  EXPECT_EQ(run.kind, 'M');
  run.status = kRunDone;
  EXPECT_EQ(send(start('S', 7)), kRunBusy);
}

TEST_F(RunBegin, AgeIdentityAndVerdicts) {
  // The limits are 2 s behind and 1 s ahead, so 2.5 s old and 1.5 s ahead are refused while 1.9 s
  // old passes. The refused starts must not use up id 1, which the third one needs.
  EXPECT_EQ(send(start('S', 1), 2'500'000'000ll), kRunExpired);
  EXPECT_EQ(send(start('S', 1), -1'500'000'000ll), kRunExpired);
  EXPECT_EQ(send(start('S', 1), 1'900'000'000ll), kRunDone);
  // Another gaming PC: the pending run ends with 9, polls of it are no longer current.
  ids.pc_id = 4;
  EXPECT_EQ(send(start('S', 2)), kRunPcChanged);  // the request was made for gaming PC 3
  ids.request_pc = 4;
  // The request now matches the receiver again, but run 1 was begun for gaming PC 3, so it no
  // longer belongs to this pairing.
  EXPECT_EQ(send(poll('P', 1)), kRunNotCurrent);
  // Run 1 must have left the pending state here, or the starts below would be answered as busy
  // instead of reaching their verdicts.
  EXPECT_EQ(run.status, kRunPcChanged);
  struct Case {
    CheckView view;
    std::int32_t code;
  } cases[] = {
      {{5, 0x20, 0x30, true}, kRunOnAir},           {{4, 0x20, 0x30, true}, kRunObsUnknown},
      {{6, 0x20, 0x30, true}, kRunStarting},        {{7, 0x20, 0x30, true}, kRunReconnecting},
      {{1, 0, 0x30, true}, kRunProgramChanged},     {{1, 0x21, 0x30, true}, kRunProgramChanged},
      {{1, 0x20, 0, true}, kRunFeedChanged},        {{1, 0x20, 0x31, true}, kRunFeedChanged},
      {{1, 0x20, 0x30, false}, kRunSourceChanged},
  };
  // Ids rise from 11, above the run already held, so no start is turned away as older or repeated.
  std::uint32_t id = 10;
  for (const Case& c : cases) {
    view = c.view;
    EXPECT_EQ(send(start('S', ++id)), c.code) << id;
  }
  // The deadline itself is already too late: the view matches in full, and now equal to the
  // deadline still expires.
  EXPECT_EQ(music_check_verdict(0x20, 0x30, kNow, kNow, CheckView{1, 0x20, 0x30, true}), kRunExpired);
}

TEST_F(RunBegin, ZeroReceiverSessionOrRequestId) {
  ids.session_id = 0;
  ids.request_session = 0;
  // The two session ids agree here, yet zero is refused: a receiver without a session cannot own a
  // run.
  EXPECT_EQ(send(start('S', 1)), kRunPcChanged);
  ids = RunIds{7, 3, 8, 1, 3};
  EXPECT_EQ(send(start('S', 1)), kRunPcChanged);
  // No run has begun at this point, so getting the identity answer shows that identities are
  // checked before the run id is looked up.
  EXPECT_EQ(send(poll('P', 1)), kRunPcChanged);
}

}  // namespace
}  // namespace kvmusic
