/*
 * Answers capture requests with a JSON body and an HTTP status code: api_capture_action picks the
 * operation from the path, checks the body and calls into Capture, and capture_status_json reports
 * the current state. It also keeps recordings and test sounds apart, through expiring holds that a
 * check acquires and that record_start looks for. Where locks nest, the order is checks,
 * record-with-OBS, receiver state, then Capture; another order could deadlock.
 */
#include "receiver/capture/capture_api.h"

#include <algorithm>
#include <string_view>

#include "receiver/capture/clips.h"
#include "receiver/capture/disk_space.h"
#include "receiver/capture/record_with_obs.h"
#include "receiver/core/json.h"

namespace kvcapture {

namespace {

constexpr const char* k_ok = "{\"ok\":1}";

kvos::Clock& clock_of(const CaptureServices& s) { return s.clock ? *s.clock : kvos::system_clock(); }
kvrx::State& state_of(const CaptureServices& s) { return s.state ? *s.state : kvrx::state(); }

bool is_blank(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal integer of at most 4 characters between blanks; a minus sign passes here and fails
// the caller's range check.
bool parse_body(std::string_view body, std::int32_t* out) {
  const std::string_view t = trimmed(body);
  // Four characters are enough for the largest accepted value, 1800, and keep the sum below from
  // overflowing. "0030" gives 30, while "00030" and "+5" are refused.
  if (t.empty() || t.size() > 4) return false;
  std::size_t i = 0;
  const bool negative = t[0] == '-';
  if (negative) i = 1;
  if (i == t.size()) return false;
  std::int32_t v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    v = v * 10 + (t[i] - '0');
  }
  *out = negative ? -v : v;
  return true;
}

// The feed carries sound only; the state lock is held for that read alone.
bool feed_sound_only(const CaptureServices& services) {
  // Releasing the mutex on return matters: record_start and clip lock it again later, and
  // std::mutex is not recursive. The flag counts only while feed_state is nonzero, so one left
  // over from an ended feed is ignored.
  kvrx::State& st = state_of(services);
  std::lock_guard<std::mutex> l(st.mutex);
  return st.sound_only && st.feed_state != 0;
}

std::string sound_only_reply(int& status) {
  status = 409;
  return std::string("{\"code\":\"sound_only\",\"error\":\"") + k_sound_only_why + "\"}";
}

std::string record_stop(Capture& capture, int& status) {
  // Held across the stop and the update below, so others using this lock never see a stopped
  // recording still marked active. A refused stop leaves that state as it was.
  std::lock_guard<std::mutex> l(record_with_obs_lock());
  if (!capture.record_stop()) return api_error_json(status, 409, "Recording is already stopped");
  RecordWithObsState& rwo = record_with_obs_state();
  if (rwo.active) {
    rwo.armed = false;
    rwo.active = false;
  }
  status = 200;
  return k_ok;
}

std::string record_start(const CaptureServices& services, Capture& capture, std::int32_t minutes, int& status) {
  if (minutes < 1 || minutes > 60) return api_error_json(status, 400, "Segment minutes must be 1 to 60");
  // The drive is asked before any of the locks below is taken, so a slow answer blocks nobody
  // else.
  const std::uint64_t free_bytes = capture.free_space();
  if (free_bytes < k_record_start_min) return api_error_json(status, 409, low_disk_refusal());
  // Held until the function returns, so a check that starts under the same lock cannot slip in
  // between the test below and the start of the recording.
  std::lock_guard<std::mutex> checks(test_sound_checks().checks_lock);
  if (test_sounds_active()) {
    status = 409;
    return "{\"error\":\"A sync check or Music check (Preview) is running. Its test sounds would end up in the "
           "recording, so start recording when it is done (about 30 seconds).\",\"code\":\"testing\"}";
  }
  std::lock_guard<std::mutex> follow(record_with_obs_lock());
  kvrx::State& st = state_of(services);
  std::lock_guard<std::mutex> state_lock(st.mutex);
  // An unpaired receiver and a start refused by Capture share the one answer below. The state is
  // reset only after a successful start, so flags from an earlier recording do not carry over.
  if (st.paired && capture.record_start(minutes, free_bytes)) {
    record_with_obs_state() = RecordWithObsState{};
    status = 200;
    return k_ok;
  }
  return api_error_json(status, 409, "Pair a gaming PC or wait for the current recording to finish");
}

std::string replay(Capture& capture, std::int32_t minutes, int& status) {
  if (minutes != 0 && (minutes < 2 || minutes > 30)) {
    return api_error_json(status, 400, "Replay minutes must be 0 or 2 to 30");
  }
  // replay_set_locked relies on the caller for this lock. The range was checked above, so a
  // refusal from it is reported as the receiver closing.
  auto l = capture.lock();
  if (!replay_set_locked(capture, minutes)) return api_error_json(status, 409, "Receiver is closing");
  status = 200;
  return k_ok;
}

std::string clip(const CaptureServices& services, Capture& capture, std::int32_t seconds, bool mp4, int& status) {
  // 1800 seconds equals the longest replay, 30 minutes.
  if (seconds < 1 || seconds > 1800) return api_error_json(status, 400, "Clip seconds must be 1 to 1800");
  kvrx::State& st = state_of(services);
  std::lock_guard<std::mutex> state_lock(st.mutex);
  auto l = capture.lock();
  // An empty string means the clip was accepted; any other text is the reason shown to the user.
  const std::string refusal = clip_request_locked(capture, seconds, mp4);
  if (!refusal.empty()) return api_error_json(status, 409, refusal);
  status = 200;
  return k_ok;
}

// Ends with a comma so members can be chained; whoever finishes the object must overwrite the last
// one. Names are written unescaped and must be plain literals.
void member(std::string& out, const char* name, long long value) {
  out += '"';
  out += name;
  out += "\":";
  out += std::to_string(value);
  out += ',';
}

void member(std::string& out, const char* name, const std::string& text) {
  out += '"';
  out += name;
  out += "\":\"";
  out += kvobsimport::json_escape_drop_controls(text);
  out += "\",";
}

}  // namespace

// One instance for the whole process, whose pointers may be null: without a capture, actions
// answer 503 and the status shows defaults, while a missing clock or state falls back to the
// global one.
CaptureServices& capture_services() {
  static CaptureServices s;
  return s;
}

CheckHolds& check_holds() {
  static CheckHolds* holds = new CheckHolds;  // checks may still give theirs back at exit
  return *holds;
}

// Can be called repeatedly: an emptied token has id 0 and is skipped. A hold already purged after
// expiry matches no entry, which does no harm.
void check_hold_release(CheckHold& token) {
  if (token.registry && token.id != 0) {
    std::lock_guard<std::mutex> l(token.registry->lock);
    auto& v = token.registry->holds;
    const std::uint64_t id = token.id;
    v.erase(std::remove_if(v.begin(), v.end(), [id](const CheckHolds::Entry& e) { return e.id == id; }), v.end());
  }
  token.registry = nullptr;
  token.id = 0;
}

CheckHold::~CheckHold() { check_hold_release(*this); }

namespace {
bool recorder_records() {
  Capture* capture = capture_services().capture;
  return capture && capture->snapshot().recording;
}
}  // namespace

// Returns an empty string when the hold is granted and "recording" when refused. The token's
// earlier hold is given up in both cases, so a refused renewal leaves the caller with none.
std::string check_hold_acquire(CheckHolds& registry, CheckHold& token, std::int64_t now_ns, std::int64_t duration_ns,
                               bool (*recording)()) {
  // Must come before the lock below, because releasing a hold of this registry takes the same
  // mutex.
  check_hold_release(token);
  std::lock_guard<std::mutex> l(registry.lock);
  // Asked with the registry locked. The default test takes Capture's mutex inside it, so code
  // holding Capture's lock must not wait for the registry.
  if ((recording ? recording : recorder_records)()) return "recording";
  auto& v = registry.holds;
  // Expired holds are removed only here, which keeps the list short without a timer.
  v.erase(std::remove_if(v.begin(), v.end(), [now_ns](const CheckHolds::Entry& e) { return e.until <= now_ns; }),
          v.end());
  // A request for 90 seconds gets 60. Zero or less ends at now_ns itself, which check_holds_live
  // already treats as over.
  const std::int64_t d = std::clamp<std::int64_t>(duration_ns, 0, 60'000'000'000LL);
  const std::uint64_t id = ++registry.issued;
  v.push_back({id, now_ns + d});
  token.registry = &registry;
  token.id = id;
  return {};
}

bool check_holds_live(CheckHolds& registry, std::int64_t now_ns) {
  std::lock_guard<std::mutex> l(registry.lock);
  for (const CheckHolds::Entry& e : registry.holds)
    if (e.until > now_ns) return true;
  return false;
}

TestSoundChecks& test_sound_checks() {
  static TestSoundChecks t;
  return t;
}

// Combines the separate signs that test sounds may be playing. Each has an end time, so a check
// that never clears its flag stops blocking recordings once that time passes. The locks are taken
// one after another, never nested, so the answer is not a single instant's picture.
bool test_sounds_active() {
  TestSoundChecks& t = test_sound_checks();
  const std::int64_t now = static_cast<std::int64_t>(clock_of(capture_services()).mono_ns());
  // The card and camera ends are kept in seconds, the other deadlines in nanoseconds; both are
  // compared with the same clock reading.
  const double now_s = static_cast<double>(now) / 1e9;
  std::int32_t card_active, camera_active, asked, answered;
  double card_end, camera_end;
  bool deadline_ahead = false;
  {
    std::lock_guard<std::mutex> l(t.card_sync_lock);
    card_active = t.card_sync_active;
    card_end = t.card_sync_end;
    camera_active = t.camera_check_active;
    asked = t.camera_generation_asked;
    answered = t.camera_generation_answered;
    camera_end = t.camera_check_end;
    for (std::int64_t d : t.test_sound_deadlines_ns) deadline_ahead = deadline_ahead || d > now;
  }
  if (deadline_ahead || check_holds_live(check_holds(), now)) return true;
  if (card_active && card_end > now_s) return true;
  // Asked 4 and answered 3 means the camera check is still open; once answered reaches 4 it no
  // longer counts, even before its end time.
  if (camera_active && camera_end > now_s && asked != answered) return true;
  std::lock_guard<std::mutex> l(t.sync_check_lock);
  return t.sync_check_active && t.sync_check_deadline_ns > now;
}

// Sets the status and returns the body together, so a handler can refuse in one return statement.
std::string api_error_json(int& status, int code, const std::string& message) {
  status = code;
  return "{\"error\":\"" + kvobsimport::json_escape_drop_controls(message) + "\"}";
}

std::string capture_status_json() {
  const CaptureServices& services = capture_services();
  // Read before the snapshot, so the state lock and Capture's lock are not held together here. The
  // feed may change in between; the next status then shows it.
  const bool sound_only = feed_sound_only(services);
  Capture* capture = services.capture;
  const CaptureStatus s = capture ? capture->snapshot() : CaptureStatus{};
  std::string out = "{";
  member(out, "enabled", capture ? 1 : 0);
  member(out, "available", sound_only ? 0 : 1);
  if (sound_only) {
    member(out, "unavailable", std::string("sound_only"));
    member(out, "unavailable_why", std::string(k_sound_only_why));
  }
  member(out, "replay_minutes", s.replay_minutes);
  // With sound only, the replay and recording figures are forced to zero whatever the snapshot
  // holds, while finishing and clip_busy still show work in progress.
  member(out, "available_seconds", sound_only ? 0 : s.available_seconds);
  member(out, "recording", sound_only ? 0 : (s.recording ? 1 : 0));
  member(out, "finishing", s.finishing ? 1 : 0);
  member(out, "segments", s.segments);
  member(out, "clip_busy", s.clip_busy ? 1 : 0);
  member(out, "clip_error", s.clip_error);
  member(out, "clip_file", s.clip_file);
  member(out, "record_error", s.record_error);
  member(out, "record_file", s.record_file);
  member(out, "record_warning", s.record_warning);
  member(out, "failed_file", s.failed_file);
  member(out, "recovered", s.recovered);
  member(out, "recovered_remux", s.recovered_remux);
  member(out, "follow_obs", record_with_obs_following().load() ? 1 : 0);
  // Turns the comma left by the last member into the closing brace.
  out.back() = '}';
  return out;
}

std::string api_capture_action(const std::string& path, const std::string& body, int& status) {
  const CaptureServices& services = capture_services();
  Capture* capture = services.capture;
  if (!capture) return api_error_json(status, 503, "Receiver capture is unavailable");
  // Stopping and the follow choice are handled before the sound-only test, so both still work on
  // such a feed. Stopping ignores the body.
  if (path == "/api/capture/record/stop") return record_stop(*capture, status);
  if (path == "/api/capture/follow") {
    // Compared exactly, without trimming, so "1" followed by a newline is refused, unlike the
    // integer bodies below.
    if (body != "0" && body != "1") return api_error_json(status, 400, "Expected 0 or 1");
    if (!record_with_obs_write(body == "1")) return api_error_json(status, 500, "Could not save the choice on this PC.");
    status = 200;
    return k_ok;
  }
  const bool is_replay = path == "/api/capture/replay";
  const bool is_start = path == "/api/capture/record/start";
  const bool is_clip = path == "/api/capture/clip";
  const bool is_mp4 = path == "/api/capture/clip/mp4";
  if (!is_replay && !is_start && !is_clip && !is_mp4) return api_error_json(status, 404, "path");
  if (feed_sound_only(services)) {
    const std::string_view t = trimmed(body);
    // Turning replay off stays allowed.
    if (!(is_replay && !t.empty() && t.find_first_not_of('0') == std::string_view::npos)) {
      return sound_only_reply(status);
    }
  }
  std::int32_t value = 0;
  if (!parse_body(body, &value)) return api_error_json(status, 400, "Expected an integer");
  if (is_replay) return replay(*capture, value, status);
  if (is_start) return record_start(services, *capture, value, status);
  return clip(services, *capture, value, is_mp4, status);
}

}  // namespace kvcapture
