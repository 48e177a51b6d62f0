#pragma once
// The panel's diagnostics: one current report (its entries for preview and view, its ZIP in an
// unnamed file of the user's runtime folder), the copy to the Desktop, and the text view of the
// receiver's log tails.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "receiver/support/report_entry.h"

namespace kvsupport {

// Where reports come from and go; empty members take the real ones.
struct DiagApiServices {
  std::function<bool(const std::string& id, std::vector<ReportEntry>& entries)> build;  // report_build
  std::function<std::string()> temp_dir;  // report_temp_dir
  std::function<std::string()> desktop;   // the Desktop folder
};

struct ReportState {
  std::mutex mutex;  // tried, never waited for
  std::vector<ReportEntry> entries;
  kvos::File temp;
  std::string id;
  std::string file_name;
  std::string saved_path;
  std::uint64_t saved_size = 0;
  DiagApiServices services;
};
ReportState& report_state();

// The four /api/diag/bundle routes: method, path, argument (the query for GET, the body for POST)
// and the status (200 in, the reply's out); the JSON reply body.
std::string api_diag_bundle(ReportState& state, std::string_view method, std::string_view path,
                            std::string_view arg, int& status);
// The user's runtime folder; empty when the system gives none, or it is no real folder.
std::string report_temp_dir();
// "Korvanel-report-YYYYMMDD-hhmm-<id>.zip" for a local time.
std::string report_file_name(std::int64_t unix_s, std::int64_t utc_offset_s, const std::string& id);
// The save reply, with the state's mutex held.
std::string report_to_desktop(ReportState& state, int& status);

// The text of GET /api/diag, redacted: the build and system lines, this PC's name, the panel state,
// then the tails of receiver.log (24000 bytes) and receiver.prev.log (8000 bytes) of the data folder.
std::string diag_text();
// GET /api/diag's reply: {"text":...} with the line breaks and other control bytes left out, so the
// page can show it as one JSON string.
std::string diag_reply();

// The panel's "diag" feature: /api/diag and the four bundle routes.
std::string diag_route(std::string_view method, std::string_view path, std::string_view arg, int& status);

}  // namespace kvsupport

namespace kvsupport {
// The receiver's start-up of diagnostics: the OBS folder it was started with, the panel's secrets
// on every report's privacy list, and the panel routes.
void diag_start(const std::string& obs_folder);
}  // namespace kvsupport
