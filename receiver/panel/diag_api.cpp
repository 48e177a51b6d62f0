/*
 * Answers the panel's diagnostics requests: a redacted text of state and logs, and one current ZIP
 * report that can be made, previewed, read and copied to the Desktop. diag_start sets the
 * configuration and services and hooks diag_route into the panel, which sends /api/diag to the
 * text and other paths to api_diag_bundle. That holds the state's mutex for the whole request.
 * create_report keeps the entries in memory and their ZIP in an unnamed temporary file; previews
 * and views read the entries, while a save copies the file's bytes.
 */
#include "receiver/panel/diag_api.h"

#include <algorithm>
#include <cstdio>

#include "platform/known_folders.h"
#include "platform/local_time.h"
#include "receiver/core/files.h"
#include "receiver/core/hex_base64.h"
#include "receiver/core/json.h"
#include "receiver/core/json_flat.h"
#include "receiver/core/secrets.h"
#include "receiver/core/text.h"
#include "receiver/panel/api_router.h"
#include "receiver/panel/http_server.h"
#include "receiver/link/paired_pcs.h"
#include "receiver/panel/panel_start.h"
#include "receiver/panel/panel_state.h"
#include "receiver/support/redact.h"
#include "receiver/support/report.h"
#include "receiver/support/report_files.h"
#include "receiver/support/system_report.h"
#include "receiver/support/zip_writer.h"

namespace kvsupport {
namespace {

constexpr std::string_view kBusy = "A report is being prepared. Try again in a moment.";
constexpr std::string_view kMethod = "Method not available.";
constexpr std::string_view kNoReport = "Prepare a new report to preview or save it.";
constexpr std::string_view kNotText = "This text file is not in the report.";
constexpr std::string_view kSaveFailed = "Could not save the report to your Desktop.";

// The length is compared first because the subtraction is unsigned: for a name shorter than the
// tail it would wrap around and compare would throw.
bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Sets the status and returns the body in one step, so a route can refuse with a single return
// statement.
std::string error(int& status, int code, std::string_view message) {
  return kvpanel::error_reply(status, code, message);
}

std::string create_report(ReportState& st, int& status) {
  std::uint8_t raw[8];
  if (!kvcore::random_bytes(raw, sizeof raw)) return error(status, 500, "Could not make a report ID.");
  // Eight random bytes become 16 hex digits, which serve both as the ID in the replies and as the
  // end of the file name.
  const std::string id = kvcore::hex_encode(raw, 8);
  std::vector<ReportEntry> entries;
  bool built = false;
  // The builder may throw; caught here, that becomes a 500 reply and the previous report stays
  // current.
  try {
    built = st.services.build ? st.services.build(id, entries) : report_build(id, entries);
  } catch (...) {
    return error(status, 500, "Could not prepare the report.");
  }
  if (!built) return error(status, 422, "The report failed its privacy check. No report was created.");
  // The ZIP gets a constant date and time, so its bytes don't depend on the clock. The time of the
  // report shows in the file name instead.
  std::string zip = zip_write(entries, k_zip_report_date, k_zip_report_time);
  if (zip.empty() || zip.size() > k_report_budget) return error(status, 500, "Could not package the report.");
  const std::int64_t now = kvcore::unix_seconds();
  const std::string name = report_file_name(now, kvos::local_utc_offset_s(now), id);
  const std::string folder = st.services.temp_dir ? st.services.temp_dir() : report_temp_dir();
  if (folder.empty()) return error(status, 500, "Could not find the temporary folder.");
  kvos::File temp = kvos::open_unnamed_temp(folder);
  if (!temp) return error(status, 500, "Could not create the temporary report.");
  if (!temp.write_all(zip.data(), zip.size())) return error(status, 500, "Could not write the temporary report.");
  // Only now does the new report replace the old one: every failure above left it current.
  st.temp = std::move(temp);
  st.entries = std::move(entries);
  st.id = id;
  st.file_name = name;
  // Forgetting the last save makes the next one copy the new report instead of answering with the
  // old one's path.
  st.saved_path.clear();
  st.saved_size = 0;
  return "{\"id\":\"" + id + "\"}";
}

std::string preview(const ReportState& st) {
  std::string out = "{\"id\":\"" + st.id + "\",\"name\":" + kvobsimport::json_quote(st.file_name) + ",\"files\":[";
  for (std::size_t i = 0; i < st.entries.size(); ++i) {
    const ReportEntry& e = st.entries[i];
    if (i) out += ',';
    // The text flag uses the same ".dmp" test as view, so the page offers only what view will
    // return.
    out += "{\"name\":" + kvobsimport::json_quote(e.name) + ",\"bytes\":" + std::to_string(e.data.size()) +
           ",\"text\":" + (ends_with(e.name, ".dmp") ? "false" : "true") + "}";
  }
  return out + "]}";
}

// The requested name is only compared with the entries' names and never used as a path, so "../x"
// simply matches nothing.
std::string view(const ReportState& st, std::string_view query, int& status) {
  const std::string f = kvhttp::query_param(query, "f");
  for (const ReportEntry& e : st.entries) {
    if (e.name != f) continue;
    // A dump is in the report but can't be shown as text; leaving the loop gives it the same 404
    // as an unknown name.
    if (ends_with(e.name, ".dmp")) break;
    return "{\"text\":" + kvobsimport::json_quote(e.data) + "}";
  }
  return error(status, 404, kNotText);
}

// The copy to the Desktop: a new ".part" file, the whole ZIP, flushed, then moved to its name
// without ever replacing a file already there.
bool copy_to(ReportState& st, const std::string& work, const std::string& target) {
  // Must equal the length of the ZIP that create_report wrote, because the loop reads exactly this
  // many bytes and a short read fails the copy.
  const std::uint64_t size = zip_size(st.entries);
  kvos::OpenOptions o;
  o.write = true;
  o.create = kvos::Create::create_new;
  o.share = kvos::Share::none;
  o.no_follow = true;
  kvos::File out = kvos::File::open(work, o);
  if (!out) return false;  // an existing ".part" is never touched
  // The file's position is at the end after writing or after an earlier save, so each copy starts
  // by going back to 0.
  bool ok = st.temp.seek(0);
  std::string block(65536, '\0');
  for (std::uint64_t done = 0; ok && done < size;) {
    // The last block is cut to what is left: 150000 bytes go as 65536, 65536 and 18928.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
    ok = st.temp.read_full(block.data(), want) == static_cast<std::int64_t>(want) && out.write_all(block.data(), want);
    done += want;
  }
  // Flushed and closed before the move, so the final name appears only once the whole content has
  // been written out.
  ok = ok && out.sync() && out.close();
  ok = ok && kvos::move_no_replace(work, target, true);
  // Reached only if this call created the ".part" itself, so the removal can't hit someone else's
  // file. The handle is let go first, as it was opened without sharing.
  if (!ok) {
    out.reset();
    kvos::remove_file(work);
  }
  return ok;
}

}  // namespace

ReportState& report_state() {
  static ReportState* state = new ReportState;  // lives to the process's end, as its temp file does
  return *state;
}

std::string report_temp_dir() {
  const std::string dir = kvos::known_folder(kvos::KnownFolder::user_temp);
  // An overlong path counts as no folder; create_report turns the empty result into an error.
  if (dir.empty() || dir.size() >= 260) return {};
  kvos::FileInfo info;
  // Only a real folder of this user: another user's folder, or a link, could be watched.
  if (!kvos::path_info(dir, false, &info) || info.type != kvos::FileType::directory ||
      info.owner != kvos::current_user_id())
    return {};
  return dir;
}

std::string report_file_name(std::int64_t unix_s, std::int64_t utc_offset_s, const std::string& id) {
  // The offset is added before the split into date and time, so the fields read as local time and
  // the date rolls over where it must.
  const kvcore::CivilTime t = kvcore::civil_from_unix(unix_s + utc_offset_s);
  char buf[64];
  std::snprintf(buf, sizeof buf, "Korvanel-report-%04u%02u%02u-%02u%02u-", static_cast<unsigned>(t.year), t.month,
                t.day, t.hour, t.minute);
  return buf + id + ".zip";
}

std::string report_to_desktop(ReportState& st, int& status) {
  if (!st.saved_path.empty()) {
    // The same report saved before: answered again unless that file went away or changed.
    kvos::FileInfo info;
    // A file that is gone, is no longer a regular file or has another size clears the path, and
    // the report is copied afresh.
    if (kvos::path_info(st.saved_path, false, &info) && info.type == kvos::FileType::regular &&
        info.size == st.saved_size)
      return "{\"path\":" + kvobsimport::json_quote(st.saved_path) + "}";
    st.saved_path.clear();
  }
  const std::string desktop = st.services.desktop ? st.services.desktop() : kvos::known_folder(kvos::KnownFolder::desktop);
  kvos::FileInfo info;
  // A Desktop that links elsewhere is fine while it ends in a folder of this user.
  if (desktop.empty() || !kvos::path_info(desktop, true, &info) || info.type != kvos::FileType::directory ||
      info.owner != kvos::current_user_id())
    return error(status, 500, "Could not find your Desktop.");
  const std::string target = desktop + "/" + st.file_name;
  if (!copy_to(st, target + ".part", target)) return error(status, 500, kSaveFailed);
  // Recorded only after the copy succeeded; a failed save leaves the path empty, so the next
  // attempt starts over.
  st.saved_path = target;
  st.saved_size = zip_size(st.entries);
  return "{\"path\":" + kvobsimport::json_quote(target) + "}";
}

std::string api_diag_bundle(ReportState& st, std::string_view method, std::string_view path, std::string_view arg,
                            int& status) {
  // A request that finds the state in use is answered at once instead of holding up the panel's
  // thread behind a long build. The lock lasts until the reply is made, so the entries can't
  // change under a preview or a copy.
  std::unique_lock<std::mutex> lock(st.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return error(status, 409, kBusy);
  const bool post = method == "POST";
  if (path == "/api/diag/bundle") {
    if (!post) return error(status, 405, kMethod);
    return create_report(st, status);
  }
  const bool save = path == "/api/diag/bundle/save";
  // Saving must be a POST, and preview and view must not be. POST on preview gives false != true,
  // hence 405; an unknown path ends here too.
  if (save != post || (!save && path != "/api/diag/bundle/preview" && path != "/api/diag/bundle/view"))
    return error(status, 405, kMethod);
  const std::string id = save ? kvcore::json_scan_string(arg, "id") : kvhttp::query_param(arg, "id");
  // A request without an ID means the current report. An ID that differs belongs to a replaced
  // report and gets 404, so the page can't show or save another one by mistake.
  if (st.id.empty() || (!id.empty() && id != st.id)) return error(status, 404, kNoReport);
  if (save) return report_to_desktop(st, status);
  if (path == "/api/diag/bundle/preview") return preview(st);
  return view(st, arg, status);
}

std::string diag_text() {
  // The PC names must be known to the redaction before redact_log runs at the end. That last step
  // works on the finished text, so it covers the computer name, the state and both logs alike.
  redact_add_pc_names();
  const std::string data = kvcore::data_dir();
  std::string out = "Korvanel Streaming PC diagnostics\nbuild " + report_build_stamp() + "\n" + windows_version();
  out += "\ncomputer " + kvlink::pc_name();
  out += "\n\n== state ==\n" + kvpanel::panel_state_json();
  out += "\n\n== receiver.log (started by OBS) ==\n" + log_tail(data + "/receiver.log", 24000);
  out += "\n== receiver.prev.log ==\n" + log_tail(data + "/receiver.prev.log", 8000);
  return redact_log(out);
}

std::string diag_reply() { return "{\"text\":\"" + kvobsimport::json_escape_drop_controls(diag_text()) + "\"}"; }

std::string diag_route(std::string_view method, std::string_view path, std::string_view arg, int& status) {
  // The text needs no report, so it is answered before the bundle's mutex comes into play and
  // works while a report is being built.
  if (path == "/api/diag") return diag_reply();
  return api_diag_bundle(report_state(), method, path, arg, status);
}

}  // namespace kvsupport

namespace kvsupport {

void diag_start(const std::string& obs_folder) {
  ReportConfig& config = report_config();
  config.obs_folder = obs_folder;
  config.state = &kvrx::state();
  // Stored as a function, so the secrets are collected when it is called and include those that
  // appear after start-up.
  config.extra_secrets = [] { return kvpanel::panel_secrets(); };
  DiagApiServices& services = report_state().services;
  services.build = report_build;
  services.temp_dir = report_temp_dir;
  services.desktop = [] { return kvos::known_folder(kvos::KnownFolder::desktop); };
  // Hooked in last: by the time a request can arrive through it, the configuration and services
  // are set.
  kvpanel::set_feature_hook("diag",
                            [](kvpanel::ApiCall& c) { return diag_route(c.method, c.path, c.arg, c.status); });
}

}  // namespace kvsupport
