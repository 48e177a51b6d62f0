/*
 * Turns one panel request into a JSON reply: api() lets only GET and POST through, route() walks
 * the table from the top, and the first matching row runs its own handler or the feature hook its
 * key names. A handler that doesn't touch the status leaves the caller's value in place, so
 * callers pass 200 in. The state is shared by the whole process: the hook list is one static that
 * set_feature_hook changes in place, pairing works under the receiver state's mutex, and network
 * changes are only requested here, through flags acted on elsewhere.
 */
#include "receiver/panel/api_router.h"

#include <algorithm>

#include "platform/sign_in_start.h"
#include "receiver/bridge/obs_state_block.h"
#include "receiver/capture/capture_api.h"
#include "receiver/capture/media_loop.h"
#include "receiver/core/autostart.h"
#include "receiver/core/json.h"
#include "receiver/core/json_flat.h"
#include "receiver/core/log.h"
#include "receiver/core/text.h"
#include "receiver/link/network.h"
#include "receiver/link/network_marks.h"
#include "receiver/link/paired_pcs.h"
#include "receiver/link/pairing_window.h"
#include "receiver/link/rx_state.h"
#include "receiver/panel/network_settings.h"
#include "receiver/panel/panel_state.h"

namespace kvpanel {

// The code goes out through the reference and the body is returned, so a handler can refuse in a
// single return statement. Quoting the message keeps a quote or line break in it from ending the
// JSON string early.
std::string error_reply(int& status, int code, std::string_view message) {
  status = code;
  return "{\"error\":" + kvobsimport::json_quote(message) + "}";
}

// --- feature hooks ---

std::vector<FeatureHook>& feature_hooks() {
  // The keys must match the feature column of route_table(); a key found only there falls through
  // to the nameless 501 of feature_call. Two keys may share one wording, as the two OBS import
  // entries do.
  static std::vector<FeatureHook> hooks = {
      {"telemetry", "Usage sharing", nullptr},
      {"update", "Checking for updates", nullptr},
      {"obs-import", "Importing an OBS setup", nullptr},
      {"obs-setup", "Importing an OBS setup", nullptr},
      {"musicfix", "The music check", nullptr},
      {"livestudio", "LIVE Studio", nullptr},
      {"card", "The capture card check", nullptr},
      {"projector", "The projector", nullptr},
      {"channels", "Channels", nullptr},
      {"myscenes", "Scenes offered by the gaming PC", nullptr},
      {"edit", "Scene editing from the gaming PC", nullptr},
      {"preview", "The preview picture", nullptr},
      {"dest", "Stream destinations", nullptr},
      {"role", "Streaming PC without OBS", nullptr},
      {"diag", "The diagnostics report", nullptr},
      {"test", "The setup test", nullptr},
      {"req", "Requests to OBS from the panel", nullptr},
  };
  return hooks;
}

// Setting a null handler puts the feature back to its 501 sentence.
bool set_feature_hook(std::string_view key, Handler handler) {
  for (FeatureHook& h : feature_hooks())
    if (key == h.key) {
      h.handler = handler;
      return true;
    }
  return false;
}

std::string feature_call(std::string_view key, ApiCall& call) {
  for (const FeatureHook& h : feature_hooks())
    if (key == h.key) {
      if (h.handler) return h.handler(call);
      return error_reply(call.status, 501, std::string(h.feature) + " isn't part of this Korvanel yet.");
    }
  // Reached for a key that isn't in the list, including the empty key route() passes for a row
  // with neither handler nor feature.
  return error_reply(call.status, 501, "That isn't part of this Korvanel yet.");
}

namespace {

const std::string kMethod = "{\"error\":\"method\"}";
const std::string kPath = "{\"error\":\"path\"}";

double now_s() { return static_cast<double>(kvcore::mono_ns()) / 1e9; }

// --- handlers of this router ---

std::string h_status_ro(ApiCall& c) {
  // Row 1 accepts both methods, so the check is made here. A POST gets 405 from this handler
  // instead of falling to the last row's 404.
  if (c.method != "GET") {
    c.status = 405;
    return kMethod;
  }
  return status_ro_json();
}

std::string h_state(ApiCall&) { return panel_state_reply(); }
std::string h_capture(ApiCall&) { return kvcapture::capture_status_json(); }
std::string h_capture_action(ApiCall& c) {
  // The path is handed on whole, "/api/capture/" included, and the status by reference so that the
  // capture code can set its own refusal.
  return kvcapture::api_capture_action(std::string(c.path), std::string(c.arg), c.status);
}

// GET and a successful POST share the reply at the end, which reads the setting again, so a POST
// answers with what is in force and not with what was asked.
std::string h_autostart(ApiCall& c) {
  const PanelProgram& p = panel_program();
  const kvcore::RunKeyLocation where = kvcore::run_key_location(p.own_path);
  if (c.method == "POST") {
    const kvobsimport::Json body = kvobsimport::json_try_parse(c.arg);
    std::uint64_t on = 2;
    // The order matters: the size is tested before keys[0] and values[0] are touched, and as_int
    // must succeed before the value is compared. {"on":2} fails only at the last test, {"on":"1"}
    // already at as_int.
    const bool shaped = body.kind == kvobsimport::Json::k_object && body.size() == 1 && body.keys[0] == "on" &&
                        body.values[0].as_int(on) && on <= 1;
    // The shape is judged before availability, so a malformed body gets 400 even on a copy that
    // can't change the setting.
    if (!shaped) return error_reply(c.status, 400, "Expected on to be 0 or 1.");
    if (!autostart_available(p))
      return error_reply(c.status, 409, kvos::sign_in_start_installed_only());
    const int r = kvcore::autostart_get_set(where, p.no_save, p.run_command, on ? kvcore::k_autostart_on : 0);
    if (r == kvcore::k_autostart_failed)
      return error_reply(c.status, 500, std::string("Could not change ") + kvos::sign_in_start_name() + ".");
  }
  const bool available = autostart_available(p);
  // A copy that can't change the setting reports off without looking, so "on":1 never appears
  // together with "available":0.
  const bool on = available && kvcore::autostart_enabled(where);
  return std::string("{\"on\":") + (on ? "1" : "0") + ",\"available\":" + (available ? "1" : "0") + "}";
}

// The test tone plays through the sound playback of the streaming PC without OBS, which the role
// routes' hook reaches; without that hook nothing could play it.
std::string h_role_tone(ApiCall& c) {
  // Looks the hook up itself because feature_call would answer an empty hook with 501, while here
  // the user can be told what to turn on. The call keeps its path, so the one role hook can tell
  // this route from the others.
  for (const FeatureHook& h : feature_hooks())
    if (std::string_view(h.key) == "role" && h.handler) return h.handler(c);
  return error_reply(c.status, 409, "Turn on Streaming PC without OBS first.");
}

// Runs after every other GET row has missed, so an unknown path gets 405 just like a POST-only
// one; the two aren't told apart.
std::string h_get_rest(ApiCall& c) {
  c.status = 405;
  return kMethod;
}
std::string h_post_rest(ApiCall& c) {
  c.status = 404;
  return kPath;
}

// The fields are scanned out of the text, so a body that is no JSON has neither "initial" nor
// "close" and ends in the last case, a new code.
std::string h_pair(ApiCall& c) {
  kvrx::State& st = kvrx::state();
  // Held until the return so that the decision and the change are one step. The window functions
  // called below run under this lock and must not take it again.
  std::lock_guard<std::mutex> l(st.mutex);
  const double now = now_s();
  // A repeated first visit must not replace a code the user may be typing. The deadline is
  // compared with 0 and not with now, so a window that has run out still counts as opened while
  // the field isn't cleared.
  if (kvcore::json_scan_int(c.arg, "initial") == 1 && (st.paired || st.pairing_until > 0)) return "{\"ok\":1}";
  if (kvcore::json_scan_int(c.arg, "close") == 1) {
    // Still an "ok" reply: the window stays open when, for example, a pairing exchange holds it.
    if (!kvlink::close_pairing_window(st)) return "{\"ok\":1,\"closed\":0}";
    return "{\"ok\":1,\"closed\":1}";
  }
  return kvlink::open_pairing_window_new_code(st, now) ? "{\"ok\":1}" : "{\"ok\":0}";
}

std::string h_netcheck(ApiCall&) {
  // Only raises the flag; the reply doesn't wait for the check, and asking twice before it runs
  // has the effect of asking once.
  kvnet::recheck_requested.exchange(true);
  return "{\"ok\":1}";
}

std::string h_netsettings(ApiCall& c) {
  const kvnet::BindChoice cur = kvnet::published_choice();
  // Type 0 means the published choice names no adapter type, so the type of the bound choice is
  // used instead.
  const std::int32_t type = cur.if_type != 0 ? cur.if_type : kvnet::bound_choice().if_type;
  if (network_settings_opener()(type)) return "{\"ok\":1,\"opened\":1}";
  return error_reply(c.status, 500, "Could not open Settings. Open Settings, then Network & internet.");
}

// The refusal of a network change while OBS is not idle. Without a live state heard from OBS the
// change stays refused too, but asking to stop a stream that may not run would send the user
// looking for one: the words say to wait for OBS instead.
namespace {
std::string obs_busy_refusal(ApiCall& c, std::string_view reason) {
  if (reason == kvbridge::kObsStateUnknown)
    return error_reply(c.status, 409,
                       "OBS has not told the Receiver its state yet (OBS may still be starting): try again in a "
                       "moment.");
  return error_reply(c.status, 409, "Confirm OBS is idle and stop the stream and recording first.");
}
}  // namespace

// "Yes, this is my home network" and "Forget" of the network card: the mark of the network this PC
// is on now, then a network check at once, which restarts the receiver onto the new choice.
std::string network_mark_reply(ApiCall& c, bool trust) {
  const PanelProgram& p = panel_program();
  // No function and a null result both count as idle. Tested before the adapters are read, so a
  // refusal leaves nothing marked.
  if (const char* busy = p.obs_busy_reason ? p.obs_busy_reason() : nullptr) return obs_busy_refusal(c, busy);
  std::vector<kvnet::AdapterInfo> list;
  if (!kvnet::AdapterProbe::refresh(list, 5000))
    return error_reply(c.status, 503, "The network adapters did not answer; nothing was marked. Try again.");
  const kvnet::MarkOutcome outcome = kvnet::mark_current_network(list, trust);
  if (!outcome.ok) return error_reply(c.status, 409, outcome.text);
  kvlog::out("Network mark (from the panel): %s\n", kvlog::text(outcome.text).c_str());
  kvnet::publish_home_candidate(kvnet::home_candidate(list));
  // Raised last, so that a check which sees the flag finds the mark and the candidate already in
  // place.
  kvnet::recheck_requested.store(true);
  return "{\"ok\":1,\"text\":" + kvobsimport::json_quote(outcome.text) + "}";
}

std::string h_network(ApiCall& c) {
  std::string pref, mark;
  // A longer body isn't parsed at all: both strings stay empty and the request ends in the 400
  // below. So does a body holding both members, since each test wants exactly one.
  if (c.arg.size() <= 128) {
    const kvobsimport::Json body = kvobsimport::json_try_parse(c.arg);
    if (body.kind == kvobsimport::Json::k_object && body.size() == 1 && body.keys[0] == "pref")
      pref = body.values[0].as_string();
    if (body.kind == kvobsimport::Json::k_object && body.size() == 1 && body.keys[0] == "mark")
      mark = body.values[0].as_string();
  }
  if (mark == "home" || mark == "forget") return network_mark_reply(c, mark == "home");
  // Only these three words pass, which also bounds what is written to the choice file and the log.
  if (pref != "auto" && pref != "lan" && pref != "tailscale")
    return error_reply(c.status, 400, "Expected pref auto, lan or tailscale.");
  const PanelProgram& p = panel_program();
  if (p.fixed_address) return error_reply(c.status, 409, "This Receiver was started with a fixed address (--bind).");
  if (const char* busy = p.obs_busy_reason ? p.obs_busy_reason() : nullptr) return obs_busy_refusal(c, busy);
  std::lock_guard<std::mutex> l(kvnet::network_choice_mutex());
  // The exchange tests and claims in one step. While a restart is pending, another choice gets the
  // same reply but is not saved.
  if (network_restart_pending.exchange(true)) return "{\"ok\":1,\"busy\":1}";
  if (!kvnet::write_network_choice(pref)) {
    // Without giving the claim back, every later choice would be answered as pending and not
    // saved.
    network_restart_pending.store(false);
    return error_reply(c.status, 500, "Could not save the choice.");
  }
  kvlog::out("Network choice: %s (from the panel): restarting on it\n", pref.c_str());
  // Due 1.5 s from now, which leaves time for this reply: at tick 10000 the restart is due at
  // 11500. The pending flag stays set.
  network_restart_at_ms.store(kvos::tick_ms() + 1500);
  return "{\"ok\":1,\"busy\":1}";
}

std::string h_active(ApiCall& c) {
  const kvlink::PanelReply r = kvlink::set_active_pc(kvrx::state(), kvcore::json_scan_string(c.arg, "name"));
  c.status = r.status;
  return r.body;
}

std::string h_forget(ApiCall& c) {
  const kvlink::PanelReply r = kvlink::forget_pc(kvrx::state(), kvcore::json_scan_string(c.arg, "name"));
  c.status = r.status;
  return r.body;
}

// Way::any accepts PUT and DELETE too, which is why api() filters the method first.
bool method_matches(Way way, std::string_view method) {
  switch (way) {
    case Way::get: return method == "GET";
    case Way::post: return method == "POST";
    case Way::get_or_post: return method == "GET" || method == "POST";
    case Way::any: return true;
  }
  return false;
}

bool path_matches(const Route& r, std::string_view path) {
  // Rest rows have no paths, so the loop below could not match them.
  if (r.match == Match::rest) return true;
  for (std::string_view p : r.paths) {
    if (r.match == Match::exact && path == p) return true;
    // The path must be longer than the prefix: "/api/capture/x" matches, while "/api/capture/"
    // alone goes on to the rest row.
    if (r.match == Match::prefix && path.size() > p.size() && path.substr(0, p.size()) == p) return true;
  }
  return false;
}

}  // namespace

const std::vector<Route>& route_table() {
  using W = Way;
  using M = Match;
  // The order carries meaning: each rest row takes whatever its method has left, so a GET row
  // placed after row 29, or a POST row after row 39, would not be reached. The paths are views of
  // string literals and stay valid.
  static const std::vector<Route> table = {
      {1, W::any, M::exact, {"/api/status-ro"}, h_status_ro, nullptr},
      {2, W::any, M::exact, {"/api/telemetry"}, nullptr, "telemetry"},
      {3, W::any, M::exact, {"/api/update-state", "/api/update-check", "/api/update-install"}, nullptr, "update"},
      {4, W::get, M::exact, {"/api/state"}, h_state, nullptr},
      {5, W::get, M::exact, {"/api/capture"}, h_capture, nullptr},
      {6, W::any, M::exact, {"/api/obs-import"}, nullptr, "obs-import"},
      {7, W::any, M::exact, {"/api/obs-import/local"}, nullptr, "obs-import"},
      {8, W::any, M::exact, {"/api/obs-setup"}, nullptr, "obs-setup"},
      {9, W::any, M::exact, {"/api/musicfix"}, nullptr, "musicfix"},
      {10, W::any, M::exact, {"/api/livestudio"}, nullptr, "livestudio"},
      {11, W::any, M::exact, {"/api/card"}, nullptr, "card"},
      {12, W::any, M::exact, {"/api/projector"}, nullptr, "projector"},
      {13, W::any, M::exact, {"/api/channels"}, nullptr, "channels"},
      {14, W::any, M::exact, {"/api/myscenes"}, nullptr, "myscenes"},
      {15, W::any, M::exact, {"/api/edit-grant"}, nullptr, "edit"},
      {16, W::any, M::exact, {"/api/edit-stop"}, nullptr, "edit"},
      {17, W::any, M::exact, {"/api/edit-restore"}, nullptr, "edit"},
      {18, W::any, M::exact, {"/api/edit-links"}, nullptr, "edit"},
      {19, W::any, M::exact, {"/api/edit-paste"}, nullptr, "edit"},
      {20, W::get, M::exact, {"/api/preview"}, nullptr, "preview"},
      {21, W::get, M::exact, {"/api/dest"}, nullptr, "dest"},
      {22, W::get_or_post, M::exact, {"/api/autostart"}, h_autostart, nullptr},
      {23, W::get, M::exact, {"/api/role"}, nullptr, "role"},
      {24, W::get, M::exact, {"/api/role/endpoints"}, nullptr, "role"},
      {25, W::post, M::exact, {"/api/role"}, nullptr, "role"},
      {26, W::post, M::exact, {"/api/role/tone"}, h_role_tone, nullptr},
      {27, W::any, M::exact,
       {"/api/diag/bundle", "/api/diag/bundle/preview", "/api/diag/bundle/view", "/api/diag/bundle/save"}, nullptr,
       "diag"},
      // The diagnostics text view: the report feature answers it, redacted.
      {28, W::get, M::exact, {"/api/diag"}, nullptr, "diag"},
      {29, W::get, M::rest, {}, h_get_rest, nullptr},
      {30, W::post, M::prefix, {"/api/capture/"}, h_capture_action, nullptr},
      {31, W::post, M::exact, {"/api/pair"}, h_pair, nullptr},
      {32, W::post, M::exact, {"/api/netcheck"}, h_netcheck, nullptr},
      {33, W::post, M::exact, {"/api/netsettings"}, h_netsettings, nullptr},
      {34, W::post, M::exact, {"/api/network"}, h_network, nullptr},
      {35, W::post, M::exact, {"/api/active"}, h_active, nullptr},
      {36, W::post, M::exact, {"/api/forget"}, h_forget, nullptr},
      // Its safe-cue check belongs to the sync checks, which this program does not have yet.
      {37, W::post, M::exact, {"/api/test"}, nullptr, "test"},
      {38, W::post, M::exact, {"/api/req"}, nullptr, "req"},
      {39, W::post, M::rest, {}, h_post_rest, nullptr},
  };
  return table;
}

std::string route(const std::vector<Route>& table, std::string_view method, std::string_view path,
                  std::string_view arg, int& status) {
  // Holds views of the caller's text and a reference to its status, so it must not outlive this
  // call.
  ApiCall call{method, path, arg, status};
  for (const Route& r : table) {
    if (!method_matches(r.way, method) || !path_matches(r, path)) continue;
    // A row's own handler wins over its feature key when both are set.
    if (r.handler) return r.handler(call);
    // A null key must become "" first, because a string_view can't be built from a null pointer.
    return feature_call(r.feature ? r.feature : "", call);
  }
  // Only a method other than GET and POST gets here.
  status = 405;
  return kMethod;
}

std::string api(std::string_view method, std::string_view path, std::string_view arg, int& status) {
  // The routes that look at no method would take a PUT or DELETE for one of theirs: the router's
  // own refusal answers every other method before any handler runs.
  if (method != "GET" && method != "POST") {
    status = 405;
    return kMethod;
  }
  return route(route_table(), method, path, arg, status);
}

}  // namespace kvpanel
