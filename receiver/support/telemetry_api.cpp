/*
 * Connects one Telemetry object to the usage sharing requests, the status polls and the timing of
 * the setup. The entry points take api.lock, while telemetry_choice_json and telemetry_setup_done
 * rely on their caller for it. An epoch number ties measurements to the current choice, identity
 * and id: it is sent out with the status, must come back in the next poll, and rises when one of
 * them changes, so older figures are ignored. telemetry_api_start must run first; after
 * telemetry_api_finish the object is gone and the calls answer without it.
 */
#include "receiver/support/telemetry_api.h"

#include <cmath>
#include <limits>

#include "platform/file.h"
#include "receiver/core/files.h"
#include "receiver/core/json.h"

namespace kvtel {
namespace {

constexpr const char* kExpected = "{\"error\":\"Expected on, notice or forget\"}";
constexpr std::uint64_t kSettingsEveryMs = 15000;

// Reads a whole number of hundredths: 250 gives 2.5. A value that is no integer or exceeds `max`
// gives NaN, which the sample lists ignore.
double centi(const kvobsimport::Json& poll, const char* key, std::uint64_t max) {
  const kvobsimport::Json& v = poll.member(key);
  std::uint64_t n = 0;
  if (!v.as_int(n) || n > max) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(n) / 100.0;
}

bool is_int(const kvobsimport::Json& v, std::uint64_t want) {
  std::uint64_t n = 0;
  return v.as_int(n) && n == want;
}

// Replaces the closing brace, so `choice` must be a non-empty object: {"on":1,"notice":0} becomes
// {"on":1,"notice":0,"old_id":"..."}.
std::string reply_with_old_id(const std::string& choice, const std::string& id) {
  return choice.substr(0, choice.size() - 1) + ",\"old_id\":" + kvobsimport::json_quote(id) + "}";
}

}  // namespace

TelemetryApi& telemetry_api() {
  static TelemetryApi api;
  return api;
}

void telemetry_api_start(TelemetryApi& api, const std::string& dir, std::unique_ptr<Telemetry> telemetry,
                         const kvos::Clock* clock) {
  std::lock_guard<std::mutex> l(api.lock);
  api.dir = dir;
  api.clock = clock;
  api.telemetry = std::move(telemetry);
  api.epoch = clock->tick_ms();
  // Equal to the epoch, so the first loss sample after the start already counts.
  api.loss_epoch = api.epoch;
  std::string notice;
  api.notice_seen = kvcore::read_file_nofollow(telemetry_path(dir, "telemetry-notice"), &notice) && notice == "1";
  api.choice_unsaved = false;
  api.setup_start = 0;
  api.setup_armed = false;
  api.last_identity.clear();
  api.settings_accepted = false;
}

void telemetry_api_finish(TelemetryApi& api, std::int64_t now_s) {
  std::unique_ptr<Telemetry> t;
  {
    std::lock_guard<std::mutex> l(api.lock);
    if (!api.telemetry) return;
    // The flush runs outside the lock: the panel and the link answer "unavailable" meanwhile
    // instead of waiting up to 3 s.
    t = std::move(api.telemetry);
  }
  // The object is destroyed after this, at the end of the function. A second call finds no
  // telemetry and returns early.
  t->flush_wait(now_s);
}

bool telemetry_endpoint_parse(std::string_view text, Endpoint& out) {
  constexpr std::string_view scheme = "https://";
  if (text.substr(0, scheme.size()) != scheme) return false;
  std::string_view rest = text.substr(scheme.size());
  // Only host and port may follow the scheme; a path, query, user part or white space is refused.
  if (rest.empty() || rest.find_first_of("/?#@ \t\r\n") != std::string_view::npos) return false;
  int port = 443;
  const std::size_t colon = rest.rfind(':');
  // A bracket after the last colon means the colon belongs to an IPv6 address: "[::1]" has no
  // port, "[::1]:8443" has port 8443.
  if (colon != std::string_view::npos && rest.find(']', colon) == std::string_view::npos) {
    const std::string_view digits = rest.substr(colon + 1);
    // Five digits at most keep the sum at 99999 or less, so it cannot overflow before the range
    // check.
    if (digits.empty() || digits.size() > 5) return false;
    port = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return false;
    rest = rest.substr(0, colon);
  }
  if (rest.empty() || rest.size() > 253) return false;
  // `out` is written only on success, and its ca_file is left as it was.
  out.host = std::string(rest);
  out.port = port;
  return true;
}

std::string telemetry_choice_json(const TelemetryApi& api) {
  const bool on = api.telemetry && api.telemetry->on();
  std::string o = std::string("{\"on\":") + (on ? "1" : "0");
  if (api.choice_unsaved) o += ",\"unsaved\":1";
  // "notice" is 1 while the notice has yet to be confirmed, the reverse of notice_seen.
  return o + ",\"notice\":" + (api.notice_seen ? "0" : "1") + "}";
}

std::string telemetry_state_member(TelemetryApi& api) {
  std::lock_guard<std::mutex> l(api.lock);
  return api.telemetry ? telemetry_choice_json(api) : std::string();
}

std::pair<int, std::string> api_telemetry(TelemetryApi& api, std::string_view method, std::string_view body) {
  std::lock_guard<std::mutex> l(api.lock);
  Telemetry* t = api.telemetry.get();
  if (!t) return {404, "{\"error\":\"Usage sharing is unavailable\"}"};
  if (method == "GET") return {200, telemetry_choice_json(api)};
  if (method != "POST") return {405, "{\"error\":\"method\"}"};
  const kvobsimport::Json j = kvobsimport::json_try_parse(body);
  // Exactly one member, so a request cannot combine two actions.
  if (j.kind != kvobsimport::Json::k_object || j.size() != 1) return {400, kExpected};
  const std::string choice_path = telemetry_path(api.dir, "telemetry-choice");
  if (j.has("on") && (is_int(j.member("on"), 0) || is_int(j.member("on"), 1))) {
    if (is_int(j.member("on"), 0)) {
      // Switching off takes effect before it is saved, so sharing stops for this run even if the
      // disk refuses the write. The new epoch shuts out polls measured before the switch.
      if (t->on()) {
        api.epoch += 1;
        api.setup_start = 0;
        t->changed(false);
      }
      if (!telemetry_file_write(choice_path, "0")) {
        // A missing file also reads as off at the next start, so removing the old choice is good
        // enough. Only a file that is still there has to be reported as unsaved.
        kvos::remove_file(choice_path);
        if (marker_file_state(choice_path) != 0) {
          api.choice_unsaved = true;
          return {500, "{\"error\":\"Usage sharing is off for now, but the setting could not be saved. Try again.\"}"};
        }
      }
      api.choice_unsaved = false;
      // After the removal above no "0" is stored, and then no off record is requested.
      if (telemetry_choice_is(api.dir, "0")) t->request_off_record();
      return {200, telemetry_choice_json(api)};
    }
    // Switching on goes the other way round: nothing is recorded until the choice is on disk.
    if (!telemetry_file_write(choice_path, "1")) return {500, "{\"error\":\"Could not save the usage sharing setting\"}"};
    api.choice_unsaved = false;
    // Repeating "on" keeps the epoch, so running measurements are not cut off.
    if (!t->on()) {
      api.epoch += 1;
      t->changed(true);
    }
    return {200, telemetry_choice_json(api)};
  }
  if (j.has("forget") && is_int(j.member("forget"), 1)) {
    std::string old_id;
    const auto [removed, reset] = t->forget(old_id);
    // The unsent data was cleared even if the file remains, so earlier measurements must not enter
    // the new period.
    if (reset) api.epoch += 1;
    if (!is_install_id(old_id)) old_id.clear();
    if (removed) return {200, reply_with_old_id(telemetry_choice_json(api), old_id)};
    const char* why = reset ? "Unsent usage records were cleared, but the installation ID file could not be removed. Try again."
                            : "Could not remove the installation ID. Try again.";
    return {500, "{\"error\":" + kvobsimport::json_quote(why) + ",\"old_id\":" + kvobsimport::json_quote(old_id) + "}"};
  }
  if (j.has("notice") && is_int(j.member("notice"), 1)) {
    // A repeated confirmation succeeds without another write.
    if (!api.notice_seen && !telemetry_file_write(telemetry_path(api.dir, "telemetry-notice"), "1"))
      return {500, "{\"error\":\"Could not save the usage sharing notice\"}"};
    api.notice_seen = true;
    // Zero means that no setup is being timed; a start time already set is kept.
    if (t->on() && api.setup_start == 0) api.setup_start = api.clock->tick_ms();
    return {200, telemetry_choice_json(api)};
  }
  return {400, kExpected};
}

std::string telemetry_status_fields(TelemetryApi& api, std::string_view poll, const std::string& identity) {
  std::lock_guard<std::mutex> l(api.lock);
  Telemetry* t = api.telemetry.get();
  if (!t || !t->on()) return {};
  // This poll's figures are skipped, as they were measured before the new identity had been given
  // an epoch.
  if (identity != api.last_identity) {
    api.last_identity = identity;
    api.epoch += 1;
  } else {
    const kvobsimport::Json j = kvobsimport::json_try_parse(poll);
    std::uint64_t echoed = 0;
    // A poll with an older number adds nothing, but the reply still carries the current one, so a
    // later poll can match.
    if (j.kind == kvobsimport::Json::k_object && j.member("telemetry_epoch").as_int(echoed) && echoed == api.epoch) {
      const double late = centi(j, "late_bp", 10000), encode = centi(j, "encode_cs", 100000),
                   rtt = centi(j, "rtt_cs", 1000000);
      t->add_send_samples(encode, late);
      // Loss is not taken from the poll; telemetry_loss_sample delivers it.
      t->add_link_samples(rtt, std::numeric_limits<double>::quiet_NaN());
      if (is_int(j.member("link_drop"), 1)) t->add_link_drop();
      // Other values leave the mode as it was.
      if (is_int(j.member("capture_card"), 0)) t->set_mode(false);
      if (is_int(j.member("capture_card"), 1)) t->set_mode(true);
    }
  }
  // Begins with a comma because it is meant to be appended to an object that already has members.
  return ",\"telemetry_epoch\":" + std::to_string(api.epoch);
}

void telemetry_setup_done(TelemetryApi& api, std::int64_t seconds) {
  Telemetry* t = api.telemetry.get();
  if (!t || !t->on() || seconds < 0) return;
  // The marker value is fixed at 1, so the update succeeds once and later setups in the same data
  // folder are not recorded. The caller holds api.lock.
  if (max_marker_update(telemetry_path(api.dir, "telemetry-setup"), 1)) t->set_setup(seconds);
}

void telemetry_setup_arm(TelemetryApi& api) {
  std::lock_guard<std::mutex> l(api.lock);
  if (!api.telemetry || !api.telemetry->on()) return;
  api.setup_armed = true;
  // Remembered so that telemetry_setup_passed can discard a setup during which the epoch changed.
  api.armed_epoch = api.epoch;
  if (api.setup_start == 0) api.setup_start = api.clock->tick_ms();
}

void telemetry_setup_passed(TelemetryApi& api) {
  std::lock_guard<std::mutex> l(api.lock);
  if (!api.setup_armed) return;
  // Disarmed before the checks, so one arming gives at most one result.
  api.setup_armed = false;
  if (api.armed_epoch != api.epoch || api.setup_start == 0) return;
  const std::uint64_t now = api.clock->tick_ms();
  // Whole seconds, rounded down: 90500 ms counts as 90.
  telemetry_setup_done(api, static_cast<std::int64_t>((now - api.setup_start) / 1000));
}

bool telemetry_settings_request(TelemetryApi& api, bool panel_running) {
  std::lock_guard<std::mutex> l(api.lock);
  const std::uint64_t now = api.clock->tick_ms();
  if (!api.telemetry || !panel_running) return false;
  // The flag tells "none accepted yet" from a tick of 0. Refused requests do not move settings_at,
  // so constant asking still gets one through every 15 s.
  if (api.settings_accepted && now - api.settings_at < kSettingsEveryMs) return false;
  api.settings_accepted = true;
  api.settings_at = now;
  return true;
}

std::string telemetry_link_id(TelemetryApi& api) {
  std::lock_guard<std::mutex> l(api.lock);
  // Reads an existing id and never creates one.
  std::string id = api.telemetry ? api.telemetry->install_id() : std::string();
  return is_install_id(id) ? id : std::string();
}

std::pair<bool, std::string> telemetry_link_forget(TelemetryApi& api) {
  std::lock_guard<std::mutex> l(api.lock);
  if (!api.telemetry) {
    // With no telemetry there is nothing to remove, so this counts as success; the epoch still
    // moves.
    api.epoch += 1;
    return {true, {}};
  }
  std::string old_id;
  const auto [removed, reset] = api.telemetry->forget(old_id);
  if (reset) api.epoch += 1;
  return {removed, is_install_id(old_id) ? old_id : std::string()};
}

void telemetry_loss_sample(TelemetryApi& api, double loss_pct) {
  // If another call holds the lock the sample is dropped, so the caller never waits here.
  std::unique_lock<std::mutex> l(api.lock, std::try_to_lock);
  if (!l.owns_lock() || !api.telemetry) return;
  // The first interval after the epoch changed is skipped.
  if (api.loss_epoch != api.epoch) {
    // That interval may have begun under the old epoch, so its loss could mix both.
    api.loss_epoch = api.epoch;
    return;
  }
  api.telemetry->add_link_samples(std::numeric_limits<double>::quiet_NaN(), loss_pct);
}

}  // namespace kvtel
