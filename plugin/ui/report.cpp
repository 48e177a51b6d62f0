#include "plugin/ui/report.h"

#include <obs.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/host_names.h"
#include "platform/known_folders.h"
#include "platform/local_time.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "platform/thread_name.h"
#include "plugin/core/event_log.h"
#include "plugin/core/receiver_launch.h"
#include "plugin/core/srt_shared.h"
#include "plugin/ui/dialog.h"
#include "plugin/ui/dialogs.h"
#include "receiver/core/text.h"

namespace kvui {
namespace {

std::mutex settings_lock;
std::string side_text = "?";
std::string config_path;

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = kvplugin::vformat_text(fmt, args);
  va_end(args);
  return out;
}

void replace_all(std::string& text, const std::string& what, const std::string& with) {
  if (what.size() <= 2) return;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

std::string local_stamp() {
  const std::int64_t now = kvcore::unix_seconds();
  const kvcore::CivilTime t = kvcore::civil_from_unix(now + kvos::local_utc_offset_s(now));
  return format("%04lld%02u%02u-%02u%02u%02u", static_cast<long long>(t.year), t.month, t.day, t.hour, t.minute,
                t.second);
}

std::string base_name(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool write_text(const std::string& path, const std::string& text) {
  kvos::OpenOptions o;
  o.write = true;
  o.create = kvos::Create::create_new;  // never through a name someone else put there
  o.no_follow = true;
  kvos::File f = kvos::File::open(path, o);
  if (!f) return false;
  bool ok = f.write_all(text.data(), text.size());
  return f.close() && ok;
}

std::string cpu_load_line(std::uint32_t gap_ms) {
  kvos::CpuTimes before, after;
  if (!kvos::cpu_times(&before)) return {};
  const kvos::CpuTimes first = before;
  for (int i = 0; i < 3; ++i) {
    kvos::sleep_ms(gap_ms);
    if (!kvos::cpu_times(&after)) return {};
  }
  const std::uint64_t total = after.total - first.total;
  const double percent = total ? 100.0 * static_cast<double>(after.busy - first.busy) / static_cast<double>(total) : 0;
  return format("CPU total %% (3 s): %.1f\n", percent);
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

std::string obs_settings_folder() {
  std::lock_guard<std::mutex> hold(settings_lock);
  std::size_t at = config_path.find("plugin_config");
  if (at == std::string::npos) return {};
  std::string folder = config_path.substr(0, at);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

std::string status_summary_text() {
  std::size_t receivers = 0;
  bool connected = false;
  kvplugin::SrtPathStats stats;
  {
    kvplugin::SrtShared& s = kvplugin::srt_shared();
    std::lock_guard<std::mutex> hold(s.receivers_lock);
    for (const kvplugin::SrtPortReceiver* r : s.receivers) {
      if (!r) continue;
      ++receivers;
      if (r->sender_connected()) connected = true;
      stats = r->stats();  // the last one's
    }
  }
  std::string text = format(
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
  out += format("Korvanel side: %s\nOBS version: %s\n", report_side_text().c_str(), obs_version ? obs_version : "?");
  const std::string release = kvos::system_release();
  if (!release.empty()) out += format("System: %s\n", release.c_str());
  const std::string cpu = kvos::cpu_model();
  out += format("CPU: %s (%u threads)\nRAM: %llu GB\n", cpu.empty() ? "?" : cpu.c_str(), kvos::cpu_threads(),
                static_cast<unsigned long long>(kvos::total_memory_bytes() >> 30));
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
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".txt") != 0) continue;
    kvos::FileInfo info;
    const std::string path = folder + "/" + name;
    if (!kvos::path_info(path, false, &info) || info.type != kvos::FileType::regular) continue;
    logs.emplace_back(info.write_time_ns, path);
  }
  std::sort(logs.begin(), logs.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second > b.second;
  });
  for (std::size_t i = 0; i < logs.size() && i < count; ++i) out.push_back(logs[i].second);
  return out;
}

bool read_tail(const std::string& path, std::size_t max_bytes, std::string* out) {
  kvos::OpenOptions o;
  o.read = true;
  o.no_follow = true;
  kvos::File f = kvos::File::open(path, o);
  if (!f) return false;
  kvos::FileInfo info;
  if (!f.info(&info)) return false;
  const std::uint64_t start = info.size > max_bytes ? info.size - max_bytes : 0;
  if (!f.seek(start)) return false;
  out->assign(static_cast<std::size_t>(std::min<std::uint64_t>(info.size - start, max_bytes)), '\0');
  std::int64_t n = f.read_full(out->data(), out->size());
  if (n < 0) return false;
  out->resize(static_cast<std::size_t>(n));
  return true;
}

ReportNames report_names_now() {
  ReportNames names;
  names.home_folder = base_name(kvos::known_folder(kvos::KnownFolder::home));
  names.peer = peer_name_now();
  names.user = kvos::user_name();
  names.host = kvos::computer_name();
  return names;
}

std::string scrub_report(std::string text, const ReportNames& names) {
  replace_all(text, names.home_folder, "<user>");
  replace_all(text, names.peer, "<other-pc>");
  replace_all(text, names.user, "<user>");
  replace_all(text, names.host, "<pc>");
  return text;
}

std::string report_text_build(const std::string& summary) {
  std::string text = format("==== Korvanel %s report ====\n\n== Summary ==\n%s\n\n== System ==\n",
                            report_side_text().c_str(), summary.c_str());
  system_info_text(text);
  text += "\n== Stats (every 10 s, newest last) ==\n";
  kvplugin::event_ring_append(text);
  const std::vector<std::string> logs = newest_obs_logs(obs_settings_folder(), 1);
  std::string tail;
  if (!logs.empty() && read_tail(logs.front(), kObsLogTail, &tail)) {
    text += format("\n== OBS log %s (last %zu bytes) ==\n", base_name(logs.front()).c_str(), tail.size());
    text += tail;
    text += '\n';
  }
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
  return (info.mode & 077) == 0 || kvos::set_mode(path, 0700);
}

std::string user_runtime_folder() {
  const std::string runtime = kvos::known_folder(kvos::KnownFolder::runtime);
  std::string folder;
  if (!runtime.empty()) {
    folder = runtime + "/korvanel";
  } else {
    const std::string data = kvplugin::plugin_data_dir();
    if (data.empty() || !kvos::make_dirs(data)) return {};
    folder = data + "/run";
  }
  return private_folder(folder, false) ? folder : std::string();
}

TestReportResult test_report_run(const std::string& summary, const TestReportOptions& options) {
  TestReportResult result;
  const std::string runtime = user_runtime_folder();
  if (runtime.empty()) return result;
  const std::string side = report_side_text();
  const std::string stamp = local_stamp();
  const std::string name = "Korvanel-report-" + side + "-" + stamp;
  const std::string folder = runtime + "/" + name;
  if (!private_folder(folder, true)) return result;
  result.folder = folder;
  const ReportNames names = report_names_now();
  std::vector<std::string> files;
  auto put = [&](const std::string& file, const std::string& text) {
    if (write_text(folder + "/" + file, text)) files.push_back(folder + "/" + file);
  };

  std::string stats = format("Korvanel test report (%s), %s\n\n== Summary ==\n%s\n\n== Stats (every 10 s) ==\n",
                             side.c_str(), stamp.c_str(), summary.c_str());
  kvplugin::event_ring_append(stats);
  put("korvanel-stats.txt", stats);
  std::string system;
  system_info_text(system);
  put("system-info.txt", system);
  for (const std::string& log : newest_obs_logs(obs_settings_folder(), 3)) {
    std::string text;
    if (read_tail(log, static_cast<std::size_t>(-1), &text)) put("obs-log-" + base_name(log), scrub_report(text, names));
  }
  put("load-sample.txt", cpu_load_line(options.sample_gap_ms));
  std::string fps;
  if (read_tail(runtime + "/fps-check.txt", 1u << 20, &fps)) put("fps-check.txt", fps);

  const char* out_env = std::getenv("KORVANEL_REPORT_DIR");
  const bool quiet = out_env && *out_env;
  const std::string out_dir = quiet ? std::string(out_env) : kvos::known_folder(kvos::KnownFolder::desktop);
  const std::string zip = kvos::find_program("zip");
  if (out_dir.empty() || zip.empty()) return result;
  kvos::make_dirs(out_dir);
  const std::string zip_path = out_dir + "/" + name + ".zip";
  kvos::remove_file(zip_path);
  // Every path is an argument of its own: nothing is spliced into a command text.
  std::vector<std::string> args = {"zip", "-q", "-j", "-X", zip_path};
  args.insert(args.end(), files.begin(), files.end());
  kvos::Process process = kvos::Process::spawn(zip, args, {});
  if (!process.valid()) return result;
  int code = -1;
  const bool ended = process.wait(60000, &code);
  if (ended && code == 0) {
    for (const std::string& file : files) kvos::remove_file(file);
    kvos::remove_dir(folder);
    result.zipped = true;
    result.zip_path = zip_path;
  }
  kvplugin::plugin_log("test report saved");
  if (!quiet) message_box("Korvanel", kReportSavedBox);
  return result;
}

void save_test_report() {
  std::string summary = status_summary_text();
  try {
    std::thread([summary] {
      kvos::name_this_thread("korvanel-report");
      test_report_run(summary);
    }).detach();
  } catch (const std::system_error&) {
    kvplugin::plugin_log("test report: its thread could not be started");
  }
}

}  // namespace kvui
