#include "plugin/core/edit_answers.h"

#include "plugin/core/plugin_log.h"

namespace kvplugin {
namespace {

std::string refusal(std::int64_t seq, const char* code, const char* which) {
  std::string out = "{\"t\":\"edit.refused\",\"v\":1";
  if (seq >= 0) out += ",\"seq\":" + std::to_string(seq);
  out += ",\"code\":\"";
  out += code;
  out += "\"";
  if (which) {
    out += ",\"which\":\"";
    out += which;
    out += "\"";
  }
  return out + "}";
}

}  // namespace

const char* onair_kind_name(std::uint32_t kind) {
  static const char* const names[] = {"idle",      "live",         "recording", "replay",    "vcam",
                                      "projector", "other_output", "starting",  "obs_closed"};
  return kind < sizeof names / sizeof names[0] ? names[kind] : "other_output";
}

int onair_close_reason(std::uint32_t kind) {
  switch (static_cast<OnAirKind>(kind)) {
    case OnAirKind::idle: return kEditReasonOk;
    case OnAirKind::live: return kEditReasonLive;
    case OnAirKind::starting: return kEditReasonStarting;
    case OnAirKind::obs_closed: return kEditReasonObsClosed;
    default: return kEditReasonOutput;
  }
}

const char* edit_reason_name(int reason) {
  switch (reason) {
    case kEditReasonOk: return "ok";
    case kEditReasonObsClosed: return "obs_closed";
    case kEditReasonLive: return "live";
    case kEditReasonStarting: return "starting";
    default: return "output";
  }
}

std::string edit_refused_output(std::uint32_t kind, std::int64_t seq) {
  const int reason = onair_close_reason(kind);
  return refusal(seq, edit_reason_name(reason), reason == kEditReasonOutput ? onair_kind_name(kind) : nullptr);
}

std::string edit_answer_remembered(EditSession& session, std::int64_t seq, std::string text) {
  std::string answer = text.size() > kEditAnswerMax ? refusal(seq, "too_big", nullptr) : std::move(text);
  if (session.open) {
    session.last_seq = seq;
    session.last_answer = answer;
  }
  return answer;
}

void edit_session_close_log(EditSession& session, int reason, std::uint32_t kind, EditClose* last_close) {
  if (!session.open) return;
  if (last_close) {
    last_close->ids[0] = session.ids[0];
    last_close->ids[1] = session.ids[1];
    last_close->reason = reason;
    last_close->kind = kind;
  }
  plugin_log(LOG_INFO, "edit close keep why=%s steps=%u", edit_reason_name(reason), session.steps);
  session = EditSession{};
}

std::string edit_op_answer(EditSession& session, std::int64_t seq, std::string text, EditClose* last_close) {
  if (!session.onair_latch) return edit_answer_remembered(session, seq, std::move(text));
  const std::uint32_t kind = session.latched_kind;
  edit_session_close_log(session, onair_close_reason(kind), kind, last_close);
  return edit_refused_output(kind, seq);
}

}  // namespace kvplugin
