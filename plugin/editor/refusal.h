#pragma once
// The editor's refusal codes and answers. Every refusal is an answer
// {"t":"edit.refused","v":1[,"seq":N],"code":"<name>"[,extra]}; the wire carries the code's name,
// never its number.
#include <cstdint>
#include <string>
#include <string_view>

namespace kvedit {

enum class RefusalCode : std::uint8_t {
  ok, not_allowed, not_active, old_link, obs_closed, old_plugin, live, output, starting, busy, backup_failed,
  session, seq, stale, gone, locked, too_big, bad_field, range, collection_changed, undo_blocked, rate, timeout,
  not_applied, damaged,
};
inline constexpr int kRefusalCodeCount = 25;

// What is on air, as the host reports it; the names are the wire words of "which" and "state".
enum class OnAirState : std::uint8_t {
  idle, live, recording, replay, vcam, projector, other_output, starting, obs_closed,
};

const char* refusal_name(RefusalCode code);
const char* on_air_name(OnAirState state);

inline constexpr std::size_t kAnswerLimit = 65536;  // an answer this long or longer does not fit

std::string edit_refusal(RefusalCode code, std::int64_t seq, std::string_view extra = {});
// The short form without "seq", by the code's wire name (also the words beyond the table, such as
// "unavailable" and "clip_gone").
std::string edit_refusal_short(std::string_view name);
// live, starting and obs_closed refuse as themselves, idle is ok (the empty text), every other
// state refuses output with "which".
std::string edit_refused_output(OnAirState state, std::int64_t seq);
// An answer of 65,536 bytes or more becomes the too_big refusal.
std::string edit_answer_fit(std::string answer, std::int64_t seq);

}  // namespace kvedit
