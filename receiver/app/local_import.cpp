/*
 * Imports an OBS scene collection picked on this machine and answers the two API calls about
 * imports. A POST to the local call claims a shared atomic state and starts a detached worker,
 * which picks, checks, rewrites and bundles the file and feeds it to the import store; GET polls
 * that state. Staging opens nothing in OBS. That takes a POST to the other call, which checks the
 * id, asks the user, claims the OBS request slot, reads the store again and marks the import
 * applied only once OBS reports it done.
 */
#include "receiver/app/local_import.h"

#include <system_error>
#include <thread>
#include <utility>

#include "platform/dialogs.h"
#include "platform/file.h"
#include "receiver/app/request_channel.h"
#include "receiver/bridge/obs_state_block.h"
#include "receiver/core/files.h"
#include "receiver/core/json_flat.h"
#include "receiver/core/log.h"
#include "receiver/obsimport/collection_rewrite.h"
#include "receiver/obsimport/import_cache.h"
#include "receiver/obsimport/import_paths.h"
#include "receiver/obsimport/import_step.h"

namespace kvrx {

namespace {

using kvobsimport::Json;

// Only k_working blocks a new start; a POST may replace any of the others.
constexpr std::uint32_t k_idle = 0, k_working = 1, k_staged = 2, k_cancelled = 3, k_failed = 4;
const char k_different[] = "A different import is available. Refresh and try again.";
const char k_already[] = "{\"ok\":1,\"text\":\"These scenes are already imported.\"}";

// Sets the status and builds the body in one step, so callers can return it directly. Success
// replies leave status as the caller set it.
std::string error_json(int& status, int code, std::string_view text) {
  status = code;
  return "{\"error\":\"" + kvobsimport::json_escape_drop_controls(text) + "\"}";
}

std::string state_reply(std::uint32_t state) {
  return std::string("{\"state\":\"") + local_import_state_text(state) + "\"}";
}

}  // namespace

// Shared by the request handlers and the detached worker, hence atomic. The local static is
// initialised once even if two threads arrive together.
std::atomic<std::uint32_t>& local_import_state() {
  static std::atomic<std::uint32_t> state{k_idle};
  return state;
}

const char* local_import_state_text(std::uint32_t state) {
  switch (state) {
    case k_working: return "working";
    case k_staged: return "staged";
    case k_cancelled: return "cancelled";
    case k_failed: return "failed";
    default: return "idle";
  }
}

Json local_import_receive(Json message, const std::string& import_folder) {
  return kvobsimport::obs_import_step_parsed(kvobsimport::import_store(), kLocalImportId, import_folder, message);
}

kvobsimport::StagedImport local_import_staged() { return kvobsimport::import_store().find(kLocalImportId); }

// An empty path and a lone "/" fail on length alone. Any nonzero path_class refuses, and of the
// link states only ready passes.
bool local_import_path_ok(const std::string& path) {
  if (path.size() < 2 || !kvos::is_absolute_path(path) || kvobsimport::path_class(path)) return false;
  return kvobsimport::linked_path_state(path, nullptr) == kvobsimport::k_state_ready;
}

// "/home/a/x.json" gives "/home/a", and "/a//x.json" gives "/a" because repeated slashes are
// stepped over. A path without a slash gives the root.
std::string local_import_folder(const std::string& path) {
  // On Windows a file at a drive's root lies in "C:/": "C:" alone names that drive's current folder,
  // where the collection's relative media paths would then be looked for.
  const bool drive = kvos::path_separator == '\\' && path.size() >= 3 && kvobsimport::is_drive_letter_path(path) && path[2] == '/';
  const std::string root = drive ? path.substr(0, 3) : "/";
  std::size_t end = path.rfind('/');
  if (end == std::string::npos) return root;
  while (end > 0 && path[end - 1] == '/') --end;
  // The root's length is the shortest folder allowed: for "C:/x.json" end is 2, below 3, so "C:/"
  // is returned; for "/x.json" end is 0, below 1, giving "/".
  return end < root.size() ? root : path.substr(0, end);
}

// Thread body, so a failure has to be caught here: an exception leaving it would end the process.
// An end state must also be stored, or later POSTs would only be told "working".
void local_import_run() {
  std::atomic<std::uint32_t>& state = local_import_state();
  try {
    const kvos::FilePick pick = kvos::pick_file("Choose the OBS scene collection to bring into Korvanel",
                                                "OBS scene collection (*.json)", "*.json");
    // Any outcome but a pick counts as cancelled, not failed, and nothing is logged.
    if (pick.outcome != kvos::FilePick::Outcome::picked || pick.path.empty()) {
      state.store(k_cancelled);
      return;
    }
    if (!local_import_path_ok(pick.path)) throw std::runtime_error("Invalid import");
    Json collection = kvobsimport::json_parse_bom(kvcore::read_file_limited(pick.path, kvobsimport::k_import_text_max));
    kvobsimport::RewriteContext ctx;
    ctx.folder = local_import_folder(pick.path);
    auto [rewritten, manifest] = kvobsimport::collection_rewrite(ctx, std::move(collection));
    const kvobsimport::ImportBundle bundle = kvobsimport::import_bundle_build(rewritten, manifest);
    const std::string folder = obs_import_dir();
    // The sender gets a plain function, so its messages go straight to local_import_receive within
    // this process.
    const kvobsimport::ImportStepFunction local_import_step = [folder](Json message) {
      return local_import_receive(std::move(message), folder);
    };
    state.store(kvobsimport::obs_import_send(local_import_step, bundle) ? k_staged : k_failed);
  } catch (const std::exception& e) {
    // The panel only sees "failed"; the reason goes to the log for whoever looks into it.
    kvlog::err("Local import failed: %s\n", kvlog::text(e.what()).c_str());
    state.store(k_failed);
  }
}

std::string api_obs_import_local(std::string_view method, int& status) {
  std::atomic<std::uint32_t>& state = local_import_state();
  if (method == "GET") return state_reply(state.load());
  if (method != "POST") return error_json(status, 405, "method");
  // Of two POSTs that both read staged (2), one swaps in 1. The other's exchange fails and loads 1
  // into seen, so it answers "working" and starts no second worker. The loop also absorbs the
  // spurious failures the weak form allows.
  std::uint32_t seen = state.load();
  for (;;) {
    if (seen == k_working) return state_reply(k_working);
    if (state.compare_exchange_weak(seen, k_working)) break;
  }
  try {
    std::thread(local_import_run).detach();
  } catch (const std::system_error&) {
    // The state was already claimed and no worker exists to release it, so it is ended here.
    state.store(k_failed);
    return error_json(status, 503, "Could not start the import");
  }
  return state_reply(k_working);
}

std::string api_obs_import(std::string_view method, std::string_view body, int& status) {
  if (method == "GET") {
    const kvobsimport::StagedImport s = local_import_staged();
    Json reply = kvobsimport::json_make_object();
    // Nothing staged means an empty transfer_id, so offer is false; it turns false again once
    // applied.
    reply.set("offer", kvobsimport::json_make_bool(!s.transfer_id.empty() && !s.applied));
    reply.set("applied", kvobsimport::json_make_bool(s.applied));
    reply.set("id", kvobsimport::json_make_string(s.transfer_id));
    reply.set("missing", kvobsimport::json_make_number_u64(s.missing));
    reply.set("fonts", kvobsimport::json_make_number_u64(s.fonts));
    reply.set("scripts", kvobsimport::json_make_number_u64(s.scripts));
    reply.set("apps", kvobsimport::json_make_number_u64(s.apps));
    reply.set("local", kvobsimport::json_make_bool(s.source_id == kLocalImportId));
    return reply.to_string();
  }
  if (method != "POST") return error_json(status, 405, "method");
  const kvobsimport::StagedImport first = local_import_staged();
  const std::string id = kvcore::json_scan_string(body, "id");
  // The id ties the request to the import the caller saw. The empty test comes first because an
  // empty id would otherwise match an empty store.
  if (first.transfer_id.empty() || id != first.transfer_id) return error_json(status, 409, k_different);
  if (first.applied) return k_already;
  // The question comes before the OBS request slot is claimed: a question left open must not hold
  // off every other request to OBS (ending the stream among them).
  const std::string question =
      first.source_id == kLocalImportId
          ? "Open the OBS scenes you picked as a new Korvanel scene collection?\n\n"
          : "Open the imported OBS scenes from your linked gaming PC?\n\nOnly continue if you recognize the collection "
            "and any fonts you sent.";
  if (!kvos::ask_yes_no("Korvanel OBS import", question)) return error_json(status, 409, "Import cancelled");
  GateHold gate(obs_request_try_begin());
  if (!gate.taken()) return error_json(status, 409, "OBS is handling another request");
  // The question may have stayed open for long, so the import can have been replaced or applied
  // meanwhile. Only the one the user agreed to goes on.
  const kvobsimport::StagedImport now = kvobsimport::import_store().find(first.source_id);
  if (now.transfer_id != first.transfer_id) return error_json(status, 409, k_different);
  if (now.applied) return k_already;
  ObsRequest record;
  const ImportDescriptor import{first.source_id, first.transfer_id};
  if (!obs_apply_request(10, record, &import, nullptr))
    return error_json(status, 503, "The streaming PC or its active link changed");
  ObsAnswer answer;
  // The gate is still held during this wait. Without an answer the import stays unmarked and
  // remains on offer.
  if (!obs_request_answer(record, answer)) return error_json(status, 504, "OBS didn't answer. Is OBS open with Korvanel?");
  if (answer.code != kvbridge::kResultDone) return error_json(status, 409, answer.text);
  // Reached only after OBS reported done; both ids are passed, naming the exact transfer that was
  // opened.
  kvobsimport::import_store().mark_applied(first.source_id, first.transfer_id);
  return "{\"ok\":1,\"text\":\"" + kvobsimport::json_escape_drop_controls(answer.text) + "\"}";
}

}  // namespace kvrx
