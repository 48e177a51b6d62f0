// The five live controls the gaming PC may work while OBS is on air: an item's eye, a source's
// mute and volume, the virtual camera and the program scene. They leave no undo step and pass the
// on-air guard; instead each request must carry the live collection's context token, a re-sent
// request id repeats its first answer, and every control has a rate window of its own.
#include <string>

#include "plugin/editor/change.h"
#include "plugin/editor/edit_json.h"
#include "plugin/editor/editor.h"

namespace kvedit {
namespace {

constexpr std::uint64_t kRateWindowMs = 1000;
constexpr std::size_t kCtxMax = 64;
constexpr int kSwitchScenesMax = 64;

std::string refused(RefusalCode code) { return edit_refusal(code, -1); }

std::string refused_why(RefusalCode code, std::string_view why) {
  std::string extra = ",\"why\":";
  json_append_string(extra, why);
  return edit_refusal(code, -1, extra);
}

bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A missing field arrives as null, as in the other checks here, and counts as wrong. Upper-case
// hex is refused too, so one id has one spelling in the answer cache.
bool req_ok(const EditJson* v) {
  if (!v || v->kind != EditJson::Kind::string || v->text.size() != 16) return false;
  for (char c : v->text)
    if (!is_hex_lower(c)) return false;
  return true;
}

bool ctx_ok(const EditJson* v) {
  return v && v->kind == EditJson::Kind::string && !v->text.empty() && v->text.size() <= kCtxMax;
}

bool uuid_ok(const EditJson* v) { return v && v->kind == EditJson::Kind::string && is_uuid_text(v->text); }

bool bool_ok(const EditJson* v) { return v && v->kind == EditJson::Kind::boolean; }

// An optional "-" and 1 to 3 digits, from -100 to 20.
bool db_ok(const EditJson* v, int& out) {
  // The digit test refuses "1.5" and "1e1", and three digits at most keep n under 1,000. "-100"
  // passes and "21" fails the range; `out` is already written by then, so use it on true alone.
  if (!v || v->kind != EditJson::Kind::number) return false;
  std::string_view t = v->text;
  const bool negative = !t.empty() && t.front() == '-';
  if (negative) t.remove_prefix(1);
  if (t.empty() || t.size() > 3) return false;
  int n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  out = negative ? -n : n;
  return out >= -100 && out <= 20;
}

// 1 to 15 digits with no sign, point or exponent.
bool item_ok(const EditJson* v, std::int64_t& out) {
  if (!v) return false;
  const std::uint64_t n = json_whole_number(*v);
  if (n == kJsonNotWhole) return false;
  out = static_cast<std::int64_t>(n);
  return true;
}

// The result of find is used without a look for null, so call this just for fields whose check has
// passed.
const std::string& text_of(const EditJson& fields, std::string_view key) { return fields.find(key)->text; }

// A request_ggen of 0 skips the question to the host. The controls call this shortly before the
// host call that changes something, so a grant withdrawn since the request came in still stops it.
bool grant_lost(Editor& editor) {
  return editor.request_ggen != 0 && !editor.host.grant_valid(editor.request_ggen);
}

std::string bool_text(bool b) { return b ? "true" : "false"; }

// Refusals handed in here are kept like successes, so while the token stands a re-sent request
// gets the same refusal again. The request text goes in beside the answer so that a reused id with
// other content can be told apart, and the oldest record goes when the cache is full.
std::string remember_answer(Editor& editor, const std::string& key, std::string_view request, std::string answer) {
  auto& records = editor.controls.records;
  records.push_back(ControlRecord{key, std::string(request), answer});
  while (records.size() > kControlCacheMax) records.pop_front();
  return answer;
}

// Steps shared by every control after its own field checks: the snapshot, the cache of answers
// (emptied when the context token moved), the replay of a re-sent request and the rate window.
// False with `answer` set when the request ends here; such answers are never remembered.
bool control_replay_and_rate(Editor& editor, const RequestEnvelope& envelope, const EditJson& fields,
                             std::string_view request, Control control, std::string& key, std::string& answer) {
  // The refresh comes first because the token below and the later checks of the controls read
  // editor.view.
  if (!edit_view_refresh(editor)) {
    answer = refused(RefusalCode::obs_closed);
    return false;
  }
  const std::string token = context_token(editor.view);
  if (token != editor.controls.token) {
    editor.controls.records.clear();
    editor.controls.token = token;
  }
  // The same req under another kid or ggen is a different request and finds no record.
  key = envelope.kid + "." + std::to_string(envelope.ggen) + "." + text_of(fields, "req");
  for (const ControlRecord& r : editor.controls.records) {
    if (r.key != key) continue;
    // Same key but different text is a reused id, which must not pass for a repeat.
    answer = r.request == request ? r.answer : refused(RefusalCode::bad_field);
    return false;
  }
  // Replays have returned by now and cost no place in the window. With the vcam limit of 2,
  // requests at 0 and 400 ms fill it, one at 900 is refused, and one at 1,000 passes because the
  // first has just dropped out.
  auto& window = editor.control_rate[static_cast<std::size_t>(control)];
  const std::uint64_t now = editor.host.now_ms();
  while (!window.empty() && now - window.front() >= kRateWindowMs) window.pop_front();
  if (window.size() >= control_limit(control)) {
    answer = refused(RefusalCode::rate);
    return false;
  }
  // Counted before the control's own checks, so a request later refused as stale has used its
  // place; one refused for rate is not counted and does not prolong the wait.
  window.push_back(now);
  return true;
}

// The control check of the eye, mute, volume and vcam controls (their own fields checked).
bool control_check(Editor& editor, const RequestEnvelope& envelope, const EditJson& fields, std::string_view request,
                   Control control, std::string& key, std::string& answer) {
  if (envelope.local || !ctx_ok(fields.find("ctx")) || !req_ok(fields.find("req"))) {
    answer = refused(RefusalCode::bad_field);
    return false;
  }
  // The grant test stands before the cache, so a sender without one gets no remembered answer and
  // uses no place in the rate window.
  if (!envelope.grant) {
    answer = refused(RefusalCode::not_allowed);
    return false;
  }
  if (!control_replay_and_rate(editor, envelope, fields, request, control, key, answer)) return false;
  OnAirState state = OnAirState::idle;
  // Being on air is no reason to refuse: a false result counts here only together with obs_closed.
  if (!editor.host.on_air_state(state) && state == OnAirState::obs_closed) {
    answer = refused(RefusalCode::obs_closed);
    return false;
  }
  // Compared with the view just refreshed: if the collection moved after the sender last looked,
  // its ids may mean something else now.
  if (text_of(fields, "ctx") != context_token(editor.view)) {
    answer = refused_why(RefusalCode::stale, "context");
    return false;
  }
  return true;
}

const ItemRec* find_item(const CollectionView& view, std::string_view scene, std::int64_t id) {
  const SceneRec* s = view_find_scene(view, scene);
  if (!s) return nullptr;
  for (const ItemRec& it : s->items)
    if (it.id == id) return &it;
  return nullptr;
}

std::string eye_answer(std::string_view scene, std::int64_t item, bool on, bool already) {
  std::string out = "{\"t\":\"edit.eyeset\",\"v\":1,\"scene\":";
  json_append_string(out, scene);
  out += ",\"item\":";
  json_append_int(out, item);
  out += ",\"on\":" + bool_text(on) + ",\"already\":" + bool_text(already) + "}";
  return out;
}

// Checks, acts and then looks again: the change counts as made once a fresh view shows the item in
// the wanted state.
std::string eye_after_check(Editor& editor, const std::string& scene, std::int64_t id, const std::string& source,
                            bool on) {
  if (scene != editor.view.program_scene) return refused_why(RefusalCode::stale, "scene");
  const ItemRec* item = find_item(editor.view, scene, id);
  if (!item) return refused(RefusalCode::gone);
  // Guards against an id that now belongs to another source than the one the sender saw.
  if (item->source != source) return refused_why(RefusalCode::stale, "source");
  if (item->is_group || item->locked) return refused(RefusalCode::locked);
  // Nothing would change, so this answers before the grant is checked again and before the host is
  // called.
  if (item->visible == on) return eye_answer(scene, id, on, true);
  if (grant_lost(editor)) return refused(RefusalCode::not_allowed);
  Change change;
  change.type = ChangeType::set_visible;
  change.scene = scene;
  change.item = id;
  change.source = source;
  change.value = on;
  const int code = editor.host.apply_change(change);
  if (code == kChangeGone) return refused(RefusalCode::gone);
  if (code != kChangeDone) {
    edit_log(editor, "eye refused not_applied");
    return refused(RefusalCode::not_applied);
  }
  if (!edit_view_refresh(editor)) return refused(RefusalCode::obs_closed);
  // Looked up anew because the refresh may replace the records `item` points into.
  const ItemRec* now = find_item(editor.view, scene, id);
  if (!now) return refused(RefusalCode::gone);
  if (now->visible != on) {
    edit_log(editor, "eye refused not_applied");
    return refused(RefusalCode::not_applied);
  }
  edit_log(editor, on ? "eye show ok" : "eye hide ok");
  return eye_answer(scene, id, on, false);
}

std::string edit_eye(Editor& editor, const RequestEnvelope& envelope, const EditJson& fields,
                     std::string_view request) {
  std::int64_t id = 0;
  // These checks come before control_check so that a malformed request uses no place in the rate
  // window, and because text_of and find below rely on the fields being there.
  if (!uuid_ok(fields.find("scene")) || !item_ok(fields.find("item"), id) || !uuid_ok(fields.find("source")) ||
      !bool_ok(fields.find("on")))
    return refused(RefusalCode::bad_field);
  std::string key, answer;
  // An answer from control_check goes out without being remembered; from here on each outcome is.
  if (!control_check(editor, envelope, fields, request, Control::eye, key, answer)) return answer;
  return remember_answer(editor, key, request,
                         eye_after_check(editor, text_of(fields, "scene"), id, text_of(fields, "source"),
                                         fields.find("on")->flag));
}

// Unlike eye and volume this is not tied to the program scene. The answer repeats the wanted
// value, resting on the host's ok.
std::string mute_after_check(Editor& editor, const std::string& source, bool muted) {
  if (!editor.host.can_set_mute()) return refused_why(RefusalCode::bad_field, "unsupported");
  if (grant_lost(editor)) return refused(RefusalCode::not_allowed);
  const RefusalCode code = editor.host.set_muted(source, muted);
  if (code != RefusalCode::ok) {
    edit_log(editor, std::string("mute refused ") + refusal_name(code));
    return refused(code);
  }
  edit_log(editor, muted ? "mute ok" : "unmute ok");
  std::string out = "{\"t\":\"edit.muted\",\"v\":1,\"source\":";
  json_append_string(out, source);
  return out + ",\"muted\":" + bool_text(muted) + "}";
}

std::string edit_mute(Editor& editor, const RequestEnvelope& envelope, const EditJson& fields,
                      std::string_view request) {
  if (!uuid_ok(fields.find("source")) || !bool_ok(fields.find("muted"))) return refused(RefusalCode::bad_field);
  std::string key, answer;
  if (!control_check(editor, envelope, fields, request, Control::mute, key, answer)) return answer;
  return remember_answer(editor, key, request,
                         mute_after_check(editor, text_of(fields, "source"), fields.find("muted")->flag));
}

std::string volume_after_check(Editor& editor, const std::string& scene, const std::string& source, int db) {
  if (scene != editor.view.program_scene) return refused_why(RefusalCode::stale, "scene");
  if (!editor.host.can_set_volume()) return refused_why(RefusalCode::bad_field, "unsupported");
  if (grant_lost(editor)) return refused(RefusalCode::not_allowed);
  int read_back = 0;
  const RefusalCode code = editor.host.set_volume_db(source, db, read_back);
  // not_applied goes on because the host then still has a level to report: asked for -10 with -12
  // read back, the refusal carries "db":-12 so the sender learns the level that was read. Other
  // refusals carry no level.
  if (code != RefusalCode::ok && code != RefusalCode::not_applied) return refused(code);
  std::string tail = ",\"source\":";
  json_append_string(tail, source);
  tail += ",\"db\":";
  json_append_int(tail, read_back);
  if (code == RefusalCode::not_applied) {
    edit_log(editor, "volume refused not_applied");
    return "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"not_applied\"" + tail + "}";
  }
  edit_log(editor, "volume ok");
  return "{\"t\":\"edit.volumeset\",\"v\":1" + tail + "}";
}

std::string edit_volume(Editor& editor, const RequestEnvelope& envelope, const EditJson& fields,
                        std::string_view request) {
  int db = 0;
  if (!uuid_ok(fields.find("scene")) || !uuid_ok(fields.find("source")) || !db_ok(fields.find("db"), db))
    return refused(RefusalCode::bad_field);
  std::string key, answer;
  if (!control_check(editor, envelope, fields, request, Control::volume, key, answer)) return answer;
  return remember_answer(editor, key, request,
                         volume_after_check(editor, text_of(fields, "scene"), text_of(fields, "source"), db));
}

std::string vcam_after_check(Editor& editor, bool on) {
  if (!editor.host.vcam_available()) return refused_why(RefusalCode::bad_field, "unsupported");
  const bool before = editor.host.vcam_active();
  // When the camera already is as wanted, no grant is checked again, no session closes and the
  // camera is not set.
  if (before != on) {
    if (grant_lost(editor)) return refused(RefusalCode::not_allowed);
    // The camera shows the program: no edit session stays open under it.
    if (on) edit_session_close_log(editor, RefusalCode::session, OnAirState::idle);
    if (!editor.host.set_vcam(on)) {
      edit_log(editor, "vcam refused not_applied");
      return refused(RefusalCode::not_applied);
    }
    edit_log(editor, on ? "vcam start asked" : "vcam stop asked");
  }
  // "on" is read again after the request, so it tells what the camera reports now and may still
  // differ from what was asked; "already" compares the state from before.
  return "{\"t\":\"edit.vcamset\",\"v\":1,\"on\":" + bool_text(editor.host.vcam_active()) +
         ",\"already\":" + bool_text(before == on) + "}";
}

std::string edit_vcam(Editor& editor, const RequestEnvelope& envelope, const EditJson& fields,
                      std::string_view request) {
  if (!bool_ok(fields.find("on"))) return refused(RefusalCode::bad_field);
  std::string key, answer;
  if (!control_check(editor, envelope, fields, request, Control::vcam, key, answer)) return answer;
  return remember_answer(editor, key, request, vcam_after_check(editor, fields.find("on")->flag));
}

// Each refusal inside switch_after_check goes through here and so leaves a log line.
std::string switch_refused(Editor& editor, RefusalCode code, std::string_view why = {}) {
  edit_log(editor, std::string("switch refused ") + refusal_name(code));
  return why.empty() ? refused(code) : refused_why(code, why);
}

std::string switch_after_check(Editor& editor, const std::string& scene, const std::string& program,
                               const std::string& ctx) {
  OnAirState state = OnAirState::idle;
  if (!editor.host.on_air_state(state) && state == OnAirState::obs_closed)
    return switch_refused(editor, RefusalCode::obs_closed);
  if (!editor.host.obs_ready()) return switch_refused(editor, RefusalCode::bad_field, "unsupported");
  if (ctx != context_token(editor.view)) return switch_refused(editor, RefusalCode::stale, "context");
  // Tested before the comparison below, which would otherwise report stale when there is no
  // program scene at all.
  if (editor.view.program_scene.empty()) return switch_refused(editor, RefusalCode::busy, "no_program");
  if (program != editor.view.program_scene) return switch_refused(editor, RefusalCode::stale, "program");
  const int at = view_scene_index(editor.view, scene);
  if (at < 0) return switch_refused(editor, RefusalCode::gone);
  // Positions count from 0, so the scene at 63 can still be switched to and the one at 64 cannot.
  if (at >= kSwitchScenesMax) return switch_refused(editor, RefusalCode::too_big);
  // Worked out before the switch, since the refresh below can move program_scene to the new scene
  // and the answer would then say already.
  const bool already = scene == editor.view.program_scene;
  if (!already) {
    if (editor.host.in_transition()) return switch_refused(editor, RefusalCode::busy, "transition");
    if (grant_lost(editor)) return switch_refused(editor, RefusalCode::not_allowed);
    // The session closes before the switch, so it ends even if the host then fails to switch.
    edit_session_close_log(editor, RefusalCode::session, OnAirState::idle);
    if (!editor.host.switch_scene(scene)) return switch_refused(editor, RefusalCode::not_applied);
    // A failed look afterwards closes an open session itself; the switch happened all the same.
    edit_view_refresh(editor);
    edit_log(editor, "switch ok");
  }
  std::string out = "{\"t\":\"edit.switched\",\"v\":1,\"program\":";
  json_append_string(out, scene);
  out += ",\"already\":" + bool_text(already) + ",\"rev\":";
  // Taken after the refresh so that it describes the collection following the switch.
  json_append_string(out, edit_rev(editor));
  return out + "}";
}

std::string edit_switch(Editor& editor, const RequestEnvelope& envelope, const EditJson& fields,
                        std::string_view request) {
  // Does the envelope checks itself because it goes straight to control_replay_and_rate. The
  // comparison of ctx happens in switch_after_check, so for this control a stale context is logged
  // and remembered.
  if (envelope.local || !uuid_ok(fields.find("scene")) || !uuid_ok(fields.find("program")) ||
      !ctx_ok(fields.find("ctx")) || !req_ok(fields.find("req")))
    return refused(RefusalCode::bad_field);
  if (!envelope.grant) return refused(RefusalCode::not_allowed);
  std::string key, answer;
  if (!control_replay_and_rate(editor, envelope, fields, request, Control::switch_scene, key, answer)) return answer;
  return remember_answer(editor, key, request,
                         switch_after_check(editor, text_of(fields, "scene"), text_of(fields, "program"),
                                            text_of(fields, "ctx")));
}

}  // namespace

// Requests allowed per control within one rate window; eye, mute and volume share the number 8 but
// not the window.
std::size_t control_limit(Control control) {
  switch (control) {
    case Control::vcam: return 2;
    case Control::switch_scene: return 4;
    default: return 8;
  }
}

std::string edit_control(Editor& editor, const RequestEnvelope& envelope, const EditJson& fields,
                         std::string_view request) {
  // A message without "t" gets an empty kind, matches nothing and ends as bad_field.
  const EditJson* t = fields.find("t");
  const std::string_view kind = t ? std::string_view(t->text) : std::string_view();
  if (kind == "edit.eye") return edit_eye(editor, envelope, fields, request);
  if (kind == "edit.mute") return edit_mute(editor, envelope, fields, request);
  if (kind == "edit.volume") return edit_volume(editor, envelope, fields, request);
  if (kind == "edit.vcam") return edit_vcam(editor, envelope, fields, request);
  if (kind == "edit.switch") return edit_switch(editor, envelope, fields, request);
  return refused(RefusalCode::bad_field);
}

}  // namespace kvedit
