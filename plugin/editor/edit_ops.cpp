// The change requests edit.op and edit.undo: their shared checks, the three operations, the op
// log with undo, and the refresh of the view after every change attempt.
#include <charconv>
#include <cmath>

#include "plugin/editor/edit_json.h"
#include "plugin/editor/editor.h"

namespace kvedit {
namespace {

// The result is a fragment, not an object: its leading comma lets it go straight behind members
// already written. The revision is read at the moment of the call, so a caller that wants the
// revision after a change must refresh the view first.
std::string rev_extra(const Editor& editor) {
  std::string extra = ",\"rev\":";
  json_append_string(extra, edit_rev(editor));
  return extra;
}

// Change keys are plain text, a letter, a bar and a uuid. They are matched by exact comparison
// with the keys view_diff reports, so a different spelling here would make the editor's own
// changes look foreign.
std::string key_of(char letter, std::string_view uuid) {
  std::string k(1, letter);
  k.push_back('|');
  k += uuid;
  return k;
}

// For scene uuid S and item 3 this gives "i|S|3". The scene belongs in the key because the lookups
// in this file search for an item id within one scene only.
std::string item_key(std::string_view scene, std::int64_t id) {
  return key_of('i', scene) + "|" + std::to_string(id);
}

bool has_key(const std::vector<std::string>& keys, const std::string& key) {
  for (const std::string& k : keys)
    if (k == key) return true;
  return false;
}

// Visibility, the lock and the place in the scene are not part of a transform, so an entry that
// stores one cannot bring those back.
Transform transform_of(const ItemRec& it) {
  Transform t;
  t.pos_x = it.pos_x;
  t.pos_y = it.pos_y;
  t.scale_x = it.scale_x;
  t.scale_y = it.scale_y;
  t.rot = it.rot;
  t.crop_l = it.crop_l;
  t.crop_t = it.crop_t;
  t.crop_r = it.crop_r;
  t.crop_b = it.crop_b;
  t.bounds_type = it.bounds_type;
  t.bounds_w = it.bounds_w;
  t.bounds_h = it.bounds_h;
  t.align = it.align;
  return t;
}

// The returned pointer leads into the view's own vectors and dies when refresh_view replaces
// editor.view. The index is optional and is written only when the item is found.
const ItemRec* find_item(const CollectionView& view, std::string_view scene, std::int64_t id, std::int64_t* index) {
  const SceneRec* s = view_find_scene(view, scene);
  if (!s) return nullptr;
  for (std::size_t i = 0; i < s->items.size(); ++i) {
    if (s->items[i].id == id) {
      if (index) *index = static_cast<std::int64_t>(i);
      return &s->items[i];
    }
  }
  return nullptr;
}

// A missing field, a value that is no string and a malformed uuid are bad_field, and so is the
// uuid of a source that is not a scene. Only a well-formed uuid that the view does not know at all
// is gone.
RefusalCode find_edit_scene(const Editor& editor, const EditJson* value, const SceneRec*& out) {
  out = nullptr;
  if (!value || value->kind != EditJson::Kind::string || !is_uuid_text(value->text)) return RefusalCode::bad_field;
  const SceneRec* scene = view_find_scene(editor.view, value->text);
  if (!scene) return view_find_source(editor.view, value->text) ? RefusalCode::bad_field : RefusalCode::gone;
  const int index = view_scene_index(editor.view, value->text);
  // The two limits compare differently on purpose: the scene index counts from zero, so index
  // kListScenesMax is already one too many, while a scene with exactly kListItemsMax items still
  // passes.
  if (index >= static_cast<int>(kListScenesMax) || scene->items.size() > kListItemsMax) return RefusalCode::too_big;
  out = scene;
  return RefusalCode::ok;
}

// The number must be whole before it is looked up: kJsonNotWhole stands both for a missing value
// and for one that cannot be read. On a refusal out keeps its old value.
RefusalCode item_index(const SceneRec& scene, const EditJson* value, std::size_t& out) {
  const std::uint64_t id = value ? json_whole_number(*value) : kJsonNotWhole;
  if (id == kJsonNotWhole) return RefusalCode::bad_field;
  for (std::size_t i = 0; i < scene.items.size(); ++i) {
    if (scene.items[i].id == static_cast<std::int64_t>(id)) {
      out = i;
      return RefusalCode::ok;
    }
  }
  return RefusalCode::gone;
}

// The keys an own change of that kind touches.
std::vector<std::string> own_keys(OpKind kind, const std::string& scene, std::int64_t item) {
  std::vector<std::string> keys;
  // A reorder shifts a neighbour too, so it also touches the order of the whole scene. A foreign
  // change of that order therefore blocks the reorder entries of that scene, whichever item they
  // moved.
  if (kind == OpKind::item_reorder) keys.push_back(key_of('o', scene));
  keys.push_back(item_key(scene, item));
  return keys;
}

// After a change attempt: the view refreshed (the attempt's own objects are expected to differ
// only when it was made) and the host code as a refusal code.
RefusalCode refresh_and_code(Editor& editor, int host_code, OpKind kind, const std::string& scene, std::int64_t item) {
  // The view is read again even when the change failed. The list of own keys is then empty, so
  // every difference found counts as foreign and blocks the entries it touches.
  const bool refreshed =
      refresh_view(editor, host_code == kChangeDone ? own_keys(kind, scene, item) : std::vector<std::string>());
  // A change that was made but cannot be read back is reported as obs_closed. After a failed
  // change the host's code decides, whatever became of the refresh.
  if (host_code == kChangeDone) return refreshed ? RefusalCode::ok : RefusalCode::obs_closed;
  return change_code(host_code);
}

// Both pointers lead into editor.view. They hold until the refresh that follows the change, so
// whatever an op needs from the old state must be copied out before apply_op_change runs.
struct OpContext {
  const SceneRec* scene = nullptr;
  std::size_t index = 0;
  const ItemRec* item = nullptr;
};

// "scene" and "item" of an op, and the key set of its kind.
RefusalCode op_target(const Editor& editor, const EditJson& op, std::initializer_list<std::string_view> keys,
                      OpContext& ctx) {
  // Unknown fields are refused rather than ignored: an item.transform that also carries "rot" gets
  // bad_field instead of being applied in part.
  if (!json_keys_allowed(op, keys)) return RefusalCode::bad_field;
  RefusalCode code = find_edit_scene(editor, op.find("scene"), ctx.scene);
  if (code != RefusalCode::ok) return code;
  code = item_index(*ctx.scene, op.find("item"), ctx.index);
  if (code != RefusalCode::ok) return code;
  ctx.item = &ctx.scene->items[ctx.index];
  return RefusalCode::ok;
}

// The uuid and the id are copied, not referenced, because the record outlives the view it was
// taken from.
void start_record(OpRecord& rec, OpKind kind, const OpContext& ctx) {
  rec.kind = kind;
  rec.scene = ctx.scene->uuid;
  rec.item = ctx.item->id;
}

// The change of an entry's item.
Change change_of(const OpRecord& rec, ChangeType type) {
  // Shared by doing and undoing. The caller still has to fill in the one value that belongs to the
  // type: transform, value or position.
  Change change;
  change.type = type;
  change.scene = rec.scene;
  change.item = rec.item;
  return change;
}

// Applies the change and refreshes; the item as found again (null: not found) and the "changed"
// reference that names it.
RefusalCode apply_op_change(Editor& editor, const Change& change, const OpRecord& rec, std::int64_t* index_out,
                            const ItemRec** item_out, std::string& changed) {
  // A refusal by the on-air guard arrives here as kChangeNotDone and becomes not_applied. That
  // code does not reach the client, because answer_unless_on_air replaces the answer once
  // output_refused is set.
  const int host_code = apply_guarded(editor, change);
  const RefusalCode code = refresh_and_code(editor, host_code, rec.kind, change.scene, change.item);
  if (code != RefusalCode::ok) return code;
  *item_out = find_item(editor.view, change.scene, change.item, index_out);
  // Another thread may remove the item between the change and the snapshot. Without the item there
  // is no new state to record, so the op does not succeed.
  if (!*item_out) return RefusalCode::not_applied;
  changed = changed_ref(rec.scene, {}, rec.item);
  return RefusalCode::ok;
}

// The checks run in a fixed order: target and fields, then range, then the lock. A malformed
// position on a locked item is thus bad_field, not locked.
RefusalCode op_item_transform(Editor& editor, const EditJson& op, OpRecord& rec, std::string& changed) {
  OpContext ctx;
  RefusalCode code = op_target(editor, op, {"t", "scene", "item", "pos"}, ctx);
  if (code != RefusalCode::ok) return code;
  const EditJson* pos = op.find("pos");
  // Two members, with both x and y found, means exactly one of each. A doubled name such as
  // {"x":1,"x":2} also has two members but fails for want of y.
  if (!pos || !json_keys_allowed(*pos, {"x", "y"}) || pos->members.size() != 2 || !pos->find("x") || !pos->find("y"))
    return RefusalCode::bad_field;
  double x = 0, y = 0;
  const int rx = parse_real(*pos->find("x"), x), ry = parse_real(*pos->find("y"), y);
  // Both axes are tested for form before either is tested for size, so a malformed y wins over an
  // x that is too large.
  if (rx == 1 || ry == 1) return RefusalCode::bad_field;
  if (rx == 2 || ry == 2) return RefusalCode::range;
  // A position may lie up to four canvas sizes from the origin in either direction, ends included.
  // On a 1920 by 1080 canvas x = 7680 is accepted and x = 7680.001 is refused.
  const double wx = 4.0 * static_cast<double>(editor.view.base_w), wy = 4.0 * static_cast<double>(editor.view.base_h);
  if (x < -wx || x > wx || y < -wy || y > wy) return RefusalCode::range;
  if (ctx.item->locked) return RefusalCode::locked;
  start_record(rec, OpKind::item_transform, ctx);
  rec.before = transform_of(*ctx.item);
  Change change = change_of(rec, ChangeType::set_position);
  // The change carries the item's complete current transform with only the position replaced, so
  // scale, rotation, crop and bounds go to the host with the values they already have.
  change.transform = rec.before;
  change.transform.pos_x = x;
  change.transform.pos_y = y;
  const ItemRec* again = nullptr;
  code = apply_op_change(editor, change, rec, nullptr, &again, changed);
  if (code != RefusalCode::ok) return code;
  // The entry stores what the refreshed view shows, not what was asked for, so it stays true if
  // the host ends up with another value.
  rec.after = transform_of(*again);
  return RefusalCode::ok;
}

// The lock is not consulted here: a locked item can be shown and hidden. Asking for the state the
// item already has still sends a change and makes an entry.
RefusalCode op_item_visible(Editor& editor, const EditJson& op, OpRecord& rec, std::string& changed) {
  OpContext ctx;
  RefusalCode code = op_target(editor, op, {"t", "scene", "item", "on"}, ctx);
  if (code != RefusalCode::ok) return code;
  const EditJson* on = op.find("on");
  if (!on || on->kind != EditJson::Kind::boolean) return RefusalCode::bad_field;
  start_record(rec, OpKind::item_visible, ctx);
  rec.was = ctx.item->visible;
  Change change = change_of(rec, ChangeType::set_visible);
  change.value = on->flag;
  const ItemRec* again = nullptr;
  code = apply_op_change(editor, change, rec, nullptr, &again, changed);
  if (code != RefusalCode::ok) return code;
  rec.now = again->visible;
  return RefusalCode::ok;
}

RefusalCode op_item_reorder(Editor& editor, const EditJson& op, OpRecord& rec, std::string& changed) {
  OpContext ctx;
  RefusalCode code = op_target(editor, op, {"t", "scene", "item", "index"}, ctx);
  if (code != RefusalCode::ok) return code;
  const EditJson* index = op.find("index");
  // A negative number is recognised by its text, because json_whole_number would not take it and
  // the answer would be bad_field. So -1 is out of range, while "2" in quotes is a malformed
  // field.
  if (index && index->kind == EditJson::Kind::number && !index->text.empty() && index->text[0] == '-')
    return RefusalCode::range;
  const std::uint64_t to = index ? json_whole_number(*index) : kJsonNotWhole;
  if (to == kJsonNotWhole) return RefusalCode::bad_field;
  const std::uint64_t own = ctx.index;
  // Only a neighbouring place is allowed. An item at index 2 of five may go to 1 or 3; 0, 2 and 4
  // are refused. The lower neighbour is tested as to + 1 because own - 1 would wrap for index 0,
  // and the size test in front keeps to + 1 from wrapping.
  if (to >= ctx.scene->items.size() || (to != own + 1 && to + 1 != own)) return RefusalCode::range;
  start_record(rec, OpKind::item_reorder, ctx);
  rec.from = static_cast<std::int64_t>(own);
  Change change = change_of(rec, ChangeType::set_order);
  change.position = static_cast<std::int64_t>(to);
  const ItemRec* again = nullptr;
  // rec.to is filled by find_item in the refreshed view, so it holds the place where the item
  // really ended up.
  return apply_op_change(editor, change, rec, &rec.to, &again, changed);
}

const char* op_kind_name(OpKind kind) {
  switch (kind) {
    case OpKind::item_transform: return "item.transform";
    case OpKind::item_visible: return "item.visible";
    case OpKind::item_reorder: return "item.reorder";
  }
  return "item.transform";
}

// The answer of a change request kept for a retry of the same seq.
std::string remember(Editor& editor, std::int64_t seq, std::string answer) {
  // The answer is fitted before it is stored, so a retry returns exactly the bytes that were sent
  // the first time.
  answer = edit_answer_fit(std::move(answer), seq);
  if (editor.session.open) {
    editor.session.last_answer = answer;
    // Storing the seq uses it up. This happens for refusals that pass through here as well, so the
    // client must go on with the next number.
    editor.session.last_seq = static_cast<std::uint64_t>(seq);
  }
  return answer;
}

// When a change of this request found OBS on air, the session ends and the answer says why.
std::string answer_unless_on_air(Editor& editor, std::int64_t seq, std::string answer) {
  // apply_guarded sets the flag deep inside an op or an undo. The answer built in the meantime is
  // thrown away, and nothing is remembered because the session has ended.
  if (editor.output_refused) {
    edit_session_close_on_air(editor, editor.output_state);
    return edit_refused_output(editor.output_state, seq);
  }
  return remember(editor, seq, std::move(answer));
}

// The old state goes back through the same guard as a new change, so undo is also refused once an
// output has started. The view is not refreshed here; undo_step does that because it knows the
// outcome.
RefusalCode undo_apply(Editor& editor, const OpRecord& entry) {
  Change change;
  switch (entry.kind) {
    case OpKind::item_transform:
      change = change_of(entry, ChangeType::set_position);
      change.transform = entry.before;
      break;
    case OpKind::item_visible:
      change = change_of(entry, ChangeType::set_visible);
      change.value = entry.was;
      break;
    case OpKind::item_reorder:
      change = change_of(entry, ChangeType::set_order);
      change.position = entry.from;
      break;
  }
  return change_code(apply_guarded(editor, change));
}

RefusalCode undo_step(Editor& editor) {
  EditSession& s = editor.session;
  // Entries are undone strictly newest first. A blocked entry on top therefore stops undo even
  // when older entries below it are still free.
  if (s.op_log.empty() || s.op_log.back().blocked) return RefusalCode::undo_blocked;
  // A copy is needed: pop_back destroys the element, and the entry is used for the change, for the
  // way back and for the keys.
  OpRecord entry = s.op_log.back();
  s.op_log.pop_back();
  s.redo.push_back(entry);
  const RefusalCode code = undo_apply(editor, entry);
  if (code != RefusalCode::ok) {
    // The entry cannot be applied again: it stays on the log, blocked, and stops undo.
    entry.blocked = true;
    s.redo.pop_back();
    s.op_log.push_back(entry);
    // No own keys are given, because the change was not made: any difference found now came from
    // elsewhere.
    refresh_view(editor);
    return code;
  }
  // The entry already lies on the redo list, which block_touched visits too. Without its own keys
  // here the undo would count as a foreign change and block the entry it has just put there.
  refresh_view(editor, touched_objects(entry));
  return RefusalCode::ok;
}

}  // namespace

// Any code other than done and gone, including one this code does not know, becomes not_applied.
RefusalCode change_code(int host_code) {
  if (host_code == kChangeDone) return RefusalCode::ok;
  if (host_code == kChangeGone) return RefusalCode::gone;
  return RefusalCode::not_applied;
}

// Returns 0 for a usable number, 1 for something that is no number and 2 for one out of range. out
// is 0 unless a value was really read, so callers must look at the result first.
int parse_real(const EditJson& value, double& out) {
  out = 0;
  if (value.kind != EditJson::Kind::number || value.text.empty()) return 1;
  const char* first = value.text.data();
  const char* last = first + value.text.size();
  double v = 0;
  const auto r = std::from_chars(first, last, v);
  if (r.ec == std::errc::result_out_of_range) {
    // Too small to tell from zero is zero; too large is out of range.
    const std::size_t e = value.text.find_first_of("eE");
    // std::from_chars reports both extremes with the same error, and the sign of the exponent
    // tells them apart: 1e-999 is accepted with out left at 0, while 1e999 and -1e999 return 2.
    if (e != std::string::npos && e + 1 < value.text.size() && value.text[e + 1] == '-') return 0;
    return 2;
  }
  // The whole text has to be used up; a number followed by other characters is malformed.
  if (r.ec != std::errc() || r.ptr != last) return 1;
  if (!std::isfinite(v)) return 2;
  out = v;
  return 0;
}

// Empty texts and an item of 0 or less are left out. Scene S with item 2 gives
// {"scene":"S","item":2}, and with item 0 only {"scene":"S"}.
std::string changed_ref(std::string_view scene, std::string_view source, std::int64_t item) {
  std::string out = "{";
  if (!scene.empty()) {
    json_append_key(out, "scene");
    json_append_string(out, scene);
  }
  if (!source.empty()) {
    json_append_key(out, "source");
    json_append_string(out, source);
  }
  if (item > 0) {
    json_append_key(out, "item");
    json_append_int(out, item);
  }
  out.push_back('}');
  return out;
}

std::vector<std::string> touched_objects(const OpRecord& entry) { return own_keys(entry.kind, entry.scene, entry.item); }

// Returns how many entries became blocked in this call; those blocked earlier are skipped and not
// counted. Nothing here lifts a block again.
std::size_t block_touched(Editor& editor, const std::vector<std::string>& keys) {
  if (keys.empty()) return 0;
  std::size_t blocked = 0;
  const auto visit = [&](OpRecord& entry) {
    if (entry.blocked) return;
    for (const std::string& k : touched_objects(entry)) {
      if (has_key(keys, k)) {
        entry.blocked = true;
        ++blocked;
        // One shared key is enough. Leaving at the first match keeps a reorder, which has two
        // keys, from being counted twice.
        return;
      }
    }
  };
  for (OpRecord& e : editor.session.op_log) visit(e);
  for (OpRecord& e : editor.session.redo) visit(e);
  return blocked;
}

bool refresh_view(Editor& editor, const std::vector<std::string>& own) {
  CollectionView fresh;
  // A failed snapshot leaves the old view, its generation and all entries as they were.
  if (!editor.host.snapshot(fresh)) return false;
  // Another thread (a script, a remote control) may have changed the collection while the
  // editor's own change was made: what differs beyond that change is a foreign change.
  if (editor.view_valid) {
    std::vector<std::string> keys, foreign;
    // The comparison needs the old view, so it must run before the fresh one is moved over it.
    view_diff(editor.view, fresh, keys);
    for (std::string& k : keys)
      if (!has_key(own, k)) foreign.push_back(std::move(k));
    if (!foreign.empty()) {
      const std::size_t blocked = block_touched(editor, foreign);
      edit_log(editor, "foreign change objects=" + std::to_string(foreign.size()) + " blocked=" + std::to_string(blocked));
    }
  }
  editor.view = std::move(fresh);
  editor.view_valid = true;
  // The number grows with each successful refresh, even when nothing in the collection differs.
  ++editor.view_generation;
  // Only scenes already in the map get a new fingerprint. A scene that was never sent stays
  // absent, which is how apply_edit_op knows that it has not been seen.
  for (auto& [uuid, fp] : editor.session.fp_map) {
    const SceneRec* scene = view_find_scene(editor.view, uuid);
    fp = scene ? scene_fp(editor.view, *scene) : std::string();
  }
  return true;
}

int apply_guarded(Editor& editor, const Change& change) {
  // The first refusal holds for the rest of the request; edit_change_request clears the flag when
  // the next one starts.
  if (editor.output_refused) return kChangeNotDone;
  // A grant generation of 0 means that there is no grant to check for this request.
  if (editor.request_ggen != 0 && !editor.host.grant_valid(editor.request_ggen)) return kChangeNotDone;
  OnAirState state = OnAirState::idle;
  const bool off_air = editor.host.on_air_state(state);
  // Being off air now is not enough. The session number must also equal the one taken at the start
  // of the request, so an output that started and stopped in between is still noticed.
  if (off_air && editor.host.on_air_session() == editor.on_air_session) return editor.host.apply_change(change);
  editor.output_refused = true;
  // When only the number differs, the state names no output, so other_output is reported.
  editor.output_state = off_air ? OnAirState::other_output : state;
  return kChangeNotDone;
}

std::string edit_applied_answer(Editor& editor, std::int64_t seq, const std::string& scene,
                                const std::string& changed) {
  std::string out = "{\"t\":\"edit.applied\",\"v\":1,\"seq\":";
  json_append_int(out, seq);
  out += rev_extra(editor);
  // The fingerprint is added only for a scene that is named and still exists. After the undo of an
  // entry whose scene is gone the answer carries none.
  const SceneRec* s = scene.empty() ? nullptr : view_find_scene(editor.view, scene);
  if (s) {
    out += ",\"fp\":";
    json_append_string(out, scene_fp(editor.view, *s));
  }
  out += ",\"changed\":";
  out += changed.empty() ? std::string("{}") : changed;
  out += edit_can_undo(editor) ? ",\"can_undo\":true" : ",\"can_undo\":false";
  out += edit_can_redo(editor) ? ",\"can_redo\":true}" : ",\"can_redo\":false}";
  return out;
}

std::string edit_stale_answer(Editor& editor, std::int64_t seq, const std::string& scene) {
  std::string extra = rev_extra(editor);
  const int index = scene.empty() ? -1 : view_scene_index(editor.view, scene);
  if (index >= 0 && index < static_cast<int>(kListScenesMax) &&
      editor.view.scenes[static_cast<std::size_t>(index)].items.size() <= kListItemsMax) {
    const SceneRec& s = editor.view.scenes[static_cast<std::size_t>(index)];
    const std::string fp = scene_fp(editor.view, s);
    std::string candidate = extra + ",\"fp\":";
    json_append_string(candidate, fp);
    candidate += ",";
    candidate += scene_body_json(editor.view, s);
    // The scene is sent along only if the text stays at least 128 bytes below the limit. Otherwise
    // the answer falls back to the revision alone.
    if (candidate.size() + 128 <= kAnswerLimit) {
      extra = std::move(candidate);
      // Recorded only when the scene's content really goes out with this answer. The client can
      // then repeat its op under the next seq without asking for the scene first.
      editor.session.fp_map[s.uuid] = fp;
    }
  }
  edit_log(editor, "op stale seq=" + std::to_string(seq));
  return edit_refusal(RefusalCode::stale, seq, extra);
}

std::string apply_edit_op(Editor& editor, std::int64_t seq, const EditJson& op, const std::string& base_rev) {
  const EditJson* t = op.find("t");
  if (!t || t->kind != EditJson::Kind::string) return edit_refusal(RefusalCode::bad_field, seq);
  const EditJson* scene_value = op.find("scene");
  // A missing or malformed scene is not refused here. It becomes an empty text, skips the check of
  // what was seen and gets its bad_field from op_target.
  const std::string op_scene =
      scene_value && scene_value->kind == EditJson::Kind::string ? scene_value->text : std::string();
  if (base_rev != edit_rev(editor)) return edit_stale_answer(editor, seq, op_scene);
  const int index = op_scene.empty() ? -1 : view_scene_index(editor.view, op_scene);
  // An unknown scene, or one beyond the list limits, passes this block unchecked, so that the op
  // can answer gone or too_big instead of stale.
  if (index >= 0 && index < static_cast<int>(kListScenesMax) &&
      editor.view.scenes[static_cast<std::size_t>(index)].items.size() <= kListItemsMax) {
    // The gaming PC must have seen the scene as it is now before it changes it.
    const auto seen = editor.session.fp_map.find(op_scene);
    if (seen == editor.session.fp_map.end() ||
        seen->second != scene_fp(editor.view, editor.view.scenes[static_cast<std::size_t>(index)]))
      return edit_stale_answer(editor, seq, op_scene);
  }
  OpRecord rec;
  std::string changed;
  // This start value is also the answer for an op name that none of the branches knows.
  RefusalCode code = RefusalCode::bad_field;
  if (t->text == "item.transform") {
    code = op_item_transform(editor, op, rec, changed);
  } else if (t->text == "item.visible") {
    code = op_item_visible(editor, op, rec, changed);
  } else if (t->text == "item.reorder") {
    code = op_item_reorder(editor, op, rec, changed);
  }
  if (code != RefusalCode::ok) {
    edit_log(editor, std::string("op refused ") + refusal_name(code) + " seq=" + std::to_string(seq));
    return edit_refusal(code, seq, rev_extra(editor));
  }
  EditSession& s = editor.session;
  edit_log(editor, std::string("op ok ") + op_kind_name(rec.kind) + " seq=" + std::to_string(seq) +
                       " steps=" + std::to_string(s.op_log.size() + 1));
  // The uuid is copied first, because the next line moves the record away and the answer still
  // needs the scene.
  const std::string scene = rec.scene;
  s.op_log.push_back(std::move(rec));
  while (s.op_log.size() > kOpLogMax) s.op_log.pop_front();
  // Redo entries describe steps from a state that this op has just left, so they are dropped.
  s.redo.clear();
  return edit_applied_answer(editor, seq, scene, changed);
}

std::string edit_undo(Editor& editor, std::int64_t seq) {
  // Taken before undo_step, which removes the entry from the log when it succeeds.
  const std::string scene = editor.session.op_log.empty() ? std::string() : editor.session.op_log.back().scene;
  const RefusalCode code = undo_step(editor);
  if (code != RefusalCode::ok) {
    edit_log(editor, std::string("undo refused ") + refusal_name(code) + " seq=" + std::to_string(seq));
    // The log size after the attempt. An entry that failed was put back and is counted, so two
    // entries of which the upper one fails give "at":2.
    std::string extra = ",\"at\":" + std::to_string(editor.session.op_log.size());
    extra += rev_extra(editor);
    return edit_refusal(code, seq, extra);
  }
  edit_log(editor, "undo ok seq=" + std::to_string(seq));
  if (!scene.empty() && view_find_scene(editor.view, scene))
    return edit_applied_answer(editor, seq, scene, changed_ref(scene, {}, 0));
  return edit_applied_answer(editor, seq, {}, {});
}

std::string edit_change_request(Editor& editor, const RequestEnvelope& envelope, const EditJson& fields,
                                char letter) {
  // Everything below compares against the view, so it is refreshed before any check. Refusals up
  // to the reading of seq carry -1, since no valid number is known yet.
  if (!edit_view_refresh(editor)) return edit_refusal(RefusalCode::obs_closed, -1);
  std::string extra;
  const RefusalCode gate = edit_session_gate(editor, envelope, fields, true, extra);
  if (gate != RefusalCode::ok) return edit_refusal(gate, -1, extra);
  const EditJson* seq_value = fields.find("seq");
  const std::uint64_t whole = seq_value ? json_whole_number(*seq_value) : kJsonNotWhole;
  if (whole == kJsonNotWhole) return edit_refusal(RefusalCode::bad_field, -1);
  const auto seq = static_cast<std::int64_t>(whole);
  EditSession& s = editor.session;
  // A retry of the last request gets the same answer and changes nothing again.
  if (whole == s.last_seq && whole > 0) return s.last_answer;
  // Not remembered, so the number is not used up: after seq 1, seq 3 is refused, 2 is still
  // expected, and 3 is valid after it.
  if (whole != s.last_seq + 1) return edit_refusal(RefusalCode::seq, seq);
  if (!edit_session_grant_ok(editor, envelope)) return edit_refusal(RefusalCode::not_allowed, seq);
  const auto now = static_cast<std::int64_t>(editor.host.now_ms());
  s.active_ms = now;
  while (!s.op_stamps.empty() && now - s.op_stamps.front() >= 1000) s.op_stamps.pop();
  // The refusal uses up its seq but leaves no stamp, so a client that keeps asking too fast does
  // not lengthen its own wait.
  if (s.op_stamps.size() >= kOpsPerSecond) return remember(editor, seq, edit_refusal(RefusalCode::rate, seq));
  // The stamp is set before the op is examined, so requests refused further down count towards the
  // rate as well.
  s.op_stamps.push(now);
  if (editor.view.host_id != s.open_host_id || editor.view.change_count != s.open_change_count) {
    edit_session_close_log(editor, RefusalCode::collection_changed, OnAirState::idle);
    return edit_refusal(RefusalCode::collection_changed, seq);
  }
  editor.host.refresh_outputs();
  // The number is read before the state. An output that starts after this line is either seen by
  // the state check below or shows up as a changed number in apply_guarded.
  editor.on_air_session = editor.host.on_air_session();
  editor.output_refused = false;
  editor.output_state = OnAirState::idle;
  OnAirState state = OnAirState::idle;
  if (!editor.host.on_air_state(state)) {
    if (state == OnAirState::idle) state = OnAirState::other_output;  // on air, though the host did not say how
    edit_session_close_on_air(editor, state);
    return edit_refused_output(state, seq);
  }
  const EditJson* base_rev = fields.find("base_rev");
  if (!base_rev || base_rev->kind != EditJson::Kind::string)
    return remember(editor, seq, edit_refusal(RefusalCode::bad_field, seq));
  if (letter == 'u') {
    // The scene is left empty, so a stale undo is answered with the revision only.
    if (base_rev->text != edit_rev(editor)) return remember(editor, seq, edit_stale_answer(editor, seq, {}));
    return answer_unless_on_air(editor, seq, edit_undo(editor, seq));
  }
  const EditJson* op = fields.find("op");
  if (!op || !op->is_object()) return remember(editor, seq, edit_refusal(RefusalCode::bad_field, seq));
  return answer_unless_on_air(editor, seq, apply_edit_op(editor, seq, *op, base_rev->text));
}

}  // namespace kvedit
