/*
 * Replaces capture items in the scenes of the current collection with Korvanel sources, and can
 * take that back later. A swap saves the collection, copies its file as a backup, then adds each
 * replacement just above its original and hides the original. The ids of the added and hidden
 * items go into a JSON journal in the config folder, and undo works from that journal alone, so it
 * also works after a restart. There is one journal for all collections: while it names the current
 * one the swap counts as done, and while it names another a new swap is refused.
 */
#include "plugin/core/my_scenes.h"

#include <util/platform.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/file.h"
#include "platform/local_time.h"
#include "plugin/core/auto_setup.h"
#include "plugin/core/frontend.h"
#include "plugin/core/module_entry.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/core/plugin_log.h"
#include "plugin/core/program_scan.h"
#include "plugin/core/setup_files.h"
#include "receiver/core/files.h"
#include "receiver/core/text.h"

namespace kvplugin {
namespace {

constexpr std::size_t kItemsPerScene = 256;
// Bounds the added and the hidden items of one whole swap, over all scenes together. Items beyond
// it keep their original source.
constexpr int kChangeLimit = 1024;

// A null object or a null value becomes an empty string, so callers can compare the result
// directly.
std::string get_string(obs_data_t* d, const char* key) {
  const char* v = d ? obs_data_get_string(d, key) : nullptr;
  return v ? v : "";
}

// A scene's items, bottom first, at most 256 (each with its own reference).
std::vector<obs_sceneitem_t*> collect_scene_items(obs_scene_t* scene) {
  std::vector<obs_sceneitem_t*> items;
  // The callback is called from C code, so from_obs_or wraps its body; the fallback false ends the
  // listing, as does a full list.
  obs_scene_enum_items(
      scene,
      [](obs_scene_t*, obs_sceneitem_t* item, void* p) {
        return kvplugin::from_obs_or<bool>(false, "listing a scene's items", [&]() -> bool {
          auto* list = static_cast<std::vector<obs_sceneitem_t*>*>(p);
          if (list->size() >= kItemsPerScene) return false;
          obs_sceneitem_addref(item);
          list->push_back(item);
          return true;
        });
      },
      &items);
  return items;
}

void release_items(std::vector<obs_sceneitem_t*>& items) {
  for (obs_sceneitem_t* i : items) obs_sceneitem_release(i);
  items.clear();
}

// Compares the first 15 characters, the full length of "korvanel_dorezo", so ids with an ending
// such as "korvanel_dorezo_mic" match too. "korvanel_source" doesn't, which lets myscenes_kind
// treat it as an item to be replaced.
bool is_dorezo_id(obs_source_t* source) {
  const char* id = source ? obs_source_get_unversioned_id(source) : nullptr;
  return id && std::strncmp(id, "korvanel_dorezo", 15) == 0;
}

// The result is null when the file is missing or isn't valid JSON; callers take both as having no
// journal.
ObsData journal_read(const Module& m) {
  return ObsData(obs_data_create_from_json_file(myscenes_journal_path(m).c_str()));
}

// The replacement of one kind: its id and name, found or made.
obs_source_t* myscenes_source_for(int kind, bool* created) {
  *created = false;
  // The caller owns the returned reference and releases it once the scene item holds its own. A
  // kind without a case gives null, and swap_scene then leaves that item as it is.
  switch (kind) {
    case 1:
      return named_source_for(kGamingPcKind, kGamingPcSourceName, created);
    case 2:
      return named_source_for(kGamingPcCameraKind, kCameraSourceName, created);
    case 3:
      return named_source_for("korvanel_dorezo_mic", "Korvanel: Mic", created);
    default:
      return nullptr;
  }
}

// Counts from the bottom, starting at 0, and gives -1 when the item isn't in the scene. Returning
// false from the callback ends the search at the match.
int item_index(obs_scene_t* scene, obs_sceneitem_t* wanted) {
  struct Find {
    obs_sceneitem_t* wanted;
    int index = 0, found = -1;
  } f{wanted};
  obs_scene_enum_items(
      scene,
      [](obs_scene_t*, obs_sceneitem_t* item, void* p) {
        return kvplugin::from_obs_or<bool>(false, "listing a scene's items", [&]() -> bool {
          auto* f = static_cast<Find*>(p);
          if (item == f->wanted) f->found = f->index;
          ++f->index;
          return f->found < 0;
        });
      },
      &f);
  return f.found;
}

void push_id(obs_data_array_t* list, std::int64_t id) {
  obs_data_t* d = obs_data_create();
  obs_data_set_int(d, "id", id);
  // The array takes its own reference, so the one from the creation has to be released here or the
  // object would leak.
  obs_data_array_push_back(list, d);
  obs_data_release(d);
}

// The current collection's file: the first ".json" of the scenes folder with its name.
std::string collection_file(Module& m, const std::string& collection) {
  // The profile's folder lies two levels below the folder that also holds "scenes", hence the two
  // steps up.
  const std::string scenes = m.frontend->current_profile_path() + "/../../scenes";
  std::vector<kvos::DirEntry> entries;
  if (!kvos::list_dir(scenes, &entries)) return {};
  for (const kvos::DirEntry& e : entries) {
    // Six characters are the shortest name with something before ".json". Backups made by
    // myscenes_backup end in a time stamp, so they are passed over here even though they hold the
    // same collection name.
    if (e.name.size() < 6 || kvcore::ascii_lower(e.name.substr(e.name.size() - 5)) != ".json") continue;
    const std::string path = scenes + "/" + e.name;
    ObsData d(obs_data_create_from_json_file(path.c_str()));
    // The name inside the file decides, since a file's own name can differ from the collection's.
    if (d && get_string(d.get(), "name") == collection) return path;
  }
  return {};
}

std::string local_stamp() {
  const std::int64_t now = kvcore::unix_seconds();
  std::int64_t t = now + kvos::local_utc_offset_s(now);
  // The second modulo keeps the seconds within 0 to 86399 for negative times too, which makes the
  // division in the next step exact.
  const std::int64_t secs = ((t % 86400) + 86400) % 86400;
  std::int64_t z = (t - secs) / 86400 + 719468;  // days from 0000-03-01
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Years are counted from March, which puts the leap day last. For t = 0, z is 719468, era 4, doe
  // 135080, yoe 369, doy 306 and mp 10: day 1, month 1, and year 369 + 1600 + 1 = 1970, because
  // January and February belong to the next calendar year.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int year = static_cast<int>(yoe + era * 400 + (month <= 2));
  char out[32];
  std::snprintf(out, sizeof out, "%04d%02d%02d-%02d%02d%02d", year, month, day, static_cast<int>(secs / 3600),
                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  return out;
}

// One scene's swap; false when a limit was reached.
struct SwapRun {
  // Both counts run on across scenes, so the limit holds for the whole swap and not per scene.
  int added = 0, hidden = 0;
  std::vector<std::pair<obs_scene_t*, obs_sceneitem_t*>> added_items;  // for a put-back, newest last
  // Each item here carries an extra reference, which myscenes_swap releases on every way out after
  // the scenes were walked.
  std::vector<obs_sceneitem_t*> hidden_items;
};

void swap_scene(obs_scene_t* scene, const char* scene_name, obs_data_array_t* scenes_out, SwapRun& run) {
  std::vector<obs_sceneitem_t*> items = collect_scene_items(scene);
  // One Korvanel item anywhere in the list leaves the whole scene untouched, so a scene that was
  // set up before gets no second copy.
  for (obs_sceneitem_t* i : items) {
    if (is_dorezo_id(obs_sceneitem_get_source(i))) {
      release_items(items);
      return;
    }
  }
  obs_data_array_t* added = obs_data_array_create();
  obs_data_array_t* hidden = obs_data_array_create();
  bool any = false;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    // Checked before an item is begun, so an original is never left visible beside its replacement
    // because of the limit.
    if (run.added >= kChangeLimit || run.hidden >= kChangeLimit) break;
    obs_sceneitem_t* old_item = *it;
    obs_source_t* old_source = obs_sceneitem_get_source(old_item);
    const int kind = myscenes_kind(old_source);
    if (kind < 1 || kind > 4) continue;
    bool created = false;
    obs_source_t* source = myscenes_source_for(kind, &created);
    if (!source) continue;
    // Scenes share one source per kind. Mute state and audio tracks are copied only when it was
    // just made, so a source that already exists keeps the user's own settings.
    if (created && kind >= 2) {
      obs_source_set_muted(source, obs_source_muted(old_source));
      obs_source_set_audio_mixers(source, obs_source_get_audio_mixers(old_source));
    }
    obs_sceneitem_t* item = obs_scene_add(scene, source);
    obs_source_release(source);
    if (!item) continue;
    const bool visible = obs_sceneitem_visible(old_item);
    if (!visible) obs_sceneitem_set_visible(item, false);
    // The crop isn't part of the transform info, so it is read and set separately below.
    obs_transform_info info;
    obs_sceneitem_get_info(old_item, &info);
    obs_sceneitem_set_info(item, &info);
    obs_sceneitem_crop crop;
    obs_sceneitem_get_crop(old_item, &crop);
    obs_sceneitem_set_crop(item, &crop);
    // A new item starts on top. With items A, G, B and G the original, its index is 1 and the
    // replacement moves to 2, giving A, G, new, B: it covers what G covered and stays under B. The
    // index is looked up afresh because earlier insertions may have shifted it.
    const int below = item_index(scene, old_item);
    if (below >= 0) obs_sceneitem_set_order_position(item, below + 1);
    push_id(added, obs_sceneitem_get_id(item));
    run.added_items.emplace_back(scene, item);
    ++run.added;
    any = true;
    // An original that was already hidden isn't recorded, so undo doesn't show something the user
    // had turned off.
    if (visible) {
      obs_sceneitem_set_visible(old_item, false);
      push_id(hidden, obs_sceneitem_get_id(old_item));
      obs_sceneitem_addref(old_item);
      run.hidden_items.push_back(old_item);
      ++run.hidden;
    }
  }
  // Scenes without a change get no entry, so undo never has to look for them.
  if (any) {
    obs_data_t* entry = obs_data_create();
    obs_data_set_string(entry, "scene", scene_name);
    obs_data_set_array(entry, "added", added);
    obs_data_set_array(entry, "hidden", hidden);
    obs_data_array_push_back(scenes_out, entry);
    obs_data_release(entry);
  }
  obs_data_array_release(added);
  obs_data_array_release(hidden);
  release_items(items);
}

}  // namespace

std::string myscenes_journal_path(const Module& m) { return module_config_dir(m) + "/myscenes-undo.json"; }

int myscenes_kind(obs_source_t* source) {
  const char* id = source ? obs_source_get_unversioned_id(source) : nullptr;
  if (!id) return 0;
  if (std::strcmp(id, "game_capture") == 0 || std::strcmp(id, "korvanel_source") == 0) return 1;
  // Track 2 is the microphone and gives 3; the same source on another track, such as 1, gives 0
  // and is left alone.
  if (std::strcmp(id, "korvanel_audio_track") == 0) {
    obs_data_t* s = obs_source_get_settings(source);
    const bool mic = obs_data_get_int(s, "track") == 2;
    obs_data_release(s);
    return mic ? 3 : 0;
  }
  return 0;
}

MyScenesCounts myscenes_counts(Module& m) {
  MyScenesCounts c;
  for (obs_source_t* scene_source : m.frontend->scenes()) {
    ++c.scenes;
    std::vector<obs_sceneitem_t*> items = collect_scene_items(obs_scene_from_source(scene_source));
    for (obs_sceneitem_t* i : items) {
      switch (myscenes_kind(obs_sceneitem_get_source(i))) {
        case 1: ++c.video; break;
        case 2: ++c.cam; break;
        case 3: ++c.mic; break;
        case 4: ++c.app; break;
        default: break;
      }
    }
    release_items(items);
    obs_source_release(scene_source);
  }
  ObsData journal = journal_read(m);
  const std::string current = m.frontend->current_scene_collection();
  // A journal of another collection gives 0 here; myscenes_swap handles that case itself. An
  // unknown current collection also gives 0.
  c.done = journal && !current.empty() && get_string(journal.get(), "collection") == current ? 1 : 0;
  return c;
}

std::string myscenes_counts_text(const MyScenesCounts& c) {
  char text[96];
  std::snprintf(text, sizeof text, "scenes=%d video=%d cam=%d mic=%d app=%d done=%d", c.scenes, c.video, c.cam, c.mic,
                c.app, c.done);
  return text;
}

bool myscenes_backup(Module& m, std::string* name) {
  // Copies what is on disk, so the caller has to save the collection first, or the backup would
  // lack its latest changes.
  const std::string file = collection_file(m, m.frontend->current_scene_collection());
  if (file.empty()) return false;
  kvos::FileInfo info;
  if (!kvos::path_info(file, false, &info) || info.type != kvos::FileType::regular) return false;
  const std::string target = file + ".kv-backup-" + local_stamp();
  try {
    if (!kvcore::copy_file_handles(file, target, info.size)) return false;
  } catch (const std::exception&) {
    return false;
  }
  *name = setup_leaf(target);
  return true;
}

bool myscenes_swap(Module& m, std::string* text) {
  Frontend& fe = *m.frontend;
  const MyScenesCounts c = myscenes_counts(m);
  if (c.done) {
    *text = "Your scenes already use Korvanel";
    return true;
  }
  if (c.video + c.cam + c.mic + c.app == 0) {
    *text = "No game capture in your scenes to swap";
    return false;
  }
  const std::string current = fe.current_scene_collection();
  // Writing a new journal would overwrite the other collection's undo list, the one record of
  // which items were added and hidden there.
  if (ObsData old = journal_read(m)) {
    const std::string other = get_string(old.get(), "collection");
    if (!other.empty() && other != current) {
      *text = "Korvanel is already in your scene collection \"" + other + "\". Undo it there first, then try again";
      return false;
    }
  }
  fe.save();
  std::string backup;
  if (!myscenes_backup(m, &backup)) {
    *text = "Couldn't back up your scenes first, so nothing was changed";
    return false;
  }
  ObsData journal(obs_data_create());
  obs_data_set_string(journal.get(), "collection", current.c_str());
  obs_data_set_string(journal.get(), "backup", backup.c_str());
  obs_data_array_t* scenes = obs_data_array_create();
  SwapRun run;
  for (obs_source_t* scene_source : fe.scenes()) {
    // Once the limit is reached the loop still runs on, because each scene's reference has to be
    // released.
    if (run.added < kChangeLimit && run.hidden < kChangeLimit)
      swap_scene(obs_scene_from_source(scene_source), obs_source_get_name(scene_source), scenes, run);
    obs_source_release(scene_source);
  }
  obs_data_set_array(journal.get(), "scenes", scenes);
  obs_data_array_release(scenes);
  if (run.added == 0) {
    plugin_log_at(LOG_INFO, "my scenes: no Korvanel source could be added (backup %s)", backup.c_str());
    *text = "No Korvanel source could be added, so nothing was changed";
    for (obs_sceneitem_t* i : run.hidden_items) obs_sceneitem_release(i);
    return false;
  }
  kvos::make_dirs(module_config_dir(m));
  // The undo list goes to disk before the changed collection is saved below. If it can't be
  // written, the changes are reversed while the item pointers are still at hand, newest first.
  const bool saved = obs_data_save_json_safe(journal.get(), myscenes_journal_path(m).c_str(), "tmp", "bak");
  if (!saved) {
    for (auto it = run.added_items.rbegin(); it != run.added_items.rend(); ++it) obs_sceneitem_remove(it->second);
    for (obs_sceneitem_t* i : run.hidden_items) obs_sceneitem_set_visible(i, true);
    plugin_log_at(LOG_WARNING, "my scenes: undo journal could not be saved; all %d change(s) put back (backup %s)",
                  run.added + run.hidden, backup.c_str());
    *text = "Couldn't save the Undo list, so nothing was changed (backup " + backup + ")";
  } else {
    fe.save();
    plugin_log_at(LOG_INFO, "my scenes: %d Korvanel source(s) added, originals hidden (backup %s)", run.added,
                  backup.c_str());
    *text = "Done: " + std::to_string(run.added) + (run.added == 1 ? " source" : " sources") +
            " now come from your gaming PC";
  }
  for (obs_sceneitem_t* i : run.hidden_items) obs_sceneitem_release(i);
  return saved;
}

bool myscenes_undo(Module& m, std::string* text) {
  Frontend& fe = *m.frontend;
  ObsData journal = journal_read(m);
  const std::string current = fe.current_scene_collection();
  if (!journal || get_string(journal.get(), "collection") != current) {
    *text = "Nothing to undo in this scene collection";
    return false;
  }
  const std::string backup = get_string(journal.get(), "backup");
  obs_data_array_t* scenes = obs_data_get_array(journal.get(), "scenes");
  obs_data_array_t* missing = obs_data_array_create();
  int removed = 0, shown = 0, missing_count = 0;
  const size_t n = scenes ? obs_data_array_count(scenes) : 0;
  for (size_t i = 0; i < n; ++i) {
    obs_data_t* entry = obs_data_array_item(scenes, i);
    obs_source_t* source = obs_get_source_by_name(get_string(entry, "scene").c_str());
    obs_scene_t* scene = obs_scene_from_source(source);
    // A scene that was renamed or removed isn't found by its name. Its whole entry is kept for a
    // later try.
    if (!scene) {
      obs_data_array_push_back(missing, entry);
      ++missing_count;
    } else {
      obs_data_array_t* added = obs_data_get_array(entry, "added");
      for (size_t k = 0; added && k < obs_data_array_count(added); ++k) {
        obs_data_t* a = obs_data_array_item(added, k);
        obs_sceneitem_t* item = obs_scene_find_sceneitem_by_id(scene, obs_data_get_int(a, "id"));
        // An id that now belongs to some other source is left alone, so undo removes only Korvanel
        // items. Ids that are gone are skipped without being counted.
        if (item && is_dorezo_id(obs_sceneitem_get_source(item))) {
          obs_sceneitem_remove(item);
          ++removed;
        }
        obs_data_release(a);
      }
      obs_data_array_release(added);
      obs_data_array_t* hidden = obs_data_get_array(entry, "hidden");
      for (size_t k = 0; hidden && k < obs_data_array_count(hidden); ++k) {
        obs_data_t* h = obs_data_array_item(hidden, k);
        if (obs_sceneitem_t* item = obs_scene_find_sceneitem_by_id(scene, obs_data_get_int(h, "id"))) {
          obs_sceneitem_set_visible(item, true);
          ++shown;
        }
        obs_data_release(h);
      }
      obs_data_array_release(hidden);
    }
    obs_source_release(source);
    obs_data_release(entry);
  }
  obs_data_array_release(scenes);
  const std::string path = myscenes_journal_path(m);
  bool ok;
  if (missing_count) {
    // The journal keeps just the scenes not found, so the next undo doesn't touch those already
    // restored. With three entries and one renamed scene, one entry stays, and the collection
    // still counts as swapped.
    obs_data_set_array(journal.get(), "scenes", missing);
    const bool saved = obs_data_save_json_safe(journal.get(), path.c_str(), "tmp", "bak");
    fe.save();
    plugin_log_at(LOG_INFO,
                  "my scenes undone: %d Korvanel source(s) removed, %d original(s) shown again, %d scene(s) not found%s",
                  removed, shown, missing_count, saved ? " (kept in the undo journal)" : " (undo journal NOT updated)");
    const bool one = missing_count == 1;
    *text = "Undone in part: " + std::to_string(missing_count) + (one ? " scene was" : " scenes were") +
            " renamed or removed. Rename it back and press Undo again, or use your backup " + backup;
    ok = false;
  } else {
    // Moving the journal away is what ends the swapped state: without a file at the old path the
    // collection counts as not done and can be swapped again. The copy of an earlier undo is
    // dropped first.
    const std::string done_path = path + ".done";
    kvos::remove_file(done_path);
    kvos::move_replace(path, done_path, true);
    fe.save();
    plugin_log_at(LOG_INFO,
                  "my scenes undone: %d Korvanel source(s) removed, %d original(s) shown again, %d scene(s) not found%s",
                  removed, shown, 0, "");
    *text = "Undone: your scenes are back as they were";
    ok = true;
  }
  obs_data_array_release(missing);
  return ok;
}

}  // namespace kvplugin
