/*
 * Turns panel requests into plug-in commands and runs the handshake that must come before a check
 * starts. A check blocks in its panel call: offer() writes the shared record, request_json() shows
 * the offer in status replies, on_ack() stores the answer, and await_ack() polls until it sees
 * that answer. The status and ack calls must therefore be able to run while the panel call waits,
 * which is why the record's lock is dropped before each sleep. Ids tie the steps together:
 * request_id names the offer, running_id the check under way, and finished_id the one that must
 * stop.
 */
#include "receiver/checks/card_checks.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "receiver/core/json.h"
#include "receiver/core/json_flat.h"
#include "receiver/core/log.h"

namespace kvchecks {

namespace {

constexpr std::int64_t k_s = 1'000'000'000;
constexpr int kAckPolls = 160;       // of 50 ms: 8 s for the gaming PC to take the offer
constexpr int kCancelResends = 60;   // of 50 ms while the plug-in is busy
// Longer than the 8 s that await_ack() waits, so an unanswered offer is normally withdrawn there
// and does not run out by itself.
constexpr double kOfferSeconds = 25;
// The offer tells the gaming PC to run for 20 s; the hold lasts 4 s longer, counted from the ack.
constexpr double kHoldSeconds = 24;

constexpr const char* kLiveStream = "The sync check beeps, so it waits until your stream ends.";
constexpr const char* kLiveRecording = "The sync check beeps, so it waits until your recording ends.";
constexpr const char* kLiveOutput =
    "The sync check beeps, so stop your Virtual Camera and any other OBS output first.";
constexpr const char* kLiveStarted =
    "An OBS output started (stream, recording or Virtual Camera), so the check stopped. Run it again after.";
constexpr const char* kBadCamera = "Pick a camera and a delay from 0 to 500 ms.";
constexpr const char* kBadMic = "Pick a mic and a delay from 0 to 500 ms.";

// Sets the HTTP status and builds the reply in one step, so a caller can return straight from its
// guard. This form takes its own wording, for codes such as "live" that have several texts.
std::string refuse(int& status, int code, std::string_view text, std::string_view refusal) {
  status = code;
  return check_error_json(text, {}, refusal);
}

// The wording comes from the refusal table, so the code alone picks the text.
std::string refuse(int& status, int code, std::string_view refusal) {
  return refuse(status, code, check_refusal_text(refusal), refusal);
}

// The cast matters: std::isxdigit is undefined for a negative char, which a byte above 127 can be.
bool hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// 36 characters, '-' at 8, 13, 18 and 23, hex digits (either case) elsewhere.
bool uuid_ok(std::string_view u) {
  if (u.size() != 36) return false;
  for (std::size_t i = 0; i < u.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? u[i] != '-' : !hex_digit(u[i])) return false;
  }
  return true;
}

// A negative number wraps: a missing member scans as -1 and gives 18446744073709551615, so the
// plug-in gets a huge index or ticket and not a plausible small one.
std::string unsigned_of(std::string_view body, std::string_view name) {
  return std::to_string(static_cast<std::uint64_t>(kvcore::json_scan_int(body, name)));
}

// The text of an object member's value, from "name": up to the object's first closing brace.
// `object` starts at the object's opening brace.
std::string_view member_value(std::string_view object, std::string_view name) {
  // Stopping at the first closing brace keeps the search out of later objects: in
  // {"sync":{"done":1},"picture_ms":90} the sync object has no picture_ms. It also means that a
  // member placed after a nested object is not found.
  const std::size_t close = object.find('}');
  const std::string_view inside = object.substr(0, close == std::string_view::npos ? object.size() : close);
  const std::string key = "\"" + std::string(name) + "\":";
  const std::size_t at = inside.find(key);
  if (at == std::string_view::npos) return {};
  std::string_view v = inside.substr(at + key.size());
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  return v;
}

// true as 1, false as 0, else a number; false when it is none of these or outside [lo, hi].
bool member_number(std::string_view object, std::string_view name, double lo, double hi, double& out) {
  // On false, `out` keeps its old value, so callers set their default first.
  const std::string_view v = member_value(object, name);
  if (v.empty()) return false;
  double x = 0;
  if (v.rfind("true", 0) == 0) {
    x = 1;
  } else if (v.rfind("false", 0) == 0) {
    x = 0;
  } else {
    // strtod needs a terminating null, which a view into a larger text lacks. The copy is cut to
    // 40 characters so that a long remaining state is not copied for one number.
    const std::string copy(v.substr(0, std::min<std::size_t>(v.size(), 40)));
    char* end = nullptr;
    x = std::strtod(copy.c_str(), &end);
    // Nothing was parsed, as with a quoted "1", whose first character is the quote.
    if (end == copy.c_str()) return false;
  }
  // Written as a negated "inside" test so that NaN, which strtod accepts, is refused too.
  if (!(x >= lo && x <= hi)) return false;
  out = x;
  return true;
}

// The object behind the first "name": of the text, from its opening brace; empty when none.
std::string_view object_of(std::string_view text, std::string_view name) {
  const std::string key = "\"" + std::string(name) + "\":";
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return {};
  std::string_view v = text.substr(at + key.size());
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  // A member that is null, a number or an array counts as no object.
  if (v.empty() || v.front() != '{') return {};
  return v;
}

// A number that does not fit the buffer is dropped whole, so no cut-off value gets into the JSON.
void append(std::string& out, const char* format, double value) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, format, value);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) out.append(buf, static_cast<std::size_t>(n));
}

const char* check_name(bool self) { return self ? "self sync check" : "capture-card sync check"; }

}  // namespace

std::string check_error_json(std::string_view text, std::string_view reply, std::string_view code) {
  std::string c(code);
  // The reply is searched only when the caller named no code, so an explicit code wins over the
  // plug-in's.
  if (c.empty() && !reply.empty()) c = kvcore::json_scan_string(reply, "code");
  std::string out = "{\"error\":\"" + kvobsimport::json_escape_drop_controls(text) + "\"";
  if (!c.empty()) out += ",\"code\":\"" + kvobsimport::json_escape_drop_controls(c) + "\"";
  return out + "}";
}

std::string check_refusal_text(std::string_view code) {
  struct Row {
    std::string_view code, text;
  };
  static constexpr Row rows[] = {
      {"recording", "Korvanel is recording. This check makes test sounds and flashes, so it waits until the recording "
                    "ends."},
      {"noobs", "Open OBS with Korvanel first."},
      {"role", "The camera check only runs when this PC streams without OBS (Korvanel Game camera). With OBS, use the "
               "Self sync check."},
      {"onair", "The camera check beeps, so it waits until you're off air. Stop streaming, recording and the Virtual "
                "Camera in OBS, and close the LIVE Studio projector."},
      {"badarg", "Unknown check target."},
      {"unpaired", "Link your PCs first."},
      {"offline", "The PC you play on isn't connected. Open Korvanel there and start sending."},
      {"cardmode", "The PC you play on sends in capture-card mode, so the Korvanel picture is only a placeholder. "
                   "Switch it to Whole screen for this check."},
      {"oldplay", "Update Korvanel on the PC you play on (TEST 101 or newer) to run this check."},
      {"window", "This check needs Whole screen capture on the PC you play on."},
      {"running", "A sync check is already running."},
      {"anticheat", "Close your game first. The check opens a window on the PC you play on. It only runs while no "
                    "game is open."},
      {"busy", "The PC you play on is already running a sync check. Try again in 20 seconds."},
      {"noplay", "Couldn't start the check on the PC you play on. Is Korvanel open there?"},
      {"cancelled", "Cancelled."},
  };
  for (const Row& r : rows)
    if (r.code == code) return std::string(r.text);
  // Codes without a row, such as "playfail" or one that only the gaming PC knows, get this general
  // text; refuse() still passes the code itself on.
  return "The PC you play on couldn't start the check.";
}

int parse_active_avail(std::string_view status) {
  // The length is limited before the text is parsed: 65536 characters are still read, 65537 count
  // as unknown.
  if (status.empty() || status.size() > 65536) return -1;
  const kvobsimport::Json j = kvobsimport::json_try_parse(status);
  if (j.kind != kvobsimport::Json::k_object) return -1;
  // A projector that is not available is not active, whatever else its status says.
  const kvobsimport::Json& avail = j.member("avail");
  if (avail.kind == kvobsimport::Json::k_bool && !avail.as_bool()) return 0;
  const kvobsimport::Json& active = j.member("active");
  // A missing or non-boolean "active" is unknown, not false: {"active":1} gives -1.
  if (active.kind != kvobsimport::Json::k_bool) return -1;
  return active.as_bool() ? 1 : 0;
}

// Builds a run of members that each start with a comma, to be appended inside an object that
// already has one. An empty state gives an empty result, while a state without a usable "sync"
// still reports done 0.
std::string card_sync_summary(std::string_view state) {
  if (state.empty()) return {};
  std::string out;
  const std::string_view sync = object_of(state, "sync");
  double done = 0;
  if (!sync.empty() && !member_number(sync, "done", 0, 1, done)) done = 0;
  append(out, ",\"card_sync_done\":%.0f", done);
  // Without a finished sync the measured values mean nothing, so a picture_ms left in the state is
  // not passed on.
  if (done == 0) return out;
  double ms = 0;
  if (member_number(sync, "picture_ms", 0, 10000, ms)) append(out, ",\"card_sync_ms\":%.0f", ms);
  const std::string_view watch = object_of(state, "watch");
  if (!watch.empty()) {
    const std::string_view v = member_value(watch, "state");
    double drift = 0;
    // The drift is reported only for a "moved" watch and within 5 s either way; 6000 leaves the
    // member out. A "locked" watch reports 0 whatever drift_ms holds.
    if (v.rfind("\"moved\"", 0) == 0 && member_number(watch, "drift_ms", -5000, 5000, drift))
      append(out, ",\"av_offset_ms\":%.0f", drift);
    else if (v.rfind("\"locked\"", 0) == 0)
      out += ",\"av_offset_ms\":0";
  }
  if (out.size() > 159) out.resize(159);
  return out;
}

// Reads a slot that another writer may be changing, without a lock. An odd sequence word means a
// write is in progress, and a word that changed during the copy means the copy may mix two texts;
// both cases try again.
std::string fresh_slot_text(const kvbridge::TextSlot& slot, const std::function<std::uint64_t()>& now_ns,
                            const std::function<void(std::uint32_t ms)>& pause) {
  std::string text;
  std::uint64_t written = 0;
  bool read = false;
  for (int i = 0; i < 50 && !read; ++i) {
    const std::uint32_t before = kvbridge::obs_load32(slot.seq);
    if (before & 1u) {
      if (pause) pause(1);
      continue;
    }
    // Keeps the reads of length, text and time after the first read of the sequence word; the
    // fence below keeps them before the second one. Without both, the comparison would prove
    // nothing about the copy.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const std::uint32_t length = slot.length;
    // The length may itself be half written, so it is checked before it is used; otherwise the
    // copy could run past the slot's text.
    if (length >= kvbridge::kTextSlotTextSize) continue;
    text.assign(slot.text, length);
    written = slot.time_ns;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    read = kvbridge::obs_load32(slot.seq) == before;
  }
  if (!read || text.empty()) return {};
  const std::uint64_t now = now_ns();
  // A time later than now is refused before the subtraction, which would otherwise wrap to a huge
  // unsigned age. An age of exactly 3 s still passes.
  if (written == 0 || written > now || now - written > 3'000'000'000ull) return {};
  return text;
}

// With now at 100, a hold until 120 becomes 117, one until 104 becomes 103 (now + 3 is later than
// 101), and one until 102 stays 102 because the outer min never lengthens it.
double finish_hold(double hold_until, double now) {
  return std::min(hold_until, std::max(hold_until - 3.0, now + 3.0));
}

CardChecks*& card_checks() {
  static CardChecks* c = nullptr;
  return c;
}

// The caller holds req_.lock, and card_sync_lock is taken inside it. Code that holds
// card_sync_lock must therefore not call into these checks, or the two locks could wait for each
// other. Call this after each change to the ids or times it reads, or the test-sound checks keep
// an old end time.
void CardChecks::publish_locked(double now) {
  if (!env_.checks) return;
  double end = 0;
  // The published end is the later of a standing offer's end and an unfinished check's hold; 0
  // means neither applies.
  if (req_.request_id != 0 && req_.offer_until > now) end = req_.offer_until;
  if (req_.running_id != 0 && req_.running_id != req_.finished_id && req_.hold_until > now)
    end = std::max(end, req_.hold_until);
  std::lock_guard<std::mutex> l(env_.checks->card_sync_lock);
  env_.checks->card_sync_active = end > 0 ? 1 : 0;
  env_.checks->card_sync_end = end;
}

std::string CardChecks::api(std::string_view method, std::string_view body, int& status) {
  status = 200;
  if (method == "GET") return get();
  if (method != "POST") {
    status = 405;
    return "{\"error\":\"method\"}";
  }
  const std::string what = kvcore::json_scan_string(body, "do");
  std::string command;
  if (what == "list" || what == "fix_echo" || what == "buffering" || what == "clear") {
    command = what;
  } else if (what == "set") {
    command = "set " + unsigned_of(body, "i");
  } else if (what == "audio") {
    const std::string use = kvcore::json_scan_string(body, "use");
    // The match is exact and case-sensitive; "Card" or a missing member falls back to auto.
    command = use == "card" ? "audio card"
              : use == "dorezo" ? "audio dorezo"
              : use == "dorezo_live" ? "audio dorezo live"
                                     : "audio auto";
  } else if (what == "finish") {
    // A missing "apply" scans as -1, which is not 0, so it counts as yes; "on" below works the
    // same way.
    command = std::string("finish ") + (kvcore::json_scan_int(body, "apply") != 0 ? "1" : "0");
  } else if (what == "enable") {
    command = std::string("enable ") + (kvcore::json_scan_int(body, "on") != 0 ? "1" : "0");
  } else if (what == "apply") {
    command = "apply " + unsigned_of(body, "ticket");
  } else if (what == "local_list" || what == "local_undo") {
    command = what == "local_list" ? "local list" : "local undo";
  } else if (what == "local_apply" || what == "local_mic_apply") {
    const bool camera = what == "local_apply";
    const std::string uuid = kvcore::json_scan_string(body, "uuid");
    const std::uint64_t ms = static_cast<std::uint64_t>(kvcore::json_scan_int(body, "ms"));
    // The cast to unsigned lets one comparison catch both ends: -1, given or from a missing "ms",
    // becomes huge and fails. The fixed uuid shape has no spaces, so it stays one word of the
    // command.
    if (!uuid_ok(uuid) || ms > 500) return refuse(status, 400, camera ? kBadCamera : kBadMic, "badarg");
    command = (camera ? "local apply " : "local mic ") + uuid + " " + std::to_string(ms);
  } else if (what == "local_mic_undo") {
    command = "local micundo";
  } else if (what == "self_finish") {
    command = "self finish";
  } else if (what == "cancel" || what == "self_cancel") {
    const bool self = what == "self_cancel";
    // The record is ended before the command is sent, because the resends in send() can take 3 s
    // and the gaming PC should see the stop meanwhile. It also releases a panel call that waits in
    // await_ack().
    end_handshake(self);
    // Without OBS there is no plug-in to tell, so ending the record is the whole cancel.
    if (self && env_.standalone && env_.standalone()) return "{\"ok\":1,\"target\":\"camera\"}";
    return send(self ? "self cancel" : "cancel", false, false, true, status);
  } else if (what == "sync" || what == "selfsync") {
    const bool self = what == "selfsync";
    if (self && body.find("\"target\":") != std::string_view::npos) {
      if (kvcore::json_scan_string(body, "target") == "camera") return camera_check(status);
      return refuse(status, 400, "badarg");
    }
    return check_start(self, body, status);
  } else {
    status = 400;
    return "{\"error\":\"do\"}";
  }
  const bool finish = what == "finish" || what == "self_finish";
  return send(command, false, finish, false, status);
}

std::string CardChecks::get() {
  bool present = false;
  std::string text;
  if (env_.card_state) text = env_.card_state(present);
  if (!present) return "{\"present\":0,\"state\":null}";
  // The state is inserted as it stands because it is JSON already; an empty one becomes null so
  // that the reply stays valid JSON.
  std::string out = "{\"present\":1,\"state\":" + (text.empty() ? std::string("null") : text);
  const std::string sound = env_.sound_line ? env_.sound_line() : std::string();
  if (!sound.empty()) out += ",\"sound\":" + sound;
  return out + "}";
}

// `start` marks the command that begins measuring: if it fails, the gaming PC's check is ended
// too. `finish` shortens the hold after success, and `cancel` allows resends. The plug-in's reply
// goes into the result unquoted, so it has to be a JSON value.
std::string CardChecks::send(const std::string& command, bool start, bool finish, bool cancel, int& status) {
  std::string reply, error;
  int got = 200;
  bool ok = env_.request(command, reply, error, got);
  // A cancel must reach the plug-in even while it finishes another command.
  for (int i = 0; cancel && !ok && got == 409 && error == "busy" && i < kCancelResends; ++i) {
    env_.sleep(50);
    ok = env_.request(command, reply, error, got);
  }
  if (!ok) {
    if (start) {
      std::lock_guard<std::mutex> l(req_.lock);
      req_.finished_id = req_.running_id;  // the gaming PC stops at its next status poll
      publish_locked(now_s());
    }
    // A failure that left the status at 200 is reported as 409, so the panel never sees an error
    // with a success status.
    status = got == 200 ? 409 : got;
    if (cancel && error.empty()) error = "OBS didn't answer";
    return check_error_json(error, reply);
  }
  if (finish) {
    std::lock_guard<std::mutex> l(req_.lock);
    req_.hold_until = finish_hold(req_.hold_until, now_s());
    publish_locked(now_s());
  }
  status = 200;
  return std::string("{\"ok\":1") + (start ? ",\"secs\":15" : "") + ",\"reply\":" + reply + "}";
}

std::string CardChecks::end_handshake(bool self) {
  {
    std::lock_guard<std::mutex> l(req_.lock);
    const double now = now_s();
    req_.finished_id = req_.request_id;
    req_.offer_until = 0;
    // The check was offered but not yet taken. request_json() sends a stop only for a running
    // check, so the cancelled one is marked as running for a fresh hold. A check that was already
    // running keeps its hold.
    if (req_.running_id != req_.request_id) {
      req_.running_id = req_.request_id;
      req_.hold_until = now + kHoldSeconds;  // the status replies tell the gaming PC to stop
    }
    publish_locked(now);
  }
  kvlog::out("panel: %s cancelled\n", check_name(self));
  return {};
}

std::uint32_t CardChecks::offer(bool self) {
  std::lock_guard<std::mutex> l(req_.lock);
  const double now = now_s();
  // The first id comes from the wall clock, so after a restart it is unlikely to repeat an id that
  // the gaming PC has already handled. Later ids count up by one.
  req_.request_id = req_.request_id != 0 ? req_.request_id + 1 : static_cast<std::uint32_t>(env_.unix_s() + 1);
  // 0 means "none" in the record, so a wrapped counter skips it.
  if (req_.request_id == 0) req_.request_id = 1;
  req_.offer_until = now + kOfferSeconds;
  req_.acked_id = 0;
  req_.ack_ok = false;
  req_.ack_code.clear();
  req_.self = self;
  // Forgets the previous check, so that its hold or stop is not mistaken for part of this one.
  req_.running_id = 0;
  publish_locked(now);
  return req_.request_id;
}

// Returns an empty string when the gaming PC accepted.
std::string CardChecks::await_ack(std::uint32_t id) {
  for (int i = 0; i < kAckPolls; ++i) {
    {
      std::lock_guard<std::mutex> l(req_.lock);
      // Tested before the ack, so a cancel wins when both arrived during the same sleep.
      if (req_.finished_id == id) return "cancelled";
      if (req_.acked_id == id) return req_.ack_ok ? "" : (req_.ack_code.empty() ? "playfail" : req_.ack_code);
    }
    if (env_.stopping && env_.stopping()) break;
    env_.sleep(50);
  }
  std::lock_guard<std::mutex> l(req_.lock);
  // A newer offer may have replaced this one during the wait; its time must not be cleared.
  if (req_.request_id == id) req_.offer_until = 0;
  publish_locked(now_s());
  return "noplay";
}

std::string CardChecks::check_start(bool self, std::string_view body, int& status) {
  kvcapture::CheckHold hold;  // given back on every way out
  if (env_.holds && !kvcapture::check_hold_acquire(*env_.holds, hold, static_cast<std::int64_t>(env_.now_ns()),
                                                   30 * k_s, env_.recording)
                         .empty())
    return refuse(status, 409, "recording");

  const ObsLook obs = env_.obs();
  // The order decides which text the user sees when several apply: streaming comes before
  // recording, and recording before the state word that stands for other outputs.
  if (obs.answering && obs.streaming) return refuse(status, 409, kLiveStream, "live");
  if (!obs.answering) return refuse(status, 409, "noobs");
  if (obs.recording) return refuse(status, 409, kLiveRecording, "live");
  if (obs.state >= 5 && obs.state <= 7) return refuse(status, 409, kLiveOutput, "live");

  {
    kvrx::State& st = *env_.state;
    // The guard's scope ends before the plug-in is asked, so the shared state is not locked during
    // that wait.
    std::lock_guard<std::mutex> l(st.mutex);
    if (!st.paired) return refuse(status, 409, "unpaired");
    if (self) {
      const double now = now_s();
      // Age comes first: values reported more than 10 s ago are not used to choose a refusal.
      if (st.selfstim_at <= 0 || now - st.selfstim_at > 10) return refuse(status, 409, "offline");
      if (st.card_mode) return refuse(status, 409, "cardmode");
      if (st.selfstim == -1) return refuse(status, 409, "oldplay");
      if (st.selfstim != 1) return refuse(status, 409, "window");
    }
  }

  std::string reply, error;
  int got = 200;
  // The plug-in is asked before the offer is made, so when it refuses, no id is used up and the
  // gaming PC is not told to do anything.
  if (!env_.request(self ? "self check" : "check", reply, error, got)) {
    status = got == 200 ? 409 : got;
    return check_error_json(error, reply);
  }

  const std::uint32_t id = offer(self);
  kvlog::out("panel: %s: asking the gaming PC to flash and beep (#%u)\n", check_name(self), id);
  const std::string answer = await_ack(id);
  if (answer == "noplay") return refuse(status, 504, "noplay");
  if (answer == "cancelled") return refuse(status, 409, "cancelled");
  if (!answer.empty()) return refuse(status, 409, answer);

  for (int i = 0; i < 40; ++i) {  // 2 s for the gaming PC's window to come up
    env_.sleep(50);
    std::lock_guard<std::mutex> l(req_.lock);
    if (req_.finished_id == id) return refuse(status, 409, "cancelled");
  }
  // OBS was off air at the start, but up to 10 s have passed since. Setting finished_id makes the
  // next status reply carry the stop.
  if (env_.obs().on_air()) {
    std::lock_guard<std::mutex> l(req_.lock);
    req_.finished_id = id;
    publish_locked(now_s());
    return refuse(status, 409, kLiveStarted, "live");
  }
  // A text match, so a quoted "0" does not count as no hold.
  const bool nohold = body.find("\"hold\":0") != std::string_view::npos ||
                      body.find("\"hold\": 0") != std::string_view::npos;
  return send(std::string(self ? "self start 15" : "start 15") + (nohold ? " nohold" : ""), true, false, false,
              status);
}

std::string CardChecks::camera_check(int& status) {
  kvcapture::CheckHold hold;  // given back on every way out
  if (env_.holds && !kvcapture::check_hold_acquire(*env_.holds, hold, static_cast<std::int64_t>(env_.now_ns()),
                                                   30 * k_s, env_.recording)
                         .empty())
    return refuse(status, 409, "recording");

  const bool standalone = env_.standalone && env_.standalone();
  // Both sources count, because a projector can be live while OBS is not. An unknown projector
  // status (-1) does not count as on air.
  const bool on_air = env_.obs().on_air() ||
                      (env_.projector_status && parse_active_avail(env_.projector_status()) == 1);
  bool linked = false, card_mode = false, running = false;
  std::int32_t selfstim = -1;
  double poll_at = 0;
  const double now = now_s();
  {
    kvrx::State& st = *env_.state;
    // The two locks are taken one after the other, never nested, so this adds no lock order to
    // keep.
    std::lock_guard<std::mutex> l(st.mutex);
    linked = st.paired;
    card_mode = st.card_mode;
    selfstim = st.selfstim;
    poll_at = st.selfstim_at;
  }
  {
    std::lock_guard<std::mutex> l(req_.lock);
    running = req_.running_id != 0 && req_.hold_until > now && req_.running_id != req_.finished_id;
  }
  // The first matching row wins, so the rows run from the setup of this PC through the link to the
  // gaming PC's own state.
  const char* code = !standalone                            ? "role"
                     : on_air                               ? "onair"
                     : !linked                              ? "unpaired"
                     : poll_at <= 0 || now - poll_at > 10   ? "offline"
                     : card_mode                            ? "cardmode"
                     : selfstim == -1                       ? "oldplay"
                     : selfstim != 1                        ? "window"
                     : running                              ? "running"
                                                            : nullptr;
  if (code) return refuse(status, 409, code);

  // From here the gaming PC does the work: no plug-in command follows, and the reply returns the
  // id as soon as the offer is accepted.
  const std::uint32_t id = offer(true);
  kvlog::out("panel: camera self check: asking the gaming PC to flash and beep (#%u)\n", id);
  const std::string answer = await_ack(id);
  if (answer == "noplay") return refuse(status, 504, "noplay");
  if (!answer.empty()) return refuse(status, 409, answer);
  kvlog::out("panel: camera self check: the gaming PC is flashing and beeping for 20 s (#%u)\n", id);
  status = 200;
  return "{\"ok\":1,\"secs\":20,\"target\":\"camera\",\"id\":" + std::to_string(id) + "}";
}

std::string CardChecks::on_ack(const std::string& message) {
  const std::int64_t id = kvcore::json_scan_int(message, "id");
  const std::int64_t ok = kvcore::json_scan_int(message, "ok");
  const std::string code = kvcore::json_scan_string(message, "code");
  std::lock_guard<std::mutex> l(req_.lock);
  // The id is compared in 64 bits, so -1 from a missing id matches no offer. The test for 0
  // refuses an ack that names id 0 before the first offer.
  if (req_.request_id == 0 || static_cast<std::int64_t>(req_.request_id) != id)
    return "{\"t\":\"card.sync.ack\",\"ok\":0,\"why\":\"stale\"}";
  const double now = now_s();
  req_.acked_id = req_.request_id;
  req_.ack_ok = ok != 0;  // an absent "ok" counts as ok
  req_.ack_code = code;
  req_.offer_until = 0;
  // A refused offer leaves running_id at 0, so the gaming PC gets no stop for a check it never
  // began.
  if (req_.ack_ok) {
    req_.running_id = req_.request_id;
    req_.hold_until = now + kHoldSeconds;
  }
  publish_locked(now);
  return "{\"t\":\"card.sync.ack\",\"ok\":1}";
}

std::string CardChecks::request_json() {
  std::uint32_t stop_id = 0;
  {
    std::lock_guard<std::mutex> l(req_.lock);
    const double now = now_s();
    // A standing offer comes first. After it is taken or withdrawn, the reply carries a stop or
    // nothing, until the hold runs out.
    if (req_.request_id != 0 && req_.offer_until > now)
      return ",\"card_sync\":{\"id\":" + std::to_string(req_.request_id) + ",\"secs\":20" +
             (req_.self ? ",\"self\":1" : "") + "}";
    if (req_.running_id == 0 || req_.hold_until <= now) return {};
    stop_id = req_.running_id;
    // The check was cancelled or failed to start; the stop is repeated in each status reply until
    // the hold ends, so one lost reply does not matter.
    if (req_.running_id == req_.finished_id) return ",\"card_sync\":{\"id\":" + std::to_string(stop_id) + ",\"stop\":1}";
  }
  // A check whose OBS went on air stops too; the block is read outside the record's lock.
  if (env_.obs && env_.obs().on_air()) return ",\"card_sync\":{\"id\":" + std::to_string(stop_id) + ",\"stop\":1}";
  return {};
}

std::string CardChecks::state_json() {
  std::lock_guard<std::mutex> l(copy_lock_);
  bool present = false;
  const std::string text = env_.card_state ? env_.card_state(present) : std::string();
  return card_sync_summary(text);
}

}  // namespace kvchecks
