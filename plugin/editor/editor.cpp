/*
 * Routes one request body to one answer and keeps the stored view of the collection in step with
 * fresh host snapshots. A body passes checks of size, JSON form, kind, version and member names
 * before its handler sees it. Snapshots taken here go through edit_foreign_changes, which replaces
 * the view, raises the generation and blocks op log entries or closes the session. The revision
 * text joins the view's token and that generation, so it must be read after the refresh it
 * describes. The state text is built the same way: snapshot, comparison, then session fields.
 */
#include "plugin/editor/editor.h"

#include <unordered_map>

#include "plugin/editor/edit_frame.h"
#include "plugin/editor/edit_json.h"
#include "plugin/editor/restore.h"

namespace kvedit {
namespace {

// One request kind and the member names it may carry. The edit.eye row fills all eight places, so
// a ninth name needs a larger array.
struct KindRule {
  const char* kind;
  std::string_view members[8];  // unused places empty
};

// Refuses unknown names only. A listed member that is absent passes, so the handler has to test
// for what it needs.
bool members_allowed(const EditJson& v, const KindRule& rule) {
  for (const auto& [key, value] : v.members) {
    bool known = false;
    // Empty places are skipped; otherwise a request member with the name "" would match an unused
    // place and be accepted.
    for (std::string_view m : rule.members) known = known || (!m.empty() && key == m);
    if (!known) return false;
  }
  return true;
}

// The live controls, served for local and gaming-PC requests alike.
const KindRule kControls[] = {
    {"edit.switch", {"t", "v", "scene", "ctx", "program", "req"}},
    {"edit.mute", {"t", "v", "source", "muted", "ctx", "req"}},
    {"edit.volume", {"t", "v", "scene", "source", "db", "ctx", "req"}},
    {"edit.vcam", {"t", "v", "on", "ctx", "req"}},
    {"edit.eye", {"t", "v", "scene", "item", "source", "on", "ctx", "req"}},
};
// Kinds looked up when the request is not local. edit_dispatch searches either this table or
// kLocal after kControls, so a kind listed here is a bad field in a local request.
const KindRule kRemote[] = {
    {"edit.index", {"t", "v"}},
    {"edit.items", {"t", "v"}},
    {"edit.frame", {"t", "v", "sid", "scene"}},
    {"edit.open", {"t", "v"}},
    {"edit.scene", {"t", "v", "sid", "scene"}},
    {"edit.attach", {"t", "v", "sid", "key"}},
    {"edit.close", {"t", "v", "sid", "key", "how"}},
    {"edit.op", {"t", "v", "sid", "key", "seq", "base_rev", "op"}},
    {"edit.undo", {"t", "v", "sid", "key", "seq", "base_rev"}},
};
const KindRule kLocal[] = {
    {"edit.restore", {"t", "v", "ck"}},
};

// The pointer leads into a static table, so the rule and its kind text stay valid after the
// request body is gone.
template <std::size_t N>
const KindRule* find_rule(const KindRule (&rules)[N], std::string_view kind) {
  for (const KindRule& r : rules)
    if (kind == r.kind) return &r;
  return nullptr;
}

std::string refused(RefusalCode code) { return edit_refusal(code, -1); }

// A kind whose handler this editor does not have yet: the gaming PC is told to expect a newer
// plug-in, the same answer a request of a newer version gets.
std::string not_here() { return refused(RefusalCode::old_plugin); }

bool same_real(double a, double b) { return a == b; }  // NaN never equals itself: counts as changed

// The id is not compared: callers pair the two items by id first. Reals are compared exactly, so
// the smallest move counts as a change.
bool same_item(const ItemRec& a, const ItemRec& b) {
  return a.source == b.source && a.is_group == b.is_group && a.visible == b.visible && a.locked == b.locked &&
         same_real(a.pos_x, b.pos_x) && same_real(a.pos_y, b.pos_y) && same_real(a.scale_x, b.scale_x) &&
         same_real(a.scale_y, b.scale_y) && same_real(a.rot, b.rot) && a.crop_l == b.crop_l && a.crop_t == b.crop_t &&
         a.crop_r == b.crop_r && a.crop_b == b.crop_b && a.bounds_type == b.bounds_type &&
         same_real(a.bounds_w, b.bounds_w) && same_real(a.bounds_h, b.bounds_h) && a.align == b.align;
}

// Width and height are left out because view_diff treats a changed size differently from a changed
// source. Files are compared by file_base_name, not by their full path.
bool same_source(const SourceRec& s, const SourceRec& t) {
  return s.name == t.name && s.id == t.id && s.text == t.text && s.font_size == t.font_size && s.color == t.color &&
         s.set_w == t.set_w && s.set_h == t.set_h && s.link_set == t.link_set &&
         file_base_name(s.file) == file_base_name(t.file);
}

std::string key_of(char letter, std::string_view uuid) {
  std::string k(1, letter);
  k.push_back('|');
  k += uuid;
  return k;
}
// For uuid "ab" and id 7 this gives "i|ab|7"; the id is needed because item ids are looked up
// within one scene.
std::string item_key(std::string_view uuid, std::int64_t id) { return key_of('i', uuid) + "|" + std::to_string(id); }

// Keeps the list free of duplicates, so its size is the number of distinct objects that the log
// line reports.
void add_key(std::vector<std::string>& keys, std::string key) {
  for (const std::string& k : keys)
    if (k == key) return;
  keys.push_back(std::move(key));
}

// Compares one scene of the old view (a) with the same uuid in the new one (b). Either may be
// null, for a scene that appeared or went away, but not both, since the items of the one present
// are read.
void scene_rule(const SceneRec* a, const SceneRec* b, std::string_view uuid, std::vector<std::string>& keys) {
  if (!a || !b) {
    // A scene that came or went gets its existence, order, name and item keys together, so an
    // entry that depends on any one of them is found.
    add_key(keys, key_of('e', uuid));
    add_key(keys, key_of('o', uuid));
    add_key(keys, key_of('n', uuid));
    for (const ItemRec& it : (a ? a : b)->items) add_key(keys, item_key(uuid, it.id));
    return;
  }
  if (a->name != b->name) add_key(keys, key_of('n', uuid));
  // Sizes are compared first, which keeps the index into b in range. Ids 1,2,3 becoming 2,1,3 give
  // just the order key; 1,2 becoming 1,2,3 give the order key and the key of item 3.
  bool order_same = a->items.size() == b->items.size();
  for (std::size_t i = 0; order_same && i < a->items.size(); ++i) order_same = a->items[i].id == b->items[i].id;
  if (!order_same) add_key(keys, key_of('o', uuid));
  std::unordered_map<std::int64_t, const ItemRec*> in_b, in_a;
  for (const ItemRec& it : b->items) in_b.emplace(it.id, &it);  // emplace keeps the first of an id
  for (const ItemRec& it : a->items) in_a.emplace(it.id, &it);
  for (const ItemRec& it : a->items) {
    auto found = in_b.find(it.id);
    if (found == in_b.end() || !same_item(it, *found->second)) add_key(keys, item_key(uuid, it.id));
  }
  for (const ItemRec& it : b->items)
    if (!in_a.count(it.id)) add_key(keys, item_key(uuid, it.id));
}

}  // namespace

void edit_log(Editor& editor, std::string_view text) {
  std::string line = "edit ";
  line += text;
  editor.host.log(line);
}

std::string edit_rev(const Editor& editor) {
  return context_token(editor.view) + "." + std::to_string(editor.view_generation);
}

// Differences come in two sorts: those of an object, which add a key, and those without a key,
// which only set `changed`. Growth of the list is what counts, so keys must not already hold
// entries of an earlier comparison.
bool view_diff(const CollectionView& o, const CollectionView& n, std::vector<std::string>& keys) {
  bool changed = false;
  const std::size_t keys_before = keys.size();
  // These maps hold views and pointers into o and n, so neither may be altered or moved before the
  // function returns.
  std::unordered_map<std::string_view, const SourceRec*> old_sources, new_sources;
  for (const SourceRec& s : o.sources) old_sources.emplace(s.uuid, &s);
  for (const SourceRec& s : n.sources) new_sources.emplace(s.uuid, &s);
  for (const SourceRec& s : o.sources) {
    auto t = new_sources.find(s.uuid);
    if (t != new_sources.end() && same_source(s, *t->second)) {
      // A new size alone raises the revision but adds no key, so it blocks no entry of the op log.
      if (s.width != t->second->width || s.height != t->second->height) changed = true;
    } else {
      add_key(keys, key_of('s', s.uuid));
    }
  }
  for (const SourceRec& s : n.sources)
    if (!old_sources.count(s.uuid)) add_key(keys, key_of('s', s.uuid));
  if (o.base_w != n.base_w || o.base_h != n.base_h || o.collection != n.collection ||
      o.program_scene != n.program_scene)
    changed = true;
  // The order of the scene list matters too: the same scenes in another order raise the revision
  // without a key.
  bool list_same = o.scenes.size() == n.scenes.size();
  for (std::size_t i = 0; list_same && i < o.scenes.size(); ++i) list_same = o.scenes[i].uuid == n.scenes[i].uuid;
  if (!list_same) changed = true;
  std::unordered_map<std::string_view, const SceneRec*> old_scenes, new_scenes;
  for (const SceneRec& s : o.scenes) old_scenes.emplace(s.uuid, &s);
  for (const SceneRec& s : n.scenes) new_scenes.emplace(s.uuid, &s);
  for (const SceneRec& a : o.scenes) {
    auto b = new_scenes.find(a.uuid);
    scene_rule(&a, b == new_scenes.end() ? nullptr : b->second, a.uuid, keys);
  }
  for (const SceneRec& b : n.scenes)
    if (!old_scenes.count(b.uuid)) scene_rule(nullptr, &b, b.uuid, keys);
  return changed || keys.size() != keys_before;
}

void edit_foreign_changes(Editor& editor, CollectionView fresh) {
  // The first snapshot has nothing to be compared with: it becomes the view and the generation is
  // not raised.
  if (!editor.view_valid) {
    editor.view = std::move(fresh);
    editor.view_valid = true;
    return;
  }
  // Another host id or change count means the collection as a whole was replaced. Objects are not
  // compared one by one then, since the session ends and no entry has to be kept.
  if (fresh.host_id != editor.view.host_id || fresh.change_count != editor.view.change_count) {
    editor.view = std::move(fresh);
    ++editor.view_generation;
    if (editor.frame_wanted) editor.host.stop_frame();
    editor.frame_wanted = false;
    editor.frame_not_program = false;
    // A session cannot outlive its collection.
    edit_session_close_log(editor, RefusalCode::collection_changed, OnAirState::idle);
    return;
  }
  std::vector<std::string> keys;
  // The keys are strings of their own, so they stay usable after fresh is moved into the view.
  // Without a difference the stored view and the generation stay as they are.
  if (view_diff(editor.view, fresh, keys)) {
    ++editor.view_generation;
    const std::size_t blocked = block_touched(editor, keys);
    editor.view = std::move(fresh);
    if (editor.session.open)
      edit_log(editor, "foreign change objects=" + std::to_string(keys.size()) + " blocked=" + std::to_string(blocked));
  }
  // The session was opened on one program scene; another one on air ends it.
  if (editor.session.open && editor.view.program_scene != editor.session.open_program_scene)
    edit_session_close_log(editor, RefusalCode::session, OnAirState::idle);
}

// On failure the view and `out` are left alone, but an open session is closed as obs_closed.
bool edit_view_refresh(Editor& editor, CollectionView* out) {
  CollectionView fresh;
  if (!editor.host.snapshot(fresh) || !host_id_ok(fresh.host_id)) {
    edit_session_close_log(editor, RefusalCode::obs_closed, OnAirState::obs_closed);
    return false;
  }
  // The copy has to come first, because the next call moves the snapshot away.
  if (out) *out = fresh;
  edit_foreign_changes(editor, std::move(fresh));
  return true;
}

bool edit_snapshot_refresh(Editor& editor, CollectionView& out) { return edit_view_refresh(editor, &out); }

std::string edit_state_text(OnAirState state, bool snapshot_ok, std::string_view rev, const SessionInfo& session,
                            RefusalCode closed, std::size_t nolink) {
  // With full false this gives just three members, such as {"v":1,"state":"idle","editing":false}.
  const auto build = [&](bool full) {
    std::string out = "{\"v\":1,\"state\":";
    json_append_string(out, on_air_name(state));
    if (full) {
      out += ",\"rev\":";
      json_append_string(out, snapshot_ok ? rev : std::string_view());
    }
    out += session.open ? ",\"editing\":true" : ",\"editing\":false";
    if (!full) return out + "}";
    if (session.open) {
      out += ",\"by\":";
      json_append_string(out, utf8_prefix(session.by, 64));
      out += ",\"since\":";
      json_append_int(out, session.since);
      out += ",\"steps\":";
      json_append_int(out, static_cast<std::int64_t>(session.steps));
    }
    if (closed != RefusalCode::ok) {
      out += ",\"closed\":";
      json_append_string(out, refusal_name(closed));
    }
    if (snapshot_ok) {
      out += ",\"nolink\":";
      json_append_int(out, static_cast<std::int64_t>(nolink));
    }
    return out + "}";
  };
  std::string text = build(true);
  // A text that does not fit the slot still tells the true on-air state and whether a session is
  // open (the relay keeps its editing state from "editing"), never an output that is not on air.
  if (text.size() > kStateTextMax) text = build(false);
  return text;
}

// Stays at obs_closed when no usable snapshot comes. Unlike edit_view_refresh, that failure does
// not close the session here.
std::string edit_state_json(Editor& editor) {
  CollectionView fresh;
  OnAirState state = OnAirState::obs_closed;
  const bool ok = editor.host.snapshot(fresh) && host_id_ok(fresh.host_id);
  std::size_t nolink = 0;
  if (ok) {
    OnAirState on_air = OnAirState::idle;
    // on_air_state returns true when nothing is on air; its out value is used only when it returns
    // false.
    state = editor.host.on_air_state(on_air) ? OnAirState::idle : on_air;
    // Counted before the snapshot is moved into the comparison below.
    for (const SourceRec& s : fresh.sources)
      if (source_kind_of(s.id) == SourceKind::browser && !s.link_set) ++nolink;
    edit_foreign_changes(editor, std::move(fresh));
  }
  // Read after edit_foreign_changes, which may just have closed the session or raised the
  // generation; an earlier copy could report a session that is over.
  SessionInfo info;
  info.open = editor.session.open;
  info.by = editor.session.by;
  info.since = editor.session.since;
  info.steps = editor.session.op_log.size();
  return edit_state_text(state, ok, ok ? edit_rev(editor) : std::string(), info, editor.shown_close_code, nolink);
}

std::string edit_dispatch(Editor& editor, const RequestEnvelope& envelope, std::string_view body) {
  if (body.size() > kBodyMax) return refused(RefusalCode::bad_field);
  EditJson v;
  if (!json_read_whole(body, v) || !v.is_object()) return refused(RefusalCode::bad_field);
  const EditJson* t = v.find("t");
  if (!t || t->kind != EditJson::Kind::string) return refused(RefusalCode::bad_field);
  const EditJson* version = v.find("v");
  // A missing "v" is treated like one that is not a whole number. So 1 goes on, 2 answers
  // old_plugin, and 0, 1.5 or no version answer bad_field.
  const std::uint64_t n = version ? json_whole_number(*version) : kJsonNotWhole;
  // Tested before the kind is looked up, so a newer request with a kind unknown here is told
  // old_plugin rather than bad_field.
  if (n != kJsonNotWhole && n > 1) return refused(RefusalCode::old_plugin);
  if (n != 1) return refused(RefusalCode::bad_field);
  const KindRule* rule = find_rule(kControls, t->text);
  if (!rule) rule = envelope.local ? find_rule(kLocal, t->text) : find_rule(kRemote, t->text);
  if (!rule) return refused(RefusalCode::bad_field);
  if (!members_allowed(v, *rule)) return refused(RefusalCode::bad_field);
  // Points at the table's text, not at the body's.
  const std::string_view kind = rule->kind;
  if (kind == "edit.index") return edit_index(editor, envelope);
  if (kind == "edit.items") return edit_items(editor, envelope);
  if (kind == "edit.open") return edit_open(editor, envelope);
  if (kind == "edit.scene") return edit_scene(editor, envelope, v);
  if (kind == "edit.attach") return edit_attach(editor, envelope, v);
  if (kind == "edit.close") return edit_close(editor, envelope, v);
  if (kind == "edit.frame") return edit_frame_request(editor, envelope, v);
  if (kind == "edit.op") return edit_change_request(editor, envelope, v, 'o');
  if (kind == "edit.undo") return edit_change_request(editor, envelope, v, 'u');
  if (kind == "edit.restore") return edit_restore(editor, v);
  // A kind added to kRemote or kLocal without a line of its own above falls through to not_here.
  if (find_rule(kControls, kind)) return edit_control(editor, envelope, v, body);
  return not_here();
}

}  // namespace kvedit
