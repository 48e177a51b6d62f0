/*
 * Turns one-shot wishes from the web panel and from the gaming PC into numbered requests to the
 * OBS plug-in, and its answers into JSON replies. Each path checks the wish, takes the one request
 * gate, posts the request and waits for the answer while still holding the gate. Going live has
 * more checks: the panel path compares the OBS scene and the feed with what the user was shown and
 * looks at the feed again once the gate is held, while the gaming PC path checks the sender and
 * its current sending under the state lock. Both then describe what they checked in an argument
 * for the plug-in.
 */
#include "receiver/app/obs_requests.h"

#include <cstdio>
#include <string>

#include "receiver/app/obs_state_readers.h"
#include "receiver/app/request_channel.h"
#include "receiver/core/json.h"
#include "receiver/core/json_flat.h"
#include "receiver/core/log.h"
#include "receiver/edit/edit_rx.h"

namespace kvrx {

namespace {

// 5 seconds in nanoseconds, added to the monotonic clock to get the deadline for taking the gate.
constexpr std::uint64_t kGateWaitNs = 5'000'000'000ull;
// In seconds, because the state keeps the time of the last sending report as a double in seconds.
// A report 5 s old no longer counts as current.
constexpr double kSendingReportMaxAgeS = 4.0;

// Always eight digits with leading zeros, so 7 becomes "00000007"; the ninth byte is for the
// terminator.
std::string hex8(std::uint32_t v) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", v);
  return text;
}

// Takes exactly eight digits in either case, which fill 32 bits without overflow. On failure `out`
// keeps its old value.
bool parse_hex8(const std::string& s, std::uint32_t& out) {
  if (s.size() != 8) return false;
  std::uint32_t v = 0;
  for (char c : s) {
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return false;
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  out = v;
  return true;
}

// Goes into the reply of `golive_request` without escaping, so it must not contain quotes,
// backslashes or control characters.
constexpr const char* kEditingWhy = "Your scenes are being edited from your Gaming PC. Press Done there first.";

// For refusals the panel can tell apart by "code"; the status is 409 in every case. Only the text
// is escaped, so `code` must be a plain literal.
std::string code_reply(int& status, const char* code, std::string_view text) {
  status = 409;
  return std::string("{\"code\":\"") + code + "\",\"error\":\"" + kvobsimport::json_escape_drop_controls(text) + "\"}";
}

std::string error_reply(int& status, int code, std::string_view text) {
  status = code;
  return "{\"error\":\"" + kvobsimport::json_escape_drop_controls(text) + "\"}";
}

// One wish the panel may send. `name` is matched against the body's "kind", and `kind` is the
// number the plug-in gets; two names may share a number and differ only in the argument.
struct PanelKind {
  const char* name;
  std::uint32_t kind;
  const char* argument;
  // When set, the body's "confirm" must equal this exactly; a trailing blank is enough to be
  // refused.
  const char* confirm;  // null: none needed
};
// Kind 2 is the go live, which `api_req` treats specially. Its empty argument is a placeholder
// that the go live checks replace.
constexpr PanelKind kPanelKinds[] = {
    {"add", 1, "", nullptr},
    {"add_camera", 1, "camera", nullptr},
    {"source_dorezo", 4, "", nullptr},
    {"source_console", 5, "", nullptr},
    {"go_live", 2, "", "go-live"},
    {"end_stream", 3, "", "end-stream"},
};

// The checks of a panel go live against what OBS publishes; the argument on success, else the
// refusal reply (with `status`). `feed` is the snapshot taken before.
bool panel_go_live_checks(std::string_view body, const FeedSnapshot& feed, ObsBlockView v, std::string& argument,
                          std::string& reply, int& status) {
  const bool unbound = kvcore::json_scan_int(body, "unbound") == 1;
  ProgramRecord p;
  const bool snapshot = obs_program_record(v, p);
  // True only when OBS publishes a program record with the fields needed to bind a go live to the
  // scene the user saw.
  const bool binding = snapshot && p.v9;
  if (unbound) {
    // A go live without a scene hash is only for plug-ins that can't publish one. When a hash
    // could have been sent, the request is refused and nothing starts unchecked.
    if (binding) {
      reply = code_reply(status, "scene_unknown",
                         (p.flags & kvbridge::kProgramIncomplete)
                             ? "Korvanel can't read all of this OBS scene (too many nested scenes or items), so it "
                               "didn't start the stream. Use a simpler scene, or start the stream in OBS yourself."
                             : "Nothing was started. Hold again.");
      return false;
    }
    // With sound only, viewers need the capture card for a picture, and without a binding record
    // the receiver can't see whether it is showing.
    if (feed.sound_only) {
      reply = code_reply(status, "changed",
                         "Your gaming PC sends only sound and Korvanel can't check your capture card in this OBS. "
                         "Update Korvanel in OBS, then try again.");
      return false;
    }
    argument.clear();
    return true;
  }
  std::uint32_t expected = 0;
  const std::string kind = kvcore::json_scan_string(body, "expect_kind");
  // A malformed hash or an unknown kind is a bad request (400) and is refused before the scene is
  // looked at; the refusals after it are 409, because there the request was well formed but OBS
  // didn't match it.
  if (!parse_hex8(kvcore::json_scan_string(body, "expect_prog"), expected) ||
      (kind != "game" && kind != "card" && kind != "console" && kind != "local")) {
    reply = error_reply(status, 400, "request");
    return false;
  }
  if (!binding) {
    reply = code_reply(status, "changed", "Korvanel can't check your OBS scene right now, so nothing was started. Hold again.");
    return false;
  }
  // Comes before the hash comparison, so a scene that can't be read in full is refused even when
  // its hash matches.
  if (p.flags & kvbridge::kProgramIncomplete) {
    reply = code_reply(status, "changed", "Korvanel can't read all of this OBS scene, so nothing was started.");
    return false;
  }
  if (p.hash != expected) {
    reply = code_reply(status, "changed", "Your OBS scene changed, so nothing was started. Hold again.");
    return false;
  }
  // The hash proves the scene is the same, but not that the picture the user chose is really
  // there. "game" also needs a feed that is receiving and carries video; "local" needs the gaming
  // PC to be out of the picture.
  bool holds = false;
  if (kind == "game") holds = p.gaming_pc_visible && feed.receiving && !feed.sound_only;
  if (kind == "card") holds = p.card_visible;
  if (kind == "console") holds = p.dongle_visible;
  if (kind == "local") holds = !p.gaming_pc_visible;
  if (!holds) {
    reply = code_reply(status, "changed",
                       kind == "game" && feed.sound_only
                           ? "Your gaming PC sends only sound, so viewers would not see your game. Show your capture "
                             "card in OBS, then hold again."
                           : "Your OBS scene or your game changed, so nothing was started. Check OBS, then hold again.");
    return false;
  }
  GoLiveParts parts;
  parts.has_prog = true;
  parts.prog = expected;
  parts.pic_card = kind == "card" || (feed.sound_only && p.gaming_pc_visible && kind != "console");
  // The feed items are sent only when the published flags carry this bit. With generation 7 and
  // kind "game" the argument is "prog=1a2b3c4d;feed=00000007;pic=game"; without the bit it is just
  // "prog=1a2b3c4d".
  if (p.flags & kvbridge::kProgramAlways) {
    parts.feed = feed.generation;
    parts.pic_game = kind == "game";
  }
  argument = go_live_argument(parts);
  return true;
}

}  // namespace

// The longest mix in use is prog (13 characters), ";pic=card" (9) and ";feed=" with its digits
// (14), which makes exactly 36. Setting both pic items together with these would go past that
// limit. With no parts the result is empty.
std::string go_live_argument(const GoLiveParts& parts) {
  std::string out;
  auto add = [&](const std::string& item) {
    if (!out.empty()) out += ';';
    out += item;
  };
  if (parts.has_prog) add("prog=" + hex8(parts.prog));
  if (parts.pic_card) add("pic=card");
  if (parts.feed != 0) add("feed=" + hex8(parts.feed));
  if (parts.pic_game) add("pic=game");
  return out;
}

FeedSnapshot feed_snapshot(State& st) {
  std::lock_guard<std::mutex> lock(st.mutex);
  FeedSnapshot f;
  f.receiving = st.feed_state == 1;
  // A lost feed still counts as sound only; just the waiting state (0) clears it.
  f.sound_only = st.sound_only && st.feed_state != 0;
  f.generation = static_cast<std::uint32_t>(st.feed_generation);
  return f;
}

// Steps for a go live: idle check, feed snapshot, scene checks, gate, feed check again, post,
// answer. The other kinds go straight to the gate.
std::string api_req(std::string_view body, int& status) {
  const std::string name = kvcore::json_scan_string(body, "kind");
  const PanelKind* kind = nullptr;
  for (const PanelKind& k : kPanelKinds)
    if (name == k.name) kind = &k;
  if (!kind || (kind->confirm && kvcore::json_scan_string(body, "confirm") != kind->confirm))
    return error_reply(status, 400, "request");

  State& st = state();
  const kvos::Clock& clock = *channel().clock;
  std::string argument = kind->argument;
  FeedSnapshot feed;
  if (kind->kind == 2) {
    const bool bound = body.find("\"expect_prog\"") != std::string_view::npos;
    const bool unbound = kvcore::json_scan_int(body, "unbound") == 1;
    // Equal means neither or both were given, and then it isn't clear what the user agreed to.
    // `bound` only looks for the member's name; its value is checked later.
    if (bound == unbound) return code_reply(status, "unbound", "Nothing was started. Hold again.");
    ObsBlockHolder holder = open_obs_block();
    const ObsBlockView v = holder.view();
    const std::uint64_t now = clock.mono_ns();
    // Any state but 1 is refused, so a block that is stale or can't tell counts as not idle.
    if (obs_block_state(v, now, nullptr, nullptr, nullptr) != 1)
      return code_reply(status, "changed", "OBS is not surely idle, so nothing was started. Check OBS, then hold again.");
    if (obs_stream_transition(v, now))
      return code_reply(status, "changed", "OBS is still starting or stopping the stream, so nothing was started.");
    // Kept for the comparison after the gate, since waiting there can take up to 5 s.
    feed = feed_snapshot(st);
    std::string reply;
    if (!panel_go_live_checks(body, feed, v, argument, reply, status)) return reply;
  }

  // One request to OBS at a time in the whole receiver; a second panel request waits for it.
  GateHold gate(request_gate().take_until(clock.mono_ns() + kGateWaitNs));
  if (!gate.taken()) return error_reply(status, 409, "busy");
  // Going live while the gaming PC edits the scenes would put a half-made scene on air.
  if (kind->kind == 2 && kvedrx::edit_rx().busy()) return code_reply(status, "editing", kEditingWhy);
  // Compares all three fields, so a new generation stops the go live even if the feed is receiving
  // again.
  if (kind->kind == 2 && !(feed_snapshot(st) == feed))
    return code_reply(status, "changed", "Your gaming PC's feed changed, so nothing was started. Check OBS, then hold again.");

  ObsRequest record;
  record.argument = argument;
  if (!obs_apply_request(kind->kind, record, nullptr, nullptr))
    return error_reply(status, 503, "The streaming PC isn't ready yet");
  kvlog::out("panel: asked OBS to %s\n", name.c_str());
  ObsAnswer answer;
  // The request was posted, so OBS may still have acted on it; the text asks for a look at OBS
  // before another try.
  if (!obs_request_answer(record, answer))
    return error_reply(status, 504, "OBS didn't answer. Check OBS before trying again.");
  if (answer.code != kvbridge::kResultDone) return error_reply(status, 409, answer.text);
  return "{\"ok\":1,\"text\":\"" + kvobsimport::json_escape_drop_controls(answer.text) + "\"}";
}

std::string api_apply_offer(std::string_view method, std::string_view body, int& status) {
  // Kind 7 only counts, so a GET changes nothing in OBS; 8 and 9 are reached by POST alone.
  std::uint32_t kind = 7;
  if (method == "POST") {
    const std::string what = kvcore::json_scan_string(body, "do");
    if (what != "apply" && what != "undo") return error_reply(status, 400, "do must be apply or undo");
    kind = what == "apply" ? 8 : 9;
  } else if (method != "GET") {
    return error_reply(status, 405, "method");
  }
  // Never waits: the panel asks again on its next look.
  GateHold gate(obs_request_try_begin());
  if (!gate.taken()) return error_reply(status, 409, "busy");
  ObsRequest record;
  if (!obs_apply_request(kind, record, nullptr, nullptr)) return error_reply(status, 503, "The streaming PC isn't ready yet");
  ObsAnswer answer;
  if (!obs_request_answer(record, answer))
    return error_reply(status, 504, "OBS didn't answer. Is OBS open with Korvanel?");
  if (answer.code != kvbridge::kResultDone) return error_reply(status, 409, answer.text);
  if (kind != 7) return "{\"ok\":1,\"text\":\"" + kvobsimport::json_escape_drop_controls(answer.text) + "\"}";
  int scenes = 0, video = 0, camera = 0, mic = 0, app = 0, done = 0;
  // All six numbers must be there. A shorter reply such as "scenes=3 video=2" converts only two
  // and is answered with 502.
  if (std::sscanf(answer.text.c_str(), "scenes=%d video=%d cam=%d mic=%d app=%d done=%d", &scenes, &video, &camera,
                  &mic, &app, &done) != 6)
    return error_reply(status, 502, "Update Korvanel in OBS");
  // An offer needs something to swap and no swap in place: video=2 cam=1 mic=0 app=1 done=0 gives
  // 4 and an offer, the same with done=1 gives none. The sum is made in 64 bits because the counts
  // come from outside and could overflow an int.
  const bool offer = done == 0 && static_cast<long long>(video) + camera + mic + app > 0;
  return "{\"scenes\":" + std::to_string(scenes) + ",\"video\":" + std::to_string(video) + ",\"camera\":" +
         std::to_string(camera) + ",\"mic\":" + std::to_string(mic) + ",\"app\":" + std::to_string(app) +
         ",\"applied\":" + std::to_string(done) + ",\"offer\":" + (offer ? "1" : "0") + "}";
}

std::string req_fail_message(std::string_view text) {
  return "{\"t\":\"req.fail\",\"why\":\"" + kvobsimport::json_escape_drop_controls(text) + "\"}";
}

// Unlike the panel path, this one takes the gate first and then makes its checks, so the waiting
// can't make them out of date. `guard` is checked under the state lock and also handed on with the
// request.
std::string golive_request(std::string_view kind, const std::string& message, const SenderRef& guard) {
  const std::string confirm = kvcore::json_scan_string(message, "confirm");
  const bool go_live = kind == "golive" && confirm == "go-live";
  const bool end_stream = kind == "endlive" && confirm == "end-stream";
  if (!go_live && !end_stream) return req_fail_message("Not confirmed");

  GateHold gate(request_gate().take_until(channel().clock->mono_ns() + kGateWaitNs));
  if (!gate.taken()) return req_fail_message("busy");
  if (go_live && kvedrx::edit_rx().busy())
    return std::string("{\"t\":\"req.fail\",\"code\":\"editing\",\"why\":\"") + kEditingWhy + "\"}";

  State& st = state();
  // Read only for a go live; ending the stream must work even when the sending it names has
  // stopped.
  const std::string sending = go_live ? kvcore::json_scan_string(message, "feed") : std::string();
  std::uint32_t feed_number = 0;
  bool sound_only = false;
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    if (!st.is_active_sender(guard)) return req_fail_message("The active gaming PC changed. Try again.");
    if (!sending.empty()) {
      const double now = static_cast<double>(channel().clock->mono_ns()) / 1e9;
      // The named sending must be the last one reported, the one the feed belongs to and not a
      // stopped one; the report must be at most 4 s old and the feed receiving.
      const bool current = sending == st.sending_instance && sending == st.feed_instance &&
                           sending != st.stopped_instance && st.sending_instance_at > 0 &&
                           now - st.sending_instance_at <= kSendingReportMaxAgeS && st.feed_state == 1;
      if (!current) return req_fail_message("The sending this Go Live was for has stopped. Nothing went live.");
      feed_number = static_cast<std::uint32_t>(st.feed_generation);
    }
    sound_only = go_live && st.sound_only && st.feed_state != 0;
  }

  GoLiveParts parts;
  if (sound_only) {
    ObsBlockHolder holder = open_obs_block();
    ProgramRecord p;
    // The state lock is already released here; the OBS block is read without it.
    if (!obs_program_record(holder.view(), p) || !p.v9)
      return req_fail_message(
          "Your gaming PC sends only sound and Korvanel can't check your capture card in OBS. Update Korvanel on your "
          "streaming PC.");
    if (!p.card_visible)
      return req_fail_message("Your gaming PC sends only sound, and your capture card isn't showing in OBS. Nothing went live.");
    parts.pic_card = true;
  }
  if (feed_number != 0) {
    ObsBlockHolder holder = open_obs_block();
    ProgramRecord p;
    if (obs_program_record(holder.view(), p) && (p.flags & kvbridge::kProgramAlways))
      parts.feed = feed_number;
    else if (!sound_only)
      return req_fail_message("Korvanel on your streaming PC can't check the feed in OBS yet. Update Korvanel there. Nothing went live.");
  }

  ObsRequest record;
  // For the end of the stream no part was set, so the argument is empty.
  record.argument = go_live_argument(parts);
  if (!obs_apply_request(go_live ? 2 : 3, record, nullptr, &guard))
    return req_fail_message("The streaming PC isn't ready yet");
  kvlog::out("Gaming PC: asked OBS to %s\n", go_live ? "go live" : "end the stream");
  ObsAnswer answer;
  if (!obs_request_answer(record, answer)) return req_fail_message("OBS didn't answer. Check OBS before trying again.");
  if (answer.code != kvbridge::kResultDone) return req_fail_message(answer.text);
  return "{\"t\":\"req.ok\",\"text\":\"" + kvobsimport::json_escape_drop_controls(answer.text) + "\"}";
}

void obs_requests_attach(kvlink::SessionServices& services) {
  // Copied before it is replaced, so that the new handler can pass on the other kinds. It may be
  // empty; then such a message gets no reply from here.
  auto next = services.handler;
  services.handler = [next](std::string_view kind, const std::string& message,
                            const kvlink::MessageContext& ctx) -> std::optional<std::string> {
    if (kind == "golive" || kind == "endlive") return golive_request(kind, message, {ctx.kid, ctx.generation});
    return next ? next(kind, message, ctx) : std::nullopt;
  };
}

}  // namespace kvrx
