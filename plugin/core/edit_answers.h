#pragma once
// The answer to one operation of the scene editor: its own text while OBS stayed off air during
// the operation, else a refusal naming what went on air, which also closes the editing session.
#include <cstdint>
#include <string>

namespace kvplugin {

inline constexpr std::size_t kEditAnswerMax = 65536;

// What the editor's on-air check reports (0 nothing on air .. 8 OBS not ready).
enum class OnAirKind : std::uint32_t {
  idle = 0, live, recording, replay, vcam, projector, other_output, starting, obs_closed
};
// The editor's refusal reasons that an on-air stop uses, by their number in its code table.
inline constexpr int kEditReasonOk = 0, kEditReasonObsClosed = 5, kEditReasonLive = 7, kEditReasonOutput = 8,
                     kEditReasonStarting = 9;

// The editing session as the operation's answer sees it.
struct EditSession {
  bool open = false;
  std::string ids[2];            // the session's two identifiers
  bool onair_latch = false;      // set when an on-air check stopped the operation
  std::uint32_t latched_kind = 0;  // what that check reported
  std::uint32_t steps = 0;       // entries in the session's step log
  std::int64_t last_seq = -1;
  std::string last_answer;
};
// The record of the last close of a session.
struct EditClose {
  std::string ids[2];
  int reason = 0;
  std::uint32_t kind = 0;
};

// The on-air kind's name ("idle" .. "obs_closed"); kinds above 8 count as another output.
const char* onair_kind_name(std::uint32_t kind);
// The refusal reason of an on-air kind, and its name.
int onair_close_reason(std::uint32_t kind);
const char* edit_reason_name(int reason);

// {"t":"edit.refused","v":1,"seq":N,"code":...[,"which":...]}; "seq" left out when negative.
std::string edit_refused_output(std::uint32_t kind, std::int64_t seq);
// The text itself (or the "too_big" refusal past 65,536 bytes), kept as an open session's last
// answer.
std::string edit_answer_remembered(EditSession& session, std::int64_t seq, std::string text);
// Closes an open session, keeping its close in `last_close` and logging it.
void edit_session_close_log(EditSession& session, int reason, std::uint32_t kind, EditClose* last_close);
// The answer to send after one edit operation.
std::string edit_op_answer(EditSession& session, std::int64_t seq, std::string text, EditClose* last_close);

}  // namespace kvplugin
