/*
 * Applies a staged scene collection and optional profile to a running OBS, or puts things back.
 * obs_setup_apply first checks the journal, the inventory and the staged files without touching
 * OBS, then hands an Apply record to changes(), which registers the collection and swaps files.
 * Any exception from there goes to rollback(), which reads the record's flags to see which steps
 * to reverse and always ends by throwing. setup_apply_request turns the outcome into a reply text.
 * The journal on disk is rewritten along the way, so its state tells a later run whether to
 * return, proceed or refuse.
 */
#include "plugin/core/setup_apply.h"

#include <obs.h>

#include <exception>
#include <filesystem>
#include <stdexcept>

#include "platform/file.h"
#include "plugin/core/frontend.h"
#include "plugin/core/module_entry.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/core/plugin_log.h"
#include "plugin/core/setup_files.h"
#include "plugin/core/setup_inventory.h"
#include "receiver/core/text.h"

namespace kvplugin {
namespace {

constexpr char kUnavailable[] = "This setup preview is unavailable.";
constexpr char kNewPreview[] = "This setup needs a new preview.";
constexpr char kCollectionChanged[] = "The collection name or files changed. Preview the setup again.";
constexpr char kProfileChanged[] = "The profile name changed. Preview the setup again.";
constexpr char kProfileIncomplete[] = "The prepared profile is incomplete.";

// The text is meant for the user: setup_apply_request passes what() of a runtime_error on as the
// reply.
[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

// Only s is lowered, so tail has to be given in lower case: "Old.JSON" matches ".json", but
// nothing matches ".JSON".
bool ends_with_ci(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && kvcore::ascii_lower(s.substr(s.size() - tail.size())) == tail;
}

bool in_list_ci(const std::vector<std::string>& list, std::string_view name) {
  return string_list_has(list, name);
}

bool exists(const std::string& path) {
  kvos::FileInfo info;
  return kvos::path_info(path, false, &info);
}

bool is_regular(const std::string& path) {
  kvos::FileInfo info;
  return kvos::path_info(path, false, &info) && info.type == kvos::FileType::regular;
}

// Throws filesystem_error rather than calling fail(), so the folder path and system error stay out
// of the user's reply, which is a general text for that type.
std::vector<kvos::DirEntry> list_or_throw(const std::string& folder) {
  std::vector<kvos::DirEntry> entries;
  kvos::ErrorCode e = kvos::err::none;
  if (!kvos::list_dir(folder, &entries, &e))
    throw std::filesystem::filesystem_error("directory_iterator", folder,
                                            std::error_code(static_cast<int>(e), kvcore::system_category()));
  return entries;
}

// A null object and a missing key both give "", so callers can compare a field without asking
// first whether it is there.
std::string get_string(obs_data_t* d, const char* key) {
  const char* v = d ? obs_data_get_string(d, key) : nullptr;
  return v ? v : "";
}

void journal_write(const std::string& path, obs_data_t* journal) {
  const char* json = obs_data_get_json(journal);
  obs_setup_write(path, json ? json : "");
}

// One entry of "created", kept with its OBS data so that its path can be rewritten.
struct Created {
  ObsData item;
  std::string name, path;
};

// What one apply keeps for its rollback.
struct Apply {
  std::string id, root, scenes, profiles, stage, journal_path;
  ObsData journal;
  Created collection, profile;
  bool has_profile = false;
  // File names in the scenes folder before OBS adds anything. Whatever is not listed here can be
  // taken as new by find_blank_collection and rollback().
  std::vector<std::string> before;
  std::string previous_collection, previous_profile;
  // Each flag is set right after its step has succeeded; rollback() reverses just the steps whose
  // flag is set. A new step in changes() that alters files needs its own.
  bool registered = false, profile_moved = false, backup_parked = false, blank_parked = false, placed = false;
  std::string blank;
};

// Requires exactly one collection and allows one profile. Media entries are passed over, any other
// kind makes the journal invalid, and so does a second entry of the same kind.
void read_created(Apply& a) {
  obs_data_array_t* created = obs_data_get_array(a.journal.get(), "created");
  const size_t n = created ? obs_data_array_count(created) : 0;
  bool have_collection = false, invalid = false;
  for (size_t i = 0; i < n && !invalid; ++i) {
    ObsData item(obs_data_array_item(created, i));
    const std::string kind = get_string(item.get(), "kind");
    Created* slot = kind == "collection" ? &a.collection : kind == "profile" ? &a.profile : nullptr;
    // For a kind without a slot this refers to has_profile, but the branch below continues before
    // it is written.
    bool& seen = kind == "collection" ? have_collection : a.has_profile;
    if (!slot) {
      invalid = kind != "media";
      continue;
    }
    invalid = seen;
    seen = true;
    slot->name = get_string(item.get(), "name");
    slot->path = get_string(item.get(), "path");
    slot->item = std::move(item);
  }
  // Released before either fail(), since the array is a raw reference that an exception would
  // leave behind. The items kept in the slots hold their own references.
  obs_data_array_release(created);
  if (invalid) fail("Invalid setup journal.");
  if (!have_collection) fail("This preview has no collection.");
}

void check_collection(Frontend& fe, Apply& a) {
  const Created& c = a.collection;
  // The planned file must lie directly in the scenes folder, and neither the file nor the name may
  // be taken by now. Names are compared without regard to case.
  if (c.name.empty() || setup_parent(c.path) != a.scenes || exists(c.path) ||
      in_list_ci(fe.scene_collections(), c.name))
    fail(kCollectionChanged);
  const std::string prepared = setup_file_read(a.stage + "/collection.new", kCollectionLimit);
  ObsData parsed(obs_data_create_from_json(prepared.c_str()));
  if (!parsed || get_string(parsed.get(), "name") != c.name) fail(kCollectionChanged);
  // A byte comparison, so even an added space since the preview is refused.
  if (setup_file_read(a.stage + "/collection.expected", kCollectionLimit) != prepared) fail(kCollectionChanged);
}

void check_profile(Frontend& fe, Apply& a) {
  const Created& p = a.profile;
  const std::string leaf = setup_leaf(p.path);
  // A leaf of "." or ".." would have the right parent and still lead to another folder, hence the
  // separate tests.
  if (p.name.empty() || leaf.empty() || setup_parent(p.path) != a.profiles || leaf == "." || leaf == ".." ||
      exists(p.path) || in_list_ci(fe.profiles(), p.name))
    fail(kProfileChanged);
  const std::string fresh = a.stage + "/profile.new", expected = a.stage + "/profile.expected";
  // This loop finds files that are expected but not staged; the next finds staged files that are
  // not expected or differ. Both are needed for the two folders to match.
  for (const kvos::DirEntry& e : list_or_throw(expected))
    if (!is_regular(fresh + "/" + e.name)) fail(kProfileIncomplete);
  bool basic = false;
  for (const kvos::DirEntry& e : list_or_throw(fresh)) {
    if (e.name != "basic.ini" && e.name != "streamEncoder.json" && e.name != "recordEncoder.json")
      fail("The setup contains an unexpected profile file.");
    basic = basic || e.name == "basic.ini";
    if (!is_regular(expected + "/" + e.name) ||
        setup_file_read(fresh + "/" + e.name, kCollectionLimit) !=
            setup_file_read(expected + "/" + e.name, kCollectionLimit))
      fail("The prepared profile changed. Preview the setup again.");
  }
  // Two empty folders agree with each other and would pass both loops, so basic.ini is asked for
  // by itself.
  if (!basic) fail(kProfileIncomplete);
}

void take_before_list(Apply& a) {
  const std::vector<kvos::DirEntry> entries = list_or_throw(a.scenes);
  for (const kvos::DirEntry& e : entries) a.before.push_back(e.name);
  for (const kvos::DirEntry& e : entries) {
    if (!ends_with_ci(e.name, ".bak")) continue;
    // Drops the four characters of ".bak": "Old.json.bak" becomes "Old.json", which must exist as
    // a regular file or the import is refused.
    const std::string shorter = e.name.substr(0, e.name.size() - 4);
    if (ends_with_ci(shorter, ".json") && !is_regular(a.scenes + "/" + shorter))
      fail("Review orphaned scene collection backups in OBS before importing.");
  }
}

bool before_has(const Apply& a, const std::string& name) {
  for (const std::string& b : a.before)
    if (kvcore::ascii_lower(b) == kvcore::ascii_lower(name)) return true;
  return false;
}

void write_last(Module& m, const Apply& a) {
  // Errors end here because changes() calls this after the journal says "done". An exception let
  // through would start a rollback of a finished import.
  try {
    ObsData last(obs_data_create());
    obs_data_set_string(last.get(), "journal", a.journal_path.c_str());
    journal_write(data_folder_file(module_data_dir(m), "obs-setup-last.json"), last.get());
  } catch (const std::exception& e) {
    plugin_log_at(LOG_WARNING, "setup import %s: obs-setup-last.json not written: %s", a.id.c_str(), e.what());
  }
}

void changes(Module& m, Apply& a) {
  Frontend& fe = *m.frontend;
  const std::string& name = a.collection.name;
  refuse_if_outputs_active(fe);
  fe.save();
  // Asked again because an output may have started while save() ran; after this the collection
  // list changes.
  refuse_if_outputs_active(fe);
  a.registered = fe.add_scene_collection(name.c_str());
  if (!a.registered || fe.current_scene_collection() != name) fail("OBS could not register the new collection.");
  fe.save();
  // OBS saves the current collection to that collection's file, so the new one must not be current
  // while its file is swapped below.
  fe.set_current_scene_collection(a.previous_collection.c_str());
  if (fe.current_scene_collection() != a.previous_collection) fail("OBS could not restore the previous collection.");
  if (any_output_busy()) fail("An OBS output started. Check the newly created collection before retrying.");
  a.blank = find_blank_collection(a.scenes, name, a.before);
  ObsData blank = obs_data_from_file(a.blank, kCollectionLimit);
  if (!blank || get_string(blank.get(), "name") != name) fail("Could not verify the new blank collection.");
  // The item is the same object the journal's array holds, so this changes the journal too. The
  // file OBS really made replaces the planned path, and it is on disk before the first move.
  obs_data_set_string(a.collection.item.get(), "path", a.blank.c_str());
  journal_write(a.journal_path, a.journal.get());
  const std::string backup = a.blank + ".bak";
  if (exists(backup)) {
    // A backup that was there before the import is not ours to move. One that appeared since is
    // parked next to the blank file.
    if (before_has(a, setup_leaf(backup))) fail("The new collection conflicts with an existing backup.");
    obs_setup_move(backup, a.stage + "/collection.blank.bak");
    a.backup_parked = true;
  }
  // The blank file has to leave first, because the prepared collection goes to the very same path.
  obs_setup_move(a.blank, a.stage + "/collection.blank");
  a.blank_parked = true;
  obs_setup_move(a.stage + "/collection.new", a.blank);
  a.placed = true;
  if (a.has_profile) {
    obs_setup_move(a.stage + "/profile.new", a.profile.path);
    a.profile_moved = true;
  }
  // Written after the last move, so "done" on disk means that the files are in place. If the write
  // throws, rollback() replaces the state with its own.
  obs_data_set_string(a.journal.get(), "state", "done");
  journal_write(a.journal_path, a.journal.get());
  write_last(m, a);
}

// Ends in one of three ways: the original failure if OBS never registered the collection and
// nothing is left over, "rolled_back" if the files were put back, or "failed" if something could
// not be.
[[noreturn]] void rollback(Module& m, Apply& a, std::exception_ptr failure) {
  Frontend& fe = *m.frontend;
  const std::string& name = a.collection.name;
  std::string why = "unknown failure";
  try {
    std::rethrow_exception(failure);
  } catch (const std::filesystem::filesystem_error&) {
    why = "a setup file could not be moved";
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
  }
  plugin_log_at(LOG_WARNING, "setup import %s stopped: %s", a.id.c_str(), why.c_str());
  // The add may have reported failure and still switched to the collection or listed it, so OBS is
  // asked rather than the flag alone.
  if (fe.current_scene_collection() == name) {
    a.registered = true;
    fe.set_current_scene_collection(a.previous_collection.c_str());
  } else if (!a.registered) {
    a.registered = in_list_ci(fe.scene_collections(), name);
  }
  // If OBS cannot return to the previous collection, the new collection's files stay where they
  // are; only the profile is still moved back.
  bool back = fe.current_scene_collection() == a.previous_collection;
  bool profile_ok = true;
  if (a.profile_moved) profile_ok = try_move(a.profile.path, a.stage + "/profile.new");
  // Undoes the placing first: the prepared file sits on the blank file's path, and the steps below
  // would otherwise park it as the blank.
  if (back && a.placed) back = try_move(a.blank, a.stage + "/collection.new");
  if (back && a.registered) {
    // Empty when the failure came before or during the search in changes(). The search is repeated
    // here, and if it throws again the rollback counts as incomplete.
    if (a.blank.empty()) {
      try {
        a.blank = find_blank_collection(a.scenes, name, a.before);
      } catch (const std::exception&) {
        a.blank.clear();
      }
    }
    if (a.blank.empty()) {
      back = false;
    } else {
      const std::string backup = a.blank + ".bak";
      const bool own_backup = before_has(a, setup_leaf(backup));
      if (!a.blank_parked && exists(a.blank)) try_move(a.blank, a.stage + "/collection.blank");
      if (!a.backup_parked && !own_backup && exists(backup)) try_move(backup, a.stage + "/collection.blank.bak");
      // Judged by what is on disk, not by the results of the moves. A backup from before the
      // import may remain.
      back = !exists(a.blank) && (own_backup || !exists(backup));
    }
  }
  const bool complete = profile_ok && back;
  // When false, the journal keeps its "pending" state and the same preview can be applied again.
  if (a.registered || !complete) {
    obs_data_set_string(a.journal.get(), "state", complete ? "rolled_back" : "failed");
    try {
      journal_write(a.journal_path, a.journal.get());
    } catch (const std::exception&) {
    }
    if (!complete) {
      write_last(m, a);
      fail("Import stopped; rollback incomplete. Close OBS, then use Undo in Korvanel Live.");
    }
    fail("Import stopped and was undone. Restart OBS to clear the empty new collection.");
  }
  std::rethrow_exception(failure);
}

}  // namespace

bool valid_preview_id(std::string_view id) {
  // Allowed lengths are 15 and 17 to 26: the stamp alone, or the stamp, a dash and 1 to 10 digits
  // (16 + 10 = 26). Length 16 would be a dash with nothing after it. The id becomes a folder name,
  // and only digits and dashes pass.
  if (id.size() < 15 || id.size() > 26 || id.size() == 16) return false;
  if (!digits(id.substr(0, 8)) || id[8] != '-' || !digits(id.substr(9, 6))) return false;
  return id.size() == 15 || (id[15] == '-' && digits(id.substr(16)));
}

bool any_output_busy() {
  struct Seen {
    std::vector<obs_weak_output_t*> weak;
    bool overflow = false;
  } seen;
  obs_enum_outputs(
      [](void* param, obs_output_t* output) {
        return kvplugin::from_obs_or<bool>(false, "listing the outputs", [&]() -> bool {
          auto* s = static_cast<Seen*>(param);
          // Weak references are gathered first and looked at after the enumeration. From the 65th
          // output on, or when no reference is given, the listing stops and the answer is "busy".
          obs_weak_output_t* w = s->weak.size() < 64 ? obs_output_get_weak_output(output) : nullptr;
          if (!w) {
            s->overflow = true;
            return false;
          }
          s->weak.push_back(w);
          return true;
        });
      },
      &seen);
  bool busy = seen.overflow;
  for (obs_weak_output_t* w : seen.weak) {
    obs_output_t* o = busy ? nullptr : obs_weak_output_get_output(w);
    // An output that went away between the listing and this line gives null and counts as busy.
    // Once busy is set, the loop goes on only to release the remaining references.
    if (!busy) busy = !o || obs_output_active(o) || obs_output_reconnecting(o);
    obs_output_release(o);
    obs_weak_output_release(w);
  }
  return busy;
}

void refuse_if_outputs_active(Frontend& fe) {
  if (fe.streaming_active() || fe.recording_active() || fe.replay_buffer_active() || fe.virtualcam_active() ||
      any_output_busy())
    fail("Stop OBS outputs before importing the setup.");
}

std::string find_blank_collection(const std::string& scenes, const std::string& name,
                                  const std::vector<std::string>& before) {
  std::string found;
  for (const kvos::DirEntry& e : list_or_throw(scenes)) {
    if (e.info.type != kvos::FileType::regular || !ends_with_ci(e.name, ".json")) continue;
    bool old = false;
    for (const std::string& b : before) old = old || kvcore::ascii_lower(b) == kvcore::ascii_lower(e.name);
    if (old) continue;
    const std::string path = scenes + "/" + e.name;
    ObsData d;
    // A file that cannot be read or parsed is skipped, as one broken collection of the user's
    // should not stop the search.
    try {
      d = obs_data_from_file(path, kCollectionLimit);
    } catch (const std::exception&) {
      continue;
    }
    if (!d || get_string(d.get(), "name") != name) continue;
    if (!found.empty()) fail("OBS created two files for the new collection.");
    found = path;
  }
  if (found.empty()) fail("Could not find the new blank collection.");
  obs_setup_path_check(found);
  return found;
}

void obs_setup_apply(Module& m, const std::string& id) {
  Frontend& fe = *m.frontend;
  if (!valid_preview_id(id)) fail("Invalid setup preview.");
  Apply a;
  a.id = id;
  a.root = module_obs_config_root(m);
  a.scenes = a.root + "/basic/scenes";
  a.profiles = a.root + "/basic/profiles";
  a.stage = a.root + "/korvanel-setup/" + id;
  a.journal_path = a.stage + "/undo.json";
  a.journal = obs_data_from_file(a.journal_path, kJournalLimit);
  if (!a.journal || get_string(a.journal.get(), "format") != "korvanel-obs-setup-undo" ||
      obs_data_get_int(a.journal.get(), "version") != 1 || !obs_data_has_user_value(a.journal.get(), "version") ||
      get_string(a.journal.get(), "stage") != a.stage)
    fail(kUnavailable);
  const std::string state = get_string(a.journal.get(), "state");
  if (state == "done") return;
  // A parked blank file shows that an earlier apply got as far as moving files, even if the
  // journal still says "pending".
  if (state != "pending" || exists(a.stage + "/collection.blank")) fail(kNewPreview);
  if (obs_inventory_json() != setup_file_read(a.stage + "/live.ready", kSetupMetadataLimit))
    fail("OBS devices or plugins changed. Preview the setup again.");
  read_created(a);
  check_collection(fe, a);
  if (a.has_profile) check_profile(fe, a);
  a.previous_collection = fe.current_scene_collection();
  a.previous_profile = fe.current_profile();
  // Without a name to return to, neither changes() nor rollback() could switch back.
  if (a.previous_collection.empty()) fail("Could not verify the current OBS collection.");
  take_before_list(a);
  obs_data_set_string(a.journal.get(), "previous_collection", a.previous_collection.c_str());
  obs_data_set_string(a.journal.get(), "previous_profile", a.previous_profile.c_str());
  // Stored before OBS is touched, so the previous names are on disk if the process ends midway. A
  // failure here needs no rollback and is thrown as it is.
  journal_write(a.journal_path, a.journal.get());
  try {
    changes(m, a);
  } catch (...) {
    rollback(m, a, std::current_exception());
  }
}

bool setup_apply_request(Module& m, std::string_view argument, std::string* reply) {
  // filesystem_error derives from runtime_error, so its handler must stay first or the reply would
  // contain paths and system text.
  try {
    obs_setup_apply(m, std::string(argument));
    *reply = "Setup imported.";
    return true;
  } catch (const std::filesystem::filesystem_error&) {
    *reply = "Could not apply setup files. Check OBS before retrying.";
  } catch (const std::runtime_error& e) {
    *reply = e.what();
  } catch (...) {
    *reply = "Could not apply the setup. Check OBS before retrying.";
  }
  return false;
}

}  // namespace kvplugin
