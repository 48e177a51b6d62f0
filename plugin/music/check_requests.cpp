/*
 * Checks the text requests and phase reports of a music or sound check and decides whether a run
 * may begin, be polled or be cancelled. The parsers fill a local struct and copy it out only once
 * the whole text has passed, so refused input leaves the caller's result untouched. A parsed
 * request then goes to music_run_begin, which compares it with the one stored run, asks
 * music_check_verdict about the present OBS view and answers with a status code. run_code_text
 * turns such a code into the sentence to show.
 */
#include "plugin/music/check_requests.h"

#include <cstring>

namespace kvmusic {
namespace {

int lower_hex(char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; }

// Eight lower-case hexadecimal digits; 0 (refused) when any is not one.
bool hex8(std::string_view s, std::uint32_t* out) {
  // Only the first eight characters are read, so callers can pass the rest of a message from the
  // field's start.
  if (s.size() < 8) return false;
  std::uint32_t v = 0;
  for (int i = 0; i < 8; ++i) {
    const int d = lower_hex(s[i]);
    if (d < 0) return false;
    // "0000004d" ends as 4 << 4 | 13 = 77.
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  *out = v;
  return true;
}
bool hex8_nonzero(std::string_view s, std::uint32_t* out) { return hex8(s, out) && *out != 0; }

}  // namespace

// kRunDone gives an empty string, and a code without a case here gets the general text.
const char* run_code_text(std::int32_t code) {
  switch (code) {
    case kRunDone: return "";
    case kRunExpired: return "The check expired. Start again.";
    case kRunUnavailable: return "Check unavailable. Update Korvanel on both PCs.";
    case kRunObsUnknown: return "OBS output status is unknown. Open OBS on your Streaming PC and try again.";
    case kRunOnAir: return "Stop active OBS outputs and close the LIVE Studio projector before running the check.";
    case kRunStarting: return "OBS is starting or stopping an output. Try again when it is idle.";
    case kRunReconnecting: return "OBS is reconnecting. Stop the active output before running the check.";
    case kRunBusy: return "OBS or another check is busy. Try again.";
    case kRunPcChanged: return "The active Gaming PC changed. Start again.";
    case kRunProgramChanged: return "The Program scene or OBS profile changed. Start again.";
    case kRunFeedChanged: return "The private feed changed or disconnected. Start again.";
    case kRunSourceChanged: return "The selected OBS source changed or is missing. Select it again.";
    case kRunAlreadyStarted: return "This check already started. Use its run ID to read the result.";
    case kRunNotCurrent: return "This check is no longer current. Start again.";
    case kRunCancelled: return "Check cancelled.";
    case kRunInvalid: return "The check request is invalid.";
    default: return "OBS did not complete the check. Try again.";
  }
}

// Upper-case digits are refused, and the version digit is not looked at.
bool check_uuid_ok(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : lower_hex(t[i]) < 0) return false;
  }
  return true;
}

// A start is the kind letter and three eight-digit ids, 1 + 3 * 8 = 25 characters, or 61 with a
// 36-character uuid behind them. Poll and cancel carry the run id alone: "P0000004d" is a poll of
// run 77.
bool check_request_parse(std::string_view t, CheckRequest* out) {
  if (t.size() <= 8) return false;
  CheckRequest r;
  r.kind = t[0];
  if (r.kind == 'S' || r.kind == 'M') {
    if (t.size() != 25 && t.size() != 61) return false;
    if (!hex8_nonzero(t.substr(1), &r.run_id) || !hex8_nonzero(t.substr(9), &r.context) ||
        !hex8_nonzero(t.substr(17), &r.feed))
      return false;
    if (t.size() == 61) {
      const std::string_view uuid = t.substr(25);
      if (!check_uuid_ok(uuid)) return false;
      std::memcpy(r.uuid, uuid.data(), uuid.size());
    }
  } else if (r.kind == 'P' || r.kind == 'C') {
    if (t.size() != 9 || !hex8_nonzero(t.substr(1), &r.run_id)) return false;
  } else {
    return false;
  }
  *out = r;
  return true;
}

bool phase_report_parse(std::string_view t, PhaseReport* out) {
  if (t.size() != 25 || t[0] < '0' || t[0] > '4') return false;
  PhaseReport p;
  std::uint32_t w = 0;
  p.phase = t[0] - '0';
  if (!hex8_nonzero(t.substr(1), &p.token_a) || !hex8_nonzero(t.substr(9), &p.token_b) || !hex8(t.substr(17), &w))
    return false;
  // Bits 0 and 1 may not both be set, bits 4 to 7 must be clear, and nothing may lie above bit 13.
  // So 00000305 passes, with flags 5 and track mask 3.
  if ((w & 3u) == 3u || (w & 0xF0u) != 0 || w >= 0x4000u) return false;
  p.flags = w & 0xFFu;
  p.track_mask = (w >> 8) & 0x3Fu;
  *out = p;
  return true;
}

// The first failing test names the reason, so an expired run reports that even if the scene
// changed too. A zero context or feed in the view never matches.
std::int32_t music_check_verdict(std::uint32_t run_context, std::uint32_t run_feed, std::int64_t deadline,
                                 std::int64_t now, const CheckView& view) {
  if (view.state != kRunDone) return view.state;
  if (now >= deadline) return kRunExpired;
  if (view.context == 0 || view.context != run_context) return kRunProgramChanged;
  if (view.feed == 0 || view.feed != run_feed) return kRunFeedChanged;
  if (!view.source_present) return kRunSourceChanged;
  return kRunDone;
}

bool request_time_ok(std::int64_t request_ns, std::int64_t now) {
  return request_ns > 0 && now > 0 && request_ns >= now - kCheckPastNs && request_ns <= now + kCheckAheadNs;
}

std::int32_t music_run_begin(MusicRun& run, const RunIds& ids, const CheckRequest& request, std::int64_t request_ns,
                             std::int64_t now, const CheckView& view) {
  if (!request_time_ok(request_ns, now)) return kRunExpired;
  if (ids.session_id == 0 || static_cast<std::uint32_t>(ids.session_id) != ids.request_session ||
      ids.request_id == 0 || static_cast<std::uint32_t>(ids.pc_id) != ids.request_pc)
    return kRunPcChanged;
  const bool same = ids.session_id == run.session_id && ids.pc_id == run.pc_id;
  // This mark stays even when the new request is refused further down.
  if (!same && run.pending()) run.status = kRunPcChanged;
  if (request.kind == 'P' || request.kind == 'C') {
    if (!same || run.deadline == 0 || request.run_id != run.run_id) return kRunNotCurrent;
    if (request.kind == 'C' && run.pending()) run.status = kRunCancelled;
    return run.status;
  }
  // Run ids must rise within one session and PC. With run 5 stored, 5 has already started, 4 is no
  // longer current and 6 goes on.
  if (same && run.deadline != 0 && run.run_id >= request.run_id)
    return run.run_id == request.run_id ? kRunAlreadyStarted : kRunNotCurrent;
  const std::int32_t code = music_check_verdict(request.context, request.feed, now + kRunLifeNs, now, view);
  if (code != kRunDone) return code;
  if (run.pending()) return kRunBusy;
  // The stored run is replaced only here, after the last refusal.
  MusicRun next;
  next.kind = request.kind;
  next.run_id = request.run_id;
  next.context = request.context;
  next.feed = request.feed;
  std::memcpy(next.uuid, request.uuid, sizeof next.uuid);
  next.session_id = ids.session_id;
  next.pc_id = ids.pc_id;
  next.status = kRunDone;
  next.deadline = now + kRunLifeNs;
  run = next;
  return kRunDone;
}

}  // namespace kvmusic
