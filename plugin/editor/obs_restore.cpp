// Checkpoint restore in OBS: a new collection is made, filled with the checkpoint's text and
// opened; the collection in use is never overwritten. A step that fails switches OBS back and
// sets the half-made collection's file aside.
#include <obs-frontend-api.h>

#include <map>
#include <set>

#include "platform/file.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/core/obs_compat.h"
#include "plugin/editor/checkpoint.h"
#include "plugin/editor/obs_host.h"
#include "plugin/editor/restore.h"
#include "receiver/core/files.h"

namespace kvedit_obs {
namespace {

using kvedit::RefusalCode;

constexpr std::uint64_t kCollectionFileMax = 16'777'216;
constexpr int kSetAsideNamesMax = 9;

std::string text_of(const char* s) { return s ? s : ""; }

// A plain file: not a folder, not a link.
bool is_regular_file(const std::string& path) {
  kvos::FileInfo info;
  return kvos::path_info(path, false, &info) && info.type == kvos::FileType::regular;
}

// Turns the reader's exceptions into false. The output is cleared first, so a failed read leaves
// it empty.
bool read_limited(const std::string& path, std::uint64_t limit, std::string& out) {
  out.clear();
  try {
    out = kvcore::read_file_limited(path, limit);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Whether files can be made in the folder before anything changes: a new file, written and
// removed at once.
bool folder_write_probe(const std::string& folder, const std::string& ck) {
  // The name carries the checkpoint and the process id, and create_new refuses a file that is
  // already there, so no existing file is written over. The file is closed before it is removed,
  // as an open, unshared file can't be deleted on Windows.
  kvos::FileInfo info;
  if (folder.empty() || !kvos::path_info(folder, false, &info) || info.type != kvos::FileType::directory) return false;
  const std::string probe =
      folder + "/kv-edit-probe-" + ck + "-" + std::to_string(kvos::current_process_id()) + ".tmp";
  kvos::OpenOptions o;
  o.write = true;
  o.create = kvos::Create::create_new;
  o.share = kvos::Share::none;
  o.no_follow = true;
  kvos::File f = kvos::File::open(probe, o);
  if (!f) return false;
  const bool written = f.write_all("1", 1);
  f.reset();
  kvos::remove_file(probe);
  return written;
}

// The folder's "*.json" files by their case-folded names (the real name kept for opening).
std::map<std::string, std::string> list_json_files(const std::string& folder) {
  // A folder that can't be listed gives an empty map. If two names fold to the same key, the first
  // one listed is kept.
  std::map<std::string, std::string> out;
  std::vector<kvos::DirEntry> entries;
  if (!kvos::list_dir(folder, &entries)) return out;
  for (const kvos::DirEntry& e : entries) {
    if (e.info.type == kvos::FileType::directory) continue;
    const std::string folded = kvedit::fold_collection_name(e.name);
    if (folded.size() < 5 || folded.compare(folded.size() - 5, 5, ".json") != 0) continue;
    out.emplace(folded, e.name);
  }
  return out;
}

// What the clean-up needs to know about a restore under way. earlier is the folder's listing from
// before the new collection was added; registered tells whether there may be anything to clean up.
struct RestoreContext {
  std::string previous;
  bool registered = false;
  std::string new_file;
  std::string folder;
  std::map<std::string, std::string> earlier;
  std::string new_name;
  std::string ck;
};

// The one new collection file of that name; empty when there is none or more than one.
std::string find_new_collection_file(const RestoreContext& c) {
  // A file counts as new when its folded name is not in earlier. The "name" inside the JSON is
  // then compared, because the file's own name need not equal the collection's. It only works once
  // OBS has saved the new collection to disk.
  std::string found;
  int count = 0;
  for (const auto& [folded, real] : list_json_files(c.folder)) {
    if (c.earlier.count(folded)) continue;
    const std::string path = c.folder + "/" + real;
    std::string text;
    if (!is_regular_file(path) || !read_limited(path, kCollectionFileMax, text)) continue;
    obs_data_t* data = obs_data_create_from_json(text.c_str());
    const bool same = data && text_of(obs_data_get_string(data, "name")) == c.new_name;
    obs_data_release(data);
    if (!same) continue;
    ++count;
    found = path;
  }
  return count == 1 ? found : std::string();
}

// The first target has no number, the later ones end in -2 to -9. The first free name is the only
// one tried, and the move never replaces a file. The result no longer ends in ".json", so OBS
// stops listing it as a collection.
bool set_aside_failed_collection(const std::string& path, const std::string& ck) {
  if (!is_regular_file(path)) return false;
  for (int n = 1; n <= kSetAsideNamesMax; ++n) {
    std::string target = path + ".kv-edit-failed-" + ck;
    if (n >= 2) target += "-" + std::to_string(n);
    kvos::FileInfo info;
    if (kvos::path_info(target, false, &info)) continue;
    return kvos::move_no_replace(path, target, true);
  }
  return false;
}

// Only asked after on_air_state has returned false, so a state without a case of its own is
// reported as output.
RefusalCode on_air_result(kvedit::OnAirState state) {
  switch (state) {
    case kvedit::OnAirState::live: return RefusalCode::live;
    case kvedit::OnAirState::starting: return RefusalCode::starting;
    case kvedit::OnAirState::obs_closed: return RefusalCode::obs_closed;
    default: return RefusalCode::output;
  }
}

// Records the item id with its source's uuid, or an empty string for an item without a source. The
// entries keep the enumeration order, so comparing two lists also compares the stacking of the
// items.
bool add_item_entry(obs_scene_t*, obs_sceneitem_t* item, void* param) {
  return kvplugin::from_obs_or<bool>(false, "listing a scene's items", [&]() -> bool {
    auto* list = static_cast<std::vector<std::pair<std::int64_t, std::string>>*>(param);
    obs_source_t* source = obs_sceneitem_get_source(item);
    list->emplace_back(obs_sceneitem_get_id(item), source ? kvcompat::source_uuid(source) : std::string());
    return true;
  });
}

}  // namespace

// The checkpoint is checked in full, then OBS's state, the name and the folder. Up to the first
// save() below, nothing in OBS has changed and a refusal only has to release data; after it,
// failures go through not_applied or cleanup_note.
RefusalCode ObsHost::restore_checkpoint(const std::string& name, std::string& out_collection) {
  out_collection.clear();
  if (!kvedit::checkpoint_name_valid(name)) return RefusalCode::bad_field;
  if (checkpoint_folder_.empty()) return RefusalCode::gone;
  const std::string json_path = kvedit::checkpoint_path(checkpoint_folder_, name, ".json");
  const std::string info_path = kvedit::checkpoint_path(checkpoint_folder_, name, ".info");
  kvos::FileInfo seen;
  // Gone means that both files are missing. If just one is, the next test reports the checkpoint
  // as damaged.
  if (!kvos::path_info(json_path, false, &seen) && !kvos::path_info(info_path, false, &seen)) return RefusalCode::gone;
  std::string info_text, text;
  if (!is_regular_file(info_path) || !is_regular_file(json_path) ||
      !read_limited(info_path, kvedit::kCheckpointInfoMax, info_text) ||
      !read_limited(json_path, kvedit::kCheckpointMaxBytes, text)) {
    log("edit restore damaged (files)");
    return RefusalCode::damaged;
  }
  kvedit::RestoreInfo info;
  // The hash is compared before the text is parsed, so altered JSON is refused even if it would
  // still load.
  if (!kvedit::restore_info_parse(info_text, name, info) || text.empty() ||
      kvedit::checkpoint_sha256(text) != info.sha256) {
    log("edit restore damaged (sha256)");
    return RefusalCode::damaged;
  }

  obs_data_t* data = obs_data_create_from_json(text.c_str());
  kvedit::CollectionShape saved;
  bool usable = false;
  if (data) {
    // sources and scene_order are required, groups may be absent. The shape gathered here is what
    // the opened collection is compared with at the end. The name must match too, which ties the
    // .json to its .info file.
    obs_data_array_t* sources = obs_data_get_array(data, "sources");
    obs_data_array_t* groups = obs_data_get_array(data, "groups");
    obs_data_array_t* order = obs_data_get_array(data, "scene_order");
    if (sources) add_to_shape(sources, saved);
    if (groups) add_to_shape(groups, saved);
    usable = sources && order && !saved.scenes.empty() &&
             text_of(obs_data_get_string(data, "name")) == info.collection;
    obs_data_array_release(sources);
    obs_data_array_release(groups);
    obs_data_array_release(order);
  }
  if (!usable) {
    obs_data_release(data);
    log("edit restore damaged (content)");
    return RefusalCode::damaged;
  }
  kvedit::OnAirState state = kvedit::OnAirState::idle;
  if (!on_air_state(state)) {
    obs_data_release(data);
    return on_air_result(state);
  }

  RestoreContext c;
  c.ck = name;
  const kvedit::RestoreTime when = kvedit::restore_local_time(info.when);
  // Takes the first candidate that OBS doesn't list yet; if all are taken, new_name stays empty
  // and the restore is refused below.
  for (int n = 1; n <= kvedit::kRestoreNamesMax && c.new_name.empty(); ++n) {
    const std::string candidate = kvedit::restore_collection_name(info.collection, when, n);
    if (!collection_exists(candidate)) c.new_name = candidate;
  }
  c.previous = frontend_.current_scene_collection();
  const std::string profile = frontend_.current_profile_path();
  // The profile's path lies two levels below the folder that also holds scenes: from
  // basic/profiles/Main, "/../../scenes" leads to basic/scenes.
  if (!profile.empty()) c.folder = profile + "/../../scenes";
  if (c.new_name.empty() || c.previous.empty() || c.folder.empty()) {
    obs_data_release(data);
    log("edit restore not applied (name)");
    return RefusalCode::not_applied;
  }
  if (!folder_write_probe(c.folder, name)) {
    obs_data_release(data);
    log("edit restore not applied (folder)");
    return RefusalCode::not_applied;
  }
  // Has to be taken before the collection is added, or its file would count as an earlier one and
  // never be found.
  c.earlier = list_json_files(c.folder);

  // The clean-up of a failed step: back on the previous collection, the new one's file aside.
  const auto cleanup_note = [&]() -> std::string {
    if (frontend_.current_scene_collection() != c.previous) return " still_on_new";
    if (!c.registered) return "";
    const std::string path = c.new_file.empty() ? find_new_collection_file(c) : c.new_file;
    if (path.empty()) return " blank_listed";
    return set_aside_failed_collection(path, c.ck) ? " set_aside" : " blank_kept";
  };
  // Switches back first, because cleanup_note touches nothing while another collection is open. It
  // also releases data, so a caller must return its result at once.
  const auto not_applied = [&](const char* step) {
    if (frontend_.current_scene_collection() != c.previous)
      frontend_.set_current_scene_collection(c.previous.c_str());
    const std::string note = cleanup_note();
    log(std::string("edit restore not applied (") + step + ")" + note);
    obs_data_release(data);
    return RefusalCode::not_applied;
  };

  frontend_.save();
  const bool added = frontend_.add_scene_collection(c.new_name.c_str());
  // The list is asked as well, so that a collection which got listed although the call reported
  // failure is still cleaned up.
  c.registered = added || collection_exists(c.new_name);
  if (!added || frontend_.current_scene_collection() != c.new_name) return not_applied("register");
  // Puts the blank collection on disk for find_new_collection_file. OBS then has to leave it
  // before the text is written, since it saves the open collection over its file when switching
  // away.
  frontend_.save();
  frontend_.set_current_scene_collection(c.previous.c_str());
  if (frontend_.current_scene_collection() != c.previous) return not_applied("leave_blank");
  c.new_file = find_new_collection_file(c);
  if (c.new_file.empty()) return not_applied("file");

  // An output may have started while the collections were switched, so the state is asked again
  // before the file is filled. OBS is already back on the previous collection here, and
  // cleanup_note alone is enough.
  refresh_outputs();
  if (!on_air_state(state)) {
    obs_data_release(data);
    log("edit restore stopped (output)" + cleanup_note());
    return on_air_result(state);
  }

  // The checkpoint's text carries the old collection's name; it is renamed so that the file agrees
  // with the entry OBS has just registered.
  obs_data_set_string(data, "name", c.new_name.c_str());
  const std::string written = text_of(obs_data_get_json(data));
  std::string back;
  // The file is read back and compared byte for byte. The limit of one byte over the written size
  // leaves room for an extra byte to show as a difference.
  if (written.empty() || !kvcore::write_file_atomic_flush(c.new_file, written) ||
      !read_limited(c.new_file, written.size() + 1, back) || back != written)
    return not_applied("write");
  frontend_.set_current_scene_collection(c.new_name.c_str());
  if (frontend_.current_scene_collection() != c.new_name) return not_applied("open");
  // Opening alone proves little: the scenes' uuids, the item ids, their sources and their order
  // must all equal those of the checkpoint, or OBS is switched back.
  if (obs_scene_map() != saved.scenes) return not_applied("verify");

  obs_data_release(data);
  out_collection = c.new_name;
  log("edit restore ok scenes=" + std::to_string(saved.scenes.size()));
  return RefusalCode::ok;
}

// Names are compared folded, so one that differs from a listed name only by case counts as taken.
bool ObsHost::collection_exists(const std::string& name) {
  const std::string folded = kvedit::fold_collection_name(name);
  for (const std::string& listed : frontend_.scene_collections())
    if (kvedit::fold_collection_name(listed) == folded) return true;
  return false;
}

std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>> ObsHost::obs_scene_map() {
  std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>> out;
  for (obs_source_t* source : frontend_.scenes()) {
    obs_scene_t* scene = obs_scene_from_source(source);
    // Indexing the map creates the entry before the enumeration, so a scene without items is still
    // present with an empty list. Removed scenes are left out, but their references are released
    // like the others.
    if (scene && !obs_source_removed(source)) obs_scene_enum_items(scene, add_item_entry, &out[kvcompat::source_uuid(source)]);
    obs_source_release(source);
  }
  return out;
}

}  // namespace kvedit_obs
