// The edit session (open, gate, attach, close, the periodic check) and the collection answers.
#include <algorithm>

#include "plugin/editor/checkpoint.h"
#include "plugin/editor/edit_json.h"
#include "plugin/editor/editor.h"
#include "receiver/core/secrets.h"

namespace kvedit {
namespace {

std::string refused(RefusalCode code, std::string_view extra = {}) { return edit_refusal(code, -1, extra); }

const char kHex[] = "0123456789abcdef";

// High half first, so byte 0x0A becomes "0a". Eight bytes give 16 digits and sixteen give 32, the
// lengths the gate demands.
std::string hex_of(const unsigned char* bytes, std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

// Null covers a missing member, a member of another kind and fields that are no object. The
// pointer leads into `fields` and is good only as long as that object is.
const std::string* string_member(const EditJson& fields, std::string_view key) {
  const EditJson* v = fields.is_object() ? fields.find(key) : nullptr;
  return v && v->kind == EditJson::Kind::string ? &v->text : nullptr;
}

// The host returns true when nothing stands in the way, and only on false does its state count.
// This folds both into one value, with idle meaning free to edit.
OnAirState on_air(Editor& editor) {
  OnAirState state = OnAirState::idle;
  return editor.host.on_air_state(state) ? OnAirState::idle : state;
}

std::string bool_text(bool b) { return b ? "true" : "false"; }

// For callers that need only editor.view brought up to date; the separate copy is dropped.
bool fresh_view(Editor& editor) {
  CollectionView fresh;
  return edit_snapshot_refresh(editor, fresh);
}

}  // namespace

// The close that goes with an on-air state.
void edit_session_close_on_air(Editor& editor, OnAirState state) {
  switch (state) {
    case OnAirState::live: return edit_session_close_log(editor, RefusalCode::live, state);
    case OnAirState::starting: return edit_session_close_log(editor, RefusalCode::starting, state);
    case OnAirState::obs_closed: return edit_session_close_log(editor, RefusalCode::obs_closed, state);
    // Every other state closes as output. The state itself is kept with the closed session, so
    // that the gate can name the output later.
    default: return edit_session_close_log(editor, RefusalCode::output, state);
  }
}

// Goes through the whole text even after a difference, so the time taken does not tell how many
// leading characters of a key were right. Only a difference in length returns early, and the gate
// has already fixed the length of the key sent in.
bool text_equal_ct(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return diff == 0;
}

bool lower_hex_text(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void edit_session_close_log(Editor& editor, RefusalCode code, OnAirState which) {
  EditSession& s = editor.session;
  if (!s.open) return;
  editor.closed = ClosedSession{s.sid, s.key, code, which};
  editor.shown_close_code = code;
  edit_log(editor, std::string("close keep why=") + refusal_name(code) + " steps=" + std::to_string(s.op_log.size()));
  // Wiped before the reset, because assigning an empty session need not clear the old characters
  // from memory.
  kvcore::wipe_string(s.key);
  s = EditSession{};
}

// Decides which session a request belongs to. Malformed members give bad_field, a match with the
// open session gives ok, and a match with the last closed one gives the reason it closed. Anything
// else is session. `extra` holds the JSON members to add to the refusal and must be passed on with
// the code.
RefusalCode edit_session_gate(Editor& editor, const RequestEnvelope& envelope, const EditJson& fields, bool need_key,
                              std::string& extra) {
  extra.clear();
  const std::string* sid = string_member(fields, "sid");
  if (!sid || !lower_hex_text(*sid, 16)) return RefusalCode::bad_field;
  const std::string* key = need_key ? string_member(fields, "key") : nullptr;
  if (need_key && (!key || !lower_hex_text(*key, 32))) return RefusalCode::bad_field;
  const EditSession& s = editor.session;
  if (s.open && *sid == s.sid) {
    // The sid alone is not enough: kid and gen must be those the session was opened with, and the
    // key too where it is needed.
    const bool ok = envelope.kid == s.kid && envelope.gen == s.gen && (!need_key || text_equal_ct(*key, s.key));
    return ok ? RefusalCode::ok : RefusalCode::session;
  }
  const ClosedSession& c = editor.closed;
  // A wrong key gets the same answer as an unknown sid, so the real reason goes only to a request
  // that proves it knew the session. The empty check matters after edit_close, which clears the
  // sid.
  if (c.sid.empty() || *sid != c.sid || (need_key && !text_equal_ct(*key, c.key))) return RefusalCode::session;
  if (c.code == RefusalCode::output) {
    extra = ",\"which\":";
    json_append_string(extra, on_air_name(c.which));
  }
  // A session closed by a recording gives ,"which":"recording","closed":true as the extra text.
  extra += ",\"closed\":true";
  return c.code;
}

// Expects the gate to have passed. A missing grant, or one with a different ggen from the
// session's, ends the whole session and not just this request.
bool edit_session_grant_ok(Editor& editor, const RequestEnvelope& envelope) {
  if (envelope.grant && envelope.ggen == editor.session.ggen) return true;
  edit_session_close_log(editor, RefusalCode::not_allowed, OnAirState::idle);
  return false;
}

// Only the newest entry counts: if it is blocked, older ones cannot be undone past it.
bool edit_can_undo(const Editor& editor) {
  const auto& log = editor.session.op_log;
  return !log.empty() && !log.back().blocked;
}

bool edit_can_redo(const Editor& editor) {
  const auto& redo = editor.session.redo;
  return !redo.empty() && !redo.back().blocked;
}

// Takes up an open session again after its link was lost. The view is refreshed before the gate,
// so a session that the refresh closes is judged as closed. The answer carries last_seq and the
// last answer, from which the other side can tell how far its requests got.
std::string edit_attach(Editor& editor, const RequestEnvelope& envelope, const EditJson& fields) {
  if (!fresh_view(editor)) return refused(RefusalCode::obs_closed);
  std::string extra;
  const RefusalCode gate = edit_session_gate(editor, envelope, fields, true, extra);
  if (gate != RefusalCode::ok) return refused(gate, extra);
  if (!edit_session_grant_ok(editor, envelope)) return refused(RefusalCode::not_allowed);
  EditSession& s = editor.session;
  // Zero means no detach clock is running.
  s.detach_deadline_ms = 0;
  s.active_ms = static_cast<std::int64_t>(editor.host.now_ms());
  std::string out = "{\"t\":\"edit.attached\",\"v\":1,\"rev\":";
  json_append_string(out, edit_rev(editor));
  out += ",\"last_seq\":" + std::to_string(s.last_seq);
  out += ",\"can_undo\":" + bool_text(edit_can_undo(editor));
  out += ",\"can_redo\":" + bool_text(edit_can_redo(editor));
  out += ",\"last_answer\":";
  // The stored answer goes in unquoted, as a JSON value of its own, so it fits whole or is
  // replaced by null; cutting it would break the JSON. The 2 leaves room for the closing brace.
  if (!s.last_answer.empty() && s.last_answer.size() + out.size() + 2 <= kAnswerLimit) {
    out += s.last_answer;
  } else {
    out += "null";
  }
  out.push_back('}');
  edit_log(editor, "attach ok last_seq=" + std::to_string(s.last_seq));
  return out;
}

// Asks for neither a fresh view nor a grant, so a session can still be closed when either is gone.
std::string edit_close(Editor& editor, const RequestEnvelope& envelope, const EditJson& fields) {
  const std::string* how = string_member(fields, "how");
  if (!how || *how != "keep") return refused(RefusalCode::bad_field);
  std::string extra;
  const RefusalCode gate = edit_session_gate(editor, envelope, fields, true, extra);
  if (gate != RefusalCode::ok) return refused(gate, extra);
  std::map<std::string, std::uint64_t> per_scene;  // byte order, shorter first on a common start
  std::uint64_t source_changes = 0;
  for (const OpRecord& op : editor.session.op_log) {
    // Operations without a scene are counted apart. Two on scene A and one without a scene give a
    // single entry with count 2, and source_changes 1.
    if (op.scene.empty()) {
      ++source_changes;
    } else {
      ++per_scene[op.scene];
    }
  }
  std::string out = "{\"t\":\"edit.closed\",\"v\":1,\"changes\":[";
  bool first = true;
  for (const auto& [scene, count] : per_scene) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"scene\":";
    json_append_string(out, scene);
    out += ",\"count\":" + std::to_string(count) + "}";
  }
  out += "],\"source_changes\":" + std::to_string(source_changes) + ",\"ck\":";
  // The log and the checkpoint name must be read before the close below, which resets the session.
  json_append_string(out, editor.session.ck);
  out.push_back('}');
  edit_session_close_log(editor, RefusalCode::session, OnAirState::idle);
  // A session ended by its own gaming PC is nothing to tell anyone later.
  kvcore::wipe_string(editor.closed.key);
  // With the sid gone, the gate no longer recognises this session and answers plain session,
  // without the closed member.
  editor.closed.sid.clear();
  editor.shown_close_code = RefusalCode::ok;
  return out;
}

// Opens a session in three stages: guards, a checkpoint, then the guards again, since the
// collection, the outputs or the grant may change while the checkpoint is saved. Nothing is stored
// in editor.session until every check has passed and the random bytes are there.
std::string edit_open(Editor& editor, const RequestEnvelope& envelope) {
  if (!fresh_view(editor)) return refused(RefusalCode::obs_closed);
  if (!envelope.grant) return refused(RefusalCode::not_allowed);
  editor.host.refresh_outputs();
  editor.on_air_session = editor.host.on_air_session();
  OnAirState state = on_air(editor);
  if (state != OnAirState::idle) return edit_refused_output(state, -1);
  if (editor.session.open) {
    // Another kid is told who holds the session. The same kid replaces its own session, whose sid
    // and key then stop working.
    if (editor.session.kid != envelope.kid) {
      std::string extra = ",\"by\":";
      json_append_string(extra, editor.session.by);
      return refused(RefusalCode::busy, extra);
    }
    edit_session_close_log(editor, RefusalCode::session, OnAirState::idle);
  }
  // The session before this one writes its change count into its own checkpoint first.
  if (editor.changes_pending) edit_after_session(editor);
  // Taken before the save and compared after it, so the checkpoint and the session are sure to
  // concern the same collection.
  const std::string token = context_token(editor.view);
  std::string ck;
  // Must follow edit_after_session, which uses this name to store the old count. Clearing it here
  // means a failed save leaves no earlier checkpoint in its place.
  editor.last_checkpoint.clear();
  // The same name check that edit_restore makes, so a session never hands out a name that a
  // restore would refuse as malformed.
  if (!editor.host.save_checkpoint(ck) || !checkpoint_name_valid(ck)) {
    edit_log(editor, "open backup_failed");
    return refused(RefusalCode::backup_failed);
  }
  editor.last_checkpoint = ck;
  if (!fresh_view(editor)) return refused(RefusalCode::obs_closed);
  if (context_token(editor.view) != token) return refused(RefusalCode::collection_changed);
  state = on_air(editor);
  if (state != OnAirState::idle) return edit_refused_output(state, -1);
  // A request_ggen of zero skips this check. Otherwise the host is asked again, because the
  // envelope's grant was read before the save.
  if (editor.request_ggen != 0 && !editor.host.grant_valid(editor.request_ggen))
    return refused(RefusalCode::not_allowed);
  // Eight bytes for the sid and sixteen for the key.
  unsigned char bytes[24];
  // A key from the fallback generator could be guessed: no session rather than a weak one.
  const bool strong = editor.host.host_random_bytes(bytes, sizeof bytes);
  EditSession s;
  if (strong) {
    s.sid = hex_of(bytes, 8);
    s.key = hex_of(bytes + 8, 16);
  }
  // Wiped on both paths, before the failure is answered, so no raw key stays on the stack.
  kvcore::wipe_bytes(bytes, sizeof bytes);
  if (!strong) {
    edit_log(editor, "open no_random");
    return refused(RefusalCode::busy);
  }
  s.open = true;
  s.kid = envelope.kid;
  s.by = std::string(utf8_prefix(envelope.name, kSessionByMax));
  s.gen = envelope.gen;
  s.ggen = envelope.ggen;
  s.opened_ms = editor.host.now_ms();
  // The idle clock starts at opening, so a session that is never used still times out.
  s.active_ms = static_cast<std::int64_t>(s.opened_ms);
  s.since = editor.host.wall_clock();
  s.ck = ck;
  s.open_host_id = editor.view.host_id;
  s.open_change_count = editor.view.change_count;
  s.open_program_scene = editor.view.program_scene;
  // From here on the session is live. The record of the one before is dropped next, so its sid no
  // longer gets a closing reason.
  editor.session = std::move(s);
  kvcore::wipe_string(editor.closed.key);
  editor.closed = ClosedSession{};
  editor.shown_close_code = RefusalCode::ok;
  std::string out = "{\"t\":\"edit.open\",\"v\":1,\"sid\":";
  json_append_string(out, editor.session.sid);
  out += ",\"key\":";
  // The other side must keep this key: edit_attach and edit_close ask for it, and the attach
  // answer does not repeat it.
  json_append_string(out, editor.session.key);
  out += ",\"rev\":";
  json_append_string(out, edit_rev(editor));
  out += ",\"ck\":";
  json_append_string(out, ck);
  out.push_back('}');
  edit_log(editor, "open ok");
  return out;
}

// Starts the grace period after a link is lost. The answer is the same whether or not the body
// parses or the sid matches. A deadline that is already running is left alone, so repeated
// detaches cannot prolong the session.
std::string edit_local_detach(Editor& editor, std::string_view body) {
  EditJson fields;
  const std::string* sid = json_read_whole(body, fields) ? string_member(fields, "sid") : nullptr;
  EditSession& s = editor.session;
  // A late detach of an older link must not start the clock of the session that followed it.
  if (s.open && sid && *sid == s.sid && s.detach_deadline_ms == 0)
    s.detach_deadline_ms = static_cast<std::int64_t>(editor.host.now_ms()) + kDetachGraceMs;
  return "{\"t\":\"edit.detached\",\"v\":1}";
}

// The periodic check. The on-air state is looked at before the clocks, so a session that is both
// on air and overdue closes with the on-air reason.
void edit_session_check(Editor& editor) {
  OnAirState state = OnAirState::idle;
  // Applies with or without a session: such a frame is stopped as soon as the host reports an
  // output.
  if (editor.frame_not_program && !editor.host.on_air_state(state)) {
    if (editor.frame_wanted) editor.host.stop_frame();
    editor.frame_wanted = false;
    editor.frame_not_program = false;
  }
  EditSession& s = editor.session;
  if (s.open) {
    state = on_air(editor);
    if (state != OnAirState::idle) return edit_session_close_on_air(editor, state);
    const auto now = static_cast<std::int64_t>(editor.host.now_ms());
    // Both clocks must still be running: the detach deadline, if one is set, and the idle limit
    // since active_ms. Reaching either limit exactly ends the session. This check does not touch
    // active_ms, so it cannot keep an idle session alive.
    if ((s.detach_deadline_ms == 0 || now < s.detach_deadline_ms) && now - s.active_ms < kSessionIdleMs) {
      CollectionView fresh;
      if (editor.host.snapshot(fresh)) {
        edit_foreign_changes(editor, std::move(fresh));
      } else {
        edit_session_close_log(editor, RefusalCode::obs_closed, OnAirState::obs_closed);
      }
      return;
    }
    return edit_session_close_log(editor, RefusalCode::timeout, OnAirState::idle);
  }
  // Without a session the view is still followed while a frame is wanted. A failed snapshot is
  // simply skipped, as there is no session to close.
  if (editor.frame_wanted) {
    CollectionView fresh;
    if (editor.host.snapshot(fresh)) edit_foreign_changes(editor, std::move(fresh));
  }
}

// Finishes what a closed session left behind, once.
void edit_after_session(Editor& editor) {
  if (!editor.changes_pending) return;
  // Cleared before the calls below, so that a nested call returns at once and the count is not
  // written twice.
  editor.changes_pending = false;
  editor.host.unhook_scene_signals();
  editor.host.checkpoint_set_changes(editor.last_checkpoint, editor.pending_changes);
  editor.pending_changes = 0;
  if (editor.after_session) editor.after_session();
}

// While a session is open, each call copies the number of its operations. The close wipes the log,
// so the first call after it relies on that copy to write the count into the checkpoint. The
// return value tells whether a session is open.
bool edit_sync_attach_state(Editor& editor) {
  if (editor.session.open) {
    editor.pending_changes = editor.session.op_log.size();
    editor.changes_pending = true;
    if (editor.view_valid) editor.host.hook_scene_signals(editor.view);
  } else if (editor.changes_pending) {
    edit_after_session(editor);
  }
  // The next picture carries the revision it shows.
  if (editor.frame_wanted && editor.view_valid) editor.host.frame_label(edit_rev(editor));
  return editor.session.open;
}

// Answers even when the snapshot fails, with state obs_closed and no scenes. Without a grant the
// answer is cut down to the state, the scene names and which of them is on program; no uuid,
// revision or session is told.
std::string edit_index(Editor& editor, const RequestEnvelope& envelope) {
  CollectionView view;
  const bool ok = edit_snapshot_refresh(editor, view);
  const OnAirState state = ok ? on_air(editor) : OnAirState::obs_closed;
  const std::size_t shown = ok ? std::min(view.scenes.size(), kListScenesMax) : 0;
  // The number of scenes beyond the list limit, not a flag, so a reader can say how many are not
  // shown.
  const std::size_t more = ok && view.scenes.size() > kListScenesMax ? view.scenes.size() - kListScenesMax : 0;
  std::string out = "{\"t\":\"edit.index\",\"v\":1";
  if (!envelope.grant) {
    out += ",\"state\":";
    json_append_string(out, on_air_name(state));
    out += ",\"grant\":false,\"scenes\":[";
    for (std::size_t i = 0; i < shown; ++i) {
      if (i) out.push_back(',');
      out += "{\"name\":";
      json_append_string(out, view.scenes[i].name);
      out += ",\"program\":" + bool_text(view.scenes[i].uuid == view.program_scene) + "}";
    }
    out.push_back(']');
    if (more) out += ",\"more\":" + std::to_string(more);
    return out + "}";
  }
  // Switching needs a scene on program, a host that is ready and no transition under way. Being
  // live does not rule it out, unlike layout, which needs the idle state.
  const bool can_switch = ok && state != OnAirState::obs_closed && !view.program_scene.empty() &&
                          editor.host.obs_ready() && !editor.host.in_transition();
  const bool vcam = ok && editor.host.vcam_available();
  out += ",\"ctx\":";
  json_append_string(out, ok ? context_token(view) : std::string());
  out += ",\"can\":{\"switch\":" + bool_text(can_switch) + ",\"layout\":" + bool_text(state == OnAirState::idle) +
         ",\"pictures\":" + bool_text(ok) + ",\"meters\":" + bool_text(ok && editor.host.editable()) +
         ",\"mute\":" + bool_text(ok && editor.host.can_set_mute()) +
         ",\"volume\":" + bool_text(ok && editor.host.can_set_volume()) + ",\"eye\":" + bool_text(ok) +
         ",\"vcam\":" + bool_text(vcam) + "}";
  // The host is asked whether the virtual camera is active only when there is one.
  out += ",\"vcam_on\":" + bool_text(vcam && editor.host.vcam_active());
  if (vcam && editor.host.vcam_start_failed()) out += ",\"vcam_failed\":true";
  if (more) out += ",\"more\":" + std::to_string(more);
  // Left out as a whole unless all three values are positive.
  if (ok && view.out_w > 0 && view.out_h > 0 && view.fps > 0)
    out += ",\"video\":{\"w\":" + std::to_string(view.out_w) + ",\"h\":" + std::to_string(view.out_h) +
           ",\"fps\":" + std::to_string(view.fps) + "}";
  if (ok && view.studio) out += ",\"studio\":true";
  out += ",\"rev\":";
  json_append_string(out, ok ? edit_rev(editor) : std::string());
  out += ",\"collection\":{\"name\":";
  json_append_string(out, ok ? view.collection : std::string());
  out += "},\"canvas\":{\"w\":" + std::to_string(ok ? view.base_w : 0) +
         ",\"h\":" + std::to_string(ok ? view.base_h : 0) + "},\"state\":";
  json_append_string(out, on_air_name(state));
  out += ",\"program_scene\":";
  json_append_string(out, ok ? view.program_scene : std::string());
  out += ",\"scenes\":[";
  for (std::size_t i = 0; i < shown; ++i) {
    const SceneRec& sc = view.scenes[i];
    if (i) out.push_back(',');
    out += "{\"uuid\":";
    json_append_string(out, sc.uuid);
    out += ",\"name\":";
    json_append_string(out, sc.name);
    // A scene with too many items is still listed, but marked as not editable; edit_scene refuses
    // it by the same limit. The scene already on program cannot be switched to.
    out += ",\"items\":" + std::to_string(sc.items.size()) +
           ",\"editable\":" + bool_text(sc.items.size() <= kListItemsMax) +
           ",\"switch\":" + bool_text(can_switch && sc.uuid != view.program_scene) + "}";
  }
  out += "],\"grant\":" + bool_text(envelope.grant);
  // Tells who is editing and since when, but not the sid or the key.
  if (editor.session.open) {
    out += ",\"session\":{\"by\":";
    json_append_string(out, utf8_prefix(editor.session.by, kSessionByMax));
    out += ",\"since\":" + std::to_string(editor.session.since) + "}";
  }
  return out + "}";
}

// Lists the items of the program scene and needs a grant but no session. With no such scene the
// answer is still valid, with empty names and an empty list.
std::string edit_items(Editor& editor, const RequestEnvelope& envelope) {
  CollectionView view;
  if (!edit_snapshot_refresh(editor, view)) return refused(RefusalCode::obs_closed);
  if (!envelope.grant) return refused(RefusalCode::not_allowed);
  const SceneRec* p = view_find_scene(view, view.program_scene);
  std::string out = "{\"t\":\"edit.items\",\"v\":1,\"scene\":";
  json_append_string(out, p ? p->uuid : std::string());
  out += ",\"name\":";
  json_append_string(out, p ? p->name : std::string());
  out += ",\"items\":[";
  bool more = false, first = true;
  std::size_t written = 0;
  if (p) {
    // Written from the last item to the first, so when the list is cut it is the items at the
    // front of the stored order that are lost.
    for (auto it = p->items.rbegin(); it != p->items.rend(); ++it) {
      if (written == kListItemsMax) {
        more = true;
        break;
      }
      const SourceRec* src = view_find_source(view, it->source);
      // An item may show a source or another scene. One that matches neither in this view is left
      // out and does not count towards the limit.
      const SceneRec* sc = src ? nullptr : view_find_scene(view, it->source);
      if (!src && !sc) continue;
      std::string entry = "{\"id\":" + std::to_string(it->id) + ",\"source\":";
      json_append_string(entry, it->source);
      entry += ",\"name\":";
      json_append_string(entry, utf8_prefix(src ? src->name : sc->name, 128));
      entry += ",\"kind\":";
      json_append_string(entry, it->is_group ? "group"
                                : sc        ? "scene"
                                            : source_kind_name(source_kind_of(src->id)));
      entry += ",\"visible\":" + bool_text(it->visible) + ",\"locked\":" + bool_text(it->locked) + "}";
      // The entry is built apart and added only if it fits, so the JSON is never cut in the
      // middle. The 64 bytes cover the separating comma and the ending ],"more":true} which
      // together take 15.
      if (out.size() + entry.size() + 64 > kAnswerLimit) {
        more = true;
        break;
      }
      if (!first) out.push_back(',');
      first = false;
      out += entry;
      ++written;
    }
  }
  out.push_back(']');
  if (more) out += ",\"more\":true";
  return out + "}";
}

// Sends one scene for editing. The gate is asked without a key, so sid, kid and gen decide.
std::string edit_scene(Editor& editor, const RequestEnvelope& envelope, const EditJson& fields) {
  CollectionView view;
  if (!edit_snapshot_refresh(editor, view)) return refused(RefusalCode::obs_closed);
  std::string extra;
  const RefusalCode gate = edit_session_gate(editor, envelope, fields, false, extra);
  if (gate != RefusalCode::ok) return refused(gate, extra);
  if (!edit_session_grant_ok(editor, envelope)) return refused(RefusalCode::not_allowed);
  const std::string* uuid = string_member(fields, "scene");
  if (!uuid || !is_uuid_text(*uuid)) return refused(RefusalCode::bad_field);
  const int i = view_scene_index(view, *uuid);
  if (i < 0) return refused(RefusalCode::gone);
  const SceneRec& scene = view.scenes[static_cast<std::size_t>(i)];
  // A scene past the list limit is refused as well, in line with edit_index, which does not list
  // it.
  if (static_cast<std::size_t>(i) >= kListScenesMax || scene.items.size() > kListItemsMax)
    return refused(RefusalCode::too_big);
  // Reading a scene counts as activity and puts off the idle timeout, even if the answer then
  // turns out too big.
  editor.session.active_ms = static_cast<std::int64_t>(editor.host.now_ms());
  const std::string body = scene_body_json(view, scene);
  const std::string fp = scene_fp(view, scene);
  std::string out = "{\"t\":\"edit.scene\",\"v\":1,\"rev\":";
  json_append_string(out, edit_rev(editor));
  out += ",\"fp\":";
  json_append_string(out, fp);
  out += ",";
  out += body;
  out.push_back('}');
  if (out.size() > kAnswerLimit) return refused(RefusalCode::too_big);
  // Stored only when the answer is really sent, so the map holds the fingerprint of what the other
  // side was given. A refusal keeps the earlier one.
  editor.session.fp_map[scene.uuid] = fp;
  return out;
}

}  // namespace kvedit
