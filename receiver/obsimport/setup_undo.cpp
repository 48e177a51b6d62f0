/*
 * Takes an import's items out of OBS's folders by planning first and moving last. setup_undo
 * checks the paths, asks whether OBS is open, reads the journal and then picks one of two routes:
 * a "done" journal is planned in setup_undo itself by exact content, while other unfinished states
 * go to setup_undo_apply, which can also find a collection by its name. Both routes collect source
 * and target pairs while they check, so a refusal there leaves the items where they are. finish
 * carries out the plan and writes the journal after the last move, so a run cut off between moves
 * can be repeated.
 */
#include "receiver/obsimport/setup_undo.h"

#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "receiver/core/paths.h"
#include "receiver/core/setup_guard.h"
#include "receiver/obsimport/obs_names.h"
#include "receiver/obsimport/setup_bundle.h"
#include "receiver/obsimport/setup_stage.h"

namespace kvobsimport {
namespace {

// Byte limit given to setup_read_limited for collection files and for each profile file: 16 MiB.
// The journal is read under its own limit, k_journal_read_limit.
constexpr std::uint64_t k_item_limit = 16777216;

const char k_changed[] = "An imported OBS item changed. Move it through OBS after checking its contents.";
const char k_outside[] = "Undo entry is outside its expected OBS folder.";

using Move = std::pair<std::string, std::string>;

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Works on the text alone and knows only '/' as separator: "/a/b" gives "/a", "/a" gives "/", and
// "a" gives an empty string.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A failed lookup also reads as missing, so callers test for the one type they need.
kvos::FileType type_of(const std::string& path) {
  kvos::FileInfo info;
  if (!kvos::path_info(path, false, &info)) return kvos::FileType::missing;
  return info.type;
}

// Two empty strings do not count as equal. Otherwise an entry without a name would look selected
// whenever OBS's settings name no selection.
bool both_equal(const std::string& a, const std::string& b) { return !a.empty() && !b.empty() && ordinal_equal(a, b); }

// Everything the two paths of an undo share.
struct UndoPaths {
  // stage must stay declared before undone, because members are initialised in declaration order
  // and undone is built from stage.
  std::string stage, undone, scenes, profiles;
  UndoPaths(const std::string& journal_path, const std::string& obs_folder)
      : stage(folder_of(journal_path)),
        undone(kvcore::path_join(stage, "undone")),
        scenes(kvcore::path_join(obs_folder, "basic/scenes")),
        profiles(kvcore::path_join(obs_folder, "basic/profiles")) {}
};

// Either sign is enough: a sentinel in this settings folder or a positive answer from
// obs_is_running.
bool obs_open(const std::string& obs_folder) { return obs_sentinel_running(obs_folder) || obs_is_running(); }

// The entry's path checked against its OBS folder; gives the item's file name.
std::string checked_item(const SetupJournalEntry& entry, const UndoPaths& paths, bool name_required) {
  // Any kind other than "collection" is handled as a profile here, so callers skip "media" entries
  // before they call.
  const bool collection = entry.kind == "collection";
  const std::string name = setup_file_name(entry.path);
  // The length test comes first so that the subtraction cannot wrap, and it demands a stem:
  // ".json" has 5 characters and is refused, "a.json" has 6 and passes.
  const bool ext_ok = !collection || (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0);
  // The item must lie directly in its folder; one level higher or deeper is refused. The
  // stopped-import route requires a name because it may recognise a collection by name alone.
  if (folder_of(entry.path) != (collection ? paths.scenes : paths.profiles) || !kvcore::is_safe_file_name(name) ||
      !ext_ok || (name_required && entry.name.empty()))
    throw std::runtime_error(k_outside);
  return name;
}

// Adds the file and folder names to what setup_undo_text checks by display name. Call it after
// checked_item, whose length test makes cutting five characters off a collection's file name
// valid. "Show.json" is thus caught whether the settings hold "Show.json" or "Show".
void selected_check(const SetupJournalEntry& entry, const std::string& file, const ObsSelection& sel) {
  bool selected;
  if (entry.kind == "collection")
    selected = both_equal(sel.collection, entry.name) || both_equal(sel.collection_file, file) ||
               both_equal(sel.collection_file, file.substr(0, file.size() - 5));
  else
    selected = both_equal(sel.profile, entry.name) || both_equal(sel.profile_dir, file);
  if (selected) throw std::runtime_error("Switch away from the imported OBS item before Undo.");
}

// The folder holds exactly the expected folder's files, byte for byte.
bool profile_matches(const std::string& folder, const std::string& expected) {
  std::vector<kvos::DirEntry> want, have;
  // A folder that cannot be listed counts as a mismatch, which the callers turn into a refusal.
  if (!kvos::list_dir(expected, &want) || !kvos::list_dir(folder, &have)) return false;
  std::set<std::string> names;
  for (const kvos::DirEntry& d : want) {
    setup_path_check(kvcore::path_join(expected, d.name));
    names.insert(d.name);
  }
  for (const kvos::DirEntry& d : have) {
    const std::string path = kvcore::path_join(folder, d.name);
    setup_path_check(path);
    // erase does two jobs: it returns 0 for a file the stage does not expect, and it leaves behind
    // the names not met yet. With only basic.ini expected, an added user.ini ends the comparison
    // here.
    if (!names.erase(d.name) || d.info.type != kvos::FileType::regular) return false;
    if (setup_read_limited(path, k_item_limit) != setup_read_limited(kvcore::path_join(expected, d.name), k_item_limit))
      return false;
  }
  // Names still left are expected files the folder lacks.
  return names.empty();
}

// A stage has one collection.expected and one profile.expected, so a second entry of a kind would
// have no copy of its own to be compared with.
void kinds_once(const SetupJournal& journal) {
  std::set<std::string> seen;
  for (const SetupJournalEntry& e : journal.entries)
    if (!seen.insert(e.kind).second) throw std::runtime_error("Duplicate undo entry.");
}

// The closing steps both paths share: target folders made, OBS asked again, the moves made in
// order and the journal marked.
void finish(SetupJournal journal, const std::string& journal_path, const std::string& obs_folder,
            const std::vector<Move>& plan, UndoResult& result) {
  bool has_collection = false;
  for (const SetupJournalEntry& e : journal.entries) has_collection = has_collection || e.kind == "collection";
  if (!has_collection) throw std::runtime_error("Undo journal has no collection entry.");
  // All target folders are made before the first move, so a failure to make one leaves every item
  // in place.
  for (const Move& m : plan) {
    kvos::ErrorCode e = kvos::err::none;
    const std::string folder = folder_of(m.second);
    if (!kvos::make_dirs(folder, &e)) throw_file_system_error("create_directories", folder, e);
  }
  // Asked a second time because OBS may have been started while the files were being compared.
  if (obs_open(obs_folder)) throw std::runtime_error("Close OBS before applying Undo.");
  for (const Move& m : plan) {
    // Moves already made are not taken back when a later one throws. The journal keeps its old
    // state then, and the next undo goes by what it finds on disk.
    move_no_replace(m.first, m.second);
    ++result.moved;
  }
  // journal is this function's own copy, so the caller's stays as read. The new state is written
  // only after all moves, since "undone" makes later calls return early.
  journal.state = "undone";
  setup_journal(journal_path, setup_undo_json(journal).to_string());
  result.done = true;
}

}  // namespace

std::string free_undo_path(const std::string& wanted) {
  setup_path_check(wanted);
  std::string path = wanted;
  // Each try is built from wanted, so "a.json.2" is followed by "a.json.3" and not by
  // "a.json.2.3".
  for (unsigned n = 2; setup_exists(path); ++n) {
    path = wanted + "." + std::to_string(n);
    setup_path_check(path);
  }
  return path;
}

bool collection_matches(const std::string& path, const std::string& expected_bytes, const SetupJournalEntry& entry) {
  setup_path_check(path);
  kvos::FileInfo info;
  if (!kvos::path_info(path, true, &info) || info.type != kvos::FileType::regular) return false;
  const std::string bytes = setup_read_limited(path, k_item_limit);
  // Equal bytes settle it without parsing. The name is the fallback for a collection that was
  // saved again with other content.
  if (bytes == expected_bytes) return true;
  // A file that does not parse or has no usable name is simply not the imported collection. Errors
  // from the path check and the read above lie outside the try and still reach the caller.
  try {
    return ordinal_equal(setup_json_parse(bytes).member("name").as_string(), entry.name);
  } catch (const std::exception&) {
    return false;
  }
}

std::string setup_undo_text(const SetupJournal& journal, const std::string& current_collection,
                            const std::string& current_profile) {
  // Entries are tried in journal order, so with both items selected the message names the earlier
  // one.
  for (const SetupJournalEntry& e : journal.entries) {
    if (e.name.empty()) continue;
    if (e.kind == "collection" && name_equal_ci(e.name, current_collection))
      return "OBS still has " + quoted(e.name) + " selected. Switch to " +
             quoted(journal.previous_collection.empty() ? "your old collection" : journal.previous_collection) +
             " in Scene Collection, close OBS, then Undo.";
    if (e.kind == "profile" && name_equal_ci(e.name, current_profile))
      return "OBS still has the profile " + quoted(e.name) + " selected. Switch to " +
             quoted(journal.previous_profile.empty() ? "your old profile" : journal.previous_profile) +
             " in Profile, close OBS, then Undo.";
  }
  return "";
}

UndoResult setup_undo(const std::string& undo_file, const std::string& obs_folder_in) {
  if (undo_file.empty() || obs_folder_in.empty()) throw std::runtime_error("Undo file and OBS folder are required.");
  const std::string journal_path = setup_normal_path(undo_file);
  const std::string obs_folder = setup_normal_path(obs_folder_in);
  const UndoPaths paths(journal_path, obs_folder);
  // Accepts only undo.json in a folder directly under korvanel-setup of this OBS folder. Both
  // sides are compared as text, which is why the paths are normalised first.
  if (setup_file_name(journal_path) != "undo.json" ||
      folder_of(paths.stage) != kvcore::path_join(obs_folder, "korvanel-setup"))
    throw std::runtime_error("This undo file is outside this PC's setup stages.");
  setup_path_check(journal_path);
  if (obs_open(obs_folder)) throw std::runtime_error("Close OBS first (File > Exit), then Undo.");
  const SetupJournal journal = setup_undo_read(setup_read_limited(journal_path, k_journal_read_limit));
  // Ties the journal to the folder it lies in: a journal copied into another stage is refused, as
  // its items would be compared with the wrong expected files.
  if (journal.stage != paths.stage) throw std::runtime_error("Undo stage does not match its journal.");
  UndoResult result;
  // A repeated undo succeeds with moved at 0, without looking at the entries or at OBS's
  // selection.
  if (journal.state == "undone") {
    result.message = "Already undone.";
    result.done = true;
    return result;
  }
  const ObsSelection sel = obs_paths(obs_folder);
  const std::string selected = setup_undo_text(journal, sel.collection, sel.profile);
  if (!selected.empty()) throw std::runtime_error(selected);
  setup_path_check(paths.undone);
  if (journal.state != "done") {
    setup_undo_apply(journal, journal_path, obs_folder, sel, result);
    return result;
  }

  kinds_once(journal);
  std::vector<Move> plan;
  for (const SetupJournalEntry& entry : journal.entries) {
    // Media entries have no place in OBS's scenes or profiles folders, and checked_item would take
    // them for profiles.
    if (entry.kind == "media") continue;
    const bool collection = entry.kind == "collection";
    const std::string file = checked_item(entry, paths, false);
    selected_check(entry, file, sel);
    if (collection) {
      setup_path_check(entry.path + ".bak");
      // A backup stops this route, while setup_undo_apply moves it along with its collection.
      if (setup_exists(entry.path + ".bak"))
        throw std::runtime_error("Review the collection backup in OBS before removing the import.");
    }
    const std::string expected = kvcore::path_join(paths.stage, collection ? "collection.expected" : "profile.expected");
    // The target name is fixed, without free_undo_path, so that a later run can recognise an item
    // an earlier run already moved.
    const std::string target = kvcore::path_join(paths.undone, std::string(collection ? "collections/" : "profiles/") + file);
    for (const std::string* p : {&expected, &target, &entry.path}) setup_path_check(*p);
    const bool in_obs = setup_exists(entry.path);
    const bool moved_before = setup_exists(target);
    if (in_obs && moved_before) throw std::runtime_error("Undo cannot determine which setup item to move.");
    // With the item in neither usual place, the last one tried is directly under undone. If it is
    // not there either, its type is missing and the next test refuses.
    std::string examined = in_obs ? entry.path : moved_before ? target : kvcore::path_join(paths.undone, file);
    setup_path_check(examined);
    const kvos::FileType type = type_of(examined);
    if (type != (collection ? kvos::FileType::regular : kvos::FileType::directory))
      throw std::runtime_error("Undo cannot determine which setup item to move.");
    const bool same = collection ? setup_read_limited(examined, k_item_limit) == setup_read_limited(expected, k_item_limit)
                                 : profile_matches(examined, expected);
    if (!same) throw std::runtime_error(k_changed);
    // An item found already moved was still compared but needs no move. If both were moved before,
    // the plan is empty and finish only marks the journal.
    if (in_obs) plan.emplace_back(entry.path, target);
  }
  finish(journal, journal_path, obs_folder, plan, result);
  result.message = "Undone. Your previous collection " + quoted(journal.previous_collection) + " and profile " +
                   quoted(journal.previous_profile) + " are unchanged. The imported files were moved to " +
                   paths.undone + ".";
  return result;
}

// Relies on setup_undo having matched the journal to its stage. Unlike the "done" route it accepts
// missing items, since a stopped import may not have placed them.
void setup_undo_apply(const SetupJournal& journal, const std::string& journal_path, const std::string& obs_folder,
                      const ObsSelection& selection, UndoResult& result) {
  const UndoPaths paths(journal_path, obs_folder);
  kinds_once(journal);
  std::vector<Move> plan;
  for (const SetupJournalEntry& entry : journal.entries) {
    if (entry.kind == "media") continue;
    const std::string file = checked_item(entry, paths, true);
    selected_check(entry, file, selection);
    if (entry.kind == "collection") {
      const std::string expected = setup_read_limited(kvcore::path_join(paths.stage, "collection.expected"), k_item_limit);
      std::vector<std::string> candidates;
      setup_path_check(entry.path);
      if (setup_exists(entry.path)) {
        // A file at the recorded path that is not the import refuses the whole undo; the folder is
        // searched only when that path is free.
        if (!collection_matches(entry.path, expected, entry)) throw std::runtime_error(k_changed);
        candidates.push_back(entry.path);
      } else if (type_of(paths.scenes) == kvos::FileType::directory) {
        std::vector<kvos::DirEntry> list;
        kvos::ErrorCode e = kvos::err::none;
        // Listing errors are thrown, not read as an empty folder, because the journal would then
        // be marked while the collection might remain in OBS.
        if (!kvos::list_dir(paths.scenes, &list, &e)) throw_file_system_error("directory_iterator::directory_iterator", paths.scenes, e);
        for (const kvos::DirEntry& d : list) {
          std::string lower = d.name;
          for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
          const std::string path = kvcore::path_join(paths.scenes, d.name);
          // The extension test runs first, so ".bak" files are not opened. Lower-casing ASCII
          // letters lets "Show.JSON" through.
          if (lower.size() > 5 && lower.compare(lower.size() - 5, 5, ".json") == 0 &&
              collection_matches(path, expected, entry))
            candidates.push_back(path);
        }
      }
      for (const std::string& c : candidates) {
        // An earlier undo may have left a file of this name, so the target gets a number if
        // needed. The backup below is numbered on its own.
        plan.emplace_back(c, free_undo_path(kvcore::path_join(paths.undone, "collections/" + setup_file_name(c))));
        const std::string backup = c + ".bak";
        setup_path_check(backup);
        if (setup_exists(backup))
          plan.emplace_back(backup, free_undo_path(kvcore::path_join(paths.undone, "collections/" + setup_file_name(backup))));
      }
      continue;
    }
    setup_path_check(entry.path);
    if (!setup_exists(entry.path)) continue;
    const std::string expected = kvcore::path_join(paths.stage, "profile.expected");
    setup_path_check(expected);
    // A profile has no fallback by name: even after a stopped import, only a folder equal to the
    // expected one is moved.
    if (type_of(entry.path) != kvos::FileType::directory || type_of(expected) != kvos::FileType::directory ||
        !profile_matches(entry.path, expected))
      throw std::runtime_error(k_changed);
    plan.emplace_back(entry.path, free_undo_path(kvcore::path_join(paths.undone, "profiles/" + file)));
  }
  finish(journal, journal_path, obs_folder, plan, result);
  result.message = "Undone. The stopped import was moved out of OBS to " + paths.undone +
                   ". Your previous collection and profile are unchanged.";
}

}  // namespace kvobsimport
