/*
 * Builds the JSON text of edit refusals by plain string appends, so field order is fixed. The enum
 * values index the name tables, and the resulting words go into the answer. The on-air and size
 * checks both end in edit_refusal, which keeps their answers in one shape.
 */
#include "plugin/editor/refusal.h"

#include "plugin/editor/edit_json.h"

namespace kvedit {

const char* refusal_name(RefusalCode code) {
  // Position is the link to RefusalCode: stale is 13, so kNames[13] must be "stale". Add a code in
  // the enum, the count and here together; a name missing at the end would leave a null pointer.
  static const char* const kNames[kRefusalCodeCount] = {
      "ok",      "not_allowed", "not_active", "old_link", "obs_closed", "old_plugin",  "live",
      "output",  "starting",    "busy",       "backup_failed", "session", "seq",        "stale",
      "gone",    "locked",      "too_big",    "bad_field", "range",     "collection_changed",
      "undo_blocked", "rate",   "timeout",    "not_applied", "damaged",
  };
  const auto i = static_cast<unsigned>(code);
  return i < kRefusalCodeCount ? kNames[i] : "bad_field";
}

const char* on_air_name(OnAirState state) {
  static const char* const kNames[] = {"idle",      "live",         "recording", "replay",    "vcam",
                                       "projector", "other_output", "starting",  "obs_closed"};
  const auto i = static_cast<unsigned>(state);
  return i < sizeof kNames / sizeof kNames[0] ? kNames[i] : "other_output";
}

std::string edit_refusal(RefusalCode code, std::int64_t seq, std::string_view extra) {
  std::string out = "{\"t\":\"edit.refused\",\"v\":1";
  // Zero is a real sequence number and is written; only a negative one leaves the field out.
  if (seq >= 0) {
    out += ",\"seq\":";
    json_append_int(out, seq);
  }
  out += ",\"code\":";
  json_append_string(out, refusal_name(code));
  // Appended unescaped, so extra must be finished JSON members with a leading comma, such as
  // ,"why":"x".
  out += extra;
  out.push_back('}');
  return out;
}

std::string edit_refusal_short(std::string_view name) {
  std::string out = "{\"t\":\"edit.refused\",\"v\":1,\"code\":";
  json_append_string(out, name);
  out.push_back('}');
  return out;
}

std::string edit_refused_output(OnAirState state, std::int64_t seq) {
  switch (state) {
    case OnAirState::idle: return {};
    case OnAirState::live: return edit_refusal(RefusalCode::live, seq);
    case OnAirState::starting: return edit_refusal(RefusalCode::starting, seq);
    case OnAirState::obs_closed: return edit_refusal(RefusalCode::obs_closed, seq);
    default: {
      std::string extra = ",\"which\":";
      json_append_string(extra, on_air_name(state));
      return edit_refusal(RefusalCode::output, seq, extra);
    }
  }
}

std::string edit_answer_fit(std::string answer, std::int64_t seq) {
  if (answer.size() >= kAnswerLimit) return edit_refusal(RefusalCode::too_big, seq);
  return answer;
}

}  // namespace kvedit
