#pragma once
// What the plug-in hands over when something goes wrong: the summary of its SRT path, the system
// section, and the text report the gaming PC's panel fetches over the control path. User and PC
// names are scrubbed from what leaves the PC.
#include <cstdint>
#include <string>
#include <vector>

namespace kvplugin {

inline constexpr char kReportProtocol[] = "0.6.10";
inline constexpr std::size_t kSummaryMax = 599;          // a 600-byte buffer
inline constexpr std::size_t kObsLogTail = 300000;

// Set at module load: the role text ("?" before) and OBS's module config path of this plug-in.
void report_set_side_text(const std::string& side);
std::string report_side_text();
void report_set_obs_config_path(const std::string& path);
// OBS's settings folder: the module config path cut where "plugin_config" begins; empty when unknown.
std::string obs_settings_folder();

std::string status_summary_text();
void system_info_text(std::string& out);

// The last component of a path.
std::string report_file_name(const std::string& path);
// OBS's logs in "<settings>/logs", newest first (regular *.txt files, no links), at most `count`.
std::vector<std::string> newest_obs_logs(const std::string& settings_folder, std::size_t count);
// The last `max_bytes` of a file (all of it when smaller); false when it cannot be read.
bool read_tail(const std::string& path, std::size_t max_bytes, std::string* out);

// The names that never leave the PC, each replaced only when longer than 2 characters, in this
// order: the home folder's name by "<user>", the peer name by "<other-pc>", the user name by
// "<user>", the host name by "<pc>".
struct ReportNames {
  std::string home_folder;
  std::string peer;
  std::string user;
  std::string host;
};
ReportNames report_names_now();
std::string scrub_report(std::string text, const ReportNames& names);

// The text report for the control path.
std::string report_text_build(const std::string& summary);

// The plug-in's own runtime folder: "$XDG_RUNTIME_DIR/korvanel", else "run" in the plug-in's data
// folder; made owner-only. Empty when it is reached through a link, belongs to another user or
// cannot be made.
std::string user_runtime_folder();
// Makes `path` as a new owner-only folder, or accepts an existing one that is a real folder of this
// user (made owner-only); false otherwise.
bool private_folder(const std::string& path, bool must_be_new);

}  // namespace kvplugin
