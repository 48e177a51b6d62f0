#pragma once
// The local import: the user picks an OBS scene collection on this PC, the sending side rewrites
// it for the gaming PC's feed and sends it with its files through the import step protocol to the
// receiving side in this process, whose commit stages it under the obs-import folder; the panel
// then offers it, and on the user's Yes the OBS plug-in opens it as a new collection (request
// kind 10).
//
// /api/obs-import/local: GET {"state": ...}; POST starts one run (one at a time).
// /api/obs-import: GET the offer; POST {"id": offer id} opens it in OBS.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "receiver/core/json.h"
#include "receiver/obsimport/import_records.h"

namespace kvrx {

// 0 "idle", 1 "working", 2 "staged", 3 "cancelled", 4 "failed".
std::atomic<std::uint32_t>& local_import_state();
const char* local_import_state_text(std::uint32_t state);

std::string api_obs_import_local(std::string_view method, int& status);
std::string api_obs_import(std::string_view method, std::string_view body, int& status);

// One run's body: picker, path checks, rewrite, bundle, transfer; its outcome is the state.
void local_import_run();

// The receiving side of the local import: one message through the process's store under the
// local source id, staged below `import_folder`.
kvobsimport::Json local_import_receive(kvobsimport::Json message, const std::string& import_folder);
// The committed local import (an empty record when there is none).
kvobsimport::StagedImport local_import_staged();

// The picked collection's own checks: an absolute path, no private place, a plain file reached
// without links. False refuses it.
bool local_import_path_ok(const std::string& path);
// The folder of a picked file: the text before its last '/', never shorter than "/" (on Windows,
// for a drive path, than the drive's root "C:/").
std::string local_import_folder(const std::string& path);

}  // namespace kvrx
