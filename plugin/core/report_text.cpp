/*
 * Gathers the SRT counters, system facts, the event ring and the tail of OBS's newest log into one
 * text, and replaces names in it before returning it. report_text_build runs that path, while the
 * summary is handed in by its caller. Two strings set from outside, the side text and OBS's config
 * path, share one mutex. The config path leads to the log folder, so until it is set a report has
 * no log section. The folder functions at the end make owner-only directories and take no part in
 * the report.
 */
#include "plugin/core/report_text.h"

#include <obs.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "platform/file.h"
#include "platform/host_names.h"
#include "platform/known_folders.h"
#include "platform/system_info.h"
#include "plugin/core/ctl_pairing.h"
#include "plugin/core/event_log.h"
#include "plugin/core/receiver_launch.h"
#include "plugin/core/srt_shared.h"
#include "receiver/core/text.h"

namespace kvplugin {
namespace {

// Guards the two strings below. Readers get copies, so no reference to either outlives the lock.
std::mutex settings_lock;
std::string side_text = "?";
std::string config_path;

// Each search resumes after the inserted text, so a name that occurs inside its own marker is not
// replaced again: "user" becomes "<user>" once. The size limit also keeps out the empty string,
// which matches everywhere and would make the loop insert forever.
void replace_all(std::string& text, const std::string& what, const std::string& with) {
  if (what.size() <= 2) return;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

void report_set_side_text(const std::string& side) {
  std::lock_guard<std::mutex> hold(settings_lock);
  side_text = side.empty() ? "?" : side;
}

std::string report_side_text() {
  std::lock_guard<std::mutex> hold(settings_lock);
  return side_text;
}

void report_set_obs_config_path(const std::string& path) {
  std::lock_guard<std::mutex> hold(settings_lock);
  config_path = path;
}

// Cuts at the first "plugin_config" and drops trailing slashes: "/cfg/obs-studio/plugin_config/x"
// gives "/cfg/obs-studio". The loop stops at one character, so a root "/" survives.
std::string obs_settings_folder() {
  std::lock_guard<std::mutex> hold(settings_lock);
  std::size_t at = config_path.find("plugin_config");
  if (at == std::string::npos) return {};
  std::string folder = config_path.substr(0, at);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// Copies what it needs under receivers_lock and formats after releasing it. One connected receiver
// is enough for "yes", while the counters come from the last non-null receiver. With no receiver
// they keep their defaults.
std::string status_summary_text() {
  std::size_t receivers = 0;
  bool connected = false;
  SrtPathStats stats;
  {
    SrtShared& s = srt_shared();
    std::lock_guard<std::mutex> hold(s.receivers_lock);
    for (const SrtPortReceiver* r : s.receivers) {
      if (!r) continue;
      ++receivers;
      if (r->sender_connected()) connected = true;
      stats = r->stats();  // the last one's
    }
  }
  std::string text = format_text(
      "version %s\nKorvanel sources active: %s\ngaming PC connected now: %s\nconnections since OBS start: %ld\n"
      "late-data clock moves: %ld\nclock drift: %+.1f ppm (%s), timeline restarts: %ld\n"
      "output A/V (self-measured, + = audio leads): %+.1f ms over %ld windows, auto-correction %+.1f ms",
      kReportProtocol, receivers ? "yes" : "NO (add the Korvanel source)", connected ? "yes" : "no", stats.connections,
      stats.late_moves, stats.drift_ppm, stats.drift_locked ? "locked" : "learning", stats.restarts, stats.av_lead_ms,
      stats.av_windows, stats.av_correction_ms);
  return kvcore::clip_utf8(text, kSummaryMax);
}

void system_info_text(std::string& out) {
  const char* obs_version = obs_get_version_string();
  out += format_text("Korvanel side: %s\nOBS version: %s\n", report_side_text().c_str(), obs_version ? obs_version : "?");
  // An unknown release drops its line, while an unknown CPU still prints "?". The shift by 30
  // rounds memory down to whole units of 2^30 bytes, so 16,700,000,000 bytes prints as 15.
  const std::string release = kvos::system_release();
  if (!release.empty()) out += format_text("System: %s\n", release.c_str());
  const std::string cpu = kvos::cpu_model();
  out += format_text("CPU: %s (%u threads)\nRAM: %llu GB\n", cpu.empty() ? "?" : cpu.c_str(), kvos::cpu_threads(),
                static_cast<unsigned long long>(kvos::total_memory_bytes() >> 30));
}

// "/a/b.txt" gives "b.txt", a path without a slash comes back whole, and one ending in a slash
// gives an empty string.
std::string report_file_name(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> newest_obs_logs(const std::string& settings_folder, std::size_t count) {
  std::vector<std::string> out;
  if (settings_folder.empty() || !count) return out;
  const std::string folder = settings_folder + "/logs";
  std::vector<kvos::DirEntry> entries;
  if (!kvos::list_dir(folder, &entries)) return out;
  std::vector<std::pair<std::uint64_t, std::string>> logs;
  for (const kvos::DirEntry& e : entries) {
    const std::string& name = e.name;
    // Five characters is the shortest name with something before ".txt". The match is
    // case-sensitive.
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".txt") != 0) continue;
    kvos::FileInfo info;
    const std::string path = folder + "/" + name;
    if (!kvos::path_info(path, false, &info) || info.type != kvos::FileType::regular) continue;
    logs.emplace_back(info.write_time_ns, path);
  }
  // Equal write times fall back to the path, in descending order, so the result does not depend on
  // the order of the directory listing.
  std::sort(logs.begin(), logs.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second > b.second;
  });
  for (std::size_t i = 0; i < logs.size() && i < count; ++i) out.push_back(logs[i].second);
  return out;
}

// Callers must ignore `out` on false: a failed read leaves it filled with zero bytes.
bool read_tail(const std::string& path, std::size_t max_bytes, std::string* out) {
  kvos::OpenOptions o;
  o.read = true;
  o.no_follow = true;
  kvos::File f = kvos::File::open(path, o);
  if (!f) return false;
  kvos::FileInfo info;
  if (!f.info(&info)) return false;
  // A file of 1,000,000 bytes with a limit of 300,000 is read from offset 700,000. The cut goes by
  // bytes and may fall in the middle of a line.
  const std::uint64_t start = info.size > max_bytes ? info.size - max_bytes : 0;
  if (!f.seek(start)) return false;
  // The buffer is sized from the length seen at open, so a log that grows meanwhile adds nothing.
  // A shorter read is trimmed below.
  out->assign(static_cast<std::size_t>(std::min<std::uint64_t>(info.size - start, max_bytes)), '\0');
  std::int64_t n = f.read_full(out->data(), out->size());
  if (n < 0) return false;
  out->resize(static_cast<std::size_t>(n));
  return true;
}

// The peer name is copied under the pairing mutex and only while paired. Otherwise it stays empty,
// which the scrubbing skips.
ReportNames report_names_now() {
  ReportNames names;
  names.home_folder = report_file_name(kvos::known_folder(kvos::KnownFolder::home));
  {
    CtlPairing& p = ctl_pairing();
    std::lock_guard<std::mutex> hold(p.mutex);
    if (p.paired) names.peer = p.peer;
  }
  names.user = kvos::user_name();
  names.host = kvos::computer_name();
  return names;
}

// Plain substring matches, so a name inside a longer word is replaced too: "ana" turns "banana"
// into "b<user>na".
std::string scrub_report(std::string text, const ReportNames& names) {
  replace_all(text, names.home_folder, "<user>");
  replace_all(text, names.peer, "<other-pc>");
  replace_all(text, names.user, "<user>");
  replace_all(text, names.host, "<pc>");
  return text;
}

std::string report_text_build(const std::string& summary) {
  std::string text = format_text("==== Korvanel %s report ====\n\n== Summary ==\n%s\n\n== System ==\n",
                            report_side_text().c_str(), summary.c_str());
  system_info_text(text);
  text += "\n== Stats (every 10 s, newest last) ==\n";
  event_ring_append(text);
  const std::vector<std::string> logs = newest_obs_logs(obs_settings_folder(), 1);
  std::string tail;
  // An unreadable log leaves out the section, and the rest of the report still goes out.
  if (!logs.empty() && read_tail(logs.front(), kObsLogTail, &tail)) {
    text += format_text("\n== OBS log %s (last %zu bytes) ==\n", report_file_name(logs.front()).c_str(), tail.size());
    text += tail;
    text += '\n';
  }
  // Scrubbing comes last so that it covers every section, including paths inside the OBS log.
  return scrub_report(std::move(text), report_names_now());
}

bool private_folder(const std::string& path, bool must_be_new) {
  kvos::ErrorCode error = kvos::err::none;
  if (kvos::make_dir(path, &error)) return kvos::set_mode(path, 0700);
  if (must_be_new) return false;
  kvos::FileInfo info;
  // A link in its place, or a folder of another user's, could hand the report to someone else.
  if (!kvos::path_info(path, false, &info) || info.type != kvos::FileType::directory) return false;
  if (info.owner != kvos::current_user_id()) return false;
  // 077 picks the group and other bits: 0750 leaves 050 and is tightened to 0700, while 0700
  // passes untouched.
  return (info.mode & 077) == 0 || kvos::set_mode(path, 0700);
}

// An existing folder from an earlier run is accepted, hence the false for must_be_new. In the
// fallback, the data folder has to exist before "run" can be made in it.
std::string user_runtime_folder() {
  const std::string runtime = kvos::known_folder(kvos::KnownFolder::runtime);
  std::string folder;
  if (!runtime.empty()) {
    folder = runtime + "/korvanel";
  } else {
    const std::string data = plugin_data_dir();
    if (data.empty() || !kvos::make_dirs(data)) return {};
    folder = data + "/run";
  }
  return private_folder(folder, false) ? folder : std::string();
}

}  // namespace kvplugin
