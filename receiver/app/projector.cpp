/*
 * Serves the projector route: a POST body is checked against the latest status text from shared
 * memory, turned into a "proj" command and sent to OBS, and the status is then polled until it
 * shows how that request ended. A GET sends no command and returns the status rebuilt in a fixed
 * order. The outcome can only be looked up by the request number in the reply to the command, so
 * sending comes before polling. A scene or source goes out as a pick token and a list position,
 * not as a name, which ties the command to one state of the lists.
 */
#include "receiver/checks/card_checks.h"
#include "receiver/app/projector.h"

#include <cstdio>
#include <mutex>

#include "platform/clock.h"
#include "platform/named_objects.h"
#include "receiver/app/obs_state_readers.h"
#include "receiver/app/request_channel.h"
#include "receiver/core/text.h"

namespace kvrx {

namespace {

using kvobsimport::Json;

constexpr std::uint64_t kWatchNs = 5'000'000'000ull;
constexpr int kWaitMs = 3000;
// With kWaitMs this gives 31 reads (0, 100, ... 3000 ms) and 30 pauses, so a route call can hold
// its thread a little over 3 s.
constexpr int kStepMs = 100;
constexpr char kNoObs[] = "OBS didn't answer. Is OBS open with Korvanel?";
constexpr char kFailed[] = "OBS couldn't open the window.";

// Gives 0 for a missing field, a non-number, zero and negatives alike, so callers can read 0 as
// "no request"; a "gen" of -3 becomes 0.
std::int64_t int_of(const Json& v) {
  if (v.kind != Json::k_number) return 0;
  const std::int64_t n = v.as_rounded_int();
  return n < 1 ? 0 : n;
}
// Only a JSON boolean counts: 1 or "true" in the status reads as false.
bool true_of(const Json& v) { return v.kind == Json::k_bool && v.as_bool(); }
std::string text_of(const Json& v, std::size_t n) { return v.kind == Json::k_string ? kvcore::clip_utf8(v.as_string(), n) : ""; }

void quoted(std::string& out, std::string_view text) { kvobsimport::json_append_quoted(out, text); }

// Returns an empty object when the text is not one, so callers can look up members without
// checking first; `ok` keeps the difference between "no status" and "an empty status".
Json parse(const std::string& text, bool& ok) {
  Json j = kvobsimport::json_try_parse(text);
  ok = j.kind == Json::k_object;
  if (!ok) j = kvobsimport::json_make_object();
  return j;
}

}  // namespace

std::string read_projector_status() {
  static std::mutex lock;
  kvos::SharedMapping m = kvos::SharedMapping::open(block_names().proj, true, false);
  // The size is checked before the header fields are read, because reading past a smaller mapping
  // would fault.
  if (!m || m.size() < kvbridge::kTextBlockSize) return {};
  auto* b = static_cast<kvbridge::ProjBlock*>(m.data());
  if (kvbridge::obs_load32(b->magic) != kvbridge::kProjMagic || b->version != kvbridge::kTextBlockVersion) return {};
  const std::uint64_t now = kvos::system_clock().mono_ns();
  // Stored before the slot is read, so a call that finds only stale text still asks for new text,
  // and a later call can succeed.
  kvbridge::rx_store(b->watch_until_ns, now + kWatchNs);
  // One lock for the whole process: threads serving requests at the same time take turns reading
  // the slot.
  std::lock_guard<std::mutex> l(lock);
  return kvchecks::fresh_slot_text(
      b->slot_a, [] { return kvos::system_clock().mono_ns(); }, [](std::uint32_t ms) { sequence_pause(ms); });
}

// Keeps order and duplicates. The position in this filtered list is the number a start command
// carries, so changing the filter shifts those numbers: from "", a 300-byte name, "Intro", "Game",
// "Outro" the last one is 2, not 4.
std::vector<std::string> projector_names(const Json& list) {
  std::vector<std::string> out;
  if (list.kind != Json::k_array) return out;
  for (const Json& e : list.values) {
    const std::string name = e.kind == Json::k_string ? e.as_string()
                             : e.kind == Json::k_object && e.member("name").kind == Json::k_string ? e.member("name").as_string()
                                                                                                    : std::string();
    if (!name.empty() && name.size() <= 223) out.push_back(name);
  }
  return out;
}

bool projector_pick_token(std::string_view t) {
  // The length test must come first, as it makes t[16] readable. 18 is 16 + 1 + 1 and 39 is 16 + 1
  // + 22.
  if (t.size() < 18 || t.size() > 39 || t[16] != '.') return false;
  for (std::size_t i = 0; i < 16; ++i)
    if (!((t[i] >= '0' && t[i] <= '9') || (t[i] >= 'a' && t[i] <= 'f'))) return false;
  for (std::size_t i = 17; i < t.size(); ++i)
    if (t[i] < '0' || t[i] > '9') return false;
  return true;
}

std::string projector_request_state(const Json& s) {
  const std::int64_t request = int_of(s.member("request"));
  // The test for above 0 keeps two absent numbers, both read as 0, from matching as a finished
  // request. While request is 6 and request_done is 5 there is no error yet; once they agree, a
  // missing request_ok counts as failure.
  if (request > 0 && request == int_of(s.member("request_done")) && !true_of(s.member("request_ok"))) {
    const std::string e = text_of(s.member("request_error"), 200);
    return e.empty() ? kFailed : e;
  }
  return "";
}

std::string projector_request(const Json& s) {
  if (!true_of(s.member("avail"))) return "{\"avail\":0}";
  // Sizes outside 1 to 99999 are written as 0, so a height of 100000 shows as 0.
  auto size = [&](const char* k) {
    const std::int64_t n = s.member(k).kind == Json::k_number ? s.member(k).as_rounded_int() : 0;
    return std::to_string(n >= 1 && n <= 99999 ? n : 0);
  };
  std::string o = "{\"avail\":1,\"active\":";
  o += true_of(s.member("active")) ? "1" : "0";
  o += ",\"target\":";
  quoted(o, text_of(s.member("target"), 240));
  o += ",\"placement\":";
  quoted(o, text_of(s.member("placement"), 32));
  o += ",\"width\":" + size("width") + ",\"height\":" + size("height");
  o += std::string(",\"exact\":") + (true_of(s.member("exact")) ? "true" : "false");
  o += std::string(",\"suspended\":") + (true_of(s.member("suspended")) ? "true" : "false");
  o += ",\"color_space\":";
  quoted(o, text_of(s.member("color_space"), 32));
  std::string title = text_of(s.member("window_title"), 80);
  o += ",\"window_title\":";
  quoted(o, title.empty() ? "Korvanel for LIVE Studio" : title);
  double fps = 0;
  // Converted from the number's own text, so the fraction survives, which as_rounded_int would
  // lose. Values outside 0 to 1000 leave "0"; 17 digits write 59.94 as 59.939999999999998, which
  // reads back as the same double.
  if (s.member("fps").kind == Json::k_number) fps = std::strtod(s.member("fps").text.c_str(), nullptr);
  char fps_text[40] = "0";
  if (fps > 0 && fps < 1000) std::snprintf(fps_text, sizeof fps_text, "%.17g", fps);
  o += std::string(",\"fps\":") + fps_text + ",\"error\":";
  quoted(o, projector_request_state(s));
  for (const char* list : {"scenes", "sources"}) {
    o += std::string(",\"") + list + "\":[";
    bool first = true;
    for (const std::string& n : projector_names(s.member(list))) {
      if (!first) o += ',';
      first = false;
      quoted(o, n);
    }
    o += "]";
  }
  for (const char* k : {"request", "request_done", "gen", "coll"}) o += std::string(",\"") + k + "\":" + std::to_string(int_of(s.member(k)));
  const std::string pick = s.member("pick").as_string();
  const bool pick_ok = projector_pick_token(pick);
  o += ",\"pick\":";
  quoted(o, pick_ok ? pick : "");
  const std::string target_pick = s.member("target_pick").as_string();
  o += ",\"target_pick\":";
  // Passed on only while it equals the current valid pick, so a choice made from an older list
  // comes out as "".
  quoted(o, pick_ok && target_pick == pick ? target_pick : "");
  return o + "}";
}

// `proj` is not quoted or checked, so it must already be complete JSON such as projector_request
// returns. The message is clipped to 240 bytes before quoting, so no escape sequence is cut in
// half.
std::string projector_error_json(std::string_view message, std::string_view code, std::string_view proj) {
  std::string o = "{\"error\":";
  o += kvobsimport::json_quote(kvcore::clip_utf8(message, 240));
  if (!code.empty()) o += ",\"code\":" + kvobsimport::json_quote(code);
  if (!proj.empty()) o += std::string(",\"proj\":") + std::string(proj);
  return o + "}";
}

// The first entry with this number decides. `ok` and `error` are written only when 1 is returned;
// otherwise they keep the caller's values.
int projector_open_result(const Json& s, std::int64_t request, bool& ok, std::string& error) {
  const Json& results = s.member("results");
  if (results.kind != Json::k_array) return -1;
  for (const Json& r : results.values) {
    if (r.kind != Json::k_object || r.member("request").kind != Json::k_number ||
        r.member("request").as_rounded_int() != request)
      continue;
    ok = true_of(r.member("ok"));
    error = text_of(r.member("error"), 200);
    if (!ok && error.empty()) error = kFailed;
    return 1;
  }
  return 0;
}

std::string projector_session(const Json& s) {
  const std::string id = s.member("session").as_string();
  if (id.size() != 16) return "";
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
  return id;
}

std::string projector_status_json(std::string_view text) {
  bool ok = false;
  const Json s = parse(std::string(text), ok);
  return ok ? projector_request(s) : "";
}

bool projector_picks_api(std::string_view body, const Json& s, std::string& command, std::string& error,
                         int& http_status, std::string& code) {
  // Also left set on success, so the caller may use it only after a refusal. It changes to "pick"
  // once the request is well formed and only the choice can still be wrong.
  code = "badarg";
  auto refuse = [&](int st, std::string text) {
    http_status = st;
    error = std::move(text);
    return false;
  };
  const Json b = kvobsimport::json_try_parse(body);
  if (b.kind != Json::k_object) return refuse(400, "Expected a JSON object.");
  for (const std::string& k : b.keys)
    if (k != "do" && k != "tok" && k != "target") return refuse(400, "Unknown field: " + kvcore::clip_utf8(k, 40));
  if (b.member("do").kind != Json::k_string) return refuse(400, "do must be start or stop.");
  if (b.has("tok") && b.member("tok").kind != Json::k_string) return refuse(400, "tok must be text.");
  const std::string what = b.member("do").as_string();
  // Returns before target is looked at, so a stop works with any target and without a pick.
  if (what == "stop") {
    command = "stop";
    return true;
  }
  if (what != "start") return refuse(400, "do must be start or stop.");
  if (b.has("target") && b.member("target").kind != Json::k_string) return refuse(400, "target must be text.");
  const std::string target = b.member("target").as_string();
  if (target.empty() || target == "program" || target == "preview") {
    command = target == "preview" ? "start preview" : "start program";
    return true;
  }
  const bool scene = target.rfind("scene:", 0) == 0;
  if (!scene && target.rfind("source:", 0) != 0) return refuse(400, "Pick Program, a scene or a source.");
  // 6 and 7 are the lengths of "scene:" and "source:", so "scene:Outro" leaves "Outro".
  const std::string name = target.substr(scene ? 6 : 7);
  const std::vector<std::string> list = projector_names(s.member(scene ? "scenes" : "sources"));
  const std::string token = b.member("tok").as_string(), current = s.member("pick").as_string();
  code = "pick";
  // Both tokens must be valid as well as equal, otherwise an empty token would match a status that
  // has no pick.
  if (projector_pick_token(token) && projector_pick_token(current) && token == current) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i] != name) continue;
      const std::string c = std::string("start ") + (scene ? "s " : "c ") + token + " " + std::to_string(i);
      // The 5 is the "proj " the caller puts in front; the whole command must stay under 64 bytes.
      // With the longest token, 39 bytes, everything but the position takes 53, which leaves room
      // for 10 digits.
      if (5 + c.size() < 64) {
        command = c;
        return true;
      }
      break;
    }
    return refuse(409, scene ? "That scene isn't in OBS any more. Pick again." : "That source isn't in a scene any more. Pick again.");
  }
  if (!b.has("tok")) return refuse(409, "Pick again: choose what the projector shows.");
  return refuse(409, scene ? "The scene list changed. Pick again." : "The source list changed. Pick again.");
}

// `status` is written only on failure, so the caller must set its success value beforehand.
std::string api_projector(std::string_view method, std::string_view arg, int& status) {
  bool avail = false;
  const Json s = parse(read_projector_status(), avail);
  if (method == "GET") return std::string("{\"proj\":") + (avail ? projector_request(s) : "null") + "}";
  if (method != "POST") {
    status = 405;
    return projector_error_json("method");
  }
  if (arg.size() > 1024) {
    status = 413;
    return projector_error_json("Request too large.");
  }
  std::string command, error, code;
  int refused = 200;
  if (!projector_picks_api(arg, s, command, error, refused, code)) {
    // Without a status the lists and the pick are empty, so every scene or source choice is
    // refused with 409. The real cause is the silent OBS, so that is reported instead; a malformed
    // body keeps its 400.
    if (!avail && refused == 409) {
      status = 503;
      return projector_error_json(kNoObs, "noobs");
    }
    status = refused;
    return projector_error_json(error, code);
  }
  // A stop skips both checks and is sent even when no status can be read.
  if (command != "stop") {
    if (!avail) {
      status = 503;
      return projector_error_json(kNoObs, "noobs");
    }
    if (!true_of(s.member("avail"))) {
      status = 409;
      return projector_error_json(
          "Send to LIVE Studio isn't in OBS on this PC. Update Korvanel for OBS on this PC, then restart OBS.", "noproj");
    }
  }
  std::string reply;
  int sent = 200;
  if (!obs_request_wait("proj " + command, reply, error, sent)) {
    status = sent == 200 ? 409 : sent;
    bool parsed = false;
    // A refusal may be plain text or an object with "why"; "why" wins when it is there, otherwise
    // the channel's error text is shown.
    const Json r = parse(reply.empty() ? error : reply, parsed);
    const std::string why = parsed ? r.member("why").as_string() : "";
    return projector_error_json(why.empty() ? error : why);
  }
  bool parsed = false;
  const Json r = parse(reply, parsed);
  const std::int64_t request = parsed ? int_of(r.member("request")) : 0;
  if (request < 1) {
    status = 502;
    return projector_error_json("Update Korvanel in OBS");
  }
  // The session in the reply is preferred, then the one read before sending. If neither is valid
  // this stays empty and the restart check below is skipped.
  std::string expected = projector_session(r);
  if (expected.empty() && avail) expected = projector_session(s);
  // Holds the last readable status, so the timeout reply has something to show even if no poll
  // succeeds.
  Json last = s;
  for (int off = 0; off <= kWaitMs; off += kStepMs) {
    bool fresh = false;
    Json now = parse(read_projector_status(), fresh);
    if (fresh) {
      last = std::move(now);
      const std::string session = projector_session(last);
      // Checked before the results, so that an entry with the same number from another session is
      // not taken for this request.
      if (!expected.empty() && !session.empty() && session != expected) {
        status = 504;
        return projector_error_json("OBS restarted. Check what the projector shows, then send again.", "restarted",
                                    projector_request(last));
      }
      bool ok = false;
      std::string why;
      const int found = projector_open_result(last, request, ok, why);
      if (found == 1) {
        if (ok) return "{\"ok\":1,\"proj\":" + projector_request(last) + "}";
        status = 409;
        return projector_error_json(why, "failed", projector_request(last));
      }
      // Used only when the status has no "results" array. With an array that lacks the request,
      // polling goes on until the time is up.
      if (found == -1 && int_of(last.member("request_done")) >= request) {
        // The single outcome belongs to the newest request. If 5 was sent and both numbers say 6,
        // the result of 5 is lost and "unknown" is the honest answer.
        if (int_of(last.member("request_done")) == request && int_of(last.member("request")) == request) {
          if (true_of(last.member("request_ok"))) return "{\"ok\":1,\"proj\":" + projector_request(last) + "}";
          status = 409;
          return projector_error_json(projector_request_state(last), "failed", projector_request(last));
        }
        status = 504;
        return projector_error_json("OBS finished it, but can't say if it worked. Check what the projector shows.",
                                    "unknown", projector_request(last));
      }
    }
    // No pause after the last read, since nothing would look at the status again.
    if (off < kWaitMs) kvos::sleep_ms(kStepMs);
  }
  status = 504;
  return projector_error_json("OBS hasn't finished yet. The projector may still open; check again in a moment.", "pending",
                              projector_request(last));
}

}  // namespace kvrx
