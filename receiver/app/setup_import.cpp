/*
 * Serves a small JSON interface that previews, imports and undoes an OBS setup bundle. One shared
 * state, guarded by setup_import_mutex, normally moves from idle through picking to preview, then
 * through applying to imported or error. api_obs_setup holds the mutex for the whole request and
 * hands the picking and the import to detached threads, which lock it to record their results.
 * Whether an import is done is read from the journal in its stage folder, not from the answer of
 * OBS, so one that finishes late is still recognised by a later request.
 */
#include "receiver/app/setup_import.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/dialogs.h"
#include "platform/disk_space.h"
#include "platform/file.h"
#include "receiver/app/request_channel.h"
#include "receiver/core/files.h"
#include "receiver/core/log.h"
#include "receiver/core/setup_guard.h"
#include "receiver/core/text.h"
#include "receiver/obsimport/obs_folder.h"
#include "receiver/obsimport/setup_bundle.h"
#include "receiver/obsimport/setup_stage.h"
#include "receiver/obsimport/setup_undo.h"

namespace kvrx {
namespace {

using kvobsimport::Json;

constexpr std::size_t k_body_max = 256;
constexpr std::uint64_t k_small_file = 65536;

const char k_in_progress[] = "A setup is already in progress.";
const char k_turned_off[] = "Setup import is in testing and turned off. Turn it on first.";
const char k_preview_again[] = "Preview the setup again before importing.";
const char k_no_undo[] = "That import is unavailable for Undo.";
const char k_prepare_failed[] = "Could not prepare this OBS setup. Check that you copied the whole bundle.";

// Works on forward slashes alone: "/a/b" gives "/a", "/a" gives "/", and a path without a slash
// gives "".
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool exists_in_stage(const std::string& stage, const char* name) {
  return kvobsimport::setup_exists(stage + "/" + name);
}

std::string setup_error_reply(int& status, int code, std::string_view text) {
  return kvobsimport::json_error_reply(status, code, text);
}

std::string ok_reply() { return "{\"ok\":true}"; }

Json details_of(const kvobsimport::SetupPreview& p) {
  Json d = kvobsimport::json_make_object();
  d.set("collection", kvobsimport::json_make_string(p.collection_name));
  // Left empty when the bundle has no profile files; setup_import_done_text reads this field back
  // to choose its note.
  d.set("profile", kvobsimport::json_make_string(p.profile_files.empty() ? "" : p.profile_name));
  d.set("todo", kvobsimport::setup_checks_json(p.checks));
  d.set("blocked", kvobsimport::json_make_bool(p.blocked));
  return d;
}

std::string get_reply(const SetupImportState& s, const std::string& last) {
  Json r = kvobsimport::json_make_object();
  r.set("enabled", kvobsimport::json_make_bool(setup_import_enabled()));
  r.set("state", kvobsimport::json_make_string(s.state));
  r.set("note", kvobsimport::json_make_string(s.note));
  r.set("details", s.details);
  // The import action must send this id back, which ties it to the preview being shown.
  if (s.state == "preview" && !s.current_journal.empty())
    r.set("id", kvobsimport::json_make_string(setup_id(s.current_journal)));
  if (!last.empty()) r.set("undo", kvobsimport::json_make_string(setup_id(last)));
  return r.to_string();
}

// Starts a detached thread; false when the system could not start one.
template <typename F>
bool start_detached(F&& body) {
  // std::thread throws system_error when no thread can be started. Once detached, an exception
  // leaving the body would end the process, so a body needs its own catch.
  try {
    std::thread(std::forward<F>(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::string post_undo(SetupImportState& s, const Json& request, const std::string& last, int& status) {
  if (last.empty() || request.member("id").kind != Json::k_string || request.member("id").text != setup_id(last))
    return setup_error_reply(status, 409, k_no_undo);
  if (kvobsimport::obs_is_running())
    return setup_error_reply(status, 409,
                             "Switch back to your previous collection and profile, then close OBS. Use Undo in the "
                             "standalone Korvanel Live window.");
  // Three levels up from the journal: "/obs/korvanel-setup/a1/undo.json" gives "/obs".
  // live_setup_journal has already enforced that layout for `last`.
  const std::string obs_folder = folder_of(folder_of(folder_of(last)));
  // filesystem_error has to be caught first: it is a std::exception too, and its what() can carry
  // file paths, which the fixed text keeps out of the reply.
  try {
    (void)kvobsimport::setup_undo(last, obs_folder);
  } catch (const std::filesystem::filesystem_error&) {
    return setup_error_reply(status, 409, "Could not move the imported setup files. Check OBS before retrying.");
  } catch (const std::exception& e) {
    return setup_error_reply(status, 409, e.what());
  }
  if (s.state == "preview") {
    // The undo is already done, so a preview stage that can't be discarded doesn't turn the reply
    // into an error.
    try {
      setup_stage_recovery(s.current_journal);
    } catch (const std::exception&) {
    }
  }
  s.last_journal.clear();
  s.details = Json();
  s.current_journal.clear();
  s.state = "idle";
  s.note = "Setup undone. The imported files were moved out of OBS.";
  return ok_reply();
}

std::string post(SetupImportState& s, std::string_view body, const std::string& last, int& status) {
  Json request;
  try {
    if (body.size() > k_body_max) throw std::runtime_error("too large");
    request = kvobsimport::setup_json_parse(body);
  } catch (const std::exception&) {
    return setup_error_reply(status, 400, "Invalid setup action.");
  }
  // A worker thread will write the state when it ends, so no action, not even enable, is accepted
  // meanwhile.
  if (s.state == "picking" || s.state == "applying") return setup_error_reply(status, 409, k_in_progress);
  const Json& action_value = request.member("action");
  const std::string action = action_value.kind == Json::k_string ? action_value.text : "";

  if (action == "enable") {
    const Json& on = request.member("on");
    if (on.kind != Json::k_bool) return setup_error_reply(status, 400, "Invalid setup action.");
    if (!setup_import_enable(on.as_bool())) return setup_error_reply(status, 500, "Could not save the setting.");
    return ok_reply();
  }
  // Undo isn't listed, so an earlier import can be undone with the feature turned off.
  if ((action == "preview" || action == "import") && !setup_import_enabled())
    return setup_error_reply(status, 409, k_turned_off);
  if (action == "preview") {
    if (s.state == "preview") {
      try {
        // The old stage has to go first, because clearing current_journal below loses its path. If
        // the removal fails, the old preview stays current.
        setup_stage_recovery(s.current_journal);
      } catch (const std::exception&) {
        return setup_error_reply(status, 409, "Could not discard the old setup preview. Check its stage.");
      }
    }
    // Set before the thread starts. The caller holds the mutex, so the picker can't record a
    // result until this request returns.
    s.state = "picking";
    s.current_journal.clear();
    s.details = Json();
    s.note = "Choose the bundle on this PC. Korvanel will prepare a preview.";
    if (!start_detached([] { setup_picker(); })) {
      // The picker never ran: the request failed, and the answer says so.
      s.state = "error";
      s.note = "Could not start the setup picker.";
      return setup_error_reply(status, 500, s.note);
    }
    return ok_reply();
  }
  if (action == "import") {
    // An id from an earlier preview no longer matches, so what gets imported is the bundle last
    // shown.
    if (s.state != "preview" || s.current_journal.empty() || request.member("id").kind != Json::k_string ||
        request.member("id").text != setup_id(s.current_journal))
      return setup_error_reply(status, 409, k_preview_again);
    s.state = "applying";
    s.note = "Adding the new OBS collection and profile.";
    const std::string journal = s.current_journal;
    if (!start_detached([journal] { setup_import_worker(journal); })) {
      s.state = "preview";
      s.note = "Could not start the import. Try again.";
      return setup_error_reply(status, 500, s.note);
    }
    return ok_reply();
  }
  if (action == "undo") return post_undo(s, request, last, status);
  return setup_error_reply(status, 400, "Unknown setup action.");
}

}  // namespace

SetupImportState& setup_import_state() {
  static SetupImportState state;
  return state;
}

// Not recursive: setup_picker_state locks it itself, while setup_import_done_text and
// setup_last_json expect the caller to hold it.
std::mutex& setup_import_mutex() {
  static std::mutex m;
  return m;
}

std::string setup_id(const std::string& journal_path) { return kvobsimport::setup_file_name(folder_of(journal_path)); }

bool setup_import_enabled() {
  try {
    const std::string path = kvcore::data_path("obs-setup-import.txt");
    if (path.empty()) return false;
    const std::string text = kvobsimport::setup_read_limited(path, 64);
    // Compares two characters, so "on" with its line ending counts as on and "off" doesn't. A file
    // that can't be read means off.
    return text.size() >= 2 && text.compare(0, 2, "on") == 0;
  } catch (const std::exception&) {
    return false;
  }
}

bool setup_import_enable(bool on) {
  const std::string path = kvcore::data_path("obs-setup-import.txt");
  return !path.empty() && kvcore::write_file_atomic_flush(path, on ? "on\r\n" : "off\r\n");
}

void setup_picker_state(const std::string& state, const std::string& note) {
  std::lock_guard<std::mutex> l(setup_import_mutex());
  setup_import_state().state = state;
  setup_import_state().note = note;
}

kvobsimport::SetupJournal live_setup_journal(const std::string& journal_path) {
  const std::string stage = folder_of(journal_path);
  if (!kvos::is_absolute_path(journal_path) || kvobsimport::setup_file_name(journal_path) != "undo.json" ||
      kvobsimport::setup_file_name(folder_of(stage)) != "korvanel-setup")
    throw std::runtime_error("Invalid setup journal path.");
  const std::string ready = stage + "/live.ready";
  kvobsimport::setup_path_check(journal_path);
  kvobsimport::setup_path_check(ready);
  kvobsimport::SetupJournal j =
      kvobsimport::setup_undo_read(kvobsimport::setup_read_limited(journal_path, kvobsimport::k_journal_read_limit));
  kvos::FileInfo info;
  // The journal names its own stage, so one copied or moved to another folder is refused.
  if (j.stage != stage || !kvos::path_info(ready, false, &info) || info.type != kvos::FileType::regular)
    throw std::runtime_error("This is not a Live setup journal.");
  return j;
}

// Tells whether an import failed or stopped partway and left something behind. "done" and
// "rolled_back" give false. "pending" gives true when a blank collection lies in the stage or a
// target file exists; without these it is a preview not yet applied.
bool setup_journal_state(const std::string& journal_path) {
  const kvobsimport::SetupJournal j = live_setup_journal(journal_path);
  if (j.state == "failed") return true;
  if (j.state != "pending") return false;
  const std::string stage = folder_of(journal_path);
  if (exists_in_stage(stage, "collection.blank") || exists_in_stage(stage, "collection.blank.bak")) return true;
  // Media entries don't count: a pending import with nothing but media in place is still taken as
  // not applied.
  for (const kvobsimport::SetupJournalEntry& e : j.entries)
    if (e.kind != "media" && kvobsimport::setup_exists(e.path)) return true;
  return false;
}

// Discards a stage that was prepared but not applied. An empty path does nothing; a journal past
// pending, or a blank collection in the stage, throws before anything is deleted.
void setup_stage_recovery(const std::string& journal_path) {
  if (journal_path.empty()) return;
  const kvobsimport::SetupJournal j = live_setup_journal(journal_path);
  const std::string stage = folder_of(journal_path);
  if (j.state != "pending" || exists_in_stage(stage, "collection.blank") ||
      exists_in_stage(stage, "collection.blank.bak"))
    throw std::runtime_error("This setup stage may need recovery.");
  std::error_code e;
  std::filesystem::remove_all(stage, e);
  if (e) throw std::runtime_error("This setup stage may need recovery.");
}

bool setup_import_done_text(const std::string& journal_path) {
  try {
    if (live_setup_journal(journal_path).state != "done") return false;
  } catch (const std::exception&) {
    return false;
  }
  SetupImportState& s = setup_import_state();
  s.last_journal = journal_path;
  s.current_journal.clear();
  s.state = "imported";
  s.note = s.details.member("profile").as_string().empty()
               ? "Imported. Choose the new collection in OBS."
               : "Imported. Choose the new collection in OBS. Restart OBS to see the new profile.";
  return true;
}

// Returns a journal path, not JSON: the last import that can be undone, or "". The path in memory
// wins; obs-setup-last.json serves when there is none, as after a fresh start.
std::string setup_last_json() {
  try {
    std::string journal = setup_import_state().last_journal;
    if (journal.empty()) {
      const std::string path = kvcore::data_path("obs-setup-last.json");
      if (path.empty()) return "";
      journal = kvobsimport::setup_json_parse(kvobsimport::setup_read_limited(path, k_small_file))
                    .member("journal")
                    .as_string();
    }
    if (journal.empty()) return "";
    // setup_journal_state is false for a done journal, so both are asked: a finished import and an
    // interrupted one can be undone, a rolled back one can't.
    if (live_setup_journal(journal).state == "done" || setup_journal_state(journal)) return journal;
  } catch (const std::exception&) {
  }
  return "";
}

std::string setup_pick_check(const std::string& path) {
  const std::string refusal = "Pick korvanel-setup.json from a bundle on a local drive.";
  if (!kvos::is_absolute_path(path) || kvcore::ascii_lower(kvobsimport::setup_file_name(path)) != "korvanel-setup.json")
    return refusal;
  kvos::FileInfo info;
  if (!kvos::path_info(path, false, &info) || info.type != kvos::FileType::regular) return refusal;
  // Starts as true, and a failed query refuses too, so a drive of unknown kind counts as remote.
  bool remote = true;
  if (!kvos::volume_is_remote(path, &remote) || remote) return refusal;
  return "";
}

// Runs on its own thread, without the mutex while the dialog and the staging are under way, so a
// GET meanwhile shows "picking". It ends in idle, error or preview.
void setup_picker() {
  try {
    const kvos::FilePick pick = kvos::pick_file("Choose korvanel-setup.json from your Korvanel bundle",
                                                "Korvanel OBS setup (korvanel-setup.json)", "korvanel-setup.json");
    if (pick.outcome == kvos::FilePick::Outcome::cancelled) return setup_picker_state("idle", "Setup selection cancelled.");
    if (pick.outcome == kvos::FilePick::Outcome::failed)
      return setup_picker_state("error", "Could not open the setup picker.");
    const std::string refusal = setup_pick_check(pick.path);
    if (!refusal.empty()) return setup_picker_state("error", refusal);
    kvobsimport::SetupPreview preview;
    try {
      kvobsimport::setup_path_check(pick.path);
      const std::string answer = obs_request_checked("inventory");
      if (!answer.empty()) return setup_picker_state("error", answer);
      const std::string config_path = kvcore::data_path("obs-setup-config.json");
      if (config_path.empty()) throw std::runtime_error("Invalid OBS config.");
      const std::string obs_folder =
          kvobsimport::setup_json_parse(kvobsimport::setup_read_limited(config_path, k_small_file))
              .member("config")
              .as_string();
      if (!kvos::is_absolute_path(obs_folder)) throw std::runtime_error("Invalid OBS config.");
      kvobsimport::SetupStageRequest request;
      request.bundle_folder = folder_of(pick.path);
      request.manifest_name = kvobsimport::setup_file_name(pick.path);
      request.obs_folder = obs_folder;
      request.inventory_file = obs_folder + "/korvanel-setup/inventory.json";
      preview = kvobsimport::setup_stage(request);
    } catch (const std::exception& e) {
      kvlog::out("Setup preview failed: %s\n", e.what());
      return setup_picker_state("error", k_prepare_failed);
    }
    std::lock_guard<std::mutex> l(setup_import_mutex());
    SetupImportState& s = setup_import_state();
    s.current_journal = preview.journal;
    s.details = details_of(preview);
    s.state = "preview";
    s.note.clear();
  } catch (...) {
    // Unwinding has released the lock_guard above by now, so setup_picker_state can lock again.
    setup_picker_state("error", k_prepare_failed);
  }
}

// The journal decides first; the answer from OBS supplies the note, and picks the state when the
// journal settles nothing.
void setup_import_worker(std::string journal_path) {
  std::string answer;
  try {
    answer = obs_request_checked("apply " + setup_id(journal_path));
  } catch (...) {
    answer = "Could not send the setup to OBS.";
  }
  std::lock_guard<std::mutex> l(setup_import_mutex());
  SetupImportState& s = setup_import_state();
  try {
    // A done journal wins even over an error answer, as after a lost reply.
    if (setup_import_done_text(journal_path)) return;
    bool read = false, stopped = false;
    std::string state;
    try {
      state = live_setup_journal(journal_path).state;
      read = true;
      stopped = state == "rolled_back" || state == "failed" || setup_journal_state(journal_path);
    } catch (const std::exception&) {
    }
    if (read && stopped) {
      if (state != "rolled_back") s.last_journal = journal_path;
      s.current_journal.clear();
      s.state = "error";
      s.note = answer.empty() ? "Import stopped. Check OBS before retrying." : answer;
      return;
    }
    // These texts must match the answers word for word. They lead back to preview with
    // current_journal kept, so the same id can be sent again. Other answers end in error, also
    // with the journal kept, for api_obs_setup to check again.
    s.state = answer == "OBS is busy. Try again." || answer == "Stop OBS outputs before importing the setup."
                  ? "preview"
                  : "error";
    s.note = answer.empty() ? "Import could not be verified. Check OBS before retrying." : answer;
  } catch (...) {
    s.state = "error";
    s.note = "Import could not be verified. Check OBS before retrying.";
  }
}

std::string api_obs_setup(std::string_view method, std::string_view body, int& status) {
  std::lock_guard<std::mutex> l(setup_import_mutex());
  SetupImportState& s = setup_import_state();
  try {
    // An import that couldn't be verified may have finished since, so its journal is looked at
    // again before the reply is built.
    if (s.state == "error" && !s.current_journal.empty()) (void)setup_import_done_text(s.current_journal);
    const std::string last = setup_last_json();
    if (method == "GET") return get_reply(s, last);
    if (method == "POST") return post(s, body, last, status);
    return setup_error_reply(status, 405, "Use GET or POST.");
  } catch (const std::exception& e) {
    return setup_error_reply(status, 500, e.what());
  }
}

}  // namespace kvrx
