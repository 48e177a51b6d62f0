/*
 * Renders a stored Music check result as the panel's JSON, and carries a panel request to the
 * plug-in and its outcome back into that result. Both paths share one MusicCheckResult, guarded by
 * its mutex. A request is checked under the lock, the command runs with the lock released, and
 * music_fix_undo locks again to store the outcome. The generation copied before the command tells
 * whether a newer result arrived meanwhile.
 */
#include "receiver/checks/music_fix.h"

namespace kvchecks {

namespace {

using kvobsimport::Json;

constexpr const char* k_out_of_date = "That result is out of date. Run the check again on your Gaming PC.";
constexpr const char* k_no_answer = "OBS didn't answer. Check the tracks in OBS before trying again.";

}  // namespace

std::string musicfix_error_json(int& status, int code, std::string_view message) {
  status = code;
  return "{\"error\":" + kvobsimport::json_quote(message) + "}";
}

std::string music_fix_json(MusicCheckResult& r, std::uint32_t sending_now, std::int32_t obs_now) {
  std::lock_guard<std::mutex> l(r.mutex);
  // An undo can outlive its result: with no result but a non-zero mask the text is still written,
  // so the undo stays on offer.
  if (!r.has_result && r.undo_mask == 0) return {};
  // Has to run before stale_note is read below, and must not lock r.mutex itself, since std::mutex
  // is not recursive.
  check_stale_text(r, sending_now, obs_now);
  std::string out = "{\"source\":" + kvobsimport::json_quote(r.source_text);
  if (!r.stale_note.empty()) out += ",\"stale\":" + kvobsimport::json_quote(r.stale_note);
  out += ",\"lines\":[";
  for (std::size_t i = 0; i < r.lines.size(); ++i) {
    const AdviceLine& a = r.lines[i];
    if (i) out += ",";
    out += "{\"tone\":" + kvobsimport::json_quote(a.tone) + ",\"head\":" + kvobsimport::json_quote(a.head) +
           ",\"fix\":" + kvobsimport::json_quote(a.fix) + "}";
  }
  out += "]";
  // api_musicfix accepts a fix under these same conditions, so the panel does not offer what a
  // POST would find out of date.
  if (r.has_result && r.fix_id != 0 && r.stale_note.empty())
    out += ",\"fix\":{\"id\":" + std::to_string(r.fix_id) + ",\"tracks\":" + std::to_string(r.fix_tracks) +
           ",\"other\":" + (r.other ? "true" : "false") + "}";
  if (r.undo_mask != 0) out += ",\"undo\":" + std::to_string(r.undo_mask);
  return out + "}";
}

void music_fix_undo(MusicCheckResult& r, std::string_view answer, std::uint32_t generation,
                    const std::string& message) {
  const Json a = kvobsimport::json_try_parse(answer);
  std::uint64_t undo = 0;
  const bool has_undo = a.kind != Json::k_null && a.member("undo").as_int(undo);
  std::lock_guard<std::mutex> l(r.mutex);
  // Taken even when the result has been replaced, because the mask is about tracks in OBS; an
  // answer without a usable number keeps the old mask. The six bits stand for tracks 1 to 6, so 5
  // means tracks 1 and 3.
  if (has_undo) r.undo_mask = static_cast<std::uint32_t>(undo & 0x3F);
  // An empty message marks a refusal: the mask is updated, but the offer and the stale note stay
  // as they were.
  if (message.empty() || r.generation != generation) return;
  r.fix_id = 0;
  if (r.has_result) r.stale_note = message;
}

std::string api_musicfix(MusicCheckResult& r, std::string_view method, std::string_view body,
                         std::uint32_t sending_now, std::int32_t obs_now, int& status, const MusicCommand& command) {
  if (method != "POST") return musicfix_error_json(status, 405, "method");
  if (body.size() > 128) return musicfix_error_json(status, 413, "Request too large.");
  const Json b = kvobsimport::json_try_parse(body);
  if (b.kind == Json::k_null) return musicfix_error_json(status, 400, "Bad request.");
  const std::string what = b.member("do").as_string();
  std::uint64_t id64 = 0;
  // A missing or oversized id becomes 0, which the fix branch refuses; undo ignores the id.
  const std::uint32_t id =
      b.member("id").as_int(id64) && id64 <= 0xFFFFFFFFull ? static_cast<std::uint32_t>(id64) : 0;
  const bool fix = what == "fix";
  if (!fix && what != "undo") return musicfix_error_json(status, 400, "Bad request.");
  std::uint32_t generation = 0, remembered_undo = 0;
  std::string text;
  {
    std::lock_guard<std::mutex> l(r.mutex);
    generation = r.generation;
    if (fix) {
      check_stale_text(r, sending_now, obs_now);
      if (!r.has_result || id == 0 || id != r.fix_id || !r.stale_note.empty())
        return musicfix_error_json(status, 409, k_out_of_date);
      text = "mc fix " + std::to_string(id);
    } else {
      // Copied now because the plug-in's answer may clear the mask before the restart message
      // lists its tracks.
      remembered_undo = r.undo_mask;
      text = "mc undo";
    }
  }
  std::string answer, error;
  int sent = 200;
  const bool ok = command ? command(text, answer, error, sent) : false;
  if (!command) {
    error = "The streaming PC isn't ready yet";
    sent = 503;
  }
  if (ok) {
    std::string message = fix ? "Music routing changed. Run the check again on your Gaming PC."
                              : "Music routing put back. Run the check again on your Gaming PC.";
    const Json a = kvobsimport::json_try_parse(answer);
    if (a.member("on_air").as_bool()) message += " Something started in OBS at the same moment, so check your sound.";
    music_fix_undo(r, answer, generation, message);
    status = 200;
    return "{\"ok\":1}";
  }
  if (error == "Unknown card command")
    return musicfix_error_json(status, 409, "Restart OBS to finish updating Korvanel, then try again.");
  if (sent == 504) {
    // The outcome is unknown, so the offer is withdrawn; the empty answer leaves the undo mask
    // alone.
    music_fix_undo(r, {}, generation, k_no_answer);
    return musicfix_error_json(status, 504, k_no_answer);
  }
  music_fix_undo(r, answer, generation, {});
  if (!fix && remembered_undo != 0 && error.rfind("There is nothing to undo", 0) == 0) {
    std::string list;
    for (int n = 1; n <= 6; ++n)
      if (remembered_undo & (1u << (n - 1))) list += (list.empty() ? "" : ", ") + std::to_string(n);
    return musicfix_error_json(status, 409,
                               "OBS was restarted, so Undo is gone. To put it back, turn on track " + list +
                                   " for your music source in OBS > Edit > Advanced Audio Properties.");
  }
  // A failure that came with status 200 must not look like success, so it becomes 409; others,
  // such as 503, pass through.
  const int code = sent == 200 ? 409 : sent;
  if (error == "busy") return musicfix_error_json(status, code, "Korvanel is busy. Try again.");
  return musicfix_error_json(status, code, error);
}

}  // namespace kvchecks
