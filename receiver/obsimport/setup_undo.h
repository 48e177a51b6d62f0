#pragma once
// Undo of a setup import: the collection file and profile folder an import added to OBS (as its
// journal records them) move out of OBS's settings folder into the stage's "undone" folder, and
// the journal becomes "undone". Nothing is deleted, the user's own collection and profile are
// never touched, and nothing moves while OBS is open, while OBS still selects an imported item, or
// when an imported item changed after the import.
#include <cstdint>
#include <string>

#include "receiver/obsimport/obs_folder.h"
#include "receiver/obsimport/setup_journal.h"

namespace kvobsimport {

struct UndoResult {
  std::string message;
  std::uint64_t moved = 0;
  bool done = false;
};

// The whole undo of the journal at undo_file under the OBS settings folder. Throws the refusal
// texts and file-system errors; every check runs before the first move.
UndoResult setup_undo(const std::string& undo_file, const std::string& obs_folder);

// The undo of an import that did not complete ("pending", "failed", "rolled_back"): whatever of it
// is still in OBS's folders, found by content or name.
void setup_undo_apply(const SetupJournal& journal, const std::string& journal_path, const std::string& obs_folder,
                      const ObsSelection& selection, UndoResult& result);

// The refusal while OBS still selects an imported item by its name, or empty.
std::string setup_undo_text(const SetupJournal& journal, const std::string& current_collection,
                            const std::string& current_profile);

// The first of wanted, wanted.2, wanted.3, ... that does not exist.
std::string free_undo_path(const std::string& wanted);

// Whether the file is the imported collection: the expected bytes, or a collection of that name.
bool collection_matches(const std::string& path, const std::string& expected_bytes, const SetupJournalEntry& entry);

}  // namespace kvobsimport
