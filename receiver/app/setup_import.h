#pragma once
// The user's side of the OBS setup import, /api/obs-setup: the import state, the on/off switch,
// the picker thread that lets the user choose a bundle's korvanel-setup.json and stages its
// preview, the import worker that asks the OBS plug-in to apply the stage, and Undo. The stage's
// undo journal is the one record of an import's outcome: the state is derived from it, also when
// the plug-in's answer was lost.
//
// Every refusal inside is a std::runtime_error carrying the user's text; the request handler and
// the two threads turn them into a status with {"error": text} or into the state's note.
#include <mutex>
#include <string>
#include <string_view>

#include "receiver/core/json.h"
#include "receiver/obsimport/setup_journal.h"

namespace kvrx {

// One process-wide record, guarded by setup_import_mutex().
struct SetupImportState {
  std::string state = "idle";  // "idle", "picking", "preview", "applying", "imported" or "error"
  std::string note;
  kvobsimport::Json details;  // null, or {"collection","profile","todo","blocked"}
  std::string current_journal;  // the current preview's undo.json; empty when none or blocked
  std::string last_journal;     // the undo.json of the last import that reached OBS
};
SetupImportState& setup_import_state();
std::mutex& setup_import_mutex();

// /api/obs-setup: GET the state, POST {"action": "enable" | "preview" | "import" | "undo", ...}.
std::string api_obs_setup(std::string_view method, std::string_view body, int& status);

// The feature switch, kept in the data folder's obs-setup-import.txt (on only when it begins
// with "on"; absent means off).
bool setup_import_enabled();
bool setup_import_enable(bool on);

// Sets state and note together under the mutex.
void setup_picker_state(const std::string& state, const std::string& note);
// True (state "imported") when the journal says "done"; the caller holds the mutex.
bool setup_import_done_text(const std::string& journal_path);
// The journal Undo may act on (the last import, else obs-setup-last.json's), or empty.
std::string setup_last_json();
// A journal of a stage under a korvanel-setup folder, read and checked. Throws "Invalid setup
// journal path.", "This is not a Live setup journal." and the reader's errors.
kvobsimport::SetupJournal live_setup_journal(const std::string& journal_path);
// Whether the import already changed OBS's folders.
bool setup_journal_state(const std::string& journal_path);
// Removes a stage that was never applied; throws "This setup stage may need recovery." otherwise.
void setup_stage_recovery(const std::string& journal_path);
// The setup id of a journal: the name of its stage folder.
std::string setup_id(const std::string& journal_path);

// The picked path's own checks (absolute, a regular file on a local file system, named
// korvanel-setup.json in any ASCII case); the refusal's text, or empty.
std::string setup_pick_check(const std::string& path);

// The two threads' bodies; each ends every run in a state and a note, never with a throw.
void setup_picker();
void setup_import_worker(std::string journal_path);

}  // namespace kvrx
