/*
 * Answers two requests about browser sources: one lists those that show nothing yet, the other
 * puts an address into one of them. The entry point reads the text into a single tree, checks its
 * form and passes it on by reference. Each path takes a fresh snapshot of the collection before it
 * looks at sources, and failures come back as refusal codes.
 */
#include "plugin/editor/links.h"

#include "plugin/editor/change.h"
#include "plugin/editor/edit_json.h"
#include "receiver/core/secrets.h"

namespace kvedit {
namespace {

std::string refused(RefusalCode code) { return edit_refusal(code, -1); }

bool starts_with(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

// The reader's copies of the request's strings hold the address too: zero them all, keys
// included, before the tree is freed.
void wipe_tree(EditJson& value) {
  kvcore::wipe_string(value.text);
  // By reference, since wiping a copy would leave the original bytes in memory.
  for (EditJson& item : value.items) wipe_tree(item);
  for (EditJsonMember& member : value.members) {
    kvcore::wipe_string(member.first);
    wipe_tree(member.second);
  }
}

// Zeroes the tree when the scope ends, so the early returns of edit_links_request need no wipe of
// their own. It must be declared after the tree: locals are destroyed in reverse order, and the
// tree has to be alive when it is wiped.
struct WipeOnExit {
  EditJson& tree;
  ~WipeOnExit() { wipe_tree(tree); }
};

std::string links_answer(Editor& editor) {
  CollectionView view;
  if (!edit_snapshot_refresh(editor, view)) return refused(RefusalCode::obs_closed);
  const std::vector<const SourceRec*> slots = link_slots(view);
  std::string out = "{\"t\":\"edit.links\",\"v\":1,\"list\":[";
  for (std::size_t i = 0; i < slots.size() && i < kLinksListed; ++i) {
    if (i) out += ',';
    out += "{\"uuid\":";
    json_append_string(out, slots[i]->uuid);
    out += ",\"name\":";
    json_append_string(out, slots[i]->name);
    out += '}';
  }
  out += ']';
  // With 40 slots the list holds 32 and "more" is 8; with 32 or fewer "more" is left out.
  if (slots.size() > kLinksListed) {
    out += ",\"more\":";
    json_append_int(out, static_cast<std::int64_t>(slots.size() - kLinksListed));
  }
  out += '}';
  return edit_answer_fit(std::move(out), -1);
}

std::string paste_answer(Editor& editor, const EditJson& request) {
  if (!json_keys_allowed(request, {"t", "v", "source", "link"})) return refused(RefusalCode::bad_field);
  const EditJson* source = request.find("source");
  const EditJson* link = request.find("link");
  if (!source || source->kind != EditJson::Kind::string || !is_uuid_text(source->text) || !link ||
      link->kind != EditJson::Kind::string)
    return refused(RefusalCode::bad_field);
  // Form and address are tested before the host is asked for anything, so a bad request costs no
  // snapshot.
  if (!is_pasteable_link(link->text)) return refused(RefusalCode::range);
  CollectionView view;
  if (!edit_snapshot_refresh(editor, view)) return refused(RefusalCode::obs_closed);
  // The mark that apply_guarded compares against: an output that starts between this test and the
  // change stops the change.
  editor.host.refresh_outputs();
  editor.on_air_session = editor.host.on_air_session();
  // Cleared before the change, because the test after it would take a flag left from an earlier
  // change for this one's.
  editor.output_refused = false;
  OnAirState state = OnAirState::idle;
  if (!editor.host.on_air_state(state)) return edit_refused_output(state, -1);
  const SourceRec* slot = view_find_source(view, source->text);
  if (!slot) return refused(RefusalCode::gone);
  // A source that already shows something is never overwritten.
  if (source_kind_of(slot->id) != SourceKind::browser || slot->link_set) return refused(RefusalCode::locked);
  Change change;
  change.type = ChangeType::set_browser_url;
  change.source = slot->uuid;
  change.url = link->text;
  const RefusalCode code = change_code(apply_guarded(editor, change));
  // The change holds its own copy of the address, outside the tree the caller wipes, so it is
  // zeroed before any of the returns below.
  kvcore::wipe_string(change.url);
  // Comes ahead of the change's own code, so that the answer names the output that stood in the
  // way.
  if (editor.output_refused) return edit_refused_output(editor.output_state, -1);
  edit_view_refresh(editor);
  if (code != RefusalCode::ok) {
    edit_log(editor, std::string("local paste refused ") + refusal_name(code));
    return refused(code);
  }
  edit_log(editor, "local paste ok");
  return "{\"t\":\"edit.pasted\",\"v\":1}";
}

}  // namespace

bool is_pasteable_link(std::string_view text) {
  if (text.size() > kLinkMax) return false;
  std::size_t host = 0;
  if (starts_with(text, "https://"))
    host = 8;
  else if (starts_with(text, "http://"))
    host = 7;
  else
    return false;
  if (text.size() <= host || text[host] == '/' || text[host] == '?' || text[host] == '#') return false;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // The unsigned value puts bytes from 128 up above 126 even where char is signed. The lower
    // bound of 33 keeps out the space as well as control characters.
    if (c < 33 || c > 126 || c == '"' || c == '<' || c == '>' || c == '\\' || c == '`') return false;
  }
  return true;
}

std::vector<const SourceRec*> link_slots(const CollectionView& view) {
  // The result points into view.sources and is good only while the view lives and that vector is
  // unchanged.
  std::vector<const SourceRec*> out;
  for (const SourceRec& s : view.sources) {
    if (starts_with(s.id, "korvanel_")) continue;
    if (source_kind_of(s.id) == SourceKind::browser && !s.link_set) out.push_back(&s);
  }
  return out;
}

std::string edit_links_request(Editor& editor, std::string_view text) {
  // Tested before the reader runs, so an oversized text is never parsed.
  if (text.size() > kBodyMax) return refused(RefusalCode::bad_field);
  EditJson request;
  WipeOnExit wipe{request};
  if (!json_read_whole(text, request) || !request.is_object()) return refused(RefusalCode::bad_field);
  const EditJson* t = request.find("t");
  const EditJson* v = request.find("v");
  if (!t || t->kind != EditJson::Kind::string || !v || json_whole_number(*v) != 1)
    return refused(RefusalCode::bad_field);
  if (t->text == "edit.links") {
    if (!json_keys_allowed(request, {"t", "v"})) return refused(RefusalCode::bad_field);
    return links_answer(editor);
  }
  if (t->text == "edit.paste") return paste_answer(editor, request);
  return refused(RefusalCode::bad_field);
}

}  // namespace kvedit
