/*
 * Collects usage figures while sharing is on and sends them from one background thread. Recording
 * calls write into the shared State under its mutex. roll_period closes a due period, folds the
 * sample medians into the record, queues it and sets wake. sender_loop copies the front record,
 * releases the mutex for file and network work, then takes it again to drop the record or schedule
 * a retry. Switching sharing, forgetting the id and stopping each raise the in-flight Abort first.
 * The id file has its own id_mutex, which is not taken while the state mutex is held.
 */
#include "receiver/support/telemetry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include "platform/file.h"
#include "platform/http_client.h"
#include "platform/local_time.h"
#include "receiver/core/files.h"
#include "receiver/core/paths.h"
#include "receiver/core/secrets.h"
#include "receiver/core/text.h"
#include "receiver/support/crash.h"

namespace kvtel {
namespace {

// NaN stands for "not measured"; telemetry_record_json leaves such a member out.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kLimitMs = 10000;
// Used once the exit flush has begun; it matches the 3 s that flush_wait has in total.
constexpr int kFinalLimitMs = 3000;

// The text goes into the JSON unescaped, so nothing but digits and two dots may pass: "1.1.0" is
// accepted, "1.1" fails for want of a second dot.
bool version_ok(const std::string& v) {
  // Three dot-separated decimal numbers of 1-3, 1-3 and 1-4 digits.
  const int widths[3] = {3, 3, 4};
  std::size_t at = 0;
  for (int part = 0; part < 3; ++part) {
    std::size_t n = 0;
    while (at < v.size() && v[at] >= '0' && v[at] <= '9') {
      ++at;
      ++n;
    }
    if (n < 1 || n > static_cast<std::size_t>(widths[part])) return false;
    if (part < 2) {
      if (at >= v.size() || v[at] != '.') return false;
      ++at;
    }
  }
  // Anything left after the third number, as in "1.1.0b", makes the text malformed.
  return at == v.size();
}

std::string local_stamp(const kvos::Clock& clock) {
  const std::int64_t unix_s = clock.unix_ms() / 1000;
  // The offset is looked up for this very second, so a stamp follows the daylight saving rule in
  // force at that moment.
  const kvcore::CivilTime t = kvcore::civil_from_unix(unix_s + kvos::local_utc_offset_s(unix_s));
  char b[32];
  std::snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u:%02u", static_cast<unsigned>(t.year),
                static_cast<unsigned>(t.month), static_cast<unsigned>(t.day), static_cast<unsigned>(t.hour),
                static_cast<unsigned>(t.minute), static_cast<unsigned>(t.second));
  return b;
}

// The "off" marker: created new (it must not exist) and flushed before the record leaves, so the
// record goes at most once whatever the POST does.
bool create_off_marker(const std::string& path) {
  kvos::OpenOptions o;
  o.write = true;
  o.create = kvos::Create::create_new;
  o.no_follow = true;
  kvos::File f = kvos::File::open(path, o);
  if (!f) return false;
  // A marker that could not be written and flushed is taken away again. Left behind, its mere
  // existence would make the constructor set off_sent and the off record would not go out.
  if (!f.write_all("1", 1) || !f.sync()) {
    f.reset();
    kvos::remove_file(path);
    return false;
  }
  return f.close();
}

}  // namespace

// --- records and samples ---

TelemetryRecord::TelemetryRecord() : link_loss_pct(kNaN), send_encode_ms(kNaN), send_late_pct(kNaN) {}

void telemetry_record_init(TelemetryRecord& r) { r = TelemetryRecord(); }

void SampleList::add(double v) {
  // NaN is dropped here, which lets a caller with just one of two measurements pass NaN for the
  // other.
  if (!std::isfinite(v) || v < 0) return;
  if (v > cap) v = cap;
  // At 4096 values the oldest 2048 go, so the list holds 2049 after this add. Dropping half at
  // once keeps the costly shift of the vector rare.
  if (values.size() >= k_samples_max) values.erase(values.begin(), values.begin() + k_samples_max / 2);
  values.push_back(v);
}

// Works on a copy because nth_element reorders it. For {4, 1, 3, 2} the index is 2 and the result
// 3; the two middle values are not averaged.
double median(std::vector<double> values) {
  if (values.empty()) return kNaN;
  const std::size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
  return values[mid];
}

// Limits the top only; telemetry_record_json skips negative values before it calls this.
void json_append_capped_int(std::string& out, std::int64_t value, std::int64_t cap) {
  out += std::to_string(std::min(value, cap));
}

void json_append_fixed2(std::string& out, double value, double cap) {
  const double v = std::clamp(value, 0.0, cap);
  // Rounds to whole hundredths and prints integers, so the decimal point does not depend on the
  // locale. 3.05 becomes 305 and then "3.05"; without the two-digit padding it would read "3.5".
  // NaN must be filtered out by the caller, since llround has no defined result for it.
  const long long n = std::llround(v * 100.0);
  char b[48];
  std::snprintf(b, sizeof b, "%lld.%02lld", n / 100, n % 100);
  out += b;
}

std::string telemetry_record_json(const std::string& id, const std::string& version, const TelemetryRecord& r) {
  // Both texts are joined in without escaping, so this check is what keeps the JSON well formed.
  // The sender takes the empty result as "no-record".
  if (!is_install_id(id) || !version_ok(version)) return {};
  std::string o = "{\"install_id\":\"" + id + "\",\"version\":\"" + version + "\",\"telemetry_on\":";
  o += r.telemetry_on ? "true" : "false";
  o += ",\"period_hours\":" + std::to_string(std::clamp<std::int32_t>(r.period_hours, 0, 168));
  // The off record ends here: it carries the id, the version, the flag and the period, but no
  // usage figures.
  if (!r.telemetry_on) return o + "}";
  // Just these two literals can reach the output; other text is left out, not escaped.
  if (r.mode == "network" || r.mode == "card") o += ",\"mode\":\"" + r.mode + "\"";
  if (r.setup_completed >= 0) o += std::string(",\"setup_completed\":") + (r.setup_completed != 0 ? "true" : "false");
  auto integer = [&o](const char* key, std::int64_t v, std::int64_t cap) {
    // A negative value means "unknown" and leaves the member out, while 0 is written as a real
    // count.
    if (v < 0) return;
    o += std::string(",\"") + key + "\":";
    json_append_capped_int(o, v, cap);
  };
  auto fixed = [&o](const char* key, double v, double cap) {
    if (!std::isfinite(v)) return;
    o += std::string(",\"") + key + "\":";
    json_append_fixed2(o, v, cap);
  };
  integer("setup_seconds", r.setup_seconds, 86400);
  integer("link_drops", r.link_drops, 100000);
  integer("link_rtt_ms", r.link_rtt_ms, 10000);
  fixed("link_loss_pct", r.link_loss_pct, 100);
  fixed("send_encode_ms", r.send_encode_ms, 1000);
  fixed("send_late_pct", r.send_late_pct, 100);
  integer("crashes", r.crashes, 1000);
  integer("golive_count", r.golive_count, 10000);
  return o + "}";
}

// --- files ---

std::string telemetry_path(const std::string& dir, std::string_view name) {
  // An empty folder gives an empty path rather than a bare file name, which would land in the
  // working directory. telemetry_file_write refuses such a path.
  return dir.empty() ? std::string() : kvcore::path_join(dir, name);
}

// True only when the file is known to be missing. Another failure, such as denied access, counts
// as present, so in doubt the off record is not sent again and forget does not report success.
bool telemetry_file_absent(const std::string& path) {
  kvos::FileInfo info;
  kvos::ErrorCode e = kvos::err::none;
  if (kvos::path_info(path, false, &info, &e)) return info.type == kvos::FileType::missing;
  return e == kvos::err::file_not_found || e == kvos::err::path_not_found;
}

// Accepts exactly what install_id_load makes from 16 bytes: 32 hex digits in lower case. Upper
// case or a trailing line break is refused.
bool is_install_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool telemetry_file_write(const std::string& path, std::string_view bytes) {
  return !path.empty() && kvcore::write_file_atomic_flush(path, bytes);
}

// A malformed file counts as no id: with `create` it is replaced by a new one, otherwise the
// result is empty. A new id is returned only after it was saved, so no record goes out under an id
// that the next call would not find. Once the sender runs, callers hold id_mutex.
std::string install_id_load(const std::string& dir, bool create, bool (*random)(void*, std::size_t)) {
  const std::string path = telemetry_path(dir, "telemetry-id");
  if (path.empty()) return {};
  std::string text;
  if (kvcore::read_file_nofollow(path, &text) && is_install_id(text)) return text;
  if (!create) return {};
  unsigned char bytes[16];
  if (!(random ? random : kvcore::random_bytes)(bytes, sizeof bytes)) return {};
  static const char* digits = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    // High half first: the byte 0xA7 gives "a7".
    id += digits[b >> 4];
    id += digits[b & 15];
  }
  // A link planted at telemetry-id is replaced by the move, never written through.
  return telemetry_file_write(path, id) ? id : std::string();
}

int marker_file_state(const std::string& path) {
  if (path.empty() || telemetry_file_absent(path)) return 0;
  std::string text;
  // Present but unreadable is kept apart from absent, because api_telemetry must know whether a
  // choice file it tried to remove is still there.
  if (!kvcore::read_file_nofollow(path, &text)) return 1;
  if (text == "0") return 2;
  if (text == "1") return 3;
  return 1;
}

// Only the exact text "1" means on; a missing, damaged or unreadable choice counts as off.
bool telemetry_choice_on(const std::string& dir) { return marker_file_state(telemetry_path(dir, "telemetry-choice")) == 3; }

bool telemetry_choice_is(const std::string& dir, std::string_view text) {
  std::string got;
  const std::string path = telemetry_path(dir, "telemetry-choice");
  return !path.empty() && kvcore::read_file_nofollow(path, &got) && got == text;
}

// True means that the value is higher than the stored one and is now saved, so a caller can count
// an event once. With "500" stored, 500 gives false, while 700 is written and gives true. Zero is
// refused because it stands for no event.
bool max_marker_update(const std::string& path, std::uint64_t value) {
  if (value == 0 || path.empty()) return false;
  std::string text;
  if (kvcore::read_file_nofollow(path, &text)) {
    std::uint64_t old = 0;
    std::size_t i = 0;
    bool digits = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      digits = true;
      old = old * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    // A file that does not begin with a digit holds no usable value and is overwritten.
    if (digits && old >= value) return false;
  }
  return telemetry_file_write(path, std::to_string(value));
}

bool telemetry_send_log_tail(const std::string& dir, const std::string& line) {
  const std::string path = telemetry_path(dir, "telemetry-send.log");
  if (path.empty()) return false;
  std::string text;
  kvos::FileInfo info;
  if (kvos::path_info(path, false, &info) && info.type == kvos::FileType::regular && info.size >= 1 &&
      info.size <= k_log_max_bytes) {
    kvos::File f = kvcore::open_read_nofollow(path);
    if (f) {
      text.resize(info.size);
      const std::int64_t n = f.read_full(text.data(), text.size());
      // Cut to the bytes really read, so a short or failed read leaves no zero bytes in the log.
      text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
  }
  // Ends an incomplete last line, so the new entry is not glued to it.
  if (!text.empty() && text.back() != '\n') text += "\r\n";
  text += line;
  std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  std::size_t from = 0;
  // With 200 old lines and the new one the count is 201, so one step moves `from` past the first
  // line break. The search cannot fail, since `lines` counts the breaks still ahead.
  while (lines > k_log_lines) {
    from = text.find('\n', from) + 1;
    --lines;
  }
  return telemetry_file_write(path, std::string_view(text).substr(from));
}

bool count_previous_crash(Telemetry& t, const std::string& dir) {
  if (!t.on()) return false;
  kvos::FileInfo choice;
  if (!kvos::path_info(telemetry_path(dir, "telemetry-choice"), false, &choice) ||
      choice.type != kvos::FileType::regular)
    return false;
  // Dumps exist under two name patterns; the newer of both decides.
  const std::uint64_t dump = std::max(kvsupport::crash_since_clean_exit(dir, "receiver", "crash-receiver-*.dmp"),
                                      kvsupport::crash_since_clean_exit(dir, "receiver", "crash-kv_receiver.exe-*.dmp"));
  // Zero means no dump since the last clean exit. A dump older than the choice file was made
  // before the user opted in and must not be reported.
  if (dump == 0 || dump < choice.write_time) return false;
  // The marker is saved before the crash is counted. If saving fails nothing is counted, as the
  // same dump would otherwise be counted again at the next start.
  if (!max_marker_update(telemetry_path(dir, "telemetry-receiver-crash"), dump)) return false;
  t.add_crashes(1);
  return true;
}

// --- the POST ---

int telemetry_post(const std::string& body, const std::string& user_agent, int limit_ms, Abort& abort,
                   const Endpoint& endpoint) {
  if (abort.flag.load()) return 0;
  kvos::HttpRequest request;
  // The default port is left out of the address; port 8443, for example, is added as ":8443".
  request.url = "https://" + endpoint.host + (endpoint.port == 443 ? "" : ":" + std::to_string(endpoint.port)) +
                k_endpoint_path;
  request.user_agent = user_agent;
  request.headers = {"Content-Type: application/json"};
  request.ca_file = endpoint.ca_file;
  request.connect_timeout_ms = limit_ms;
  bool sent = false;
  const kvos::HttpResponse r = kvos::HttpClient::post(request, body, limit_ms, [&abort, &sent] {
    // After the first look the atomic flag alone is enough, so later looks take no lock.
    if (sent) return !abort.flag.load();
    // The first look is taken under the abort's mutex: an abort either comes before the request
    // leaves or finds it sent.
    std::lock_guard<std::mutex> l(abort.mutex);
    sent = true;
    return !abort.flag.load();
  });
  // Each failure without a finished HTTP exchange becomes 0, which the sender treats as a reason
  // to retry.
  if (r.outcome != kvos::HttpOutcome::done) return 0;
  return static_cast<int>(r.status);
}

// --- the object ---

std::unique_ptr<Telemetry> Telemetry::make(const std::string& dir, const std::string& version, bool choice_on,
                                           Options options) {
  return std::make_unique<Telemetry>(dir, version, choice_on, std::move(options));
}

Telemetry::Telemetry(const std::string& dir, const std::string& version, bool choice_on, Options options)
    : state_(std::make_shared<State>()) {
  // The state is filled in completely before the thread starts, so no lock is needed here.
  State& s = *state_;
  s.dir = dir;
  s.version = version;
  s.options = std::move(options);
  s.on = choice_on;
  s.off_sent = !telemetry_file_absent(telemetry_path(dir, "telemetry-off-sent"));
  // Covers a run that ended after the user switched sharing off but before the off record went
  // out. It needs a stored "0" and an existing id; without an id there is nothing to report as
  // off. This only marks the record; the next roll_period wakes the sender for it.
  s.off_pending = !choice_on && !s.off_sent && telemetry_choice_is(dir, "0") && !install_id_load(dir, false).empty();
  thread_ = std::thread(telemetry_thread, state_);
}

// Does nothing more when flush_wait has already stopped the thread.
Telemetry::~Telemetry() { stop(std::chrono::steady_clock::now() + std::chrono::seconds(3)); }

bool Telemetry::on() {
  std::lock_guard<std::mutex> l(state_->mutex);
  return state_->on;
}

std::string Telemetry::install_id() {
  std::lock_guard<std::mutex> l(state_->id_mutex);
  // Read from the file at each call, so an id removed by forget is gone at once. id_mutex keeps
  // this read from holding up the recording calls.
  return install_id_load(state_->dir, false);
}

void Telemetry::add_crashes(std::int64_t n) {
  std::lock_guard<std::mutex> l(state_->mutex);
  if (state_->recording()) state_->current.crashes = std::clamp<std::int64_t>(state_->current.crashes + n, 0, 1000);
}

void Telemetry::add_link_drop() {
  std::lock_guard<std::mutex> l(state_->mutex);
  if (state_->recording()) state_->current.link_drops += 1;
}

void Telemetry::set_mode(bool card) {
  std::lock_guard<std::mutex> l(state_->mutex);
  if (state_->recording()) state_->current.mode = card ? "card" : "network";
}

void Telemetry::add_golive() {
  std::lock_guard<std::mutex> l(state_->mutex);
  if (state_->recording()) state_->current.golive_count += 1;
}

void Telemetry::add_link_samples(double rtt_ms, double loss_pct) {
  std::lock_guard<std::mutex> l(state_->mutex);
  if (!state_->recording()) return;
  state_->rtt.add(rtt_ms);
  state_->loss.add(loss_pct);
}

void Telemetry::add_send_samples(double encode_ms, double late_pct) {
  std::lock_guard<std::mutex> l(state_->mutex);
  if (!state_->recording()) return;
  state_->encode.add(encode_ms);
  state_->late.add(late_pct);
}

void Telemetry::set_setup(std::int64_t seconds) {
  std::lock_guard<std::mutex> l(state_->mutex);
  if (!state_->recording()) return;
  // Leaving -1 is what makes the member appear in the record.
  state_->current.setup_completed = 1;
  state_->current.setup_seconds = seconds;
}

void Telemetry::roll_locked(State& s, std::int64_t now, bool force) {
  // Kept for the sender, which compares it with next_send and counts its retry delay from it. The
  // sender thus uses the callers' clock and not one of its own.
  s.last_now = now;
  if (!s.on) {
    // While sharing is off no period runs; the only reason to wake the sender is a pending off
    // record.
    if (s.off_pending) {
      s.wake = true;
      s.cv.notify_all();
    }
    return;
  }
  // The period begins with the first roll after a start or reset.
  if (!s.period_started) {
    s.period_start = now;
    s.period_started = true;
  }
  // A clock set back gives 0 instead of a negative length.
  const std::int64_t elapsed = std::max<std::int64_t>(0, now - s.period_start);
  if (force || elapsed >= k_period_s) {
    TelemetryRecord& r = s.current;
    // Started hours count in full: 3600 s gives 1, 3601 s gives 2, and a forced close at 0 s is
    // raised to 1.
    r.period_hours = static_cast<std::int32_t>(std::clamp<std::int64_t>((elapsed + 3599) / 3600, 1, 168));
    // An empty list has the median NaN, which llround cannot convert, so the field stays at -1.
    // The fields below may hold NaN and are then left out.
    if (!s.rtt.values.empty()) r.link_rtt_ms = std::llround(median(s.rtt.values));
    r.link_loss_pct = median(s.loss.values);
    r.send_encode_ms = median(s.encode.values);
    r.send_late_pct = median(s.late.values);
    // The number lets the sender tell whether the front of the queue is still the record it
    // posted.
    s.sequence += 1;
    s.queue.push_back({s.sequence, r});
    // A 25th record pushes out the oldest, which bounds memory while the endpoint cannot be
    // reached.
    if (s.queue.size() > k_queue_max) s.queue.pop_front();
    telemetry_record_init(s.current);
    for (SampleList* list : {&s.rtt, &s.loss, &s.encode, &s.late}) list->values.clear();
    s.period_start = now;
  }
  // next_send is 0 unless a POST failed, so a new record may normally leave at once.
  if (!s.queue.empty() && now >= s.next_send) {
    s.wake = true;
    s.cv.notify_all();
  }
}

void Telemetry::roll_period(std::int64_t now_s, bool force) {
  std::lock_guard<std::mutex> l(state_->mutex);
  // After the exit flush began, its own forced roll was the last one; another would queue a record
  // that nobody waits for.
  if (state_->stop || state_->final_) return;
  roll_locked(*state_, now_s, force);
}

namespace {
// Empties what the period holds; the state mutex is held.
void reset_period(Telemetry::State& s) {
  // `sequence` is deliberately not reset: a record still in flight can then never match one queued
  // later.
  s.queue.clear();
  telemetry_record_init(s.current);
  for (SampleList* list : {&s.rtt, &s.loss, &s.encode, &s.late}) list->values.clear();
  s.period_started = false;
  s.next_send = 0;
  s.off_pending = false;
  s.wake = false;
}
}  // namespace

void Telemetry::changed(bool on) {
  std::shared_ptr<Abort> abort;
  {
    std::lock_guard<std::mutex> l(state_->mutex);
    State& s = *state_;
    if (s.stop || s.on == on) return;
    abort = s.in_flight;
    // The flag goes up before the queue is emptied, so the sender sees the abort in its next
    // check. Abort::set follows outside the state mutex, because it may have to wait for the
    // sender's first look at the flag.
    if (abort) abort->flag.store(true);
    s.on = on;
    reset_period(s);
    s.cv.notify_all();
  }
  if (abort) abort->set();
}

void Telemetry::request_off_record() {
  std::lock_guard<std::mutex> l(state_->mutex);
  State& s = *state_;
  if (s.on || s.stop || s.off_sent || s.off_pending) return;
  // While sharing is off, a POST in flight that was not aborted is the off record itself. An
  // aborted one is a usage record cut short by changed and does not stand in the way.
  if (s.in_flight && !s.in_flight->flag.load()) return;
  s.off_pending = true;
  s.wake = true;
  s.cv.notify_all();
}

std::pair<bool, bool> Telemetry::forget(std::string& old_id) {
  std::shared_ptr<Abort> abort;
  {
    std::lock_guard<std::mutex> l(state_->mutex);
    State& s = *state_;
    if (s.stop) return {false, false};
    abort = s.in_flight;
    if (abort) abort->flag.store(true);
    reset_period(s);
    s.cv.notify_all();
  }
  if (abort) abort->set();
  // Taken after the abort. The sender has either finished loading or creating its id, and that
  // file is removed below, or it sees the flag and creates none.
  std::lock_guard<std::mutex> l(state_->id_mutex);
  old_id = install_id_load(state_->dir, false);
  const std::string id = telemetry_path(state_->dir, "telemetry-id");
  if (id.empty()) return {false, true};
  kvos::remove_file(id);
  // The temporary file can hold an id as well, so success requires both to be gone.
  kvos::remove_file(id + ".tmp");
  return {telemetry_file_absent(id) && telemetry_file_absent(id + ".tmp"), true};
}

void Telemetry::flush_wait(std::int64_t now_s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  {
    std::unique_lock<std::mutex> l(state_->mutex);
    State& s = *state_;
    if (!s.stop && !s.final_) {
      // Set before the roll: recording ends here, and the sender picks the shorter POST limit.
      s.final_ = true;
      roll_locked(s, now_s, true);
      // `wake` covers the gap before the sender picks the record up, `in_flight` the POST itself.
      // If a retry delay is still running, wake stays unset and the wait ends at once.
      s.cv.wait_until(l, deadline, [&s] { return !s.in_flight && !s.wake; });
    }
  }
  // The same deadline is passed on, so waiting and stopping share the 3 s.
  stop(deadline);
}

void Telemetry::stop(std::chrono::steady_clock::time_point deadline) {
  if (!thread_.joinable()) return;
  std::shared_ptr<Abort> abort;
  bool exited = false;
  {
    std::unique_lock<std::mutex> l(state_->mutex);
    State& s = *state_;
    s.stop = true;
    abort = s.in_flight;
    if (abort) abort->flag.store(true);
    s.cv.notify_all();
    // Abort::set may block on the abort's mutex, so the state mutex is released for it.
    l.unlock();
    if (abort) abort->set();
    l.lock();
    // `exited` is set just before the thread function returns, so the join that follows is brief.
    exited = s.cv.wait_until(l, deadline, [&s] { return s.exited; });
  }
  // A sender still inside a POST holds its own reference to the state and ends by itself.
  if (exited)
    thread_.join();
  else
    thread_.detach();
}

// --- the sender ---

void telemetry_thread(std::shared_ptr<Telemetry::State> state) {
  try {
    // Unwinding releases the loop's lock before the handler takes the mutex. An exception that
    // left the thread function would end the process.
    sender_loop(*state);
  } catch (...) {
    // A sender that failed must still let stop() and the exit flush go on.
    std::lock_guard<std::mutex> l(state->mutex);
    state->exited = true;
    state->in_flight.reset();
    state->cv.notify_all();
  }
}

void sender_loop(Telemetry::State& s) {
  std::unique_lock<std::mutex> l(s.mutex);
  for (;;) {
    s.cv.wait(l, [&s] { return s.wake || s.stop; });
    if (s.stop) {
      s.exited = true;
      s.cv.notify_all();
      return;
    }
    // Cleared before the work, so a wake raised during the POST survives and gives another turn.
    s.wake = false;
    const bool off = !s.on;
    if (off ? !s.off_pending : (s.queue.empty() || s.last_now < s.next_send)) {
      // A wake can be outdated, for instance after a reset. The waiters are told anyway, as
      // flush_wait waits for `wake` to fall.
      s.cv.notify_all();
      continue;
    }
    Telemetry::QueuedRecord item;
    if (off) {
      s.off_pending = false;
      item.record.telemetry_on = false;
      item.record.period_hours = 0;
    } else {
      // A copy: the record stays queued until the endpoint has answered for it.
      item = s.queue.front();
    }
    auto abort = std::make_shared<Abort>();
    // Published under the mutex, so changed, forget and stop can reach this POST.
    s.in_flight = abort;
    const int limit = s.final_ ? kFinalLimitMs : kLimitMs;
    const std::size_t waiting = s.queue.size();
    l.unlock();

    std::string id;
    {
      std::lock_guard<std::mutex> idl(s.id_mutex);
      // An id is created only for a usage record; the off record uses an existing one or is not
      // sent.
      if (!abort->flag.load()) id = install_id_load(s.dir, !off, s.options.random);
    }
    const std::string body = telemetry_record_json(id, s.version, item.record);
    int status = 0;
    const char* error = nullptr;
    bool marker_written = false;
    if (body.empty()) {
      error = "no-record";
    } else if (!abort->flag.load()) {
      if (off) {
        marker_written = create_off_marker(telemetry_path(s.dir, "telemetry-off-sent"));
        // Without a saved marker the off record stays unsent, since a later start could not know
        // that it went out.
        if (marker_written && !abort->flag.load()) status = s.options.post(body, std::string("Korvanel-Receiver/") + s.version, limit, *abort);
      } else {
        status = s.options.post(body, std::string("Korvanel-Receiver/") + s.version, limit, *abort);
        if (status < 1) error = "network";
      }
    }
    // Read once, so the log and the queue handling below act on the same answer.
    const bool aborted = abort->flag.load();
    if (!off && !aborted) {
      char line[160];
      if (error)
        std::snprintf(line, sizeof line, "%s error=%s records=1 waiting=%zu\r\n", local_stamp(*s.options.clock).c_str(),
                      error, waiting);
      else
        std::snprintf(line, sizeof line, "%s status=%d records=1 waiting=%zu\r\n", local_stamp(*s.options.clock).c_str(),
                      status, waiting);
      telemetry_send_log_tail(s.dir, line);
    }

    l.lock();
    // Holds even when the POST failed or was aborted: the marker exists, so no second off record
    // may follow.
    if (marker_written) {
      s.off_sent = true;
      s.off_pending = false;
    }
    if (!off && !aborted && s.on) {
      // A 400 would be repeated for the same record, so it is dropped like a success. 429, 500 and
      // above, and 0 keep it for a retry after 600 s.
      if (status >= 200 && status <= 499 && status != 429) {
        // While the mutex was free, a full queue may have dropped this record already; popping
        // blindly would lose the next one.
        if (!s.queue.empty() && s.queue.front().sequence == item.sequence) s.queue.pop_front();
        s.next_send = 0;
      } else {
        s.next_send = s.last_now + k_retry_s;
      }
    }
    // Cleared before the notify, because flush_wait tests it.
    s.in_flight.reset();
    s.cv.notify_all();
  }
}

}  // namespace kvtel
